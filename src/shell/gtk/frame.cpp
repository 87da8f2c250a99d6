// The frameless window's own frame: moving it from the page's title bar,
// resizing it from thin strips along its edges, and telling the page its
// size and whether it is maximized.
#include "shell/gtk/internal.hpp"
#include "shell/gtk/owned.hpp"

#include <cmath>
#include <optional>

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

GdkDevice* pointer_device(GtkWindow* window) {
    GdkSeat* seat = gdk_display_get_default_seat(gtk_widget_get_display(GTK_WIDGET(window)));
    return seat ? gdk_seat_get_pointer(seat) : nullptr;
}

gboolean on_view_motion(GtkWidget*, GdkEventMotion* event, gpointer data) {
    MainWindow& w = window_of(data);
    Frame::PendingMove& move = w.frame.move;
    if (!move.armed) return FALSE;
    if (!(event->state & GDK_BUTTON1_MASK)) {
        move.armed = false;
        return FALSE;
    }
    if (std::abs(event->x_root - move.x) < kDragThreshold && std::abs(event->y_root - move.y) < kDragThreshold)
        return FALSE;
    move.armed = false;
    gtk_window_begin_move_drag(w.window, 1, static_cast<int>(move.x), static_cast<int>(move.y), event->time);
    return TRUE;
}

gboolean on_view_release(GtkWidget*, GdkEventButton*, gpointer data) {
    window_of(data).frame.move.armed = false;
    return FALSE;
}

// ---- resizing: thin input-only strips over the page's edges start the
// window manager's resize drag, with the matching cursor. They draw nothing,
// so the page keeps every pixel.

constexpr int kResizeBand = 5;

bool has_frame_state(GdkWindowState state) {
    return state & (GDK_WINDOW_STATE_MAXIMIZED | GDK_WINDOW_STATE_FULLSCREEN | GDK_WINDOW_STATE_TILED);
}

// The edge under a point in window coordinates; corners reach a little
// further along each side.
std::optional<GdkWindowEdge> edge_at(GtkWindow* window, double x, double y) {
    int w = gtk_widget_get_allocated_width(GTK_WIDGET(window));
    int h = gtk_widget_get_allocated_height(GTK_WIDGET(window));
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

std::optional<GdkWindowEdge> strip_edge(GtkWindow* window, GtkWidget* strip, double x, double y) {
    int wx = 0, wy = 0;
    if (!gtk_widget_translate_coordinates(strip, GTK_WIDGET(window), static_cast<int>(x), static_cast<int>(y), &wx,
                                          &wy))
        return std::nullopt;
    return edge_at(window, wx, wy);
}

gboolean on_strip_motion(GtkWidget* strip, GdkEventMotion* event, gpointer data) {
    auto edge = strip_edge(window_of(data).window, strip, event->x, event->y);
    GObjectRef<GdkCursor> cursor(
        edge ? gdk_cursor_new_from_name(gtk_widget_get_display(strip), cursor_name(*edge)) : nullptr);
    gdk_window_set_cursor(event->window, cursor.get());
    return TRUE;
}

gboolean on_strip_press(GtkWidget* strip, GdkEventButton* event, gpointer data) {
    if (event->button != 1 || event->type != GDK_BUTTON_PRESS) return TRUE;
    GtkWindow* window = window_of(data).window;
    if (auto edge = strip_edge(window, strip, event->x, event->y))
        gtk_window_begin_resize_drag(window, *edge, static_cast<int>(event->button), static_cast<int>(event->x_root),
                                     static_cast<int>(event->y_root), event->time);
    return TRUE;
}

// ---- what the page hears

gboolean on_window_state(GtkWidget*, GdkEventWindowState* event, gpointer data) {
    // No resizing while the window fills the screen; the page hears the state.
    for (GtkWidget* strip : window_of(data).frame.resize_strips)
        gtk_widget_set_visible(strip, !has_frame_state(event->new_window_state));
    if (event->changed_mask & GDK_WINDOW_STATE_MAXIMIZED) {
        Json payload = Json::object();
        payload["maximized"] = (event->new_window_state & GDK_WINDOW_STATE_MAXIMIZED) != 0;
        send_event("window-state", payload);
    }
    return FALSE;
}

gboolean on_frame_configure(GtkWidget*, GdkEventConfigure* event, gpointer data) {
    MainWindow& w = window_of(data);
    if (event->width != w.frame.last_width || event->height != w.frame.last_height) {
        w.frame.last_width = event->width;
        w.frame.last_height = event->height;
        int s = w.scale();
        send_event("window-resized", size_json(event->width * s, event->height * s));
    }
    return FALSE;
}

}  // namespace

void start_dragging(MainWindow& w) {
    GdkDevice* pointer = pointer_device(w.window);
    GdkWindow* root = gdk_screen_get_root_window(gtk_widget_get_screen(GTK_WIDGET(w.window)));
    if (!pointer || !root) return;
    // The page's request comes after the press; if the button is already up
    // the press was a click and nothing is to be moved.
    GdkModifierType mask{};
    double x = 0, y = 0;
    gdk_window_get_device_position_double(root, pointer, &x, &y, &mask);
    if (!(mask & GDK_BUTTON1_MASK)) return;
    w.frame.move = {true, x, y};
}

void add_resize_strips(MainWindow& w, GtkOverlay* overlay) {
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
        g_signal_connect(strip, "motion-notify-event", G_CALLBACK(on_strip_motion), &w);
        g_signal_connect(strip, "button-press-event", G_CALLBACK(on_strip_press), &w);
        gtk_overlay_add_overlay(overlay, strip);
        w.frame.resize_strips.push_back(strip);
    }
}

void connect_frame(MainWindow& w) {
    g_signal_connect(w.window, "configure-event", G_CALLBACK(on_frame_configure), &w);
    g_signal_connect(w.window, "window-state-event", G_CALLBACK(on_window_state), &w);
    g_signal_connect(w.view, "motion-notify-event", G_CALLBACK(on_view_motion), &w);
    g_signal_connect(w.view, "button-release-event", G_CALLBACK(on_view_release), &w);
}

}  // namespace gl::shell::gtk
