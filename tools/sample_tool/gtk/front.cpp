// The sample tool's front on Linux: a small GTK window, or a plain main loop
// without one; SIGTERM and SIGINT end it.
#include "front.hpp"

#include <glib-unix.h>
#include <gtk/gtk.h>

#include <csignal>
#include <iostream>

namespace gl::sample {

namespace {

GMainLoop* g_loop = nullptr;
bool g_windowed = false;

void quit_loop() {
    if (g_windowed) gtk_main_quit();
    else if (g_loop) g_main_loop_quit(g_loop);
}

gboolean on_quit_signal(gpointer) {
    quit_loop();
    return G_SOURCE_CONTINUE;
}

gboolean on_exit_timer(gpointer) {
    quit_loop();
    return G_SOURCE_REMOVE;
}

}  // namespace

void prepare_front(int& argc, char**& argv, const FrontOptions& o) {
    if (o.ignore_term) std::signal(SIGTERM, SIG_IGN);
    else g_unix_signal_add(SIGTERM, on_quit_signal, nullptr);
    g_unix_signal_add(SIGINT, on_quit_signal, nullptr);

    // With no display the tool still runs, just without its window.
    g_windowed = !o.background && gtk_init_check(&argc, &argv);
    if (!o.background && !g_windowed) std::cerr << "gearloft-sample-tool: no display, running without a window\n";
}

void run_front(const FrontOptions& o) {
    if (o.exit_after_ms >= 0) g_timeout_add(static_cast<guint>(o.exit_after_ms), on_exit_timer, nullptr);

    if (g_windowed) {
        GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
        gtk_window_set_title(GTK_WINDOW(window), o.title.c_str());
        gtk_window_set_default_size(GTK_WINDOW(window), 320, 160);
        gtk_container_add(GTK_CONTAINER(window), gtk_label_new(o.text.c_str()));
        g_signal_connect(window, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer) { gtk_main_quit(); }), nullptr);
        gtk_widget_show_all(window);
        gtk_main();
    } else {
        g_loop = g_main_loop_new(nullptr, FALSE);
        g_main_loop_run(g_loop);
        g_main_loop_unref(g_loop);
        g_loop = nullptr;
    }
}

}  // namespace gl::sample
