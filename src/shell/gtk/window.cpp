#include "shell/gtk/internal.hpp"

#include "core/window_math.hpp"
#include "shell/gtk/shim.hpp"

#include <chrono>
#include <thread>

namespace gl::shell::gtk {

namespace {

Json size_json(int w, int h) {
    Json j = Json::object();
    j["width"] = w;
    j["height"] = h;
    return j;
}

void start_dragging() {
    GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(g.window));
    GdkSeat* seat = gdk_display_get_default_seat(display);
    GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
    if (!pointer) return;
    int x = 0, y = 0;
    gdk_device_get_position(pointer, nullptr, &x, &y);
    gtk_window_begin_move_drag(g.window, 1, x, y, GDK_CURRENT_TIME);
}

gboolean on_configure(GtkWidget*, GdkEventConfigure* event, gpointer) {
    static int last_w = -1, last_h = -1;
    if (event->width != last_w || event->height != last_h) {
        last_w = event->width;
        last_h = event->height;
        int s = scale_factor();
        send_event("window-resized", size_json(event->width * s, event->height * s));
    }
    return FALSE;
}

WebKitWebView* on_automation_create_view(WebKitAutomationSession*, gpointer) { return g.view; }

void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer) {
    g_signal_connect(session, "create-web-view", G_CALLBACK(on_automation_create_view), nullptr);
}

}  // namespace

int scale_factor() { return g.window ? gtk_widget_get_scale_factor(GTK_WIDGET(g.window)) : 1; }

GdkMonitor* current_monitor() {
    if (!g.window) return nullptr;
    GdkWindow* gw = gtk_widget_get_window(GTK_WIDGET(g.window));
    GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(g.window));
    if (gw) return gdk_display_get_monitor_at_window(display, gw);
    return gdk_display_get_primary_monitor(display);
}

std::map<std::string, ShellOp> window_ops() {
    auto sync = [](std::function<Json()> fn) -> ShellOp {
        return [fn](const Json&, Reply done) { done(fn()); };
    };
    return {
        {"shell:window_close", sync([] { gtk_window_close(g.window); return Json(nullptr); })},
        {"shell:window_hide", sync([] { gtk_widget_hide(GTK_WIDGET(g.window)); return Json(nullptr); })},
        {"shell:window_show", sync([] { gtk_widget_show(GTK_WIDGET(g.window)); return Json(nullptr); })},
        {"shell:window_minimize", sync([] { gtk_window_iconify(g.window); return Json(nullptr); })},
        {"shell:window_toggle_maximize", sync([] {
             if (gtk_window_is_maximized(g.window)) gtk_window_unmaximize(g.window);
             else gtk_window_maximize(g.window);
             return Json(nullptr);
         })},
        {"shell:window_start_dragging", sync([] { start_dragging(); return Json(nullptr); })},
        {"shell:window_set_focus", sync([] { gtk_window_present(g.window); return Json(nullptr); })},
        {"shell:window_is_maximized", sync([] { return Json(bool(gtk_window_is_maximized(g.window))); })},
    };
}

void send_event(const std::string& name, const Json& payload) {
    on_ui([script = event_script(name, payload)] {
        if (g.view) webkit_web_view_evaluate_javascript(g.view, script.c_str(), -1, nullptr, nullptr, nullptr,
                                                        nullptr, nullptr);
    });
}

std::expected<void, std::string> build_window() {
    GtkCssProvider* css = gtk_css_provider_new();
    gtk_css_provider_load_from_data(css, "window, .gearloft-main { background-color: rgb(15,16,19); }", -1, nullptr);
    gtk_style_context_add_provider_for_screen(gdk_screen_get_default(), GTK_STYLE_PROVIDER(css),
                                              GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    g_object_unref(css);

    // The web process gives memory back early: the page needs far less than
    // WebKit's default limit.
    WebKitMemoryPressureSettings* pressure = webkit_memory_pressure_settings_new();
    webkit_memory_pressure_settings_set_memory_limit(pressure, 100);
    webkit_memory_pressure_settings_set_conservative_threshold(pressure, 0.1);
    webkit_memory_pressure_settings_set_strict_threshold(pressure, 0.2);
    webkit_memory_pressure_settings_set_poll_interval(pressure, 0.5);
    WebKitWebContext* context =
        WEBKIT_WEB_CONTEXT(g_object_new(WEBKIT_TYPE_WEB_CONTEXT, "memory-pressure-settings", pressure, nullptr));
    webkit_memory_pressure_settings_free(pressure);
    webkit_web_context_register_uri_scheme(context, kScheme, on_scheme_request, nullptr, nullptr);
    webkit_security_manager_register_uri_scheme_as_secure(webkit_web_context_get_security_manager(context), kScheme);
    webkit_web_context_set_cache_model(context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
    if (g.config->automation) {
        webkit_web_context_set_automation_allowed(context, TRUE);
        g_signal_connect(context, "automation-started", G_CALLBACK(on_automation_started), nullptr);
    }

    WebKitUserContentManager* content = webkit_user_content_manager_new();
    WebKitUserScript* shim = webkit_user_script_new(kShimScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                    WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, shim);
    webkit_user_script_unref(shim);
    g_signal_connect(content, "script-message-with-reply-received::gl", G_CALLBACK(on_script_message), nullptr);
    if (!webkit_user_content_manager_register_script_message_handler_with_reply(content, "gl", nullptr))
        return std::unexpected(std::string("could not register the command bridge"));

    WebKitSettings* settings = webkit_settings_new();
    webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
    webkit_settings_set_enable_developer_extras(settings, FALSE);
    webkit_settings_set_enable_write_console_messages_to_stdout(settings, FALSE);
    webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);

    g.view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager",
                                          content, "settings", settings, "is-controlled-by-automation",
                                          g.config->automation ? TRUE : FALSE, nullptr));
    g_object_unref(settings);
    g_object_unref(content);
    g_object_unref(context);
    GdkRGBA bg{15 / 255.0, 16 / 255.0, 19 / 255.0, 1.0};
    webkit_web_view_set_background_color(g.view, &bg);
    g_signal_connect(g.view, "decide-policy", G_CALLBACK(on_decide_policy), nullptr);

    g.window = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
    gtk_widget_set_name(GTK_WIDGET(g.window), "main");
    gtk_style_context_add_class(gtk_widget_get_style_context(GTK_WIDGET(g.window)), "gearloft-main");
    gtk_window_set_title(g.window, "Gearloft");
    gtk_window_set_role(g.window, "main");
    gtk_window_set_default_size(g.window, kBootWidth, kBootHeight);
    gtk_window_set_position(g.window, GTK_WIN_POS_CENTER);
    gtk_window_set_decorated(g.window, FALSE);
    gtk_window_set_resizable(g.window, TRUE);
    gtk_window_set_keep_above(g.window, TRUE);
    g.keep_above = true;
    gtk_container_add(GTK_CONTAINER(g.window), GTK_WIDGET(g.view));
    g_signal_connect(g.window, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer) {
                         g.window = nullptr;
                         g.view = nullptr;
                         gtk_main_quit();
                     }),
                     nullptr);
    g_signal_connect(g.window, "configure-event", G_CALLBACK(on_configure), nullptr);
    webkit_web_view_load_uri(g.view, (std::string(kOrigin) + "/index.html").c_str());
    gtk_widget_show_all(GTK_WIDGET(g.window));
    gtk_window_present(g.window);
    return {};
}

}  // namespace gl::shell::gtk

namespace gl::shell {

using namespace gtk;

bool main_window_exists() {
    return on_ui_sync<bool>([] { return g.window != nullptr; });
}

std::expected<void, std::string> expand_window(double width, double height, double min_width, double min_height) {
    struct Start {
        bool ok = false;
        double scale = 1.0;
        std::uint32_t w = 0, h = 0;
        std::optional<core::MonitorArea> monitor;
    };
    Start start = on_ui_sync<Start>([] {
        Start s;
        if (!g.window) return s;
        s.ok = true;
        gtk_window_set_keep_above(g.window, FALSE);
        g.keep_above = false;
        s.scale = scale_factor();
        int w = 0, h = 0;
        gtk_window_get_size(g.window, &w, &h);
        s.w = static_cast<std::uint32_t>(w * s.scale);
        s.h = static_cast<std::uint32_t>(h * s.scale);
        if (GdkMonitor* m = current_monitor()) {
            GdkRectangle r;
            gdk_monitor_get_geometry(m, &r);
            s.monitor = core::MonitorArea{static_cast<std::int64_t>(r.x * s.scale), static_cast<std::int64_t>(r.y * s.scale),
                                    static_cast<std::int64_t>(r.width * s.scale),
                                    static_cast<std::int64_t>(r.height * s.scale)};
        }
        return s;
    });
    if (!start.ok) return std::unexpected(std::string("no main window"));
    core::ExpandPlan plan = core::plan_expand(width, height, start.scale, start.w, start.h, start.monitor);
    const double scale = start.scale;
    auto set_size = [scale](std::uint32_t w, std::uint32_t h) {
        if (!g.window) return;
        gtk_window_resize(g.window, std::max(1, int(w / scale)), std::max(1, int(h / scale)));
    };
    for (const auto& step : plan.steps) {
        on_ui_sync<void>([&] {
            if (!g.window) return;
            set_size(step.width, step.height);
            gtk_window_move(g.window, int(step.x / scale), int(step.y / scale));
        });
        std::this_thread::sleep_for(std::chrono::milliseconds(8));
    }
    on_ui_sync<void>([&] {
        if (!g.window) return;
        GdkGeometry geo{};
        geo.min_width = static_cast<int>(min_width);
        geo.min_height = static_cast<int>(min_height);
        gtk_window_set_geometry_hints(g.window, nullptr, &geo, GDK_HINT_MIN_SIZE);
        gtk_widget_set_size_request(GTK_WIDGET(g.window), geo.min_width, geo.min_height);
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(16));
    on_ui_sync<void>([&] { set_size(plan.target_width, plan.target_height); });
    return {};
}

void hide_main_window() {
    on_ui([] {
        if (g.window) gtk_widget_hide(GTK_WIDGET(g.window));
    });
}

void show_main_window() {
    on_ui([] {
        if (!g.window) return;
        gtk_widget_show(GTK_WIDGET(g.window));
        gtk_window_present(g.window);
    });
}

}  // namespace gl::shell
