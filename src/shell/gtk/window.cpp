// The main window: the web context and view that show the page, the
// frameless top-level window around them, and the page's operations on it.
// Moving and resizing are frame.cpp's, the growth to full size grow.cpp's.
#include "shell/gtk/internal.hpp"

#include "shell/gtk/owned.hpp"
#include "shell/page_shim.hpp"

#include "core/util.hpp"
#include "platform/platform.hpp"

namespace gl::shell::gtk {

namespace {

// The page's own background, for every area it has not painted yet.
constexpr GdkRGBA kPageColour{15 / 255.0, 16 / 255.0, 19 / 255.0, 1.0};

void on_realize(GtkWidget* widget, gpointer) {
    // Areas the page has not painted yet during a resize show the page's
    // colour instead of black or white.
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    GdkRGBA bg = kPageColour;
    // The view's window and those between it and the top level (the overlay
    // gives each of its children one).
    for (GdkWindow* w = gtk_widget_get_window(widget); w; w = gdk_window_get_parent(w)) {
        gdk_window_set_background_rgba(w, &bg);
        if (gdk_window_get_window_type(w) == GDK_WINDOW_TOPLEVEL) break;
    }
    G_GNUC_END_IGNORE_DEPRECATIONS
}

WebKitWebView* on_automation_create_view(WebKitAutomationSession*, gpointer data) { return window_of(data).view; }

void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
    g_signal_connect(session, "create-web-view", G_CALLBACK(on_automation_create_view), data);
}

// The window and the overlay behind the page take its colour too.
void use_page_colours() {
    GObjectRef<GtkCssProvider> css(gtk_css_provider_new());
    gtk_css_provider_load_from_data(css.get(), "window, overlay, .gearloft-main { background-color: rgb(15,16,19); }",
                                    -1, nullptr);
    gtk_style_context_add_provider_for_screen(gdk_screen_get_default(), GTK_STYLE_PROVIDER(css.get()),
                                              GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
}

// Where the web view keeps its storage and caches: folders of its own inside
// the launcher's data folder, private to the user, so that nothing lands in
// the home folder's shared data and cache places. When they cannot be made,
// the view keeps nothing on disk at all rather than falling back to those.
GObjectRef<WebKitWebsiteDataManager> new_data_manager(const fs::path& dir) {
    const fs::path data = dir / "data";
    const fs::path cache = dir / "cache";
    bool made = !dir.empty();
    for (const fs::path& folder : {dir, data, cache})
        made = made && platform::create_private_dir(folder).has_value();
    if (!made) return GObjectRef<WebKitWebsiteDataManager>(webkit_website_data_manager_new_ephemeral());
    return GObjectRef<WebKitWebsiteDataManager>(webkit_website_data_manager_new(
        "base-data-directory", data.c_str(), "base-cache-directory", cache.c_str(), nullptr));
}

// The web context: the app's own scheme, its data manager, a small memory
// budget and, for the app tests, automation.
GObjectRef<WebKitWebContext> new_web_context(MainWindow& w, const ShellConfig& config) {
    const bool automation = config.automation;
    // The web process gives memory back early: the page needs far less than
    // WebKit's default limit.
    Owned<WebKitMemoryPressureSettings, webkit_memory_pressure_settings_free> pressure(
        webkit_memory_pressure_settings_new());
    webkit_memory_pressure_settings_set_memory_limit(pressure.get(), 100);
    webkit_memory_pressure_settings_set_conservative_threshold(pressure.get(), 0.1);
    webkit_memory_pressure_settings_set_strict_threshold(pressure.get(), 0.2);
    webkit_memory_pressure_settings_set_poll_interval(pressure.get(), 0.5);
    auto data = new_data_manager(config.webview_dir);
    GObjectRef<WebKitWebContext> context(WEBKIT_WEB_CONTEXT(g_object_new(
        WEBKIT_TYPE_WEB_CONTEXT, "memory-pressure-settings", pressure.get(), "website-data-manager", data.get(), nullptr)));
    const std::string scheme(kPageScheme);
    webkit_web_context_register_uri_scheme(context.get(), scheme.c_str(), on_scheme_request, nullptr, nullptr);
    webkit_security_manager_register_uri_scheme_as_secure(webkit_web_context_get_security_manager(context.get()),
                                                          scheme.c_str());
    webkit_web_context_set_cache_model(context.get(), WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
    if (automation) {
        webkit_web_context_set_automation_allowed(context.get(), TRUE);
        g_signal_connect(context.get(), "automation-started", G_CALLBACK(on_automation_started), &w);
    }
    return context;
}

// How the page's half of the bridge reaches native code: WebKit's message
// handler "gl", whose reply resolves the promise postMessage answers, or
// rejects it with the error message.
constexpr const char* kWebKitTransport =
    "((handler) => (message) => handler.postMessage(message))(window.webkit.messageHandlers.gl)";

// The bridge's page half, injected before any page script, and its message handler.
std::expected<GObjectRef<WebKitUserContentManager>, std::string> new_content_manager() {
    GObjectRef<WebKitUserContentManager> content(webkit_user_content_manager_new());
    const std::string script = page_shim_script(kWebKitTransport);
    Owned<WebKitUserScript, webkit_user_script_unref> shim(
        webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr));
    webkit_user_content_manager_add_script(content.get(), shim.get());
    g_signal_connect(content.get(), "script-message-with-reply-received::gl", G_CALLBACK(on_script_message), nullptr);
    if (!webkit_user_content_manager_register_script_message_handler_with_reply(content.get(), "gl", nullptr))
        return std::unexpected(std::string("could not register the command bridge"));
    return content;
}

GObjectRef<WebKitSettings> new_view_settings() {
    GObjectRef<WebKitSettings> settings(webkit_settings_new());
    webkit_settings_set_hardware_acceleration_policy(settings.get(), WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
    webkit_settings_set_enable_developer_extras(settings.get(), FALSE);
    webkit_settings_set_enable_write_console_messages_to_stdout(settings.get(), FALSE);
    webkit_settings_set_javascript_can_open_windows_automatically(settings.get(), FALSE);
    return settings;
}

// The view holds its own references to the context, the content manager and
// the settings.
WebKitWebView* new_view(MainWindow& w, WebKitWebContext* context, WebKitUserContentManager* content,
                        WebKitSettings* settings, bool automation) {
    auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager",
                                              content, "settings", settings, "is-controlled-by-automation",
                                              automation ? TRUE : FALSE, nullptr));
    webkit_web_view_set_background_color(view, &kPageColour);
    g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), nullptr);
    // The view asks to be closed (an automation session ending, a script's
    // window.close()): the window goes with it, which ends the program.
    g_signal_connect(view, "close", G_CALLBACK(+[](WebKitWebView*, gpointer data) {
                         if (GtkWindow* window = window_of(data).window) gtk_widget_destroy(GTK_WIDGET(window));
                     }),
                     &w);
    return view;
}

GtkWindow* new_top_level() {
    GtkWindow* window = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
    gtk_widget_set_name(GTK_WIDGET(window), "main");
    gtk_style_context_add_class(gtk_widget_get_style_context(GTK_WIDGET(window)), "gearloft-main");
    gtk_window_set_title(window, "Gearloft");
    gtk_window_set_role(window, "main");
    gtk_window_set_default_size(window, kBootWidth, kBootHeight);
    gtk_window_set_position(window, GTK_WIN_POS_CENTER);
    gtk_window_set_decorated(window, FALSE);
    gtk_window_set_resizable(window, TRUE);
    gtk_window_set_keep_above(window, TRUE);
    return window;
}

// The view under four thin strips along the edges that start a resize. The
// view is an overlay child too, placed by the growth.
GtkWidget* framed_view(MainWindow& w) {
    GtkOverlay* overlay = GTK_OVERLAY(gtk_overlay_new());
    place_view(w, overlay);
    gtk_overlay_add_overlay(overlay, GTK_WIDGET(w.view));
    add_resize_strips(w, overlay);
    return GTK_WIDGET(overlay);
}

void connect_window(MainWindow& w) {
    g_signal_connect(w.window, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer data) {
                         MainWindow& gone = window_of(data);
                         gone.window = nullptr;
                         gone.view = nullptr;
                         gtk_main_quit();
                     }),
                     &w);
    g_signal_connect(w.window, "realize", G_CALLBACK(on_realize), nullptr);
    g_signal_connect_after(w.view, "realize", G_CALLBACK(on_realize), nullptr);
}

}  // namespace

int scale_factor() { return shell_state.main.scale(); }

GdkMonitor* current_monitor() {
    GtkWindow* window = shell_state.main.window;
    if (!window) return nullptr;
    GdkWindow* gw = gtk_widget_get_window(GTK_WIDGET(window));
    GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(window));
    if (gw) return gdk_display_get_monitor_at_window(display, gw);
    return gdk_display_get_primary_monitor(display);
}

std::map<std::string, ShellOp> window_ops(MainWindow& w) {
    auto sync = [](std::function<Json()> fn) -> ShellOp {
        return [fn](const Json&, Reply done) { done(fn()); };
    };
    return {
        {"shell:window_close", sync([&w] { gtk_window_close(w.window); return Json(nullptr); })},
        {"shell:window_hide", sync([&w] { gtk_widget_hide(GTK_WIDGET(w.window)); return Json(nullptr); })},
        {"shell:window_show", sync([&w] { gtk_widget_show(GTK_WIDGET(w.window)); return Json(nullptr); })},
        {"shell:window_minimize", sync([&w] { gtk_window_iconify(w.window); return Json(nullptr); })},
        {"shell:window_toggle_maximize", sync([&w] {
             if (gtk_window_is_maximized(w.window)) gtk_window_unmaximize(w.window);
             else gtk_window_maximize(w.window);
             return Json(nullptr);
         })},
        {"shell:window_start_dragging", sync([&w] { start_dragging(w); return Json(nullptr); })},
        {"shell:window_set_focus", sync([&w] { gtk_window_present(w.window); return Json(nullptr); })},
        {"shell:window_is_maximized", sync([&w] { return Json(bool(gtk_window_is_maximized(w.window))); })},
    };
}

void send_event(const std::string& name, const Json& payload) {
    on_ui([script = event_script(name, payload)] {
        if (WebKitWebView* view = shell_state.main.view)
            webkit_web_view_evaluate_javascript(view, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr, nullptr);
    });
}

std::expected<void, std::string> build_window(MainWindow& w, const ShellConfig& config) {
    use_page_colours();
    auto context = new_web_context(w, config);
    auto content = new_content_manager();
    if (!content) return std::unexpected(content.error());
    auto settings = new_view_settings();
    w.view = new_view(w, context.get(), content->get(), settings.get(), config.automation);
    w.window = new_top_level();
    w.keep_above = true;
    gtk_container_add(GTK_CONTAINER(w.window), framed_view(w));
    connect_window(w);
    connect_frame(w);
    connect_grow(w);
    webkit_web_view_load_uri(w.view, std::string(kPageStart).c_str());
    gtk_widget_show_all(GTK_WIDGET(w.window));
    gtk_window_present(w.window);
    return {};
}

}  // namespace gl::shell::gtk

namespace gl::shell {

using namespace gtk;

bool main_window_exists() {
    return on_ui_sync<bool>([] { return shell_state.main.window != nullptr; });
}

void hide_main_window() {
    on_ui([] {
        if (shell_state.main.window) gtk_widget_hide(GTK_WIDGET(shell_state.main.window));
    });
}

void show_main_window() {
    on_ui([] {
        if (!shell_state.main.window) return;
        gtk_widget_show(GTK_WIDGET(shell_state.main.window));
        gtk_window_present(shell_state.main.window);
    });
}

}  // namespace gl::shell
