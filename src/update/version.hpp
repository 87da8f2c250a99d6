#pragma once
// The numeric version rule the page uses to decide whether a version is newer.
#include <string>
#include <string_view>
#include <vector>

namespace gl::update {

// Splits at ".", "-" and "+"; each piece is the number its leading decimal
// digits spell (after leading blanks), or 0. Numbers are kept as digit texts
// without leading zeros ("" is 0), so no length overflows.
std::vector<std::string> parse_version(std::string_view text);

// Position by position up to the longer list (missing positions are 0); the
// first unequal position decides.
bool is_newer(std::string_view a, std::string_view b);

}  // namespace gl::update
