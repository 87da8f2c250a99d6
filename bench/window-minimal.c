/* The baseline for the start-up and memory benchmark: one GTK window holding
 * one web view that shows a tiny page on the launcher's background colour.
 *   window-minimal [--defaults] [WIDTH HEIGHT]
 * Without --defaults it makes its web view the way the launcher does (DMA-BUF
 * renderer and script JIT off, no hardware acceleration, document-viewer cache
 * model, its own web context with the launcher's memory-pressure limits); with
 * --defaults it takes WebKit's defaults throughout. */
#include <gtk/gtk.h>
#include <stdlib.h>
#include <string.h>
#include <webkit2/webkit2.h>

static const char page[] =
    "<!doctype html><html><head><meta charset='utf-8'><style>"
    "html,body{margin:0;height:100%;background:rgb(15,16,19);color:#e8e8ea;font:16px sans-serif}"
    "main{display:flex;height:100%;align-items:center;justify-content:center}"
    "</style></head><body><main><h1>Ready</h1></main></body></html>";

int main(int argc, char** argv) {
    gboolean defaults = FALSE;
    int width = 380, height = 620, sizes = 0;
    for (int i = 1; i < argc; ++i) {
        if (strcmp(argv[i], "--defaults") == 0) defaults = TRUE;
        else if (sizes == 0) width = atoi(argv[i]), ++sizes;
        else height = atoi(argv[i]), ++sizes;
    }
    if (!defaults) {
        setenv("WEBKIT_DISABLE_DMABUF_RENDERER", "1", 0);
        setenv("JSC_useJIT", "0", 0);
    }
    gtk_init(&argc, &argv);

    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(window), width, height);
    gtk_window_set_title(GTK_WINDOW(window), "minimal");
    g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), NULL);

    WebKitWebView* view;
    if (defaults) {
        view = WEBKIT_WEB_VIEW(webkit_web_view_new());
    } else {
        GtkCssProvider* css = gtk_css_provider_new();
        gtk_css_provider_load_from_data(css, "window { background-color: rgb(15,16,19); }", -1, NULL);
        gtk_style_context_add_provider_for_screen(gdk_screen_get_default(), GTK_STYLE_PROVIDER(css),
                                                  GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
        g_object_unref(css);
        gtk_window_set_decorated(GTK_WINDOW(window), FALSE);

        WebKitMemoryPressureSettings* pressure = webkit_memory_pressure_settings_new();
        webkit_memory_pressure_settings_set_memory_limit(pressure, 100);
        webkit_memory_pressure_settings_set_conservative_threshold(pressure, 0.1);
        webkit_memory_pressure_settings_set_strict_threshold(pressure, 0.2);
        webkit_memory_pressure_settings_set_poll_interval(pressure, 0.5);
        WebKitWebContext* context =
            WEBKIT_WEB_CONTEXT(g_object_new(WEBKIT_TYPE_WEB_CONTEXT, "memory-pressure-settings", pressure, NULL));
        webkit_memory_pressure_settings_free(pressure);
        webkit_web_context_set_cache_model(context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
        WebKitSettings* settings = webkit_settings_new();
        webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
        view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "settings", settings, NULL));
        g_object_unref(settings);
        g_object_unref(context);
        GdkRGBA bg = {15 / 255.0, 16 / 255.0, 19 / 255.0, 1.0};
        webkit_web_view_set_background_color(view, &bg);
    }
    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
    webkit_web_view_load_html(view, page, "about:blank");
    gtk_widget_show_all(window);
    gtk_main();
    return 0;
}
