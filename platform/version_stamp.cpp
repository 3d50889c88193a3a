#include "platform/version_stamp.h"

#include <elf.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "platform/unique_fd.h"

namespace wendmark::platform {
namespace {

// Other notes share sections with ours only in files we did not build; a
// larger note section is not worth reading.
constexpr std::uint64_t kMaxNoteSection = 64 * 1024;

using Bytes = std::vector<std::byte>;

// True when [offset, offset + size) lies within `total`, without overflow.
bool Within(std::uint64_t offset, std::uint64_t size, std::uint64_t total) {
  return offset <= total && size <= total - offset;
}

// Fields are decoded byte by byte: the file is little-endian whatever the host is.
std::uint64_t Little(const Bytes& bytes, std::size_t at, std::size_t width) {
  std::uint64_t value = 0;
  for (std::size_t i = width; i-- > 0;) value = (value << 8) | std::to_integer<std::uint64_t>(bytes[at + i]);
  return value;
}

template <typename Field>
std::uint64_t Get(const Bytes& bytes, std::size_t structAt, std::size_t fieldOffset) {
  return Little(bytes, structAt + fieldOffset, sizeof(Field));
}

std::optional<Bytes> ReadRange(std::uint64_t imageSize, const ImageReader& readAt, std::uint64_t offset,
                               std::uint64_t size) {
  if (!Within(offset, size, imageSize)) return std::nullopt;
  Bytes bytes(size);
  if (size > 0 && !readAt(offset, bytes)) return std::nullopt;
  return bytes;
}

std::uint64_t AlignUp(std::uint64_t value, std::uint64_t alignment) {
  return (value + alignment - 1) / alignment * alignment;
}

// Our note among the notes of one note section, whose notes are padded to
// `alignment` (4, or 8 in some 64-bit note sections).
std::optional<VersionStamp> FindInNotes(const Bytes& notes, std::uint64_t alignment) {
  constexpr std::uint64_t kHeader = sizeof(Elf64_Nhdr);
  constexpr std::uint64_t kOwnerSize = sizeof(kVersionNoteOwner);
  const std::uint64_t size = notes.size();
  std::uint64_t at = 0;
  while (Within(at, kHeader, size)) {
    const std::uint64_t nameSize = Get<Elf64_Word>(notes, at, offsetof(Elf64_Nhdr, n_namesz));
    const std::uint64_t descSize = Get<Elf64_Word>(notes, at, offsetof(Elf64_Nhdr, n_descsz));
    const std::uint64_t type = Get<Elf64_Word>(notes, at, offsetof(Elf64_Nhdr, n_type));
    const std::uint64_t nameAt = at + kHeader;
    const std::uint64_t descAt = AlignUp(nameAt + nameSize, alignment);
    // The name lies before the descriptor, so this check covers both.
    if (!Within(descAt, descSize, size)) return std::nullopt;

    if (type == kVersionNoteType && nameSize == kOwnerSize &&
        std::memcmp(notes.data() + nameAt, kVersionNoteOwner, kOwnerSize) == 0) {
      if (descSize != sizeof(VersionStamp)) return std::nullopt;
      VersionStamp stamp{};
      for (std::size_t i = 0; i < stamp.size(); ++i) {
        stamp[i] = static_cast<std::uint32_t>(Little(notes, descAt + 4 * i, 4));
        if (stamp[i] > kVersionFieldMax) return std::nullopt;
      }
      return stamp;
    }
    at = AlignUp(descAt + descSize, alignment);
  }
  return std::nullopt;
}

bool ReadFully(int fd, std::uint64_t offset, std::span<std::byte> out) {
  while (!out.empty()) {
    const ssize_t got = ::pread(fd, out.data(), out.size(), static_cast<off_t>(offset));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;  // an error, or the file shrank
    out = out.subspan(static_cast<std::size_t>(got));
    offset += static_cast<std::uint64_t>(got);
  }
  return true;
}

}  // namespace

std::optional<VersionStamp> ParseVersionStamp(std::uint64_t imageSize, const ImageReader& readAt) {
  const std::optional<Bytes> header = ReadRange(imageSize, readAt, 0, sizeof(Elf64_Ehdr));
  if (!header) return std::nullopt;
  const Bytes& h = *header;
  if (std::memcmp(h.data(), ELFMAG, SELFMAG) != 0 || h[EI_CLASS] != std::byte{ELFCLASS64} ||
      h[EI_DATA] != std::byte{ELFDATA2LSB} || h[EI_VERSION] != std::byte{EV_CURRENT}) {
    return std::nullopt;
  }
  const std::uint64_t tableAt = Get<Elf64_Off>(h, 0, offsetof(Elf64_Ehdr, e_shoff));
  const std::uint64_t entrySize = Get<Elf64_Half>(h, 0, offsetof(Elf64_Ehdr, e_shentsize));
  // 0 sections with a table means more than 65279 of them; no executable of ours has that many.
  const std::uint64_t count = Get<Elf64_Half>(h, 0, offsetof(Elf64_Ehdr, e_shnum));
  if (tableAt == 0 || count == 0 || entrySize != sizeof(Elf64_Shdr)) return std::nullopt;
  // At most 65535 entries of 64 bytes: 4 MiB.
  const std::optional<Bytes> table = ReadRange(imageSize, readAt, tableAt, count * entrySize);
  if (!table) return std::nullopt;

  for (std::uint64_t i = 0; i < count; ++i) {
    const std::size_t entry = static_cast<std::size_t>(i * entrySize);
    if (Get<Elf64_Word>(*table, entry, offsetof(Elf64_Shdr, sh_type)) != SHT_NOTE) continue;
    const std::uint64_t offset = Get<Elf64_Off>(*table, entry, offsetof(Elf64_Shdr, sh_offset));
    const std::uint64_t size = Get<Elf64_Xword>(*table, entry, offsetof(Elf64_Shdr, sh_size));
    const std::uint64_t alignment = Get<Elf64_Xword>(*table, entry, offsetof(Elf64_Shdr, sh_addralign));
    if (size > kMaxNoteSection) continue;
    const std::optional<Bytes> notes = ReadRange(imageSize, readAt, offset, size);
    if (!notes) continue;
    if (std::optional<VersionStamp> stamp = FindInNotes(*notes, alignment == 8 ? 8 : 4)) return stamp;
  }
  return std::nullopt;
}

std::optional<VersionStamp> ReadVersionStamp(const std::filesystem::path& executable) {
  // O_NONBLOCK: a fifo in the executable's place must not hang the caller.
  UniqueFd fd(::open(executable.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  struct stat info {};
  if (!fd || ::fstat(fd.Get(), &info) != 0 || !S_ISREG(info.st_mode) || info.st_size < 0) return std::nullopt;
  return ParseVersionStamp(
      static_cast<std::uint64_t>(info.st_size),
      [&fd](std::uint64_t offset, std::span<std::byte> out) { return ReadFully(fd.Get(), offset, out); });
}

}  // namespace wendmark::platform
