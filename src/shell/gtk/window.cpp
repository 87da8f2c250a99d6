#include "shell/gtk/internal.hpp"

#include "core/window_math.hpp"
#include "shell/gtk/shim.hpp"

#include <chrono>
#include <cmath>
#include <optional>
#include <thread>
#include <vector>

namespace gl::shell::gtk {

namespace {

Json size_json(int w, int h) {
    Json j = Json::object();
    j["width"] = w;
    j["height"] = h;
    return j;
}

// ---- moving: the page asks on a press in its drag region; the move starts
// only once the pointer has moved a few pixels with the button held, so
// clicks and double-clicks on the title bar reach the page untouched.

constexpr int kDragThreshold = 4;
struct PendingMove {
    bool armed = false;
    double x = 0, y = 0;  // root coordinates of the press
};
PendingMove g_move;

GdkDevice* pointer_device() {
    GdkSeat* seat = gdk_display_get_default_seat(gtk_widget_get_display(GTK_WIDGET(g.window)));
    return seat ? gdk_seat_get_pointer(seat) : nullptr;
}

void start_dragging() {
    GdkDevice* pointer = pointer_device();
    GdkWindow* root = gdk_screen_get_root_window(gtk_widget_get_screen(GTK_WIDGET(g.window)));
    if (!pointer || !root) return;
    // The page's request comes after the press; if the button is already up
    // the press was a click and nothing is to be moved.
    GdkModifierType mask{};
    double x = 0, y = 0;
    gdk_window_get_device_position_double(root, pointer, &x, &y, &mask);
    if (!(mask & GDK_BUTTON1_MASK)) return;
    g_move = {true, x, y};
}

gboolean on_view_motion(GtkWidget*, GdkEventMotion* event, gpointer) {
    if (!g_move.armed) return FALSE;
    if (!(event->state & GDK_BUTTON1_MASK)) {
        g_move.armed = false;
        return FALSE;
    }
    if (std::abs(event->x_root - g_move.x) < kDragThreshold && std::abs(event->y_root - g_move.y) < kDragThreshold)
        return FALSE;
    g_move.armed = false;
    gtk_window_begin_move_drag(g.window, 1, static_cast<int>(g_move.x), static_cast<int>(g_move.y), event->time);
    return TRUE;
}

gboolean on_view_release(GtkWidget*, GdkEventButton*, gpointer) {
    g_move.armed = false;
    return FALSE;
}

// ---- resizing: thin input-only strips over the page's edges start the
// window manager's resize drag, with the matching cursor. They draw nothing,
// so the page keeps every pixel.

constexpr int kResizeBand = 5;
std::vector<GtkWidget*> g_resize_strips;

bool has_frame_state(GdkWindowState state) {
    return state & (GDK_WINDOW_STATE_MAXIMIZED | GDK_WINDOW_STATE_FULLSCREEN | GDK_WINDOW_STATE_TILED);
}

// The edge under a point in window coordinates; corners reach a little
// further along each side.
std::optional<GdkWindowEdge> edge_at(double x, double y) {
    int w = gtk_widget_get_allocated_width(GTK_WIDGET(g.window));
    int h = gtk_widget_get_allocated_height(GTK_WIDGET(g.window));
    const int corner = kResizeBand * 3;
    bool left = x < kResizeBand, right = x >= w - kResizeBand;
    bool top = y < kResizeBand, bottom = y >= h - kResizeBand;
    bool near_left = x < corner, near_right = x >= w - corner, near_top = y < corner, near_bottom = y >= h - corner;
    if ((top && near_left) || (left && near_top)) return GDK_WINDOW_EDGE_NORTH_WEST;
    if ((top && near_right) || (right && near_top)) return GDK_WINDOW_EDGE_NORTH_EAST;
    if ((bottom && near_left) || (left && near_bottom)) return GDK_WINDOW_EDGE_SOUTH_WEST;
    if ((bottom && near_right) || (right && near_bottom)) return GDK_WINDOW_EDGE_SOUTH_EAST;
    if (top) return GDK_WINDOW_EDGE_NORTH;
    if (bottom) return GDK_WINDOW_EDGE_SOUTH;
    if (left) return GDK_WINDOW_EDGE_WEST;
    if (right) return GDK_WINDOW_EDGE_EAST;
    return std::nullopt;
}

const char* cursor_name(GdkWindowEdge edge) {
    switch (edge) {
        case GDK_WINDOW_EDGE_NORTH_WEST: return "nw-resize";
        case GDK_WINDOW_EDGE_NORTH: return "n-resize";
        case GDK_WINDOW_EDGE_NORTH_EAST: return "ne-resize";
        case GDK_WINDOW_EDGE_WEST: return "w-resize";
        case GDK_WINDOW_EDGE_EAST: return "e-resize";
        case GDK_WINDOW_EDGE_SOUTH_WEST: return "sw-resize";
        case GDK_WINDOW_EDGE_SOUTH: return "s-resize";
        case GDK_WINDOW_EDGE_SOUTH_EAST: return "se-resize";
    }
    return "default";
}

std::optional<GdkWindowEdge> strip_edge(GtkWidget* strip, double x, double y) {
    int wx = 0, wy = 0;
    if (!gtk_widget_translate_coordinates(strip, GTK_WIDGET(g.window), static_cast<int>(x), static_cast<int>(y), &wx,
                                          &wy))
        return std::nullopt;
    return edge_at(wx, wy);
}

gboolean on_strip_motion(GtkWidget* strip, GdkEventMotion* event, gpointer) {
    auto edge = strip_edge(strip, event->x, event->y);
    GdkCursor* cursor =
        edge ? gdk_cursor_new_from_name(gtk_widget_get_display(strip), cursor_name(*edge)) : nullptr;
    gdk_window_set_cursor(event->window, cursor);
    if (cursor) g_object_unref(cursor);
    return TRUE;
}

gboolean on_strip_press(GtkWidget* strip, GdkEventButton* event, gpointer) {
    if (event->button != 1 || event->type != GDK_BUTTON_PRESS) return TRUE;
    if (auto edge = strip_edge(strip, event->x, event->y))
        gtk_window_begin_resize_drag(g.window, *edge, static_cast<int>(event->button),
                                     static_cast<int>(event->x_root), static_cast<int>(event->y_root), event->time);
    return TRUE;
}

// While the window grows to its full size, the view already has that size
// (logical pixels), centred in the window: the page is laid out once for it
// and every step of the growth shows more of it. A view that followed each
// step would show its previous layout in a corner until the page caught up.
struct GrowSize {
    int width = 0;  // 0: the view fills the window
    int height = 0;
};
GrowSize g_grow;
GtkWidget* g_overlay = nullptr;

gboolean on_child_position(GtkOverlay* overlay, GtkWidget* child, GdkRectangle* place, gpointer) {
    if (!g.view || child != GTK_WIDGET(g.view)) return FALSE;  // the strips keep their own places
    GtkAllocation own;
    gtk_widget_get_allocation(GTK_WIDGET(overlay), &own);
    if (g_grow.width > 0 && g_grow.height > 0) {
        *place = {(own.width - g_grow.width) / 2, (own.height - g_grow.height) / 2, g_grow.width, g_grow.height};
    } else {
        *place = {0, 0, own.width, own.height};
    }
    return TRUE;
}

void set_grow_size(int width, int height) {
    g_grow = {width, height};
    if (g_overlay) gtk_widget_queue_resize(g_overlay);
}

// The view under four thin strips along the edges that start a resize. The
// view is an overlay child too, placed by on_child_position.
GtkWidget* with_resize_strips(GtkWidget* view) {
    GtkWidget* overlay = gtk_overlay_new();
    g_overlay = overlay;
    g_signal_connect(overlay, "get-child-position", G_CALLBACK(on_child_position), nullptr);
    gtk_overlay_add_overlay(GTK_OVERLAY(overlay), view);
    struct Side {
        GtkAlign h, v;
        bool horizontal;
    };
    const Side sides[] = {{GTK_ALIGN_FILL, GTK_ALIGN_START, true},
                          {GTK_ALIGN_FILL, GTK_ALIGN_END, true},
                          {GTK_ALIGN_START, GTK_ALIGN_FILL, false},
                          {GTK_ALIGN_END, GTK_ALIGN_FILL, false}};
    for (const auto& side : sides) {
        GtkWidget* strip = gtk_event_box_new();
        gtk_event_box_set_visible_window(GTK_EVENT_BOX(strip), FALSE);
        gtk_widget_set_halign(strip, side.h);
        gtk_widget_set_valign(strip, side.v);
        gtk_widget_set_size_request(strip, side.horizontal ? -1 : kResizeBand, side.horizontal ? kResizeBand : -1);
        gtk_widget_add_events(strip, GDK_POINTER_MOTION_MASK | GDK_BUTTON_PRESS_MASK);
        g_signal_connect(strip, "motion-notify-event", G_CALLBACK(on_strip_motion), nullptr);
        g_signal_connect(strip, "button-press-event", G_CALLBACK(on_strip_press), nullptr);
        gtk_overlay_add_overlay(GTK_OVERLAY(overlay), strip);
        g_resize_strips.push_back(strip);
    }
    return overlay;
}

gboolean on_window_state(GtkWidget*, GdkEventWindowState* event, gpointer) {
    // No resizing while the window fills the screen; the page hears the state.
    for (GtkWidget* strip : g_resize_strips) gtk_widget_set_visible(strip, !has_frame_state(event->new_window_state));
    if (event->changed_mask & GDK_WINDOW_STATE_MAXIMIZED) {
        Json payload = Json::object();
        payload["maximized"] = (event->new_window_state & GDK_WINDOW_STATE_MAXIMIZED) != 0;
        send_event("window-state", payload);
    }
    return FALSE;
}

void on_realize(GtkWidget* widget, gpointer) {
    // Areas the page has not painted yet during a resize show the page's
    // colour instead of black or white.
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    GdkRGBA bg{15 / 255.0, 16 / 255.0, 19 / 255.0, 1.0};
    // The view's window and those between it and the top level (the overlay
    // gives each of its children one).
    for (GdkWindow* w = gtk_widget_get_window(widget); w; w = gdk_window_get_parent(w)) {
        gdk_window_set_background_rgba(w, &bg);
        if (gdk_window_get_window_type(w) == GDK_WINDOW_TOPLEVEL) break;
    }
    G_GNUC_END_IGNORE_DEPRECATIONS
}

gboolean on_configure(GtkWidget*, GdkEventConfigure* event, gpointer) {
    static int last_w = -1, last_h = -1;
    if (event->width != last_w || event->height != last_h) {
        last_w = event->width;
        last_h = event->height;
        int s = scale_factor();
        send_event("window-resized", size_json(event->width * s, event->height * s));
    }
    // Grown in full: the view fills the window again (at the same size).
    if (g_grow.width > 0 && event->width >= g_grow.width && event->height >= g_grow.height) set_grow_size(0, 0);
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
    gtk_css_provider_load_from_data(css, "window, overlay, .gearloft-main { background-color: rgb(15,16,19); }", -1, nullptr);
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
    // The view asks to be closed (an automation session ending, a script's
    // window.close()): the window goes with it, which ends the program.
    g_signal_connect(g.view, "close", G_CALLBACK(+[](WebKitWebView*, gpointer) {
                         if (g.window) gtk_widget_destroy(GTK_WIDGET(g.window));
                     }),
                     nullptr);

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
    gtk_container_add(GTK_CONTAINER(g.window), with_resize_strips(GTK_WIDGET(g.view)));
    g_signal_connect(g.window, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer) {
                         g.window = nullptr;
                         g.view = nullptr;
                         gtk_main_quit();
                     }),
                     nullptr);
    g_signal_connect(g.window, "configure-event", G_CALLBACK(on_configure), nullptr);
    g_signal_connect(g.window, "window-state-event", G_CALLBACK(on_window_state), nullptr);
    g_signal_connect(g.window, "realize", G_CALLBACK(on_realize), nullptr);
    g_signal_connect_after(g.view, "realize", G_CALLBACK(on_realize), nullptr);
    g_signal_connect(g.view, "motion-notify-event", G_CALLBACK(on_view_motion), nullptr);
    g_signal_connect(g.view, "button-release-event", G_CALLBACK(on_view_release), nullptr);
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
    on_ui_sync<void>([&] {
        set_grow_size(std::max(1, int(plan.target_width / scale)), std::max(1, int(plan.target_height / scale)));
    });
    // The page lays itself out for the full size while the window still has
    // its first size, so the first step already shows the new layout.
    std::this_thread::sleep_for(std::chrono::milliseconds(120));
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
    // The view follows the window again once the window has its final size
    // (on_configure), or after a second when the window manager never grants it.
    on_ui_sync<void>([] {
        g_timeout_add(1000, +[](gpointer) -> gboolean {
            set_grow_size(0, 0);
            return G_SOURCE_REMOVE;
        }, nullptr);
    });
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
