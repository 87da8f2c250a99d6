#include "launch/launch.hpp"

#include "platform/platform.hpp"

#include <system_error>
#include <thread>

namespace gl::launch {

namespace {

std::unexpected<std::string> fail(std::string message) { return std::unexpected(std::move(message)); }

std::string image_name(const std::string& exe) {
    std::string name = fs::path(exe).filename().string();
    return name.empty() ? exe : name;
}

bool exe_missing(const core::InstalledTool& rec) {
    std::error_code ec;
    (void)fs::status(fs::path(rec.path) / rec.exe, ec);
    return static_cast<bool>(ec);
}

}  // namespace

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
    fs::path exe = fs::path(rec.path) / rec.exe;

    platform::StartRequest req;
    req.program = exe;
    req.working_dir = rec.path;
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

    auto snapshot = platform::process_snapshot();
    if (!snapshot) return fail(snapshot.error());
    int signalled = 0;
    std::string last_error;
    for (const auto& proc : *snapshot) {
        if (proc.image_name != image) continue;
        if (auto sent = platform::signal_process(proc.pid, force)) ++signalled;
        else last_error = sent.error();
    }
    if (signalled == 0 && !last_error.empty()) return fail(last_error);
    if (signalled == 0) return fail(image + " is not running");
    return QuitResult{image, force};
}

std::expected<void, std::string> remove_tool(const core::DataPaths& paths, const std::string& id) {
    core::Registry reg = core::load_registry(paths.data);
    auto it = reg.tools.find(id);
    if (it != reg.tools.end() && it->second.external) return core::remove_installed(paths.data, id);

    // The launcher's own folder for the id, never the record's path.
    fs::path folder = paths.tools / core::tool_folder_name(id);
    std::error_code ec;
    auto st = fs::symlink_status(folder, ec);
    if (!ec && fs::exists(st)) {
        fs::remove_all(folder, ec);
        if (ec) return fail("Could not remove the folder, is the tool running? (" + core::os_error_text(ec) + ")");
    }
    return core::remove_installed(paths.data, id);
}

std::expected<void, std::string> open_path(const std::string& path) {
    std::error_code ec;
    (void)fs::status(path, ec);
    if (path.empty() || ec) return fail("That folder does not exist yet");
    return platform::open_with_desktop(path);
}

std::expected<void, std::string> open_url(const std::string& url) {
    if (!url.starts_with("https://")) return fail("Refusing to open that");
    return platform::open_with_desktop(url);
}

}  // namespace gl::launch
