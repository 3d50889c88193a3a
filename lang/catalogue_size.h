// How many messages the catalogue holds: those the program has always had
// (0 to 196) and those added since, numbered on from there.
#pragma once

namespace wendmark::lang {

inline constexpr int kMessageCount = 287;

}  // namespace wendmark::lang
