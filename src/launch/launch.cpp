#include "launch/launch.hpp"

#include "core/util.hpp"
#include "install/install.hpp"

#include "platform/platform.hpp"

#include <system_error>
#include <thread>

namespace gl::launch {

namespace {

std::unexpected<std::string> fail(std::string message) { return std::unexpected(std::move(message)); }

std::string image_name(const std::string& exe) {
    std::string name = core::path_text(core::path_from_text(exe).filename());
    return name.empty() ? exe : name;
}

bool exe_missing(const core::InstalledTool& rec) {
    std::error_code ec;
    (void)fs::status(exe_path(rec), ec);
    return static_cast<bool>(ec);
}

}  // namespace

// The record's exe may be written with "/" ("bin/tool.exe"): Windows
// programs read their own name with the system's separator.
fs::path exe_path(const core::InstalledTool& rec) {
    return (core::path_from_text(rec.path) / core::path_from_text(rec.exe)).make_preferred();
}

std::expected<int, std::string> start_tool(const fs::path& data_dir, const std::string& id, bool hide_launcher,
                                           AgentMode mode, const WindowHooks& w) {
    core::Registry reg = core::load_registry(data_dir);
    auto it = reg.tools.find(id);
    if (it == reg.tools.end()) {
        // The registry leaves out records whose executable was deleted; such a
        // tool is reported as missing rather than as never installed.
        core::Registry written = core::load_registry_as_written(data_dir);
        if (auto w = written.tools.find(id); w != written.tools.end() && exe_missing(w->second))
            return fail(w->second.exe + " is missing. Reinstall the tool");
        return fail("That tool is not installed");
    }
    const core::InstalledTool& rec = it->second;
    if (exe_missing(rec)) return fail(rec.exe + " is missing. Reinstall the tool");
    fs::path exe = exe_path(rec);

    platform::StartRequest req;
    req.program = exe;
    req.working_dir = core::path_from_text(rec.path);
    // A tool never reads the launcher's input (which may be an agent client's
    // pipe); its output and errors go where the launcher's go.
    req.null_input = true;
    req.env.emplace_back("GEARLOFT_LAUNCHED", "1");
    if (mode != AgentMode::None) {
        req.env.emplace_back("GEARLOFT_AGENT", "1");
        req.args.push_back("--agent");
        if (mode == AgentMode::AgentBackground) req.args.push_back("--background");
    }
    for (const auto& a : rec.args) req.args.push_back(a);

    auto child = platform::start_child(req);
    if (!child) return fail(std::string(platform::system_name()) + " refused to start " + rec.exe + ": " + child.error());

    if (hide_launcher) {
        if (w.exists && w.hide && w.show && w.exists()) {
            w.hide();
            // Holds the child's end until it comes, then brings the window back.
            try {
                std::thread([exit = child->exit, show = w.show] {
                    platform::wait_child_exit(*exit);
                    show();
                }).detach();
            } catch (const std::system_error&) {
                w.show();  // nothing could watch the tool: do not leave the launcher hidden
            }
        }
    }
    return child->pid;
}

std::expected<QuitResult, std::string> quit_tool(const fs::path& data_dir, const std::string& id, bool force) {
    core::Registry reg = core::load_registry(data_dir);
    auto it = reg.tools.find(id);
    if (it == reg.tools.end()) return fail("That tool is not installed");
    const std::string image = image_name(it->second.exe);

    // Only the tool's own processes: its executable by full path, run by
    // this user. Ending every program that shares the file name would hit
    // unrelated ones (a tool named "bash" or "python3").
    auto running = platform::processes_running(exe_path(it->second));
    if (!running) return fail(running.error());
    std::vector<int> pids;
    for (const auto& proc : *running) pids.push_back(proc.pid);
    if (pids.empty()) return fail(image + " is not running");
    if (auto ended = platform::end_processes(pids, force); !ended)
        return fail(ended.error().kind == platform::EndError::Kind::not_running ? image + " is not running"
                                                                                 : ended.error().message);
    return QuitResult{image, force};
}

std::expected<void, std::string> remove_tool(const core::DataPaths& paths, const std::string& id,
                                             const std::string& name) {
    // The tool's turn first, so that an install of it and this removal take
    // turns (one not yet at its swap gives way); the record and the folder
    // are read once it is held.
    auto turn = install::take_tool_turn(paths, core::tool_folder_name(id), install::ChangeKind::removal);
    if (!turn) return fail(turn.error());
    core::Registry reg = core::load_registry_as_written(paths.data);
    auto it = reg.tools.find(id);
    if (it != reg.tools.end() && it->second.external) return core::remove_installed(paths.data, id);

    // The launcher's own folder for the id, never the record's path. Several
    // ids share a folder name ("a/b" and "a-b"): the folder goes only when it
    // is this id's (its record names it) or no other record names it.
    fs::path folder = paths.tools / core::tool_folder_name(id);
    auto same_folder = [&](const core::InstalledTool& rec) {
        std::error_code e;
        return fs::equivalent(core::path_from_text(rec.path), folder, e) && !e;
    };
    bool ours = it != reg.tools.end() && same_folder(it->second);
    bool claimed = false;
    for (const auto& [other_id, rec] : reg.tools)
        if (other_id != id && !rec.external && same_folder(rec)) claimed = true;
    std::error_code ec;
    auto st = fs::symlink_status(folder, ec);
    if (!ec && fs::exists(st) && (ours || !claimed)) {
        // Linux deletes a running program's files without complaint; the
        // tool would keep running from a folder that is gone.
        auto runs = install::process_in_folder(folder);
        if (!runs) return fail("Could not remove the folder, is the tool running? (" + runs.error() + ")");
        if (*runs) return fail(install::tool_running_message(name.empty() ? id : name, **runs));
        // Folder, then record, so that a crash between them is finished at
        // the next start rather than leaving a record of a half-deleted tool.
        return install::remove_tool_folder(paths, core::tool_folder_name(id), id);
    }
    return core::remove_installed(paths.data, id);
}

std::expected<void, std::string> open_path(const std::string& path) {
    std::error_code ec;
    const fs::path folder = core::path_from_text(path);
    auto st = fs::status(folder, ec);
    if (path.empty() || ec || !fs::exists(st)) return fail("That folder does not exist yet");
    // Only folders: the desktop's opener would run a program or open any
    // document handed to it.
    if (!fs::is_directory(st)) return fail("That is not a folder");
    return platform::open_folder(folder);
}

std::expected<void, std::string> open_url(const std::string& url) {
    if (!url.starts_with("https://")) return fail("Refusing to open that");
    // A NUL would cut the link short after the check; no control character
    // belongs in a link.
    for (unsigned char c : url)
        if (c < 0x20 || c == 0x7F) return fail("Refusing to open that");
    return platform::open_with_desktop(url);
}

}  // namespace gl::launch
