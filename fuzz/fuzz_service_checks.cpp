// Fuzzes the two checks of what the user types for the services. A service
// host that is accepted makes an https address of exactly that host (and
// port): no scheme, user, path, query or fragment of its own, as libcurl's
// URL parser reads it. An e-mail address that is accepted keeps every rule
// of the strict check (one "@", a local part without stray dots, a domain of
// letters, digits, "_" and inner hyphens in labels of 1 to 63 and 253 in all,
// a top-level label of two or more letters, neither reserved nor on the
// block list), and surrounding blanks or the case of the domain's letters
// never change the answer.
#include <curl/curl.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "services/feedback.h"
#include "settings/ini_file.h"
#include "settings/service_addresses.h"

namespace {

void Require(bool condition) {
  if (!condition) __builtin_trap();
}

bool Letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool Digit(char c) { return c >= '0' && c <= '9'; }

std::string Lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// The part of the address libcurl reads, or nullopt when it refuses it.
bool CurlPart(CURLU* url, CURLUPart part, std::string* out) {
  char* text = nullptr;
  if (curl_url_get(url, part, &text, 0) != CURLUE_OK) return false;
  if (out) *out = text;
  curl_free(text);
  return true;
}

void CheckServiceHost(std::string_view host) {
  if (!wendmark::settings::IsValidServiceHost(host)) return;
  for (char c : host)
    Require(Letter(c) || Digit(c) || c == '.' || c == '-' || c == ':' || c == '[' || c == ']');
  const std::string path(wendmark::settings::kUpdateDocumentPath);
  const std::string address = "https://" + std::string(host) + path;
  CURLU* url = curl_url();
  Require(url != nullptr);
  // A host libcurl refuses fails the request with its error; it cannot move
  // the request elsewhere.
  if (curl_url_set(url, CURLUPART_URL, address.c_str(), 0) == CURLUE_OK) {
    std::string scheme, gotPath, port;
    Require(CurlPart(url, CURLUPART_SCHEME, &scheme) && scheme == "https");
    Require(!CurlPart(url, CURLUPART_USER, nullptr) && !CurlPart(url, CURLUPART_PASSWORD, nullptr));
    Require(!CurlPart(url, CURLUPART_QUERY, nullptr) && !CurlPart(url, CURLUPART_FRAGMENT, nullptr));
    Require(CurlPart(url, CURLUPART_PATH, &gotPath) && gotPath == path);
    const size_t close = host.rfind(']');
    const size_t colon = host.rfind(':');
    const bool hasPort =
        colon != std::string_view::npos && (close == std::string_view::npos || colon > close);
    if (hasPort) {
      Require(CurlPart(url, CURLUPART_PORT, &port) &&
              port == std::to_string(std::stoul(std::string(host.substr(colon + 1)))));
    } else {
      Require(!CurlPart(url, CURLUPART_PORT, nullptr));
    }
  }
  curl_url_cleanup(url);
}

void CheckEmail(std::string_view text) {
  const bool valid = wendmark::services::IsValidEmail(text);
  Require(wendmark::services::IsValidEmail(" \t" + std::string(text) + "\r\n ") == valid);
  const std::string address = wendmark::settings::Trim(text);
  const size_t at = address.find('@');
  if (at != std::string::npos) {
    const std::string upper = address.substr(0, at + 1) + [&] {
      std::string domain = address.substr(at + 1);
      for (char& c : domain) {
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
      }
      return domain;
    }();
    Require(wendmark::services::IsValidEmail(upper) == valid);
  }
  if (!valid) return;

  Require(at != std::string::npos && at > 0 && at + 1 < address.size());
  Require(address.find('@', at + 1) == std::string::npos);
  Require(address.find_first_of(std::string_view("\t\n\r \"(),;<>[\\]")) == std::string::npos);
  const std::string_view local = std::string_view(address).substr(0, at);
  const std::string_view domain = std::string_view(address).substr(at + 1);
  for (std::string_view part : {local, domain}) {
    Require(part.front() != '.' && part.back() != '.' && part.find("..") == std::string_view::npos);
  }
  Require(domain.size() <= 253);
  size_t start = 0;
  for (;;) {
    const size_t dot = domain.find('.', start);
    const std::string_view label = domain.substr(start, dot == std::string_view::npos ? dot : dot - start);
    Require(!label.empty() && label.front() != '-' && label.back() != '-');
    if (dot != std::string_view::npos) Require(label.size() <= 63);
    for (char c : label) Require(Letter(c) || Digit(c) || c == '_' || c == '-');
    if (dot == std::string_view::npos) {
      Require(label.size() >= 2 && start > 0);
      for (char c : label) Require(Letter(c));
      break;
    }
    start = dot + 1;
  }
  const std::string lower = Lower(domain);
  for (std::string_view reserved :
       {"example.com", "example.org", "example.net", "example.edu", "test.com", "test.org", "localhost"}) {
    Require(lower != reserved);
  }
  for (std::string_view top : {".local", ".invalid", ".test"}) Require(!lower.ends_with(top));
  for (std::string_view blocked : wendmark::services::DisposableEmailDomains()) {
    Require(lower != blocked && !lower.ends_with("." + std::string(blocked)));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  CheckServiceHost(input);
  CheckEmail(input);
  return 0;
}
