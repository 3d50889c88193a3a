// The one HTTP client of the services, on libcurl. Only the schemes a request
// names are used, for the request and for every redirect it follows; TLS is
// 1.2 or 1.3 with the peer's certificate and host name verified against the
// system's trust store, or against SSL_CERT_FILE / SSL_CERT_DIR when those
// are set (as OpenSSL does for the FTPS sessions).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace wendmark::services {

// A request that did not get a whole response: no connection, TLS, a time-out,
// a refused scheme, a sink that gave up. The text says why.
class HttpError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The caller's cancel flag stopped the transfer.
class HttpCancelled : public HttpError {
 public:
  HttpCancelled() : HttpError("cancelled") {}
};

enum class HttpSchemes {
  kHttpsOnly,
  // For a file whose SHA-256 comes from an HTTPS document and is checked.
  kHttpsOrHttp,
};

struct HttpRequest {
  std::string url;
  HttpSchemes schemes = HttpSchemes::kHttpsOnly;
  std::chrono::milliseconds connectTimeout{8000};
  // How long the server may send nothing at all (whole seconds).
  std::chrono::milliseconds responseTimeout{15000};
  // A POST with this body and Content-Type when contentType is not empty.
  std::string contentType;
  std::string body;
};

// Receives the body as it arrives, with the length the server announced (-1
// when it did not); returns an error text to stop the transfer with, empty
// to go on.
using HttpSink = std::function<std::string(std::string_view chunk, int64_t announcedLength)>;
// Called now and then during the transfer; true stops it (HttpCancelled).
using HttpStop = std::function<bool()>;

// Performs the request and returns the final status code (0 when the server
// sent none). Throws HttpError or HttpCancelled.
long HttpPerform(const HttpRequest& request, const HttpSink& sink, const HttpStop& stop = {});

// A body of at most `limit` bytes kept in memory; a longer one is an error.
long HttpPerformToString(const HttpRequest& request, std::string& body, size_t limit);

}  // namespace wendmark::services
