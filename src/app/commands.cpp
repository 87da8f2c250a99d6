#include "app/commands.hpp"

#include "catalog/catalog.hpp"
#include "core/data.hpp"
#include "install/install.hpp"
#include "shell/shell.hpp"
#include "launch/launch.hpp"
#include "detect/detect.hpp"
#include "core/channel_config.hpp"
#include "core/events.hpp"
#include "platform/platform.hpp"
#include "update/minisign.hpp"
#include "update/updater.hpp"

#include <algorithm>

namespace gl::app {

std::optional<std::string> settings_shape(const Json& value) {
    auto s = settings_from_json(value);
    if (!s) return s.error();
    return std::nullopt;
}

namespace {

Settings settings_arg(const Json& args) { return *settings_from_json(args.at("settings")); }

}  // namespace

std::vector<Command> command_table() {
    std::vector<Command> t;
    t.push_back({"launcher_state", {}, [](const Json&) -> CommandResult { return launcher_state(); }});
    t.push_back({"save_settings",
                 {{"settings", ArgType::Object, settings_shape}},
                 [](const Json& args) { return save_settings(settings_arg(args)); }});
    t.push_back({"expand_window",
                 {{"width", ArgType::Number}, {"height", ArgType::Number}, {"minWidth", ArgType::Number},
                  {"minHeight", ArgType::Number}},
                 [](const Json& a) -> CommandResult {
                     auto r = shell::expand_window(a["width"].get<double>(), a["height"].get<double>(),
                                                   a["minWidth"].get<double>(), a["minHeight"].get<double>());
                     if (!r) return std::unexpected(r.error());
                     return Json(nullptr);
                 },
                 /*blocking=*/true});
    // The launcher's updater, used by the page at boot and from Settings.
    t.push_back({"updater_check",
                 {{"timeoutMs", ArgType::Number, {}, /*optional=*/true}},
                 [](const Json& a) -> CommandResult {
                     std::optional<long> timeout;
                     if (auto it = a.find("timeoutMs"); it != a.end() && it->is_number())
                         timeout = static_cast<long>(std::clamp(it->get<double>(), 1.0, 2147483647.0));
                     // Without a usable key nothing could be installed: offer nothing.
                     if (auto key = update::parse_public_key_base64(config::kUpdaterPubkey); !key) {
                         update::remember_offer(std::nullopt);
                         return std::unexpected(std::string(*config::kUpdaterPubkey
                                                                ? key.error()
                                                                : "No updater public key is configured"));
                     }
                     auto found = update::check_for_update(build_channel_config(), config::kVersion, timeout);
                     if (!found) {
                         update::remember_offer(std::nullopt);
                         return std::unexpected(found.error());
                     }
                     update::remember_offer(*found);
                     if (!*found) return Json(nullptr);
                     return update::offer_json(**found);
                 }});
    t.push_back({"updater_install", {}, [](const Json&) -> CommandResult {
                     auto offer = update::remembered_offer();
                     if (!offer) return std::unexpected(std::string("No launcher update is pending"));
                     // Taken once: after a replacement the running image no
                     // longer names the file at that path.
                     static const auto exe = platform::executable_path();
                     if (!exe) return std::unexpected(std::string("The launcher's own path is unknown"));
                     auto done = update::download_and_install(
                         *offer, build_channel_config(), config::kUpdaterPubkey, *exe,
                         [](const Json& e) { events::emit("updater-progress", e); });
                     if (!done) return std::unexpected(done.error());
                     update::remember_offer(std::nullopt);
                     return Json(nullptr);
                 },
                 /*blocking=*/true});
    t.push_back({"install_tool",
                 {{"tool", ArgType::Object, catalog_tool_shape}},
                 install::install_tool_command});
    t.push_back({"fetch_catalog", {{"force", ArgType::Boolean}}, fetch_catalog_command});
    // Launch, uninstall, folders and links; detection and adoption.
    launch::set_window_hooks({shell::main_window_exists, shell::hide_main_window, shell::show_main_window});
    t.push_back({"launch_tool", {{"id", ArgType::String}}, launch::launch_tool_command});
    t.push_back({"uninstall_tool", {{"id", ArgType::String}}, launch::uninstall_tool_command});
    t.push_back({"open_path", {{"path", ArgType::String}}, launch::open_path_command});
    t.push_back({"open_url", {{"url", ArgType::String}}, launch::open_url_command});
    t.push_back({"detect_tool", {{"tool", ArgType::Object, catalog_tool_shape}}, detect::detect_tool_command});
    t.push_back({"adopt_tool",
                 {{"tool", ArgType::Object, catalog_tool_shape},
                  {"path", ArgType::String},
                  {"version", ArgType::StringOrNull, {}, /*optional=*/true}},
                 detect::adopt_tool_command});
    return t;
}

}  // namespace gl::app
