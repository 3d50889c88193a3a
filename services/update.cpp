/*
 * Fetches the version document for the update check. UpdateCheckAsync starts a detached thread
 * that reads the running file's build and then calls UpdateFetchInfo. That requests the address
 * made by UpdateRequestURL and passes the body of a 200 reply to ParseUpdateDocument.
 */
#include "services/update.h"

#include <time.h>

#include <mutex>
#include <optional>
#include <thread>

#include "services/file_version.h"
#include "services/http_client.h"

namespace wendmark::services {

namespace {

// The document is a few hundred bytes; anything this large is not one.
constexpr size_t kDocumentLimit = 1 << 20;

uint32_t SystemTick() {
  timespec now{};
  ::clock_gettime(CLOCK_BOOTTIME, &now);
  uint64_t ms = static_cast<uint64_t>(now.tv_sec) * 1000 + static_cast<uint64_t>(now.tv_nsec) / 1000000;
  return static_cast<uint32_t>(ms);
}

}  // namespace

std::string UpdateRequestURL(const std::string& documentURL) {
  // Two checks within one millisecond still ask for different addresses.
  static std::mutex mutex;
  static std::optional<uint32_t> last;
  uint32_t tick = SystemTick();
  {
    // Comparing and storing must be one step, or two threads could get the same tick. After 100, a
    // tick of 98 becomes 101; the signed difference also holds across the wrap, where 5 counts as
    // 11 ahead of 4294967290.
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
  // The thread outlives this call, so it owns its arguments. Whatever done refers to must still
  // exist when it runs, and an exception leaving done would end the program.
  std::thread([url = std::move(documentURL), done = std::move(done), exe = std::move(runningExecutable)] {
    const int32_t build = UpdateFileBuild(exe);
    done(UpdateFetchInfo(url), build);
  }).detach();
}

}  // namespace wendmark::services
