// Capture of the main window for the agent server: WebKit's snapshot of the
// visible web view, taken on the UI thread and copied into plain pixels for
// the waiting request thread.
#include "shell/gtk/internal.hpp"

#include "platform/platform.hpp"

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace gl::shell {

namespace {

using Outcome = std::expected<WindowImage, std::string>;

struct Pending {
    std::mutex mutex;
    std::condition_variable cv;
    std::optional<Outcome> outcome;
    void finish(Outcome o) {
        std::lock_guard lock(mutex);
        outcome = std::move(o);
        cv.notify_all();
    }
};

std::string refused(const char* what) { return std::string(platform::system_name()) + " refused " + what; }

// Copies any cairo surface into ARGB32 pixels of width x height.
Outcome copy_surface(cairo_surface_t* surface, int width, int height) {
    cairo_surface_t* image = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, width, height);
    if (cairo_surface_status(image) != CAIRO_STATUS_SUCCESS) {
        cairo_surface_destroy(image);
        return std::unexpected(refused("a bitmap for the screenshot."));
    }
    cairo_t* cr = cairo_create(image);
    if (cairo_status(cr) != CAIRO_STATUS_SUCCESS) {
        cairo_destroy(cr);
        cairo_surface_destroy(image);
        return std::unexpected(refused("a drawing context for the screenshot."));
    }
    cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
    cairo_set_source_surface(cr, surface, 0, 0);
    cairo_paint(cr);
    cairo_destroy(cr);
    cairo_surface_flush(image);
    WindowImage out;
    out.width = static_cast<std::uint32_t>(width);
    out.height = static_cast<std::uint32_t>(height);
    out.stride = static_cast<std::size_t>(cairo_image_surface_get_stride(image));
    const unsigned char* data = cairo_image_surface_get_data(image);
    out.pixels.assign(data, data + out.stride * static_cast<std::size_t>(height));
    cairo_surface_destroy(image);
    return out;
}

void on_snapshot(GObject* source, GAsyncResult* result, gpointer data) {
    std::unique_ptr<std::shared_ptr<Pending>> pending(static_cast<std::shared_ptr<Pending>*>(data));
    GError* error = nullptr;
    cairo_surface_t* surface = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), result, &error);
    if (!surface) {
        g_clear_error(&error);
        (*pending)->finish(std::unexpected(refused("to draw the window.")));
        return;
    }
    int width = 0, height = 0;
    if (cairo_surface_get_type(surface) == CAIRO_SURFACE_TYPE_IMAGE) {
        width = cairo_image_surface_get_width(surface);
        height = cairo_image_surface_get_height(surface);
    } else if (gtk::g.view) {
        width = gtk_widget_get_allocated_width(GTK_WIDGET(gtk::g.view)) * gtk::scale_factor();
        height = gtk_widget_get_allocated_height(GTK_WIDGET(gtk::g.view)) * gtk::scale_factor();
    }
    if (width <= 0 || height <= 0) {
        cairo_surface_destroy(surface);
        (*pending)->finish(std::unexpected(std::string("The launcher window has no visible area.")));
        return;
    }
    (*pending)->finish(copy_surface(surface, width, height));
    cairo_surface_destroy(surface);
}

}  // namespace

std::expected<WindowImage, std::string> capture_main_window() {
    auto pending = std::make_shared<Pending>();
    gtk::on_ui([pending] {
        using gtk::g;
        if (!g.window || !g.view || !gtk_widget_get_realized(GTK_WIDGET(g.view))) {
            pending->finish(std::unexpected(std::string("The launcher window could not be measured.")));
            return;
        }
        // A hidden window (the launcher steps aside while a tool runs) keeps
        // its size, and WebKit draws the page for the snapshot all the same.
        if (gtk_widget_get_allocated_width(GTK_WIDGET(g.view)) <= 0 ||
            gtk_widget_get_allocated_height(GTK_WIDGET(g.view)) <= 0) {
            pending->finish(std::unexpected(std::string("The launcher window has no visible area.")));
            return;
        }
        webkit_web_view_get_snapshot(g.view, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
                                     on_snapshot, new std::shared_ptr<Pending>(pending));
    });
    std::unique_lock lock(pending->mutex);
    // A UI thread that no longer runs (the window closing) must not hold the
    // request forever.
    if (!pending->cv.wait_for(lock, std::chrono::seconds(30), [&] { return pending->outcome.has_value(); }))
        return std::unexpected(refused("to draw the window."));
    return std::move(*pending->outcome);
}

}  // namespace gl::shell
