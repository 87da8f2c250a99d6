// The handoff message: what a later start sends and how the first reads it.
#include "instance/instance.hpp"

#include "core/json.hpp"
#include "platform/platform.hpp"

namespace gl::instance {

fs::path instance_dir(const fs::path& data_dir) { return data_dir / "instance"; }

// The closing newline marks the end of the message. A newline inside an argument cannot be
// mistaken for it, because JSON writes it as the two characters \n.
std::string handoff_message(std::string_view token, const Handoff& handoff) {
    Json message = Json::object();
    message["token"] = std::string(token);
    message["args"] = handoff.args;
    message["agentEnv"] = handoff.agent_env;
    return core::dump_compact(message) + "\n";
}

// The caller gets a complete Handoff or an error, never a half-filled one. Each member must be
// present with its exact type.
std::expected<Handoff, MessageError> parse_handoff_message(std::string_view line, std::string_view token) {
    auto malformed = [](std::string why) { return std::unexpected(MessageError{MessageError::Kind::malformed, why}); };
    auto parsed = core::parse_json_unique(line);
    if (!parsed) return malformed("not a readable JSON line: " + parsed.error());
    const Json& j = *parsed;
    if (!j.is_object()) return malformed("a handoff must be a JSON object");
    // The token first: nothing else of a stranger's message is looked at.
    auto t = j.find("token");
    if (t == j.end() || !t->is_string()) return malformed("token is missing or not a string");
    // The comparison takes the same time wherever the texts differ, so timing does not tell a
    // guesser how much matched. get_ref throws on a value that is not a string, so the type check
    // above has to come first.
    if (!platform::equal_constant_time(t->get_ref<const std::string&>(), token))
        return std::unexpected(MessageError{MessageError::Kind::wrong_token, "wrong token"});
    Handoff handoff;
    auto args = j.find("args");
    if (args == j.end() || !args->is_array()) return malformed("args is missing or not a list");
    // One bad entry refuses the whole list: ["a", 1] fails at 1, and the "a" already stored goes
    // with the discarded handoff.
    for (const auto& a : *args) {
        if (!a.is_string()) return malformed("args holds something that is not a string");
        handoff.args.push_back(a.get<std::string>());
    }
    auto env = j.find("agentEnv");
    // Required even when false, since handoff_message writes it either way. The number 1 is
    // refused too.
    if (env == j.end() || !env->is_boolean()) return malformed("agentEnv is missing or not a boolean");
    handoff.agent_env = env->get<bool>();
    return handoff;
}

}  // namespace gl::instance
