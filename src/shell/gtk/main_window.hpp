#pragma once
// The main window's state: its GTK objects and what the frame's and the
// growth's handlers keep between events. The shell holds the one instance;
// every handler is given it as its user data.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <vector>

namespace gl::shell::gtk {

// Moving and resizing (frame.cpp).
struct Frame {
    // A press in the page's drag region, waiting for the pointer to move.
    struct PendingMove {
        bool armed = false;
        double x = 0, y = 0;  // root coordinates of the press
    };
    PendingMove move;
    std::vector<GtkWidget*> resize_strips;
    // The size last told to the page, so repeated configure events stay quiet.
    int last_width = -1, last_height = -1;
};

// The view's own size while the window grows (grow.cpp).
struct Grow {
    int width = 0;  // 0: the view fills the window
    int height = 0;
    GtkWidget* overlay = nullptr;  // holds the view and the resize strips
};

struct MainWindow {
    GtkWindow* window = nullptr;
    WebKitWebView* view = nullptr;
    bool keep_above = false;
    Frame frame;
    Grow grow;

    // Device pixels per logical pixel; 1 without a window.
    int scale() const { return window ? gtk_widget_get_scale_factor(GTK_WIDGET(window)) : 1; }
};

// The window a handler was connected with.
inline MainWindow& window_of(gpointer data) { return *static_cast<MainWindow*>(data); }

// ---- frame.cpp ---------------------------------------------------------------
// Starts a move when the page asks on a press in its drag region.
void start_dragging(MainWindow& w);
// Four input-only strips along the overlay's edges that start a resize.
void add_resize_strips(MainWindow& w, GtkOverlay* overlay);
// Moving, the strips' visibility by window state, and the page's size and
// state events.
void connect_frame(MainWindow& w);

// ---- grow.cpp ----------------------------------------------------------------
// The overlay places the view by the growth's size from now on.
void place_view(MainWindow& w, GtkOverlay* overlay);
// width x height logical pixels for the view, centred; 0 x 0: fill the window.
void set_grow_size(MainWindow& w, int width, int height);
// Ends the growth's own size once the window has reached it.
void connect_grow(MainWindow& w);

}  // namespace gl::shell::gtk
