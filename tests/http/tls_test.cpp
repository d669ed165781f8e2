/*
 * Runs http::Client against a live HTTPS server on the loopback address and checks which
 * certificates it accepts and where a redirect may take it. Both tests set the proxy variables and
 * call GlobalInit first, then start the server and set SSL_CERT_FILE before a client is built. The
 * server's handlers leave what they received in plain members, which the test reads once the
 * client's call has returned.
 */
#include <gtest/gtest.h>
#include <httplib.h>

#include <csignal>
#include <cstdlib>
#include <optional>
#include <thread>

#include "http/client.h"
#include "support/process.h"
#include "support/scripted_server.h"
#include "support/scoped.h"
#include "support/tempdir.h"

namespace {

using namespace std::chrono_literals;
using testsupport::ScopedEnv;

// An HTTPS server on 127.0.0.1 with a self-signed certificate made for this run.
class TlsServer {
 public:
  TlsServer() {
    // The certificate is self-signed, so the same file can serve as its own trust anchor. The
    // subjectAltName entry lets it match URLs that name the host by IP address, and -nodes leaves
    // the key unencrypted so it loads without a passphrase.
    auto r = testsupport::RunProcess("/usr/bin/openssl", {"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                                                 "-nodes", "-days", "1", "-subj", "/CN=127.0.0.1", "-addext",
                                                 "subjectAltName=IP:127.0.0.1", "-keyout", dir_ / "key.pem", "-out",
                                                 dir_ / "cert.pem"});
    EXPECT_EQ(r.status, 0) << r.err;
    server_ = std::make_unique<httplib::SSLServer>(certPath().c_str(), (dir_ / "key.pem").c_str());
    server_->Post("/v1/upload", [this](const httplib::Request& req, httplib::Response& res) {
      received_ = req.body;
      chunked_ = req.get_header_value("Transfer-Encoding") == "chunked";
      res.status = 201;
      res.set_content("stored", "text/plain");
    });
    // redirectTo_ is read when a request arrives, so a test can change the target between requests
    // without a new server.
    server_->Get("/moved", [this](const httplib::Request&, httplib::Response& res) { res.set_redirect(redirectTo_, 302); });
    server_->Get("/landing", [](const httplib::Request&, httplib::Response& res) { res.set_content("landed", "text/plain"); });
    EXPECT_TRUE(server_->is_valid()) << "certificate or key not accepted";
    // The system picks a free port here; url() and base() are useful only after this.
    port_ = server_->bind_to_any_port("127.0.0.1");
    // listen_after_bind() blocks until the server stops, hence the thread. The loop below holds
    // the constructor back until the server is running.
    thread_ = std::thread([this] { server_->listen_after_bind(); });
    while (!server_->is_running()) std::this_thread::sleep_for(1ms);
  }
  ~TlsServer() {
    // stop() makes the listening call return; without it the join would wait forever.
    server_->stop();
    thread_.join();
  }
  std::string certPath() const { return dir_ / "cert.pem"; }
  std::string url() const { return "https://127.0.0.1:" + std::to_string(port_) + "/v1/upload"; }
  std::string base() const { return "https://127.0.0.1:" + std::to_string(port_); }
  std::string received_;
  bool chunked_ = false;
  std::string redirectTo_;  // where GET /moved sends the client

 private:
  testsupport::TempDir dir_;
  std::unique_ptr<httplib::SSLServer> server_;
  int port_ = 0;
  std::thread thread_;
};

// The request borrows data and pos, so both must outlive every use of it.
http::Request streamedPost(const std::string& url, const std::string* data, size_t* pos) {
  http::Request req;
  req.method = "POST";
  req.url = url;
  req.headers = {"Content-Type: application/octet-stream"};
  req.streamBody = true;
  // Copies the next piece and moves *pos on. With 300000 bytes and a len of 16384, 18 calls return
  // full buffers, the next returns 5088, and from then on the result is 0.
  req.source = [data, pos](char* buf, size_t len) -> base::Result<size_t> {
    size_t n = std::min(len, data->size() - *pos);
    data->copy(buf, n, *pos);
    *pos += n;
    return n;
  };
  // Shares pos with the source, so resetting it is enough to send the same body again from its
  // first byte.
  req.rewind = [pos] {
    *pos = 0;
    return true;
  };
  return req;
}

TEST(Tls, TrustComesFromSSLCertFileAndVerificationStaysOn) {
  // Writing to a connection the peer has closed would otherwise end the whole test process by
  // signal instead of returning an error.
  std::signal(SIGPIPE, SIG_IGN);
  ScopedEnv noProxy("no_proxy", "127.0.0.1,localhost");
  ScopedEnv httpsProxy("https_proxy", std::nullopt);
  ScopedEnv httpsProxyUpper("HTTPS_PROXY", std::nullopt);
  http::GlobalInit();
  TlsServer srv;
  const std::string data(300000, 'z');
  {
    ScopedEnv trust("SSL_CERT_FILE", srv.certPath());
    http::Client client(10s);
    size_t pos = 0;
    std::string body;
    auto r = client.Do(streamedPost(srv.url(), &data, &pos), [&](const char* d, size_t n) {
      body.append(d, n);
      return true;
    });
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(r->status, "201 Created");
    EXPECT_EQ(body, "stored");
    EXPECT_EQ(srv.received_, data);
    EXPECT_TRUE(srv.chunked_);
  }
  {
    // Same server and same upload, but nothing now vouches for the certificate, so the call has to
    // fail.
    ScopedEnv trust("SSL_CERT_FILE", std::nullopt);
    http::Client client(10s);
    size_t pos = 0;
    auto r = client.Do(streamedPost(srv.url(), &data, &pos), {});
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().text().starts_with("Post \"" + srv.url() + "\": ")) << r.error().text();
    // Only the word is checked, because the rest of the message may vary with the TLS library.
    EXPECT_NE(r.error().text().find("certificate"), std::string::npos) << r.error().text();
  }
  // Each client lived in a block of its own, so both are destroyed before the global cleanup.
  http::GlobalCleanup();
}

TEST(Tls, FollowedRedirectsNeverLeaveTls) {
  std::signal(SIGPIPE, SIG_IGN);
  ScopedEnv noProxy("no_proxy", "127.0.0.1,localhost");
  ScopedEnv httpsProxy("https_proxy", std::nullopt);
  ScopedEnv httpProxy("http_proxy", std::nullopt);
  http::GlobalInit();
  {
    TlsServer srv;
    ScopedEnv trust("SSL_CERT_FILE", srv.certPath());
    testsupport::ScriptedServer plain;
    // When ok is false, code and body are not compared; the last row's 0 and empty text only fill
    // the fields.
    struct Case {
      std::string target;
      bool follow;
      bool ok;
      long code;
      std::string body;
    };
    const Case cases[] = {
        {srv.base() + "/landing", true, true, 200, "landed"},
        {srv.base() + "/landing", false, true, 302, ""},
        {plain.URL("/plain"), true, false, 0, ""},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(c.target + (c.follow ? " followed" : ""));
      srv.redirectTo_ = c.target;
      http::Client client(10s);
      http::Request req;
      req.url = srv.base() + "/moved";
      req.followRedirects = c.follow;
      std::string body;
      auto r = client.Do(req, [&](const char* d, size_t n) {
        body.append(d, n);
        return true;
      });
      ASSERT_EQ(static_cast<bool>(r), c.ok) << (r ? r->status : r.error().text());
      if (r) {
        EXPECT_EQ(r->code, c.code);
        // A 200 means the redirect was followed, so the landing page's body is compared. The 302
        // row stops at the redirect itself and must report its target in location.
        if (c.code == 200) {
          EXPECT_EQ(body, c.body);
        } else {
          EXPECT_EQ(r->location, c.target);
        }
      }
    }
    // A failed result alone would not prove this: the client could have sent the plain request and
    // failed afterwards.
    EXPECT_TRUE(plain.Requests().empty()) << "a redirect from https to http was followed";
  }
  http::GlobalCleanup();
}

}  // namespace
