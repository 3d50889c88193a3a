/*
 * Runs a blocking HTTP transfer on a fresh libcurl handle per call and reports failures as
 * exceptions. HttpPerform sets the options, then curl_easy_perform calls back into OnData and
 * OnProgress, which reach the caller's sink and stop functions through a Transfer on HttpPerform's
 * stack. The callbacks leave their reason for stopping in that Transfer, and HttpPerform throws
 * once libcurl has returned. HttpPerformToString takes the same path with a sink that gathers the
 * body.
 */
#include "services/http_client.h"

#include <curl/curl.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <mutex>

namespace wendmark::services {

namespace {

struct CurlDeleter {
  void operator()(CURL* curl) const { curl_easy_cleanup(curl); }
};
using CurlHandle = std::unique_ptr<CURL, CurlDeleter>;

struct SlistDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using HeaderList = std::unique_ptr<curl_slist, SlistDeleter>;

constexpr long kMaxRedirects = 5;

// Must run before the first handle is made; call_once makes threads that start together wait until
// libcurl is ready.
void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct Transfer {
  CURL* curl = nullptr;
  const HttpSink* sink = nullptr;
  const HttpStop* stop = nullptr;
  std::string sinkError;
  bool cancelled = false;
};

// Asks stop before passing the chunk on, so the sink gets nothing more once a stop is seen here.
size_t OnData(char* data, size_t size, size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  const size_t bytes = size * count;
  if (transfer->stop && *transfer->stop && (*transfer->stop)()) {
    transfer->cancelled = true;
    return CURL_WRITEFUNC_ERROR;
  }
  // libcurl itself gives -1 for an unknown length, so a failed query looks the same to the sink.
  curl_off_t length = -1;
  if (curl_easy_getinfo(transfer->curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) != CURLE_OK) length = -1;
  transfer->sinkError = (*transfer->sink)(std::string_view(data, bytes), length);
  return transfer->sinkError.empty() ? bytes : CURL_WRITEFUNC_ERROR;
}

// libcurl calls this also while no data arrives, so a stop is noticed during connecting or a
// stall. A non-zero return aborts the transfer.
int OnProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* transfer = static_cast<Transfer*>(user);
  if (transfer->stop && *transfer->stop && (*transfer->stop)()) {
    transfer->cancelled = true;
    return 1;
  }
  return 0;
}

// A variable set to an empty string counts as unset, so it does not replace the default trust
// store with an empty path.
const char* Environment(const char* name) {
  const char* value = std::getenv(name);
  return (value && *value) ? value : nullptr;
}

}  // namespace

long HttpPerform(const HttpRequest& request, const HttpSink& sink, const HttpStop& stop) {
  GlobalInit();
  // Declared before the handle, which may write to it until it is freed.
  char errorText[CURL_ERROR_SIZE] = "";
  CurlHandle handle(curl_easy_init());
  if (!handle) throw HttpError("cannot create an HTTP client");
  CURL* curl = handle.get();
  // An empty stop becomes a null pointer, which both callbacks test before calling it.
  Transfer transfer{curl, &sink, stop ? &stop : nullptr, {}, false};

  const char* schemes = request.schemes == HttpSchemes::kHttpsOnly ? "https" : "https,http";
  curl_easy_setopt(curl, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, schemes);
  curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, schemes);
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(curl, CURLOPT_MAXREDIRS, kMaxRedirects);
  // Keeps libcurl from using signals for time-outs, which does not suit a program with several
  // threads.
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errorText);
  curl_easy_setopt(curl, CURLOPT_USERAGENT, "Wendmark");
  curl_easy_setopt(
      curl, CURLOPT_SSLVERSION,
      static_cast<long>(CURL_SSLVERSION_TLSv1_2) | static_cast<long>(CURL_SSLVERSION_MAX_TLSv1_3));
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
  if (const char* file = Environment("SSL_CERT_FILE")) curl_easy_setopt(curl, CURLOPT_CAINFO, file);
  if (const char* dir = Environment("SSL_CERT_DIR")) curl_easy_setopt(curl, CURLOPT_CAPATH, dir);
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(request.connectTimeout.count()));
  // libcurl's stall detector: less than a byte a second for that long.
  const long stallSeconds =
      std::max<long>(1, static_cast<long>((request.responseTimeout.count() + 999) / 1000));
  // Rounded up to whole seconds and at least 1, as 0 would switch the detector off: 1500 ms gives
  // 2.
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, stallSeconds);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, OnData);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &transfer);
  curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, OnProgress);
  curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &transfer);
  // Progress callbacks are off by default; without this OnProgress would not run.
  curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);

  HeaderList headers;
  if (!request.contentType.empty()) {
    curl_easy_setopt(curl, CURLOPT_POST, 1L);
    // libcurl keeps the pointer without copying, so request.body must stay unchanged until the
    // transfer ends. The explicit size lets it hold zero bytes.
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, request.body.data());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
    const std::string contentType = "Content-Type: " + request.contentType;
    curl_slist* list = curl_slist_append(nullptr, contentType.c_str());
    // No "Expect: 100-continue" round trip before the body.
    if (list) list = curl_slist_append(list, "Expect:");
    headers.reset(list);
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers.get());
  }

  CURLcode code = curl_easy_perform(curl);
  // Tested before the code, because a cancelled transfer also comes back as a libcurl error.
  if (transfer.cancelled) throw HttpCancelled();
  if (code != CURLE_OK) {
    // The sink's text names the real cause, where libcurl knows just that writing failed.
    if (!transfer.sinkError.empty()) throw HttpError(transfer.sinkError);
    throw HttpError(errorText[0] ? errorText : curl_easy_strerror(code));
  }
  // A status such as 404 is no transfer error and is returned like 200; callers must test it.
  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  return status;
}

// The size is tested before appending, so body never exceeds limit. With a limit of 10, 8 bytes
// held and 3 arriving, the transfer fails and the 8 stay in body.
long HttpPerformToString(const HttpRequest& request, std::string& body, size_t limit) {
  body.clear();
  return HttpPerform(request, [&](std::string_view chunk, int64_t) -> std::string {
    if (body.size() + chunk.size() > limit) {
      return "response larger than " + std::to_string(limit) + " bytes";
    }
    body.append(chunk);
    return {};
  });
}

}  // namespace wendmark::services
