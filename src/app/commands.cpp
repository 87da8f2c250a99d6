// The page's commands. Each entry names its arguments (checked by the bridge
// before the body runs) and the module function that does the work; the
// bodies here only turn arguments into typed values and results into JSON.
#include "app/commands.hpp"

#include "app/agent_access.hpp"

#include "catalog/catalog.hpp"
#include "core/events.hpp"
#include "detect/detect.hpp"
#include "install/install.hpp"
#include "launch/launch.hpp"
#include "platform/platform.hpp"
#include "update/minisign.hpp"
#include "update/updater.hpp"

#include <algorithm>

namespace gl::app {

namespace {

core::CommandResult null_or_error(const std::expected<void, std::string>& r) {
    if (!r) return std::unexpected(r.error());
    return Json(nullptr);
}

// Arguments whose shape the bridge has already checked.
catalog::CatalogTool tool_arg(const Json& args) { return *catalog::catalog_tool_from_json(args.at("tool")); }
std::string text_arg(const Json& args, const char* name) { return args.at(name).get<std::string>(); }

// ---- launcher state and settings ----

core::CommandResult expand_window(const Context& ctx, const Json& a) {
    if (!ctx.expand_window) return std::unexpected(std::string("no main window"));
    return null_or_error(ctx.expand_window(a["width"].get<double>(), a["height"].get<double>(),
                                           a["minWidth"].get<double>(), a["minHeight"].get<double>()));
}

// ---- the launcher's own update ----

void remember_offer(const Context& ctx, std::optional<update::UpdateOffer> offer) {
    std::lock_guard lock(ctx.pending_update->mutex);
    ctx.pending_update->offer = std::move(offer);
}

core::CommandResult updater_check(const Context& ctx, const Json& a) {
    std::optional<long> timeout;
    if (auto it = a.find("timeoutMs"); it != a.end() && it->is_number())
        timeout = static_cast<long>(std::clamp(it->get<double>(), 1.0, 2147483647.0));
    // Without a usable key nothing could be installed: offer nothing.
    if (auto key = update::parse_public_key_base64(ctx.updater_pubkey); !key) {
        remember_offer(ctx, std::nullopt);
        return std::unexpected(ctx.updater_pubkey.empty() ? std::string("No updater public key is configured")
                                                          : key.error());
    }
    auto found = update::check_for_update(ctx.channel, ctx.version, timeout);
    if (!found) {
        remember_offer(ctx, std::nullopt);
        return std::unexpected(found.error());
    }
    remember_offer(ctx, *found);
    if (!*found) return Json(nullptr);
    return update::offer_json(**found);
}

core::CommandResult updater_install(const Context& ctx) {
    std::optional<update::UpdateOffer> offer;
    {
        std::lock_guard lock(ctx.pending_update->mutex);
        offer = ctx.pending_update->offer;
    }
    if (!offer) return std::unexpected(std::string("No launcher update is pending"));
    if (!ctx.executable) return std::unexpected(std::string("The launcher's own path is unknown"));
    auto done = update::download_and_install(*offer, ctx.channel, ctx.updater_pubkey, *ctx.executable,
                                             [](const Json& e) { core::events::emit("updater-progress", e); });
    if (!done) return std::unexpected(done.error());
    remember_offer(ctx, std::nullopt);
    return Json(nullptr);
}

// ---- catalog, install, launch, detection ----

// The answer with where its catalog came from ("channel", "cache" or
// "seed"), so that the page can tell a first start without the channel.
core::CommandResult fetch_catalog(const Context& ctx, const Json& a) {
    const core::DataPaths paths = ctx.data_paths();
    const auto answer = catalog::get_catalog(paths, a.at("force").get<bool>(), ctx.channel);
    Json j = catalog::catalog_answer_to_json(answer);
    j["source"] = catalog::catalog_source(answer, paths);
    return j;
}

core::CommandResult install_tool(const Context& ctx, const Json& a) {
    core::DataPaths paths = ctx.data_paths();
    const catalog::CatalogTool tool = tool_arg(a);
    // The page's Cancel (cancel_install) and the window's close stop it.
    auto stops = ctx.install_stops;
    install::InstallStops::Running running(*stops, tool.id);
    install::InstallControl control;
    control.cancelled = [stops, id = tool.id] { return stops->requested(id); };
    auto installed = install::run_install(paths, tool, ctx.channel, control);
    if (!installed) return std::unexpected(installed.error());
    if (ctx.hooks.after_install) ctx.hooks.after_install(paths, *installed);
    return core::installed_to_json(*installed);
}

// Whether an install of the tool was running and is now asked to stop.
core::CommandResult cancel_install(const Context& ctx, const Json& a) {
    return Json(ctx.install_stops->request(text_arg(a, "id")));
}

// {id: pid} of the installed tools that run now, one pid each, from one
// look at the process table: the page asks every few seconds while visible.
core::CommandResult running_tools(const Context& ctx) {
    std::vector<std::string> ids;
    std::vector<fs::path> exes;
    for (const auto& [id, rec] : core::load_registry(ctx.data_paths().data).tools) {
        ids.push_back(id);
        exes.push_back(fs::path(rec.path) / rec.exe);
    }
    Json running = Json::object();
    if (exes.empty()) return running;
    auto found = platform::processes_running_each(exes);
    if (!found) return running;
    for (std::size_t i = 0; i < ids.size(); ++i)
        if (!(*found)[i].empty()) running[ids[i]] = (*found)[i].front().pid;
    return running;
}

// Asks the tool's processes to end, as the agents' tool.quit does.
core::CommandResult quit_tool(const Context& ctx, const Json& a) {
    const fs::path data = ctx.data_paths().data;
    const std::string id = text_arg(a, "id");
    auto quit = launch::quit_tool(data, id, false);
    if (!quit) return std::unexpected(quit.error());
    if (ctx.hooks.after_quit) ctx.hooks.after_quit(data, id);
    return Json{{"image", quit->image}, {"forced", quit->forced}};
}

core::CommandResult launch_tool(const Context& ctx, const Json& a) {
    core::DataPaths paths = ctx.data_paths();
    bool hide = core::load_settings(paths.data).closeOnLaunch;
    auto pid = launch::start_tool(paths.data, text_arg(a, "id"), hide, launch::AgentMode::None, ctx.window);
    if (!pid) return std::unexpected(pid.error());
    return Json(nullptr);
}

core::CommandResult uninstall_tool(const Context& ctx, const Json& a) {
    const std::string id = text_arg(a, "id");
    core::DataPaths paths = ctx.data_paths();
    if (auto removed = launch::remove_tool(paths, id, catalog::tool_display_name(paths, id)); !removed)
        return std::unexpected(removed.error());
    if (ctx.hooks.after_uninstall && core::load_settings(paths.data).agentServer) ctx.hooks.after_uninstall(paths, id);
    return Json(nullptr);
}

core::CommandResult detect_tool(const Json& a) { return detect::detection_to_json(detect::detect_tool(tool_arg(a))); }

core::CommandResult adopt_tool(const Context& ctx, const Json& a) {
    std::optional<std::string> version;
    if (auto v = a.find("version"); v != a.end() && v->is_string()) version = v->get<std::string>();
    auto rec = detect::adopt_tool(ctx.data_paths().data, tool_arg(a), text_arg(a, "path"), version);
    if (!rec) return std::unexpected(rec.error());
    return core::installed_to_json(*rec);
}

}  // namespace

std::optional<std::string> settings_shape(const Json& value) {
    auto s = core::settings_from_json(value);
    if (!s) return s.error();
    return std::nullopt;
}

Json launcher_state(const Context& ctx) {
    core::DataPaths p = ctx.data_paths();
    Json installed = Json::array();
    for (const auto& [id, rec] : core::load_registry(p.data).tools) installed.push_back(core::installed_to_json(rec));
    Json j = Json::object();
    j["version"] = ctx.version;
    j["rootDir"] = core::path_text(p.data);
    j["toolsDir"] = core::path_text(p.tools);
    j["settings"] = core::settings_to_json(core::load_settings(p.data));
    j["installed"] = std::move(installed);
    return j;
}

std::expected<Json, std::string> save_settings(const Context& ctx, const core::Settings& s) {
    core::DataPaths p = ctx.data_paths();
    core::Settings old = core::load_settings(p.data);
    if (auto w = core::write_settings(p.data, s); !w) return std::unexpected(w.error());
    if (old.agentServer != s.agentServer && ctx.hooks.agent_switch) ctx.hooks.agent_switch(p, s);
    return core::settings_to_json(s);
}

std::vector<core::Command> command_table(const Context& ctx) {
    const Context* c = &ctx;
    const core::ArgSpec tool{"tool", core::ArgType::Object, catalog::catalog_tool_shape};
    const core::ArgSpec id{"id", core::ArgType::String};
    return {
        // Launcher state, settings and the window.
        {"launcher_state", {}, [c](const Json&) -> core::CommandResult { return launcher_state(*c); }},
        {"save_settings", {{"settings", core::ArgType::Object, settings_shape}},
         [c](const Json& a) { return save_settings(*c, *core::settings_from_json(a.at("settings"))); }},
        {"expand_window",
         {{"width", core::ArgType::Number}, {"height", core::ArgType::Number}, {"minWidth", core::ArgType::Number},
          {"minHeight", core::ArgType::Number}},
         [c](const Json& a) { return expand_window(*c, a); }, /*blocking=*/true},
        // The launcher's own update (update::check_for_update, update::download_and_install).
        {"updater_check", {{"timeoutMs", core::ArgType::Number, {}, /*optional=*/true}},
         [c](const Json& a) { return updater_check(*c, a); }},
        {"updater_install", {}, [c](const Json&) { return updater_install(*c); }, /*blocking=*/true},
        // The catalog (get_catalog) and the install pipeline (install::run_install).
        {"fetch_catalog", {{"force", core::ArgType::Boolean}}, [c](const Json& a) { return fetch_catalog(*c, a); }},
        {"install_tool", {tool}, [c](const Json& a) { return install_tool(*c, a); }},
        // Starting and removing tools, folders and links (launch::start_tool,
        // launch::remove_tool, launch::open_path, launch::open_url).
        {"launch_tool", {id}, [c](const Json& a) { return launch_tool(*c, a); }},
        {"cancel_install", {id}, [c](const Json& a) { return cancel_install(*c, a); }},
        {"running_tools", {}, [c](const Json&) { return running_tools(*c); }},
        {"quit_tool", {id}, [c](const Json& a) { return quit_tool(*c, a); }},
        {"uninstall_tool", {id}, [c](const Json& a) { return uninstall_tool(*c, a); }},
        {"open_path", {{"path", core::ArgType::String}},
         [](const Json& a) { return null_or_error(launch::open_path(text_arg(a, "path"))); }},
        {"open_url", {{"url", core::ArgType::String}},
         [](const Json& a) { return null_or_error(launch::open_url(text_arg(a, "url"))); }},
        // Copies installed by other means (detect::detect_tool, detect::adopt_tool).
        {"detect_tool", {tool}, [](const Json& a) { return detect_tool(a); }},
        {"adopt_tool", {tool, {"path", core::ArgType::String}, {"version", core::ArgType::StringOrNull, {}, /*optional=*/true}},
         [c](const Json& a) { return adopt_tool(*c, a); }},
        // Agent access as the page shows it (mcp::build_agent_state).
        {"agent_state", {}, [c](const Json&) -> core::CommandResult { return agent_state(*c); }},
    };
}

}  // namespace gl::app
