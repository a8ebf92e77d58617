// The case-insensitive order of names: the index's "UNICASE" collation and the in-memory sorts that
// must agree with it.
#pragma once

#include <compare>
#include <string_view>

namespace orvik {

// Compares two byte strings meant to be UTF-8 by their full lower-case forms, code point by code
// point. Ill-formed UTF-8 is read leniently (each maximal ill-formed subpart counts as U+FFFD);
// nothing fails. Lower-casing is per character, from the Unicode character database without
// language or context rules (so U+0130 becomes "i" + U+0307 and a final capital sigma an ordinary
// small sigma). Pure and thread-safe.
std::strong_ordering unicase_compare(std::string_view a, std::string_view b);

}  // namespace orvik
