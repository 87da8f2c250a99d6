#pragma once
// The command bridge between the page and native code, without any web-view
// or toolkit type: a backend hands every message from the page to
// `dispatch`, which checks it, runs the named command on a pool and answers
// through the reply. A backend supplies how work reaches the UI thread and
// the pools, and its own window operations.
#include "core/command.hpp"

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace gl::shell {

// Answers one message; called exactly once, on the UI thread.
using Reply = std::function<void(const core::CommandResult& result)>;

// A built-in operation of the shell on its own window. Runs on the UI thread
// and may answer later (a dialog).
using ShellOp = std::function<void(const Json& args, Reply done)>;

using Task = std::function<void()>;

struct Bridge {
    const std::vector<core::Command>* commands = nullptr;
    // Names starting with "shell:"; answered "no main window" while there is none.
    std::map<std::string, ShellOp> ops;
    std::function<bool()> has_window;
    std::function<void(Task)> to_ui;
    std::function<void(Task)> to_worker;
    std::function<void(Task)> to_blocking;
};

// Handles one message from the page, {"cmd": name, "args": object}, on the
// UI thread: a shell operation runs there; a command has its arguments
// checked and runs on the worker pool (or the blocking pool), and its result
// comes back to the UI thread. Every failure is answered with one string.
void dispatch(const Bridge& bridge, std::string_view message, Reply reply);

// Whether an address is on the app's own origin, "gearloft://app": the
// scheme, the host and the (absent) port exactly, with no user part; the
// path, query and fragment may be anything.
bool is_app_origin(std::string_view uri);

// The script that delivers an event to the page's listeners.
std::string event_script(const std::string& name, const Json& payload);

}  // namespace gl::shell
