#include "services/update.h"

#include <time.h>

#include <charconv>
#include <limits>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <thread>

#include "services/file_version.h"
#include "services/http_client.h"
#include "services/json_text.h"

namespace wendmark::services {

namespace {

using nlohmann::json;

// The document is a few hundred bytes; anything this large is not one.
constexpr size_t kDocumentLimit = 1 << 20;

// Decimal with an optional sign, nothing else, within T's range.
template <typename T>
std::optional<T> ParseInteger(std::string_view text) {
  if (!text.empty() && text.front() == '+') {
    text.remove_prefix(1);
    if (!text.empty() && text.front() == '-') return std::nullopt;
  }
  T value{};
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

uint32_t SystemTick() {
  timespec now{};
  ::clock_gettime(CLOCK_BOOTTIME, &now);
  uint64_t ms = static_cast<uint64_t>(now.tv_sec) * 1000 + static_cast<uint64_t>(now.tv_nsec) / 1000000;
  return static_cast<uint32_t>(ms);
}

}  // namespace

TUpdateInfo ParseUpdateDocument(std::string_view body) {
  TUpdateInfo info;
  json document = json::parse(body, nullptr, false);
  if (document.is_discarded()) {
    info.Error = "json empty";
    return info;
  }
  json::object_t object;
  try {
    object = document.get<json::object_t>();
  } catch (const json::exception& e) {
    info.Error = std::string("json: ") + e.what();
    return info;
  }
  const json members(std::move(object));
  info.Version = MemberText(members, "version");
  info.URL = MemberText(members, "url");
  info.Notes = MemberText(members, "notes");
  info.ExeURL = MemberText(members, "exe_url");
  if (info.ExeURL.empty()) info.ExeURL = info.URL;
  info.ExeSize = ParseInteger<int64_t>(MemberText(members, "exe_size")).value_or(-1);
  info.ExeSHA = MemberText(members, "exe_sha256");
  info.Release = ParseInteger<int32_t>(MemberText(members, "release")).value_or(-1);
  if (info.Release < 0) {
    size_t dot = info.Version.rfind('.');
    std::string_view last = dot == std::string::npos ? std::string_view(info.Version)
                                                     : std::string_view(info.Version).substr(dot + 1);
    info.Release = ParseInteger<int32_t>(last).value_or(-1);
  }
  if (info.ExeSHA.empty()) info.Error = "version.json missing exe_sha256";
  return info;
}

std::string UpdateRequestURL(const std::string& documentURL) {
  // Two checks within one millisecond still ask for different addresses.
  static std::mutex mutex;
  static std::optional<uint32_t> last;
  uint32_t tick = SystemTick();
  {
    std::lock_guard lock(mutex);
    // Never behind the last one given (ticks wrap after 49.7 days).
    if (last && static_cast<int32_t>(tick - *last) <= 0) tick = *last + 1;
    last = tick;
  }
  return documentURL + "?t=" + std::to_string(tick);
}

TUpdateInfo UpdateFetchInfo(const std::string& documentURL) {
  HttpRequest request;
  request.url = UpdateRequestURL(documentURL);
  request.schemes = HttpSchemes::kHttpsOnly;
  request.connectTimeout = std::chrono::milliseconds(8000);
  request.responseTimeout = std::chrono::milliseconds(15000);
  std::string body;
  long status = 0;
  try {
    status = HttpPerformToString(request, body, kDocumentLimit);
  } catch (const std::exception& e) {
    TUpdateInfo info;
    info.Error = std::string("network: ") + e.what();
    return info;
  }
  if (status == 0) {
    TUpdateInfo info;
    info.Error = "no response";
    return info;
  }
  if (status != 200) {
    TUpdateInfo info;
    info.Error = "HTTP " + std::to_string(status);
    return info;
  }
  return ParseUpdateDocument(body);
}

void UpdateCheckAsync(std::string documentURL, TUpdateCheckDone done,
                      std::filesystem::path runningExecutable) {
  std::thread([url = std::move(documentURL), done = std::move(done), exe = std::move(runningExecutable)] {
    const int32_t build = UpdateFileBuild(exe);
    done(UpdateFetchInfo(url), build);
  }).detach();
}

}  // namespace wendmark::services
