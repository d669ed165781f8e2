#include "http/client.h"

#include <curl/curl.h>

namespace http {

void GlobalInit() { curl_global_init(CURL_GLOBAL_DEFAULT); }
void GlobalCleanup() { curl_global_cleanup(); }

}  // namespace http
