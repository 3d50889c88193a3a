// Reading members of a JSON document as text, as the version document and
// the feedback reply are read.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace wendmark::services {

// The text of a member's value: a string as it is, a number in decimal,
// true/false as words; null or an absent member as empty text; an object or
// array as its JSON text.
std::string MemberText(const nlohmann::json& object, std::string_view name);

}  // namespace wendmark::services
