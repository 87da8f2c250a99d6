#pragma once
// The command table the page calls through the bridge: each command declares
// its argument names and JSON types, and the bridge checks a call against
// them before the body runs.
#include "core/json.hpp"

#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace gl::core {

enum class ArgType { Boolean, String, Number, Object, Array, StringOrNull };

struct ArgSpec {
    std::string name;
    ArgType type;
    // Further check of an object's fields or a list's items, once the type
    // matched; answers the problem, if any.
    std::function<std::optional<std::string>(const Json&)> shape = {};
    // A missing optional argument is not an error (it reads as null).
    bool optional = false;
};

using CommandResult = std::expected<Json, std::string>;

struct Command {
    std::string name;
    std::vector<ArgSpec> args;
    std::function<CommandResult(const Json& args)> run;
    // Runs on the blocking pool instead of the worker pool.
    bool blocking = false;
};

// The shell's argument error text for a call that does not match, or nothing.
// Arguments that are not declared are ignored.
std::optional<std::string> check_command_args(const Command& command, const Json& args);
// The same check for anything the page calls by name with declared arguments.
std::optional<std::string> check_args(const std::string& name, const std::vector<ArgSpec>& specs, const Json& args);

// Finds a command by name in a table.
const Command* find_command(const std::vector<Command>& table, const std::string& name);

}  // namespace gl::core
