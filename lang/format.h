// printf-style formatting of catalogue texts that can never crash or read
// past its arguments: a text comes from a translator, not from the code, so a
// placeholder it names without a matching argument is copied out literally.
// Supported: %s, %d (also %i, %u, %ld, %lld), %.Nf / %f, %%.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>

namespace wendmark::lang {

using FormatArg = std::variant<int64_t, double, std::string>;

std::string FormatArgs(std::string_view text, std::span<const FormatArg> args);

// The decimal separator of "%.1f": the user's locale unless set here.
std::string DecimalSeparator();
void SetDecimalSeparator(std::string separator);  // empty: back to the locale's

template <typename T>
FormatArg ToFormatArg(const T& value) {
  if constexpr (std::is_same_v<T, bool>) {
    return FormatArg(int64_t{value ? 1 : 0});
  } else if constexpr (std::is_integral_v<T> || std::is_enum_v<T>) {
    return FormatArg(static_cast<int64_t>(value));
  } else if constexpr (std::is_floating_point_v<T>) {
    return FormatArg(static_cast<double>(value));
  } else {
    return FormatArg(std::string(std::string_view(value)));
  }
}

template <typename... Args>
std::string Format(std::string_view text, const Args&... args) {
  const FormatArg list[] = {ToFormatArg(args)..., FormatArg(int64_t{0})};
  return FormatArgs(text, std::span<const FormatArg>(list, sizeof...(Args)));
}

}  // namespace wendmark::lang
