/*
 * Routes a JSON message from the page either to a window operation, run at once on the calling
 * thread, or to a command, run on a pool. Window operations are looked up first, so they win over
 * a command of the same name. Messages rejected before a command is queued are answered directly;
 * command results and exceptions travel back through `to_ui`.
 */
#include "shell/bridge.hpp"

#include <memory>

namespace gl::shell {

namespace {

std::unexpected<std::string> fail(std::string message) { return std::unexpected(std::move(message)); }

}  // namespace

void dispatch(const Bridge& bridge, std::string_view message, Reply reply) {
    auto parsed = core::parse_json(message);
    if (!parsed || !parsed->is_object()) return reply(fail("malformed bridge message"));
    auto cmd = parsed->find("cmd");
    if (cmd == parsed->end() || !cmd->is_string()) return reply(fail("malformed bridge message"));
    const std::string name = cmd->get<std::string>();
    // The arguments are moved out of the message, never copied.
    Json args = Json::object();
    if (auto a = parsed->find("args"); a != parsed->end()) args = std::move(*a);

    if (auto op = bridge.ops.find(name); op != bridge.ops.end()) {
        if (!bridge.has_window || !bridge.has_window()) return reply(fail("no main window"));
        op->second(args, std::move(reply));
        return;
    }
    const core::Command* command = bridge.commands ? core::find_command(*bridge.commands, name) : nullptr;
    if (!command) return reply(fail("command " + name + " not found"));
    if (auto problem = core::check_command_args(*command, args)) return reply(fail(*problem));

    auto shared_args = std::make_shared<Json>(std::move(args));
    // The task holds a bare pointer into `bridge.commands`, so that vector must stay unchanged
    // until the task has run; `to_ui` is copied and does not depend on the bridge.
    auto task = [command, shared_args, reply = std::move(reply), to_ui = bridge.to_ui] {
        auto result = std::make_shared<core::CommandResult>();
        try {
            *result = command->run(*shared_args);
        } catch (const std::exception& e) {
            *result = std::unexpected(std::string(e.what()));
        }
        to_ui([reply, result] { reply(*result); });
    };
    if (command->blocking) bridge.to_blocking(std::move(task));
    else bridge.to_worker(std::move(task));
}

bool is_app_origin(std::string_view uri) {
    constexpr std::string_view origin = "gearloft://app";
    if (!uri.starts_with(origin)) return false;
    if (uri.size() == origin.size()) return true;
    // Anything but the start of a path, query or fragment would make the
    // host longer ("apple", "app.evil"), add a port or turn "app" into a user.
    const char next = uri[origin.size()];
    return next == '/' || next == '?' || next == '#';
}

// JSON text serves as JavaScript literals, so quotes in a name stay escaped: "x" with {"n":1}
// calls __glDispatch("x",{"n":1}). Before the page defines that function, the script does nothing.
std::string event_script(const std::string& name, const Json& payload) {
    return "window.__glDispatch && window.__glDispatch(" + core::dump_compact(Json(name)) + "," + core::dump_compact(payload) +
           ");";
}

}  // namespace gl::shell
