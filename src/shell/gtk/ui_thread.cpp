/*
 * Runs a callable on GLib's default main context, at once if the calling thread owns that context,
 * and then frees its heap copy through `delete_boxed`.
 */
#include "shell/gtk/internal.hpp"

namespace gl::shell::gtk {

namespace {

gboolean run_boxed(gpointer data) {
    (*static_cast<std::function<void()>*>(data))();
    return G_SOURCE_REMOVE;
}
void delete_boxed(gpointer data) { delete static_cast<std::function<void()>*>(data); }

}  // namespace

void on_ui(std::function<void()> fn) {
    g_main_context_invoke_full(nullptr, G_PRIORITY_DEFAULT, run_boxed, new std::function<void()>(std::move(fn)),
                               delete_boxed);
}

}  // namespace gl::shell::gtk
