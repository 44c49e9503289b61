// File names of places: a place name or title folded to ASCII and turned into a slug
// for the file of a new location document. Pure functions; safe from any thread.
#pragma once

#include <string>
#include <string_view>

namespace zar::maps {

// Lower-cased and canonically decomposed, with the non-spacing marks dropped and
// "ß", "æ" and "ø" written as "ss", "ae" and "o"; every other character kept.
std::string foldASCII(std::string_view text);
// The folded text's letters a-z and digits, every other run written as one "-" (none
// at the start), at most 48 characters, "-" trimmed from both ends.
std::string slugPlace(std::string_view text);

}  // namespace zar::maps
