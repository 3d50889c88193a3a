// Fuzzes the base64url routines of stored passwords. The input is taken once
// as bytes to encode and once as text to decode; both directions are
// compared with a bit-by-bit coder of this file. Any bytes survive the round
// trip, and only the canonical text of some bytes decodes (the "=" at the
// end and the standard "+" and "/" being the documented leeway).
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "settings/password.h"

namespace {

using Bytes = std::vector<unsigned char>;

constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

std::string ReferenceEncode(std::span<const unsigned char> bytes) {
  std::string out;
  uint32_t bits = 0;
  int count = 0;
  for (unsigned char b : bytes) {
    bits = (bits << 8) | b;
    count += 8;
    while (count >= 6) {
      count -= 6;
      out += kAlphabet[(bits >> count) & 63];
    }
    bits &= (1u << count) - 1;
  }
  if (count > 0) out += kAlphabet[(bits << (6 - count)) & 63];
  return out;
}

// Up to two "=" end the text; a text whose leftover bits are not zero (or
// that leaves six of them, a character too many) stands for no bytes.
std::optional<Bytes> ReferenceDecode(std::string_view text) {
  for (int i = 0; i < 2 && !text.empty() && text.back() == '='; ++i) text.remove_suffix(1);
  Bytes out;
  uint32_t bits = 0;
  int count = 0;
  for (char c : text) {
    size_t value = kAlphabet.find(c == '+' ? '-' : c == '/' ? '_' : c);
    if (value == std::string_view::npos) return std::nullopt;
    bits = (bits << 6) | static_cast<uint32_t>(value);
    count += 6;
    if (count >= 8) {
      count -= 8;
      out.push_back(static_cast<unsigned char>(bits >> count));
      bits &= (1u << count) - 1;
    }
  }
  if (count >= 6 || bits != 0) return std::nullopt;
  return out;
}

std::optional<Bytes> Decode(std::string_view text) {
  try {
    return wendmark::settings::Base64UrlDecode(text);
  } catch (...) {
    __builtin_trap();
  }
}

std::string Encode(std::span<const unsigned char> bytes) {
  try {
    return wendmark::settings::Base64UrlEncode(bytes);
  } catch (...) {
    __builtin_trap();
  }
}

void CheckBytes(std::span<const unsigned char> bytes) {
  const std::string text = Encode(bytes);
  if (text != ReferenceEncode(bytes) || text.size() != (bytes.size() * 4 + 2) / 3) __builtin_trap();
  const Bytes original(bytes.begin(), bytes.end());
  if (Decode(text) != original) __builtin_trap();
  // The padded and the standard-alphabet forms decode to the same bytes.
  const std::string padded = text + std::string((4 - text.size() % 4) % 4, '=');
  std::string standard = text;
  for (char& c : standard) c = c == '-' ? '+' : c == '_' ? '/' : c;
  if (Decode(padded) != original || Decode(standard) != original) __builtin_trap();
}

void CheckText(std::string_view text) {
  const std::optional<Bytes> decoded = Decode(text);
  if (decoded != ReferenceDecode(text)) __builtin_trap();
  if (!decoded) return;
  // Encoding gives the text back, apart from its leeway.
  std::string canonical(text);
  for (int i = 0; i < 2 && !canonical.empty() && canonical.back() == '='; ++i) canonical.pop_back();
  for (char& c : canonical) c = c == '+' ? '-' : c == '/' ? '_' : c;
  if (Encode(*decoded) != canonical) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  CheckBytes(std::span(data, size));
  CheckText(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
