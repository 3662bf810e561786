// Lexical path cleaning: one slash between elements, "." dropped, ".." resolved.
#pragma once

#include <string>
#include <string_view>

namespace tallyboard {

// The shortest path equivalent to `path` by purely lexical processing; "" becomes ".".
// A rooted path stays rooted and ".." at its root is dropped; a relative one keeps leading "..".
std::string CleanPath(std::string_view path);

// Joins two paths with one separator and cleans the result.
std::string JoinPath(std::string_view dir, std::string_view name);

}  // namespace tallyboard
