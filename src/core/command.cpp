/*
 * Checks the JSON arguments of a named call against its declared specs and looks commands up by
 * name. check_args walks the specs in order, testing presence, then type, then shape, and stops at
 * the first problem, whose text it returns. Nothing here runs a command.
 */
#include "core/command.hpp"

namespace gl::core {

namespace {

const char* expected_text(ArgType t) {
    switch (t) {
    case ArgType::Boolean: return "a boolean";
    case ArgType::String: return "a string";
    case ArgType::Number: return "a number";
    case ArgType::Object: return "an object";
    case ArgType::Array: return "a list";
    case ArgType::StringOrNull: return "a string or null";
    }
    return "a value";
}

bool matches(ArgType t, const Json& v) {
    switch (t) {
    case ArgType::Boolean: return v.is_boolean();
    case ArgType::String: return v.is_string();
    case ArgType::Number: return v.is_number();
    case ArgType::Object: return v.is_object();
    case ArgType::Array: return v.is_array();
    case ArgType::StringOrNull: return v.is_string() || v.is_null();
    }
    return false;
}

}  // namespace

std::optional<std::string> check_command_args(const Command& command, const Json& args) {
    return check_args(command.name, command.args, args);
}

std::optional<std::string> check_args(const std::string& name, const std::vector<ArgSpec>& specs, const Json& args) {
    const std::string where = " for command `" + name + "`";
    // Null is accepted in place of an object when no arguments are declared; a call whose
    // arguments are all optional must still pass an object.
    if (!args.is_object() && !(args.is_null() && specs.empty()))
        return "invalid arguments" + where + ": expected an object, found " + json_type_name(args);
    for (const auto& spec : specs) {
        auto it = args.is_object() ? args.find(spec.name) : args.end();
        if (!args.is_object() || it == args.end()) {
            if (spec.optional) continue;
            return "missing required argument `" + spec.name + "`" + where + ": expected " +
                   expected_text(spec.type);
        }
        // An explicit null is not a missing argument: for an optional String it is refused here,
        // while StringOrNull takes it.
        if (!matches(spec.type, *it))
            return "invalid argument `" + spec.name + "`" + where + ": expected " + expected_text(spec.type) +
                   ", found " + json_type_name(*it);
        // Runs after the type test, so a shape function can rely on the declared JSON type.
        if (spec.shape) {
            if (auto problem = spec.shape(*it)) return "invalid argument `" + spec.name + "`" + where + ": " + *problem;
        }
    }
    return std::nullopt;
}

// The pointer refers into `table` and holds only while that vector is unchanged. With duplicate
// names the first entry wins.
const Command* find_command(const std::vector<Command>& table, const std::string& name) {
    for (const auto& c : table)
        if (c.name == name) return &c;
    return nullptr;
}

}  // namespace gl::core
