// The update check and the verified download of a new version: the version
// document over HTTPS, the new executable into a private folder, its size
// and SHA-256 checked against the document. No Qt: the window runs these on
// threads of its choice and gets results through plain callbacks. All texts
// here are fixed English strings, not catalogue messages.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "platform/paths.h"

namespace wendmark::services {

inline constexpr std::string_view kUpdaterFileName = "WendmarkUpdater";
inline constexpr std::string_view kUpdateFolderName = "WendmarkUpdate";
inline constexpr std::string_view kUpdateFileName = "Wendmark_new";

// The parsed version document; copied by value between threads.
struct TUpdateInfo {
  std::string Version;   // "version", as text
  int32_t Release = -1;  // "release", else the last dotted part of Version; -1 unknown
  std::string URL;       // "url"
  std::string ExeURL;    // "exe_url", else URL
  int64_t ExeSize = 0;   // "exe_size"; -1 when absent or not a number
  std::string ExeSHA;    // "exe_sha256", hexadecimal
  std::string Notes;     // "notes"
  std::string Error;     // empty on success, else why the check failed
};

// The members of a version document `body` (UTF-8). Error: "json empty" when
// it is not JSON, "json: ..." when it is JSON but not an object, "version.json
// missing exe_sha256" when that member is absent or empty (the other fields
// filled all the same).
TUpdateInfo ParseUpdateDocument(std::string_view body);

// `documentURL` + "?t=" + a millisecond tick since the system's start (32
// bits), different at every call, so no cache answers with an old copy.
std::string UpdateRequestURL(const std::string& documentURL);

// GETs the version document (https only; 8000 ms to connect, 15000 ms
// without data) and parses it. Never throws: every failure is in Error
// ("network: ...", "no response", "HTTP <code>", or as ParseUpdateDocument).
TUpdateInfo UpdateFetchInfo(const std::string& documentURL);

// A newer version is offered exactly when its build is above the running one.
inline bool IsUpdateNewer(const TUpdateInfo& info, int32_t runningBuild) {
  return info.Release > runningBuild;
}

// Called on the check's own thread: the window queues it to its UI thread.
using TUpdateCheckDone = std::function<void(TUpdateInfo info, int32_t runningBuild)>;

// Starts a thread that reads the build of `runningExecutable`, fetches the
// document and hands both to `done`; returns at once. Throws
// std::system_error when no thread can be started.
void UpdateCheckAsync(std::string documentURL, TUpdateCheckDone done,
                      std::filesystem::path runningExecutable = platform::ProgramFile());

// "WendmarkUpdate" in the system's temporary folder.
std::filesystem::path UpdateDownloadFolder();

struct TUpdateDownload {
  bool Ok = false;
  bool Cancelled = false;
  std::filesystem::path File;  // set as soon as it is known, also on failure
  std::string Error;           // empty exactly when Ok
};

// Bytes written so far and the expected total (-1 when unknown). Called on
// the downloading thread, often: the window throttles what it shows.
using TUpdateProgress = std::function<void(int64_t bytes, int64_t total)>;

// Downloads info.ExeURL into `folder`/Wendmark_new (https, or http since the
// file is checked against the SHA-256 from the HTTPS document; 8000 ms to
// connect, 180000 ms without data), written straight to the file, then
// checks its size (when info.ExeSize > 0) and its SHA-256 (always; exactly
// 64 hexadecimal digits, either case). `folder` is created 0700 when missing
// and must be a folder of this user that nobody else may write to.
//
// Errors: "download: <reason>", "download HTTP <code>", "size mismatch:
// <actual> <> <expected>", "sha256 mismatch". A response other than 200
// stays in the file (the next attempt replaces it); a transfer that failed or
// was cancelled, or a file that failed a check, is deleted. The file is
// created 0600 and is never made executable here.
//
// `cancel`, when set to true from any thread, stops the transfer: Cancelled,
// Error "download: cancelled".
TUpdateDownload UpdateDownloadAndVerify(const TUpdateInfo& info, const std::filesystem::path& folder,
                                        const TUpdateProgress& progress = {},
                                        const std::atomic<bool>* cancel = nullptr);

// The SHA-256 of `file` as 64 lower-case hexadecimal digits, read in blocks
// of 4096 bytes; empty when the file cannot be read.
std::string FileSha256Hex(const std::filesystem::path& file);

}  // namespace wendmark::services
