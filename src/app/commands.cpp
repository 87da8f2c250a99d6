#include "app/commands.hpp"

#include "core/data.hpp"
#include "install/install.hpp"
#include "shell/shell.hpp"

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
                 [](const Json&) -> CommandResult { return Json(nullptr); }});
    t.push_back({"updater_install", {}, [](const Json&) -> CommandResult {
                     return std::unexpected(std::string("No launcher update is pending"));
                 }});
    t.push_back({"install_tool",
                 {{"tool", ArgType::Object, catalog_tool_shape}},
                 install::install_tool_command});
    return t;
}

}  // namespace gl::app
