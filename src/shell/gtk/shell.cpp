// The GTK backend's entry: starting the toolkit and the window, the bridge's
// message handler, and restarting the program.
#include "shell/gtk/internal.hpp"

#include "shell/gtk/owned.hpp"

#include "core/events.hpp"
#include "core/program.hpp"
#include "core/pool.hpp"
#include "core/util.hpp"
#include "platform/platform.hpp"

#include <glib-unix.h>

#include <cerrno>
#include <csignal>
#include <iostream>
#include <unistd.h>

namespace gl::shell {

namespace gtk {

ShellState shell_state;

gboolean on_script_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer) {
    // The reply and the script context live until the answer is given.
    auto* held = webkit_script_message_reply_ref(reply);
    auto* context = JSC_CONTEXT(g_object_ref(jsc_value_get_context(value)));
    auto answer = std::shared_ptr<WebKitScriptMessageReply>(held, [context](WebKitScriptMessageReply* r) {
        webkit_script_message_reply_unref(r);
        g_object_unref(context);
    });
    // Only the app's own page speaks to native code.
    const char* page = shell_state.main.view ? webkit_web_view_get_uri(shell_state.main.view) : nullptr;
    if (!page || !is_app_origin(page)) {
        webkit_script_message_reply_return_error_message(answer.get(), "the bridge answers only the app's own page");
        return TRUE;
    }
    std::string text;
    if (jsc_value_is_string(value)) {
        GText s(jsc_value_to_string(value));
        text = s ? s.get() : "";
    }
    dispatch(shell_state.bridge, text, [answer, context](const core::CommandResult& result) {
        if (result) {
            std::string json = core::dump_compact(*result);
            GObjectRef<JSCValue> v(jsc_value_new_from_json(context, json.c_str()));
            webkit_script_message_reply_return_value(answer.get(), v.get());
        } else {
            webkit_script_message_reply_return_error_message(answer.get(), result.error().c_str());
        }
    });
    return TRUE;
}

}  // namespace gtk

using namespace gtk;

int run(const ShellConfig& config, int argc, char** argv) {
    shell_state.bridge.commands = &config.commands;
    auto ops = window_ops(shell_state.main);
    ops["shell:dialog_open"] = open_file_dialog;
    ops["shell:process_relaunch"] = [](const Json&, Reply done) {
        auto r = restart_process();
        done(r ? core::CommandResult(Json(nullptr)) : core::CommandResult(std::unexpected(r.error())));
    };
    if (auto set = set_shell_ops(shell_state.bridge, std::move(ops)); !set) {
        std::cerr << "error while running the launcher: " << set.error() << "\n";
        return 1;
    }
    shell_state.bridge.has_window = [] { return shell_state.main.window != nullptr; };
    shell_state.bridge.to_ui = [](Task t) { on_ui(std::move(t)); };
    shell_state.bridge.to_worker = [](Task t) { core::pool::run_worker(std::move(t)); };
    shell_state.bridge.to_blocking = [](Task t) { core::pool::run_blocking(std::move(t)); };
    for (int i = 0; i < argc; ++i) shell_state.argv.emplace_back(argv[i]);
    if (auto exe = platform::executable_path()) shell_state.exe = *exe;

    // Memory is the launcher's largest cost. The DMA-BUF renderer buys nothing
    // for one small page, and the script JIT costs the web process about
    // 10 MB for code that runs a few times; both are off unless the
    // environment says otherwise.
    // Tools and links started later do not inherit these.
    platform::set_launcher_variable("WEBKIT_DISABLE_DMABUF_RENDERER", "1");
    platform::set_launcher_variable("JSC_useJIT", "0");
    g_set_prgname(core::kProgramName);
    g_set_application_name("Gearloft");
    if (!gtk_init_check(&argc, &argv)) {
        std::cerr << "error while running the launcher: cannot open the display\n";
        return 1;
    }
    // The launcher's own dialogs match the dark page.
    g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", TRUE, nullptr);
    core::events::set_page_sink(send_event);
    if (auto built = build_window(shell_state.main, config); !built) {
        std::cerr << "error while running the launcher: " << built.error() << "\n";
        return 1;
    }
    // A polite end from the system (kill, a terminal's Ctrl-C, a session that
    // goes away) ends the launcher as closing its window does, so the agent
    // server stops and its discovery file goes.
    for (int sig : {SIGTERM, SIGINT, SIGHUP})
        g_unix_signal_add(
            sig,
            +[](gpointer) -> gboolean {
                if (shell_state.main.window) gtk_widget_destroy(GTK_WIDGET(shell_state.main.window));
                else gtk_main_quit();
                return G_SOURCE_CONTINUE;
            },
            nullptr);
    if (config.startup_hook) config.startup_hook();
    gtk_main();
    core::events::set_page_sink(nullptr);
    return 0;
}

std::expected<void, std::string> restart_process() {
    if (shell_state.exe.empty()) return std::unexpected(std::string("the launcher's own path is unknown"));
    std::vector<char*> args;
    for (auto& a : shell_state.argv) args.push_back(a.data());
    args.push_back(nullptr);
    ::execv(shell_state.exe.c_str(), args.data());
    return std::unexpected(core::os_error_text(errno));
}

}  // namespace gl::shell
