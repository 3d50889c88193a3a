#include "lang/format.h"

#include <cmath>
#include <cstdio>
#include <locale>
#include <mutex>

namespace wendmark::lang {
namespace {

std::mutex gSeparatorMutex;
std::string gSeparatorOverride;

std::string LocaleSeparator() {
  try {
    std::locale user("");
    char point = std::use_facet<std::numpunct<char>>(user).decimal_point();
    return std::string(1, point);
  } catch (const std::exception&) {
    return ".";  // unknown or missing locale
  }
}

std::string ToText(const FormatArg& arg) {
  if (auto* s = std::get_if<std::string>(&arg)) return *s;
  if (auto* i = std::get_if<int64_t>(&arg)) return std::to_string(*i);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%g", std::get<double>(arg));
  return buf;
}

std::string FixedText(double value, int decimals) {
  if (!std::isfinite(value)) return std::isnan(value) ? "nan" : (value < 0 ? "-inf" : "inf");
  // A text may ask for up to 99 decimals, and a double has up to 309 digits
  // before the point: measured first, never cut short.
  const int length = std::snprintf(nullptr, 0, "%.*f", decimals, value);
  if (length <= 0) return {};
  std::string out(static_cast<size_t>(length) + 1, '\0');
  std::snprintf(out.data(), out.size(), "%.*f", decimals, value);
  out.resize(static_cast<size_t>(length));
  size_t dot = out.find('.');
  if (dot != std::string::npos) out.replace(dot, 1, DecimalSeparator());
  return out;
}

// A number where a whole number is asked for: cut towards zero when a whole
// number can hold it (converting one that cannot is undefined), otherwise
// written as it is.
std::string WholeText(double value) {
  constexpr double kLimit = 9223372036854775808.0;  // 2^63
  if (std::isfinite(value) && value > -kLimit && value < kLimit) {
    return std::to_string(static_cast<int64_t>(value));
  }
  return ToText(FormatArg(value));
}

}  // namespace

std::string DecimalSeparator() {
  std::lock_guard lock(gSeparatorMutex);
  if (!gSeparatorOverride.empty()) return gSeparatorOverride;
  static const std::string fromLocale = LocaleSeparator();
  return fromLocale;
}

void SetDecimalSeparator(std::string separator) {
  std::lock_guard lock(gSeparatorMutex);
  gSeparatorOverride = std::move(separator);
}

std::string FormatArgs(std::string_view text, std::span<const FormatArg> args) {
  size_t next = 0;
  std::string out;
  out.reserve(text.size() + 32);
  size_t i = 0;
  while (i < text.size()) {
    char c = text[i];
    if (c != '%') {
      out += c;
      ++i;
      continue;
    }
    if (i + 1 < text.size() && text[i + 1] == '%') {
      out += '%';
      i += 2;
      continue;
    }
    // Parse "%[.N][l|ll](s|d|i|u|f)"; anything else is copied as it stands.
    size_t j = i + 1;
    int decimals = 6;
    if (j < text.size() && text[j] == '.') {
      size_t k = j + 1;
      int n = 0;
      while (k < text.size() && k - j <= 2 && text[k] >= '0' && text[k] <= '9')
        n = n * 10 + (text[k++] - '0');
      if (k == j + 1) {
        out += c;
        ++i;
        continue;
      }
      decimals = n;
      j = k;
    }
    while (j < text.size() && text[j] == 'l') ++j;
    if (j >= text.size() || std::string_view("sdiuf").find(text[j]) == std::string_view::npos ||
        next >= args.size()) {
      out += c;
      ++i;
      continue;
    }
    const FormatArg& arg = args[next++];
    switch (text[j]) {
      case 'f':
        if (auto* d = std::get_if<double>(&arg))
          out += FixedText(*d, decimals);
        else if (auto* n = std::get_if<int64_t>(&arg))
          out += FixedText(static_cast<double>(*n), decimals);
        else
          out += ToText(arg);
        break;
      case 's':
        out += ToText(arg);
        break;
      default:  // d, i, u
        if (auto* d = std::get_if<double>(&arg))
          out += WholeText(*d);
        else
          out += ToText(arg);
        break;
    }
    i = j + 1;
  }
  return out;
}

}  // namespace wendmark::lang
