// The HTTPS server of the services' tests (tests/services/https_test_server.py)
// on 127.0.0.1, started by the first test that asks for it and ended when the
// test program ends. Its self-signed certificate becomes the only one this
// process trusts (SSL_CERT_FILE, SSL_CERT_DIR unset), and no proxy is used
// for 127.0.0.1. Tests put documents on
// it as files, with a status, a redirect or a cut-off connection.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "tests/support/temp_folder.h"

namespace wendmark::testing {

class HttpsTestServer {
 public:
  // Throws std::runtime_error with the server's own output when it does not
  // start.
  static HttpsTestServer& Get();
  ~HttpsTestServer();

  std::string Url(std::string_view path) const;       // https://127.0.0.1:<port><path>
  std::string PlainUrl(std::string_view path) const;  // http://127.0.0.1:<port><path>
  const std::filesystem::path& Certificate() const { return certificate_; }

  // `path` ("/a/b.json") answers with `body` and `status`; `truncated`: the
  // connection closes after half of the announced length.
  void Serve(std::string_view path, std::string_view body, int status = 200, bool truncated = false) const;
  // `path` answers with a redirect to `location`.
  void Redirect(std::string_view path, std::string_view location) const;

  // The request lines so far ("GET /a?t=1"), oldest first.
  std::vector<std::string> Requests() const;
  std::string LastPostBody() const;
  std::string LastPostContentType() const;

 private:
  HttpsTestServer();
  std::filesystem::path Local(std::string_view path) const;

  TempFolder folder_;
  std::filesystem::path certificate_;
  pid_t pid_ = -1;
  int input_ = -1;  // the server's standard input; closing it ends the server
  int httpsPort_ = 0;
  int httpPort_ = 0;
};

}  // namespace wendmark::testing
