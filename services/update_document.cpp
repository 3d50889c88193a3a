/*
 * Turns the text of a version document into a TUpdateInfo. Nesting is checked before parsing, and
 * a text that is too deep, not JSON or not an object returns early with just Error set. Numbers
 * are read through MemberText, so a quoted "120" counts the same as a bare 120.
 */
#include <charconv>
#include <nlohmann/json.hpp>
#include <optional>

#include "services/json_text.h"
#include "services/update.h"

namespace wendmark::services {

namespace {

using nlohmann::json;

// Decimal with an optional sign, nothing else, within T's range.
template <typename T>
std::optional<T> ParseInteger(std::string_view text) {
  // from_chars accepts a minus but no plus, so the plus is removed here; "+-5" is refused, as it
  // would otherwise read as -5.
  if (!text.empty() && text.front() == '+') {
    text.remove_prefix(1);
    if (!text.empty() && text.front() == '-') return std::nullopt;
  }
  T value{};
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The end test refuses trailing text: "12a" stops at the "a" and gives no value.
  if (text.empty() || error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace

TUpdateInfo ParseUpdateDocument(std::string_view body) {
  TUpdateInfo info;
  if (NestedDeeperThan(body)) {
    info.Error = "json: nested more than " + std::to_string(kMaxJsonDepth) + " levels deep";
    return info;
  }
  json document = json::parse(body, nullptr, false);
  if (document.is_discarded()) {
    info.Error = "json empty";
    return info;
  }
  json::object_t object;
  try {
    object = document.get<json::object_t>();
  } catch (const json::exception& e) {
    info.Error = std::string("json: ") + e.what();
    return info;
  }
  const json members(std::move(object));
  info.Version = MemberText(members, "version");
  info.URL = MemberText(members, "url");
  info.Notes = MemberText(members, "notes");
  info.ExeURL = MemberText(members, "exe_url");
  if (info.ExeURL.empty()) info.ExeURL = info.URL;
  info.ExeSize = ParseInteger<int64_t>(MemberText(members, "exe_size")).value_or(-1);
  info.ExeSHA = MemberText(members, "exe_sha256");
  info.Release = ParseInteger<int32_t>(MemberText(members, "release")).value_or(-1);
  if (info.Release < 0) {
    size_t dot = info.Version.rfind('.');
    std::string_view last = dot == std::string::npos ? std::string_view(info.Version)
                                                     : std::string_view(info.Version).substr(dot + 1);
    info.Release = ParseInteger<int32_t>(last).value_or(-1);
  }
  if (info.ExeSHA.empty()) info.Error = "version.json missing exe_sha256";
  return info;
}

}  // namespace wendmark::services
