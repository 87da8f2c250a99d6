/*
 * Takes a named request from the page to the code that runs it and brings one result back through
 * the reply. dispatch unpacks a JSON message and passes it to dispatch_command, which the headless
 * shell calls directly with a request it has already read. Shell operations run at once on the
 * calling thread, while commands go to one of two pools and return their result through to_ui. The
 * bridge is only read here, apart from set_shell_ops, so a backend fills it before the first
 * message.
 */
#include "shell/page_bridge.hpp"

#include <memory>
#include <optional>

namespace gl::shell {

namespace {

std::unexpected<std::string> fail(std::string message) { return std::unexpected(std::move(message)); }

// The file dialog's filters: a list of {name: string, extensions: [string]}.
std::optional<std::string> dialog_filters_problem(const Json& filters) {
    for (std::size_t i = 0; i < filters.size(); ++i) {
        const Json& f = filters[i];
        // The backtick opened here is closed by each message below. A number as the second
        // extension of the first filter gives "`filters[0].extensions[1]` must be a string, found
        // ...".
        const std::string at = "`filters[" + std::to_string(i) + "]";
        if (!f.is_object()) return at + "` must be an object, found " + core::json_type_name(f);
        auto name = f.find("name");
        if (name == f.end()) return at + ".name` is missing: expected a string";
        if (!name->is_string()) return at + ".name` must be a string, found " + core::json_type_name(*name);
        auto exts = f.find("extensions");
        if (exts == f.end()) return at + ".extensions` is missing: expected a list of strings";
        if (!exts->is_array()) return at + ".extensions` must be a list, found " + core::json_type_name(*exts);
        for (std::size_t j = 0; j < exts->size(); ++j) {
            if (!(*exts)[j].is_string())
                return at + ".extensions[" + std::to_string(j) + "]` must be a string, found " +
                       core::json_type_name((*exts)[j]);
        }
    }
    return std::nullopt;
}

// The pointer stays valid for the caller, as the list is static and does not change once built.
// Null means the name is not declared.
const ShellOpSpec* find_shell_op(const std::string& name) {
    for (const auto& spec : shell_op_specs())
        if (spec.name == name) return &spec;
    return nullptr;
}

// Runs a shell operation so that the page hears exactly one answer: what the
// operation answers, or else what it throws. Nothing it throws goes on into
// the backend's message handler.
void run_shell_op(const ShellOp& op, const std::string& name, const Json& args, Reply reply) {
    // Copies of a std::function copy what it captures, so the reply sits behind a shared pointer:
    // using it up through one copy of `once` uses it up for all.
    auto pending = std::make_shared<Reply>(std::move(reply));
    Reply once = [pending](const core::CommandResult& result) {
        if (!*pending) return;
        // The reply is taken out before it is called. If it throws while the operation is still
        // running, the handlers below call `once` again, find nothing pending and send no second
        // answer.
        Reply answer = std::move(*pending);
        *pending = nullptr;
        answer(result);
    };
    try {
        op(args, once);
    } catch (const std::exception& e) {
        once(fail(e.what()));
    } catch (...) {
        once(fail("shell operation " + name + " failed"));
    }
}

}  // namespace

const std::vector<ShellOpSpec>& shell_op_specs() {
    static const std::vector<ShellOpSpec> specs = [] {
        std::vector<ShellOpSpec> all;
        for (const char* name :
             {"shell:window_close", "shell:window_hide", "shell:window_show", "shell:window_minimize",
              "shell:window_toggle_maximize", "shell:window_start_dragging", "shell:window_set_focus",
              "shell:window_is_maximized", "shell:process_relaunch"})
            all.push_back({name, {}});
        all.push_back({"shell:dialog_open",
                       {{"title", core::ArgType::String, {}, true},
                        {"filters", core::ArgType::Array, dialog_filters_problem, true}}});
        return all;
    }();
    return specs;
}

std::expected<void, std::string> set_shell_ops(PageBridge& bridge, std::map<std::string, ShellOp> ops) {
    std::string undeclared, missing;
    for (const auto& [name, op] : ops)
        if (!find_shell_op(name)) undeclared += (undeclared.empty() ? "" : ", ") + name;
    // An empty function counts as missing too, since calling it later would throw. Both lists are
    // gathered in full, so the error names every offender of its kind.
    for (const auto& spec : shell_op_specs())
        if (!ops.contains(spec.name) || !ops.at(spec.name)) missing += (missing.empty() ? "" : ", ") + spec.name;
    if (!undeclared.empty()) return std::unexpected("shell operations without a declaration: " + undeclared);
    if (!missing.empty()) return std::unexpected("shell operations the backend lacks: " + missing);
    bridge.ops = std::move(ops);
    return {};
}

void dispatch(const PageBridge& bridge, std::string_view message, Reply reply) {
    auto parsed = core::parse_json(message);
    if (!parsed || !parsed->is_object()) return reply(fail("malformed bridge message"));
    auto cmd = parsed->find("cmd");
    if (cmd == parsed->end() || !cmd->is_string()) return reply(fail("malformed bridge message"));
    const std::string name = cmd->get<std::string>();
    // The arguments are moved out of the message, never copied.
    Json args = Json::object();
    // A message without "args" goes on with an empty object; any other value, even null, is passed
    // on as it came for the argument check.
    if (auto a = parsed->find("args"); a != parsed->end()) args = std::move(*a);
    dispatch_command(bridge, name, std::move(args), std::move(reply));
}

void dispatch_command(const PageBridge& bridge, const std::string& name, Json args, Reply reply) {
    if (auto op = bridge.ops.find(name); op != bridge.ops.end()) {
        // An operation outside the declared set never runs: nothing says what its arguments are.
        const ShellOpSpec* spec = find_shell_op(name);
        if (!spec) return reply(fail("shell operation " + name + " is not declared"));
        // The arguments are checked before the window, so the headless shell too answers wrong
        // arguments with what is wrong, and only well-formed ones with its no-window text.
        if (auto problem = core::check_args(name, spec->args, args)) return reply(fail(*problem));
        if (!bridge.has_window || !bridge.has_window()) return reply(fail(bridge.no_window));
        run_shell_op(op->second, name, args, std::move(reply));
        return;
    }
    // The task below keeps this pointer, so the command list must stay in place and unchanged
    // until the pools have finished with it.
    const core::Command* command = bridge.commands ? core::find_command(*bridge.commands, name) : nullptr;
    if (!command) return reply(fail("command " + name + " not found"));
    if (auto problem = core::check_command_args(*command, args)) return reply(fail(*problem));

    auto shared_args = std::make_shared<Json>(std::move(args));
    // The task holds its own copy of to_ui and does not refer to the bridge. The reply travels
    // with the task: if the task is dropped unrun, the reply's captures are destroyed with it,
    // which is how the headless shell's Answer comes to report a command that never ran.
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

// The guard makes the script do nothing while the page has no __glDispatch yet. The name is dumped
// as JSON so that quotes in it are escaped: "tick" with {"n":1} ends in
// window.__glDispatch("tick",{"n":1});
std::string event_script(const std::string& name, const Json& payload) {
    return "window.__glDispatch && window.__glDispatch(" + core::dump_compact(Json(name)) + "," + core::dump_compact(payload) +
           ");";
}

}  // namespace gl::shell
