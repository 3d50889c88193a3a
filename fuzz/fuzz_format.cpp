// Fuzzes the catalogue's formatter, which fills placeholders of texts that
// translators wrote: any text with any arguments formats without a crash,
// undefined behaviour or a read past the arguments; a text without
// placeholders comes out as it is; without arguments every placeholder is
// copied literally ("%%" still gives "%"); a fixed-point number comes out as
// the C library writes it, however many digits; and the output grows with
// the text and the arguments, never more.
//
// Input: one byte with the number of arguments (0 to 3, low two bits) and
// their kinds (two bits each: whole number, number, text, number again),
// each argument's bytes (8 for a number; a length byte and the bytes for a
// text), then the text.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "lang/format.h"

namespace {

using wendmark::lang::FormatArg;

void Require(bool condition) {
  if (!condition) __builtin_trap();
}

struct Reader {
  std::string_view rest;
  bool Take(size_t n, void* out) {
    if (rest.size() < n) return false;
    std::memcpy(out, rest.data(), n);
    rest.remove_prefix(n);
    return true;
  }
};

std::string Collapsed(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    out += text[i];
    if (text[i] == '%' && i + 1 < text.size() && text[i + 1] == '%') ++i;
  }
  return out;
}

// The widest a number's text can be: a double with 99 decimals.
constexpr size_t kWidestNumber = 309 + 1 + 99 + 2;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  wendmark::lang::SetDecimalSeparator(".");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  Reader in{std::string_view(reinterpret_cast<const char*>(data) + 1, size - 1)};
  const int count = data[0] & 3;
  std::vector<FormatArg> args;
  size_t argBytes = 0;
  for (int i = 0; i < count; ++i) {
    const int kind = (data[0] >> (2 + 2 * i)) & 3;
    if (kind == 0) {
      int64_t value = 0;
      if (!in.Take(sizeof value, &value)) return 0;
      args.emplace_back(value);
    } else if (kind == 2) {
      uint8_t length = 0;
      if (!in.Take(1, &length) || in.rest.size() < length) return 0;
      args.emplace_back(std::string(in.rest.substr(0, length)));
      in.rest.remove_prefix(length);
      argBytes += length;
    } else {
      double value = 0;
      if (!in.Take(sizeof value, &value)) return 0;
      args.emplace_back(value);
    }
  }
  const std::string_view text = in.rest;
  const std::string out = wendmark::lang::FormatArgs(text, args);

  if (text.find('%') == std::string_view::npos) Require(out == text);
  if (args.empty()) Require(out == Collapsed(text));
  Require(out.size() <= text.size() + argBytes + args.size() * kWidestNumber);

  // "%.Nf" of one finite number: what the C library writes.
  if (args.size() == 1 && text.size() >= 4 && text.size() <= 5 && text.substr(0, 2) == "%." &&
      text.back() == 'f') {
    const std::string_view digits = text.substr(2, text.size() - 3);
    const double* value = std::get_if<double>(&args[0]);
    if (value && std::isfinite(*value) && digits.find_first_not_of("0123456789") == std::string_view::npos) {
      const int decimals = std::stoi(std::string(digits));
      std::vector<char> expected(512);
      std::snprintf(expected.data(), expected.size(), "%.*f", decimals, *value);
      Require(out == expected.data());
    }
  }
  return 0;
}
