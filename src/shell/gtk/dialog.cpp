/*
 * Shows the native file chooser without blocking: open_file_dialog returns once the dialog is up,
 * and the reply is called later, from the response handler, with the chosen path or null.
 */
#include "shell/gtk/internal.hpp"

#include "shell/gtk/owned.hpp"

#include "core/text.hpp"
#include "core/util.hpp"

namespace gl::shell::gtk {

void open_file_dialog(const Json& args, Reply done) {
    // The bridge has checked the arguments: an optional title, and optional
    // filters each with a name and a list of extensions.
    std::string title = args.value("title", std::string("Open"));
    GtkFileChooserNative* dialog = gtk_file_chooser_native_new(title.c_str(), shell_state.main.window,
                                                               GTK_FILE_CHOOSER_ACTION_OPEN, nullptr, nullptr);
    if (auto filters = args.find("filters"); filters != args.end()) {
        for (const auto& f : *filters) {
            GtkFileFilter* filter = gtk_file_filter_new();
            gtk_file_filter_set_name(filter, f.at("name").get_ref<const std::string&>().c_str());
            for (const auto& e : f.at("extensions")) {
                // GTK 3 patterns match case-sensitively: add both cases.
                const std::string lower = core::ascii_lower(e.get<std::string>()), upper = core::ascii_upper(lower);
                gtk_file_filter_add_pattern(filter, ("*." + lower).c_str());
                // "Png" gives *.png and *.PNG; "001" has no case, so one pattern is enough.
                if (upper != lower) gtk_file_filter_add_pattern(filter, ("*." + upper).c_str());
            }
            // The chooser takes over the new filter's floating reference, so nothing is released
            // here.
            gtk_file_chooser_add_filter(GTK_FILE_CHOOSER(dialog), filter);
        }
    }
    // The reply must outlive this call, so it moves to the heap; the response handler deletes it
    // after answering.
    auto* boxed = new Reply(std::move(done));
    g_signal_connect(dialog, "response", G_CALLBACK(+[](GtkNativeDialog* d, int response, gpointer data) {
                         auto* cb = static_cast<Reply*>(data);
                         Json result = nullptr;
                         if (response == GTK_RESPONSE_ACCEPT) {
                             GText file(gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(d)));
                             // File names may hold any bytes, but JSON text must be UTF-8. A
                             // choice without a local path stays null.
                             if (file) result = core::utf8_sanitize(file.get());
                         }
                         (*cb)(result);
                         delete cb;
                         // Drops the reference that creating the dialog returned.
                         g_object_unref(d);
                     }),
                     boxed);
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
}

}  // namespace gl::shell::gtk
