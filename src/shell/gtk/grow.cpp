// The window's growth from its first small size to the size the page asks
// for, in the steps of core::plan_expand.
//
// While the window grows, the view already has its full size (logical
// pixels), centred in the window: the page is laid out once for it and every
// step of the growth shows more of it. A view that followed each step would
// show its previous layout in a corner until the page caught up.
#include "shell/gtk/internal.hpp"

#include "core/window_math.hpp"

#include <algorithm>
#include <chrono>
#include <optional>
#include <thread>

namespace gl::shell::gtk {

namespace {

gboolean on_child_position(GtkOverlay* overlay, GtkWidget* child, GdkRectangle* place, gpointer data) {
    const MainWindow& w = window_of(data);
    if (!w.view || child != GTK_WIDGET(w.view)) return FALSE;  // the strips keep their own places
    GtkAllocation own;
    gtk_widget_get_allocation(GTK_WIDGET(overlay), &own);
    if (w.grow.width > 0 && w.grow.height > 0) {
        *place = {(own.width - w.grow.width) / 2, (own.height - w.grow.height) / 2, w.grow.width, w.grow.height};
    } else {
        *place = {0, 0, own.width, own.height};
    }
    return TRUE;
}

gboolean on_grow_configure(GtkWidget*, GdkEventConfigure* event, gpointer data) {
    MainWindow& w = window_of(data);
    // Grown in full: the view fills the window again (at the same size).
    if (w.grow.width > 0 && event->width >= w.grow.width && event->height >= w.grow.height) set_grow_size(w, 0, 0);
    return FALSE;
}

}  // namespace

void place_view(MainWindow& w, GtkOverlay* overlay) {
    w.grow.overlay = GTK_WIDGET(overlay);
    g_signal_connect(overlay, "get-child-position", G_CALLBACK(on_child_position), &w);
}

void set_grow_size(MainWindow& w, int width, int height) {
    w.grow.width = width;
    w.grow.height = height;
    if (w.grow.overlay) gtk_widget_queue_resize(w.grow.overlay);
}

void connect_grow(MainWindow& w) { g_signal_connect(w.window, "configure-event", G_CALLBACK(on_grow_configure), &w); }

}  // namespace gl::shell::gtk

namespace gl::shell {

using namespace gtk;

std::expected<void, std::string> expand_window(double width, double height, double min_width, double min_height) {
    MainWindow& w = shell_state.main;
    struct Start {
        bool ok = false;
        double scale = 1.0;
        std::uint32_t w = 0, h = 0;
        std::optional<core::MonitorArea> monitor;
    };
    Start start = on_ui_sync<Start>([&w] {
        Start s;
        if (!w.window) return s;
        s.ok = true;
        gtk_window_set_keep_above(w.window, FALSE);
        w.keep_above = false;
        s.scale = w.scale();
        int logical_w = 0, logical_h = 0;
        gtk_window_get_size(w.window, &logical_w, &logical_h);
        s.w = static_cast<std::uint32_t>(logical_w * s.scale);
        s.h = static_cast<std::uint32_t>(logical_h * s.scale);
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
        set_grow_size(w, std::max(1, int(plan.target_width / scale)), std::max(1, int(plan.target_height / scale)));
    });
    // The page lays itself out for the full size while the window still has
    // its first size, so the first step already shows the new layout.
    std::this_thread::sleep_for(std::chrono::milliseconds(120));
    auto set_size = [&w, scale](std::uint32_t device_w, std::uint32_t device_h) {
        if (!w.window) return;
        gtk_window_resize(w.window, std::max(1, int(device_w / scale)), std::max(1, int(device_h / scale)));
    };
    for (const auto& step : plan.steps) {
        on_ui_sync<void>([&] {
            if (!w.window) return;
            set_size(step.width, step.height);
            gtk_window_move(w.window, int(step.x / scale), int(step.y / scale));
        });
        std::this_thread::sleep_for(std::chrono::milliseconds(8));
    }
    on_ui_sync<void>([&] {
        if (!w.window) return;
        GdkGeometry geo{};
        geo.min_width = static_cast<int>(min_width);
        geo.min_height = static_cast<int>(min_height);
        gtk_window_set_geometry_hints(w.window, nullptr, &geo, GDK_HINT_MIN_SIZE);
        gtk_widget_set_size_request(GTK_WIDGET(w.window), geo.min_width, geo.min_height);
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(16));
    on_ui_sync<void>([&] { set_size(plan.target_width, plan.target_height); });
    // The view follows the window again once the window has its final size
    // (on_grow_configure), or after a second when the window manager never grants it.
    on_ui_sync<void>([&w] {
        g_timeout_add(
            1000,
            +[](gpointer data) -> gboolean {
                set_grow_size(*static_cast<MainWindow*>(data), 0, 0);
                return G_SOURCE_REMOVE;
            },
            &w);
    });
    return {};
}

}  // namespace gl::shell
