#include "shell/gtk/internal.hpp"

#include "core/util.hpp"

namespace gl::shell::gtk {

void open_file_dialog(const Json& args, Reply done) {
    std::string title = args.value("title", std::string("Open"));
    GtkFileChooserNative* dialog =
        gtk_file_chooser_native_new(title.c_str(), g.window, GTK_FILE_CHOOSER_ACTION_OPEN, nullptr, nullptr);
    auto filters = args.find("filters");
    if (filters != args.end() && filters->is_array()) {
        for (const auto& f : *filters) {
            if (!f.is_object()) continue;
            GtkFileFilter* filter = gtk_file_filter_new();
            gtk_file_filter_set_name(filter, f.value("name", std::string("Files")).c_str());
            if (auto exts = f.find("extensions"); exts != f.end() && exts->is_array()) {
                for (const auto& e : *exts) {
                    if (!e.is_string()) continue;
                    // GTK 3 patterns match case-sensitively: add both cases.
                    std::string lower = e.get<std::string>(), upper = lower;
                    for (auto& c : lower) c = static_cast<char>(g_ascii_tolower(c));
                    for (auto& c : upper) c = static_cast<char>(g_ascii_toupper(c));
                    gtk_file_filter_add_pattern(filter, ("*." + lower).c_str());
                    if (upper != lower) gtk_file_filter_add_pattern(filter, ("*." + upper).c_str());
                }
            }
            gtk_file_chooser_add_filter(GTK_FILE_CHOOSER(dialog), filter);
        }
    }
    auto* boxed = new Reply(std::move(done));
    g_signal_connect(dialog, "response", G_CALLBACK(+[](GtkNativeDialog* d, int response, gpointer data) {
                         auto* cb = static_cast<Reply*>(data);
                         Json result = nullptr;
                         if (response == GTK_RESPONSE_ACCEPT) {
                             char* file = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(d));
                             if (file) {
                                 result = core::utf8_sanitize(file);
                                 g_free(file);
                             }
                         }
                         (*cb)(result);
                         delete cb;
                         g_object_unref(d);
                     }),
                     boxed);
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
}

}  // namespace gl::shell::gtk
