// Fuzzes the version stamp reader on whole ELF images. Checked: every read
// lies inside the image, is not empty and is no larger than the section table
// can be; a stamp found has fields of at most 65535, and the image holds that
// very note (header, owner, descriptor).
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string_view>

#include "platform/version_stamp.h"

namespace {

using wendmark::platform::VersionStamp;

// 65535 section headers of 64 bytes.
constexpr std::uint64_t kLargestRead = 65535 * 64;

void PutLittle(unsigned char* out, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) out[i] = static_cast<unsigned char>(value >> (8 * i));
}

// True when the image holds the note: 9, 16, 1, "Wendmark" and its NUL, three
// bytes of padding, then the four fields.
bool ImageHoldsNote(std::string_view image, const VersionStamp& stamp) {
  unsigned char prefix[21];
  PutLittle(prefix, 9);
  PutLittle(prefix + 4, 16);
  PutLittle(prefix + 8, 1);
  std::memcpy(prefix + 12, "Wendmark", 9);
  unsigned char fields[16];
  for (int i = 0; i < 4; ++i) PutLittle(fields + 4 * i, stamp[i]);
  const std::string_view p(reinterpret_cast<const char*>(prefix), sizeof prefix);
  const std::string_view f(reinterpret_cast<const char*>(fields), sizeof fields);
  for (size_t at = image.find(p); at != std::string_view::npos; at = image.find(p, at + 1)) {
    if (image.substr(at + 24, 16) == f) return true;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view image(reinterpret_cast<const char*>(data), size);
  std::optional<VersionStamp> stamp;
  try {
    stamp = wendmark::platform::ParseVersionStamp(size, [&](std::uint64_t offset, std::span<std::byte> out) {
      if (out.empty() || offset > size || out.size() > size - offset || out.size() > kLargestRead) {
        __builtin_trap();
      }
      std::memcpy(out.data(), data + offset, out.size());
      return true;
    });
  } catch (...) {
    __builtin_trap();
  }
  if (!stamp) return 0;
  if (std::any_of(stamp->begin(), stamp->end(),
                  [](std::uint32_t field) { return field > wendmark::platform::kVersionFieldMax; })) {
    __builtin_trap();
  }
  if (!ImageHoldsNote(image, *stamp)) __builtin_trap();
  return 0;
}
