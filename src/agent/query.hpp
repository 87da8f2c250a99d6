#pragma once
// Request targets as the agent server reads them: path and query, query
// parameters taken literally, and unsigned numbers in parameters.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace gl::agent {

struct Target {
    std::string path;   // trailing "/" removed; "/" when nothing is left
    std::string query;  // after the first "?", empty without one
};
Target split_target(std::string_view target);

// The first piece of the query whose name is `name` and whose value is not
// empty; no percent-decoding.
std::optional<std::string> query_param(std::string_view query, std::string_view name);

// An unsigned decimal number with an optional leading "+"; nothing for
// anything else, overflow included.
std::optional<std::uint64_t> parse_unsigned(const std::optional<std::string>& value);

}  // namespace gl::agent
