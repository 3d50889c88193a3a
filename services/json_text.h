// Reading members of a JSON document as text, as the version document and
// the feedback reply are read.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace wendmark::services {

// The deepest nesting of arrays and objects read: far beyond a version
// document or a feedback reply, far below what the reader's recursion
// (copies, the text of a member) can take.
inline constexpr int kMaxJsonDepth = 64;

// True when the arrays and objects of JSON `text` nest more than `limit`
// deep; brackets inside strings do not count. Linear, and safe on any text.
bool NestedDeeperThan(std::string_view text, int limit = kMaxJsonDepth);

// The text of a member's value: a string as it is, a number in decimal,
// true/false as words; null or an absent member as empty text; an object or
// array as its JSON text.
std::string MemberText(const nlohmann::json& object, std::string_view name);

}  // namespace wendmark::services
