/*
 * Fetches a new executable into a folder of this user alone and lets it count as good only after
 * its size and hash have been checked. The download runs in a fixed order: prepare the folder,
 * drop an old file, stream the body to disk, close, compare size, compare hash. A failing step
 * returns at once with an error text. The hash is computed from the file read back from disk, so
 * it covers what was really stored.
 */
#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <memory>
#include <system_error>

#include "platform/unique_fd.h"
#include "services/http_client.h"
#include "services/update.h"

namespace wendmark::services {
namespace fs = std::filesystem;

namespace {

using platform::UniqueFd;

constexpr size_t kDigestBlock = 4096;

std::string ErrnoText(int error) { return std::error_code(error, std::generic_category()).message(); }

// The folder the new executable waits in until the updater, perhaps as root,
// copies it: nobody but this user may be able to swap the file in between.
// Returns an error text, empty when the folder is fit.
std::string PreparePrivateFolder(const fs::path& folder) {
  std::error_code ec;
  // The error is left unread: when a parent is still missing, the mkdir below fails and names the
  // reason. The last folder is made by mkdir itself so that it starts with mode 0700.
  if (folder.has_parent_path()) fs::create_directories(folder.parent_path(), ec);
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
    return "cannot create " + folder.string() + ": " + ErrnoText(errno);
  }
  // An existing path passes mkdir with EEXIST, even when it is a symbolic link. O_NOFOLLOW refuses
  // such a link, and the checks below then use this descriptor, so the folder examined is the one
  // whose mode is changed.
  UniqueFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  struct stat st {};
  if (!fd || ::fstat(fd.Get(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) {
    return folder.string() + " is not a folder of this user";
  }
  // A folder with mode 0755 gives 0755 & 077 = 055, so it is narrowed to 0700 instead of refused.
  if ((st.st_mode & 077) != 0 && ::fchmod(fd.Get(), 0700) != 0) {
    return folder.string() + " is open to other users";
  }
  return {};
}

// `expected` as the document gave it: nothing trimmed, either case.
bool SameHexText(std::string_view actual, std::string_view expected) {
  // An empty `actual` is what FileSha256Hex returns on failure; it must not match, not even an
  // empty `expected`.
  if (actual.empty() || actual.size() != expected.size()) return false;
  for (size_t i = 0; i < actual.size(); ++i) {
    char e = expected[i];
    if (e >= 'A' && e <= 'F') e = static_cast<char>(e - 'A' + 'a');
    if (actual[i] != e) return false;
  }
  return true;
}

// -1 on failure, which cannot equal the positive size it is compared with.
int64_t SizeOnDisk(const fs::path& file) {
  struct stat st {};
  return ::stat(file.c_str(), &st) == 0 ? static_cast<int64_t>(st.st_size) : -1;
}

}  // namespace

fs::path UpdateDownloadFolder() {
  // Asking with an error code avoids an exception when the configured temporary folder is
  // unusable.
  std::error_code ec;
  fs::path temp = fs::temp_directory_path(ec);
  return (ec ? fs::path("/tmp") : temp) / kUpdateFolderName;
}

std::string FileSha256Hex(const fs::path& file) {
  // O_NONBLOCK keeps the open from hanging when the path is a FIFO without a writer.
  UniqueFd fd(::open(file.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (!fd) return {};
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) return {};
  std::array<unsigned char, kDigestBlock> block;
  for (;;) {
    ssize_t n = ::read(fd.Get(), block.data(), block.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return {};
    if (n == 0) break;
    if (EVP_DigestUpdate(ctx.get(), block.data(), static_cast<size_t>(n)) != 1) return {};
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_DigestFinal_ex(ctx.get(), digest, &length) != 1) return {};
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  for (unsigned int i = 0; i < length; ++i) {
    // High half first: the byte 0xAF becomes "af", in the lower case that SameHexText expects of
    // `actual`.
    hex += kHex[digest[i] >> 4];
    hex += kHex[digest[i] & 0xf];
  }
  return hex;
}

TUpdateDownload UpdateDownloadAndVerify(const TUpdateInfo& info, const fs::path& folder,
                                        const TUpdateProgress& progress, const std::atomic<bool>* cancel) {
  TUpdateDownload result;
  auto fail = [&](std::string error) {
    result.Error = std::move(error);
    return result;
  };
  result.File = folder / kUpdateFileName;
  if (std::string problem = PreparePrivateFolder(folder); !problem.empty())
    return fail("download: " + problem);

  // A leftover of an earlier attempt; whatever cannot be removed makes the
  // creation below fail.
  ::unlink(result.File.c_str());
  UniqueFd out(::open(result.File.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!out) return fail("download: cannot create " + result.File.string() + ": " + ErrnoText(errno));
  // Used where the body broke off: closes the file, then removes the partial content.
  auto discard = [&] {
    out.Reset();
    ::unlink(result.File.c_str());
  };

  HttpRequest request;
  request.url = info.ExeURL;
  request.schemes = HttpSchemes::kHttpsOrHttp;
  request.connectTimeout = std::chrono::milliseconds(8000);
  request.responseTimeout = std::chrono::milliseconds(180000);
  int64_t written = 0;
  auto sink = [&](std::string_view chunk, int64_t announced) -> std::string {
    // write may take only part of a chunk: of 10000 bytes, 4096 may go first, and the loop
    // continues with the other 5904.
    while (!chunk.empty()) {
      ssize_t n = ::write(out.Get(), chunk.data(), chunk.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return "cannot write " + result.File.string() + ": " + ErrnoText(errno);
      chunk.remove_prefix(static_cast<size_t>(n));
      written += n;
    }
    // The total is the announced length, else the size from the update info, else -1 for unknown.
    if (progress) progress(written, announced >= 0 ? announced : (info.ExeSize > 0 ? info.ExeSize : -1));
    return {};
  };
  auto stop = [cancel] { return cancel && cancel->load(); };

  long status = 0;
  try {
    status = HttpPerform(request, sink, stop);
  } catch (const HttpCancelled& e) {
    discard();
    // Set before fail, which returns a copy of `result` as it stands then.
    result.Cancelled = true;
    return fail(std::string("download: ") + e.what());
  } catch (const std::exception& e) {
    discard();
    return fail(std::string("download: ") + e.what());
  }
  if (status != 200) {
    out.Reset();
    return fail("download HTTP " + std::to_string(status));
  }
  // A write error may surface only at close, so the result counts here. errno is saved first
  // because unlink may overwrite it.
  if (out.Close() != 0) {
    const int error = errno;
    ::unlink(result.File.c_str());
    return fail("download: cannot write " + result.File.string() + ": " + ErrnoText(error));
  }

  const int64_t size = SizeOnDisk(result.File);
  if (info.ExeSize > 0 && size != info.ExeSize) {
    ::unlink(result.File.c_str());
    return fail("size mismatch: " + std::to_string(size) + " <> " + std::to_string(info.ExeSize));
  }
  // This check has no opt-out, unlike the size check, which is skipped when no positive size is
  // given. A file that cannot be read also ends here, as a mismatch.
  if (!SameHexText(FileSha256Hex(result.File), info.ExeSHA)) {
    ::unlink(result.File.c_str());
    return fail("sha256 mismatch");
  }
  result.Ok = true;
  return result;
}

}  // namespace wendmark::services
