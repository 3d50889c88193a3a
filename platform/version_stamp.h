// The four-field version that the build stamps into each executable
// (cmake/VersionStamp.cmake), read back from the file without running it.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>

namespace wendmark::platform {

// major, minor, release, build; each 0..65535.
using VersionStamp = std::array<std::uint32_t, 4>;

// The stamp's ELF note: owner "Wendmark", this type, four 32-bit fields.
inline constexpr char kVersionNoteOwner[] = "Wendmark";
inline constexpr std::uint32_t kVersionNoteType = 1;
inline constexpr std::uint32_t kVersionFieldMax = 65535;

// Fills `out` with the bytes at `offset` of an image; false when it cannot.
// ParseVersionStamp asks only for bytes inside the image's size, never for none.
using ImageReader = std::function<bool(std::uint64_t offset, std::span<std::byte> out)>;

// The stamp in a 64-bit little-endian ELF image of `imageSize` bytes: the
// first "Wendmark" note of type 1 in a note section. nullopt for any other
// image, and when a header, the section table or a note does not lie within
// the image, or a field is over kVersionFieldMax. Reads the header, the
// section table and the note sections (each at most 64 KiB), nothing else.
std::optional<VersionStamp> ParseVersionStamp(std::uint64_t imageSize, const ImageReader& readAt);

// The stamp of the executable file `executable` (links followed); nullopt
// when it has none or cannot be read. Only a regular file is read, without
// blocking. "/proc/self/exe" (ProgramFile()) reads the running program's.
std::optional<VersionStamp> ReadVersionStamp(const std::filesystem::path& executable);

}  // namespace wendmark::platform
