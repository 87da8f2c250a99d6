#pragma once
// What the GTK backend's files share: the one window's state and the ways to
// reach the UI thread. Everything here is used on the UI thread unless its
// comment says otherwise.
#include "shell/page_bridge.hpp"
#include "shell/page_scheme.hpp"
#include "shell/gtk/main_window.hpp"
#include "shell/shell.hpp"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <filesystem>
#include <future>
#include <memory>
#include <string>
#include <type_traits>
#include <vector>

namespace gl::shell::gtk {

inline constexpr int kBootWidth = 380;
inline constexpr int kBootHeight = 620;

// The running shell: its one window, how it was started (for a restart) and
// the bridge the page's messages go through.
struct ShellState {
    MainWindow main;
    std::vector<std::string> argv;
    std::filesystem::path exe;
    PageBridge bridge;
};
extern ShellState shell_state;

// ---- ui_thread.cpp: from any thread --------------------------------------
void on_ui(std::function<void()> fn);

// Runs `fn` on the UI thread and waits for its result (at once when called there).
template <class R>
R on_ui_sync(std::function<R()> fn) {
    if (g_main_context_is_owner(g_main_context_default())) return fn();
    auto promise = std::make_shared<std::promise<R>>();
    auto future = promise->get_future();
    on_ui([fn = std::move(fn), promise] {
        if constexpr (std::is_void_v<R>) {
            fn();
            promise->set_value();
        } else {
            promise->set_value(fn());
        }
    });
    return future.get();
}

// ---- window.cpp ------------------------------------------------------------
int scale_factor();
GdkMonitor* current_monitor();
// The page's operations on its own window, by bridge name.
std::map<std::string, ShellOp> window_ops(MainWindow& w);
// Creates the web context, the view and the frameless window, and loads the page.
std::expected<void, std::string> build_window(MainWindow& w, const ShellConfig& config);
void send_event(const std::string& name, const Json& payload);  // from any thread

// ---- shell.cpp -------------------------------------------------------------
// A message from the page's bridge shim; answered through the bridge.
gboolean on_script_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer);

// ---- scheme.cpp --------------------------------------------------------------
// Serves the embedded page for the app's own origin.
void on_scheme_request(WebKitURISchemeRequest* request, gpointer);
// Keeps the view on the app's own page; other navigations and new windows are refused.
gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer);

// ---- dialog.cpp ----------------------------------------------------------------
// The file-open dialog: answers the chosen path or null.
void open_file_dialog(const Json& args, Reply done);

}  // namespace gl::shell::gtk
