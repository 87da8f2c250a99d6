#pragma once
// The command bridge between the page and native code, without any web-view
// or toolkit type: a backend hands every message from the page to
// `dispatch`, which checks it, runs the named command on a pool and answers
// through the reply. A backend supplies how work reaches the UI thread and
// the pools, and its own window operations.
#include "core/command.hpp"

#include <expected>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace gl::shell {

// Answers one message; called exactly once, on the UI thread.
using Reply = std::function<void(const core::CommandResult& result)>;

// A built-in operation of the shell on its own window. Runs on the UI thread
// and may answer later (a dialog). Its arguments have been checked against
// its entry in shell_op_specs().
using ShellOp = std::function<void(const Json& args, Reply done)>;

// A shell operation's name (starting "shell:") and the arguments it takes,
// checked as a command's are.
struct ShellOpSpec {
    std::string name;
    std::vector<core::ArgSpec> args;
};

// Every shell operation, the same for every backend; each backend supplies
// all of them.
const std::vector<ShellOpSpec>& shell_op_specs();

using Task = std::function<void()>;

struct PageBridge {
    const std::vector<core::Command>* commands = nullptr;
    // The backend's shell operations, put in by set_shell_ops; answered
    // "no main window" while there is none.
    std::map<std::string, ShellOp> ops;
    std::function<bool()> has_window;
    // The answer to a shell operation while there is no window.
    std::string no_window = "no main window";
    std::function<void(Task)> to_ui;
    std::function<void(Task)> to_worker;
    std::function<void(Task)> to_blocking;
};

// Puts a backend's shell operations in the bridge, one for each entry of
// shell_op_specs(). Refuses a set with an operation that has no entry, or
// that lacks one, naming them; the bridge is then left as it was.
std::expected<void, std::string> set_shell_ops(PageBridge& bridge, std::map<std::string, ShellOp> ops);

// Handles one message from the page, {"cmd": name, "args": object}, on the
// UI thread. Both a shell operation and a command have their arguments
// checked first; a shell operation then runs there, and what it throws is
// its answer; a command runs on the worker pool (or the blocking pool), and
// its result comes back to the UI thread. Every failure is answered with one
// string.
void dispatch(const PageBridge& bridge, std::string_view message, Reply reply);
// The same for a message already read: the name and the arguments (an
// object, or anything else for the check to refuse).
void dispatch_command(const PageBridge& bridge, const std::string& name, Json args, Reply reply);

// The script that delivers an event to the page's listeners.
std::string event_script(const std::string& name, const Json& payload);

}  // namespace gl::shell
