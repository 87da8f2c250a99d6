// Capture of the main window for the agent server: WebKit's snapshot of the
// visible web view, taken on the UI thread and copied into plain pixels for
// the waiting request thread.
#include "shell/gtk/internal.hpp"

#include "shell/gtk/owned.hpp"

#include "platform/platform.hpp"

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace gl::shell {

namespace {

using Outcome = std::expected<core::WindowImage, std::string>;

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
    gtk::CairoSurface image(cairo_image_surface_create(CAIRO_FORMAT_ARGB32, width, height));
    if (cairo_surface_status(image.get()) != CAIRO_STATUS_SUCCESS)
        return std::unexpected(refused("a bitmap for the screenshot."));
    {
        gtk::CairoContext cr(cairo_create(image.get()));
        if (cairo_status(cr.get()) != CAIRO_STATUS_SUCCESS)
            return std::unexpected(refused("a drawing context for the screenshot."));
        cairo_set_operator(cr.get(), CAIRO_OPERATOR_SOURCE);
        cairo_set_source_surface(cr.get(), surface, 0, 0);
        cairo_paint(cr.get());
    }
    cairo_surface_flush(image.get());
    core::WindowImage out;
    out.width = static_cast<std::uint32_t>(width);
    out.height = static_cast<std::uint32_t>(height);
    out.stride = static_cast<std::size_t>(cairo_image_surface_get_stride(image.get()));
    const unsigned char* data = cairo_image_surface_get_data(image.get());
    out.pixels.assign(data, data + out.stride * static_cast<std::size_t>(height));
    return out;
}

void on_snapshot(GObject* source, GAsyncResult* result, gpointer data) {
    std::unique_ptr<std::shared_ptr<Pending>> pending(static_cast<std::shared_ptr<Pending>*>(data));
    GError* error = nullptr;
    gtk::CairoSurface surface(webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), result, &error));
    if (!surface) {
        g_clear_error(&error);
        (*pending)->finish(std::unexpected(refused("to draw the window.")));
        return;
    }
    int width = 0, height = 0;
    if (cairo_surface_get_type(surface.get()) == CAIRO_SURFACE_TYPE_IMAGE) {
        width = cairo_image_surface_get_width(surface.get());
        height = cairo_image_surface_get_height(surface.get());
    } else if (WebKitWebView* view = gtk::shell_state.main.view) {
        width = gtk_widget_get_allocated_width(GTK_WIDGET(view)) * gtk::scale_factor();
        height = gtk_widget_get_allocated_height(GTK_WIDGET(view)) * gtk::scale_factor();
    }
    if (width <= 0 || height <= 0) {
        (*pending)->finish(std::unexpected(std::string("The launcher window has no visible area.")));
        return;
    }
    (*pending)->finish(copy_surface(surface.get(), width, height));
}

}  // namespace

std::expected<core::WindowImage, std::string> capture_main_window() {
    auto pending = std::make_shared<Pending>();
    gtk::on_ui([pending] {
        const gtk::MainWindow& w = gtk::shell_state.main;
        if (!w.window || !w.view || !gtk_widget_get_realized(GTK_WIDGET(w.view))) {
            pending->finish(std::unexpected(std::string("The launcher window could not be measured.")));
            return;
        }
        // A hidden window (the launcher steps aside while a tool runs) keeps
        // its size, and WebKit draws the page for the snapshot all the same.
        if (gtk_widget_get_allocated_width(GTK_WIDGET(w.view)) <= 0 ||
            gtk_widget_get_allocated_height(GTK_WIDGET(w.view)) <= 0) {
            pending->finish(std::unexpected(std::string("The launcher window has no visible area.")));
            return;
        }
        webkit_web_view_get_snapshot(w.view, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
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
