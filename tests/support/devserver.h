#pragma once
#include <sys/types.h>

#include <string>
#include <vector>

#include "support/tempdir.h"

namespace testsupport {

/// The built kelvane-devserver on 127.0.0.1 (a free port), storing uploads in a fresh
/// temporary folder. Started by the constructor (which throws std::runtime_error when the
/// server does not come up within 10 seconds), stopped and reaped by the destructor.
class DevServer {
 public:
  /// Runs `kelvane-devserver --listen 127.0.0.1:0 --root <root()> extraArgs...`, with
  /// --accept-any-name unless `serviceNames` asks for the service's name rules: tests send
  /// every kind of name on purpose, and the rules have tests of their own.
  explicit DevServer(std::vector<std::string> extraArgs = {}, bool serviceNames = false);
  ~DevServer();
  DevServer(const DevServer&) = delete;
  DevServer& operator=(const DevServer&) = delete;

  /// "http://127.0.0.1:PORT" (https with --cert/--key).
  const std::string& url() const { return url_; }
  /// The folder holding the uploads: root()/<domain>/<alias>.
  const std::string& root() const { return dir_.path(); }
  /// url() + "/v1/upload".
  std::string uploadURL() const { return url_ + "/v1/upload"; }

 private:
  void stop();

  TempDir dir_;
  TempDir tokenDir_;  // holds the token file, outside the storage root
  pid_t pid_ = -1;
  std::string url_;
};

}  // namespace testsupport
