#include "shell/shell.hpp"

#include "core/events.hpp"
#include "core/pool.hpp"
#include "core/util.hpp"
#include "core/window_math.hpp"
#include "platform/platform.hpp"
#include "shell/gtk/shim.hpp"
#include "shell/page_assets.hpp"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <future>
#include <iostream>
#include <map>
#include <thread>
#include <unistd.h>

namespace gl::shell {

namespace {

constexpr const char* kScheme = "gearloft";
constexpr const char* kOrigin = "gearloft://app";
constexpr const char* kCsp =
    "default-src 'self'; img-src 'self' data:; style-src 'self' 'unsafe-inline'; script-src 'self'; "
    "connect-src 'self' ipc: gearloft://app";
constexpr int kBootWidth = 380;
constexpr int kBootHeight = 620;

struct ShellState {
    const ShellConfig* config = nullptr;
    GtkWindow* window = nullptr;
    WebKitWebView* view = nullptr;
    bool keep_above = false;
    std::vector<std::string> argv;
    std::filesystem::path exe;
};
ShellState g;

// ---- running code on the UI thread --------------------------------------

gboolean run_boxed(gpointer data) {
    (*static_cast<std::function<void()>*>(data))();
    return G_SOURCE_REMOVE;
}
void delete_boxed(gpointer data) { delete static_cast<std::function<void()>*>(data); }

void on_ui(std::function<void()> fn) {
    g_main_context_invoke_full(nullptr, G_PRIORITY_DEFAULT, run_boxed, new std::function<void()>(std::move(fn)),
                               delete_boxed);
}

template <class R>
R on_ui_sync(std::function<R()> fn) {
    if (g_main_context_is_owner(g_main_context_default())) return fn();
    auto promise = std::make_shared<std::promise<R>>();
    auto future = promise->get_future();
    on_ui([fn = std::move(fn), promise] {
        if constexpr (std::is_void_v<R>) {
            fn();
            promise->set_value();
        } else {
            promise->set_value(fn());
        }
    });
    return future.get();
}

// ---- replies to the page ------------------------------------------------

struct PendingReply {
    WebKitScriptMessageReply* reply;
    JSCContext* context;
};

void finish_reply(PendingReply pending, const CommandResult& result) {
    if (result) {
        std::string text = dump_compact(*result);
        JSCValue* value = jsc_value_new_from_json(pending.context, text.c_str());
        webkit_script_message_reply_return_value(pending.reply, value);
        g_object_unref(value);
    } else {
        webkit_script_message_reply_return_error_message(pending.reply, result.error().c_str());
    }
    webkit_script_message_reply_unref(pending.reply);
    g_object_unref(pending.context);
}

// ---- window queries and operations (UI thread) ----------------------------

int scale_factor() { return g.window ? gtk_widget_get_scale_factor(GTK_WIDGET(g.window)) : 1; }

Json size_json(int w, int h) {
    Json j = Json::object();
    j["width"] = w;
    j["height"] = h;
    return j;
}

Json monitor_json(GdkMonitor* monitor) {
    if (!monitor) return nullptr;
    GdkRectangle r;
    gdk_monitor_get_geometry(monitor, &r);
    int s = gdk_monitor_get_scale_factor(monitor);
    Json j = Json::object();
    const char* model = gdk_monitor_get_model(monitor);
    j["name"] = model ? model : "";
    j["position"] = {{"x", r.x * s}, {"y", r.y * s}};
    j["size"] = size_json(r.width * s, r.height * s);
    j["scaleFactor"] = s;
    return j;
}

GdkMonitor* current_monitor() {
    if (!g.window) return nullptr;
    GdkWindow* gw = gtk_widget_get_window(GTK_WIDGET(g.window));
    GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(g.window));
    if (gw) return gdk_display_get_monitor_at_window(display, gw);
    return gdk_display_get_primary_monitor(display);
}

bool window_state_has(GdkWindowState flag) {
    GdkWindow* gw = g.window ? gtk_widget_get_window(GTK_WIDGET(g.window)) : nullptr;
    return gw && (gdk_window_get_state(gw) & flag);
}

void start_dragging() {
    GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(g.window));
    GdkSeat* seat = gdk_display_get_default_seat(display);
    GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
    if (!pointer) return;
    int x = 0, y = 0;
    gdk_device_get_position(pointer, nullptr, &x, &y);
    gtk_window_begin_move_drag(g.window, 1, x, y, GDK_CURRENT_TIME);
}

void open_file_dialog(const Json& args, std::function<void(CommandResult)> done) {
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
    auto* boxed = new std::function<void(CommandResult)>(std::move(done));
    g_signal_connect(dialog, "response", G_CALLBACK(+[](GtkNativeDialog* d, int response, gpointer data) {
                         auto* cb = static_cast<std::function<void(CommandResult)>*>(data);
                         Json result = nullptr;
                         if (response == GTK_RESPONSE_ACCEPT) {
                             char* file = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(d));
                             if (file) {
                                 result = utf8_sanitize(file);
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

// Built-in operations the page may use on its own window. They run on the UI
// thread; `done` may be called later (the file dialog).
using ShellOp = std::function<void(const Json& args, std::function<void(CommandResult)> done)>;

ShellOp sync_op(std::function<Json()> fn) {
    return [fn](const Json&, std::function<void(CommandResult)> done) { done(fn()); };
}

const std::map<std::string, ShellOp>& shell_ops() {
    static const std::map<std::string, ShellOp> ops = {
        {"shell:window_close", sync_op([] { gtk_window_close(g.window); return Json(nullptr); })},
        {"shell:window_hide", sync_op([] { gtk_widget_hide(GTK_WIDGET(g.window)); return Json(nullptr); })},
        {"shell:window_show", sync_op([] { gtk_widget_show(GTK_WIDGET(g.window)); return Json(nullptr); })},
        {"shell:window_minimize", sync_op([] { gtk_window_iconify(g.window); return Json(nullptr); })},
        {"shell:window_toggle_maximize", sync_op([] {
             if (gtk_window_is_maximized(g.window)) gtk_window_unmaximize(g.window);
             else gtk_window_maximize(g.window);
             return Json(nullptr);
         })},
        {"shell:window_start_dragging", sync_op([] { start_dragging(); return Json(nullptr); })},
        {"shell:window_set_focus", sync_op([] { gtk_window_present(g.window); return Json(nullptr); })},
        {"shell:window_is_maximized", sync_op([] { return Json(bool(gtk_window_is_maximized(g.window))); })},
        {"shell:window_is_minimized", sync_op([] { return Json(window_state_has(GDK_WINDOW_STATE_ICONIFIED)); })},
        {"shell:window_is_visible", sync_op([] { return Json(bool(gtk_widget_get_visible(GTK_WIDGET(g.window)))); })},
        {"shell:window_is_focused", sync_op([] { return Json(bool(gtk_window_is_active(g.window))); })},
        {"shell:window_is_always_on_top", sync_op([] { return Json(g.keep_above); })},
        {"shell:window_inner_size", sync_op([] {
             GtkAllocation a;
             gtk_widget_get_allocation(GTK_WIDGET(g.view), &a);
             return size_json(a.width * scale_factor(), a.height * scale_factor());
         })},
        {"shell:window_outer_size", sync_op([] {
             int w = 0, h = 0;
             gtk_window_get_size(g.window, &w, &h);
             return size_json(w * scale_factor(), h * scale_factor());
         })},
        {"shell:window_min_size", sync_op([] {
             int w = -1, h = -1;
             gtk_widget_get_size_request(GTK_WIDGET(g.window), &w, &h);
             return size_json(w, h);
         })},
        {"shell:window_outer_position", sync_op([] {
             int x = 0, y = 0;
             gtk_window_get_position(g.window, &x, &y);
             Json j = Json::object();
             j["x"] = x * scale_factor();
             j["y"] = y * scale_factor();
             return j;
         })},
        {"shell:window_scale_factor", sync_op([] { return Json(scale_factor()); })},
        {"shell:window_title", sync_op([] { return Json(gtk_window_get_title(g.window)); })},
        {"shell:window_theme", sync_op([] { return Json("dark"); })},
        {"shell:window_current_monitor", sync_op([] { return monitor_json(current_monitor()); })},
        {"shell:window_available_monitors", sync_op([] {
             Json list = Json::array();
             GdkDisplay* d = gtk_widget_get_display(GTK_WIDGET(g.window));
             for (int i = 0; i < gdk_display_get_n_monitors(d); ++i)
                 list.push_back(monitor_json(gdk_display_get_monitor(d, i)));
             return list;
         })},
        {"shell:dialog_open", open_file_dialog},
        {"shell:process_relaunch", [](const Json&, std::function<void(CommandResult)> done) {
             auto r = restart_process();
             done(r ? CommandResult(Json(nullptr)) : CommandResult(std::unexpected(r.error())));
         }},
    };
    return ops;
}

// ---- the bridge ---------------------------------------------------------

void dispatch(const std::string& message, PendingReply pending) {
    auto parsed = parse_json(message);
    if (!parsed || !parsed->is_object() || !parsed->contains("cmd") || !(*parsed)["cmd"].is_string()) {
        finish_reply(pending, std::unexpected(std::string("malformed bridge message")));
        return;
    }
    std::string name = (*parsed)["cmd"].get<std::string>();
    Json args = parsed->value("args", Json::object());

    if (auto op = shell_ops().find(name); op != shell_ops().end()) {
        if (!g.window) {
            finish_reply(pending, std::unexpected(std::string("no main window")));
            return;
        }
        op->second(args, [pending](CommandResult r) { finish_reply(pending, r); });
        return;
    }
    const Command* command = find_command(g.config->commands, name);
    if (!command) {
        finish_reply(pending, std::unexpected("command " + name + " not found"));
        return;
    }
    if (auto problem = check_command_args(*command, args)) {
        finish_reply(pending, std::unexpected(*problem));
        return;
    }
    auto task = [command, args = std::move(args), pending] {
        CommandResult result;
        try {
            result = command->run(args);
        } catch (const std::exception& e) {
            result = std::unexpected(std::string(e.what()));
        }
        on_ui([pending, result = std::move(result)] { finish_reply(pending, result); });
    };
    if (command->blocking) pool::run_blocking(std::move(task));
    else pool::run_worker(std::move(task));
}

gboolean on_script_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer) {
    PendingReply pending{webkit_script_message_reply_ref(reply), JSC_CONTEXT(g_object_ref(jsc_value_get_context(value)))};
    std::string text;
    if (jsc_value_is_string(value)) {
        char* s = jsc_value_to_string(value);
        text = s ? s : "";
        g_free(s);
    }
    dispatch(text, pending);
    return TRUE;
}

void send_event(const std::string& name, const Json& payload) {
    std::string script = "window.__glDispatch && window.__glDispatch(" + dump_compact(Json(name)) + "," +
                         dump_compact(payload) + ");";
    on_ui([script] {
        if (g.view) webkit_web_view_evaluate_javascript(g.view, script.c_str(), -1, nullptr, nullptr, nullptr,
                                                        nullptr, nullptr);
    });
}

// ---- the page from memory -------------------------------------------------

const PageAsset* find_asset(std::string path) {
    if (path.empty() || path == "/") path = "/index.html";
    for (std::size_t i = 0; i < kPageAssetCount; ++i)
        if (path == kPageAssets[i].path) return &kPageAssets[i];
    return nullptr;
}

void on_scheme_request(WebKitURISchemeRequest* request, gpointer) {
    const char* host_uri = webkit_uri_scheme_request_get_uri(request);
    const char* path = webkit_uri_scheme_request_get_path(request);
    const PageAsset* asset = nullptr;
    if (host_uri && g_str_has_prefix(host_uri, kOrigin) &&
        (host_uri[std::strlen(kOrigin)] == '/' || host_uri[std::strlen(kOrigin)] == '\0'))
        asset = find_asset(path ? path : "/");
    static const char kNotFound[] = "not found";
    GInputStream* stream = asset ? g_memory_input_stream_new_from_data(asset->data, static_cast<gssize>(asset->size), nullptr)
                                 : g_memory_input_stream_new_from_data(kNotFound, sizeof kNotFound - 1, nullptr);
    WebKitURISchemeResponse* response =
        webkit_uri_scheme_response_new(stream, asset ? static_cast<gint64>(asset->size) : gint64(sizeof kNotFound - 1));
    const char* mime = asset ? asset->mime : "text/plain; charset=utf-8";
    webkit_uri_scheme_response_set_status(response, asset ? 200 : 404, asset ? "OK" : "Not Found");
    webkit_uri_scheme_response_set_content_type(response, mime);
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Content-Security-Policy", kCsp);
    soup_message_headers_append(headers, "Content-Type", mime);
    soup_message_headers_append(headers, "Cache-Control", "no-store");
    webkit_uri_scheme_response_set_http_headers(response, headers);
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
}

// Only the embedded page may load in the view; links open through commands.
gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer) {
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
        auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
        WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(nav);
        WebKitURIRequest* req = webkit_navigation_action_get_request(action);
        const char* uri = webkit_uri_request_get_uri(req);
        if (!uri || !g_str_has_prefix(uri, kOrigin)) {
            webkit_policy_decision_ignore(decision);
            return TRUE;
        }
    } else if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
        webkit_policy_decision_ignore(decision);
        return TRUE;
    }
    return FALSE;
}

gboolean on_configure(GtkWidget*, GdkEventConfigure* event, gpointer) {
    static int last_w = -1, last_h = -1;
    if (event->width != last_w || event->height != last_h) {
        last_w = event->width;
        last_h = event->height;
        int s = scale_factor();
        send_event("window-resized", size_json(event->width * s, event->height * s));
    }
    return FALSE;
}

WebKitWebView* on_automation_create_view(WebKitAutomationSession*, gpointer) { return g.view; }

void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer) {
    g_signal_connect(session, "create-web-view", G_CALLBACK(on_automation_create_view), nullptr);
}

std::expected<void, std::string> build_window() {
    GtkCssProvider* css = gtk_css_provider_new();
    gtk_css_provider_load_from_data(css, "window, .gearloft-main { background-color: rgb(15,16,19); }", -1, nullptr);
    gtk_style_context_add_provider_for_screen(gdk_screen_get_default(), GTK_STYLE_PROVIDER(css),
                                              GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    g_object_unref(css);

    // The web process gives memory back early: the page needs far less than
    // WebKit's default limit.
    WebKitMemoryPressureSettings* pressure = webkit_memory_pressure_settings_new();
    webkit_memory_pressure_settings_set_memory_limit(pressure, 100);
    webkit_memory_pressure_settings_set_conservative_threshold(pressure, 0.1);
    webkit_memory_pressure_settings_set_strict_threshold(pressure, 0.2);
    webkit_memory_pressure_settings_set_poll_interval(pressure, 0.5);
    WebKitWebContext* context =
        WEBKIT_WEB_CONTEXT(g_object_new(WEBKIT_TYPE_WEB_CONTEXT, "memory-pressure-settings", pressure, nullptr));
    webkit_memory_pressure_settings_free(pressure);
    webkit_web_context_register_uri_scheme(context, kScheme, on_scheme_request, nullptr, nullptr);
    webkit_security_manager_register_uri_scheme_as_secure(webkit_web_context_get_security_manager(context), kScheme);
    webkit_web_context_set_cache_model(context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
    if (g.config->automation) {
        webkit_web_context_set_automation_allowed(context, TRUE);
        g_signal_connect(context, "automation-started", G_CALLBACK(on_automation_started), nullptr);
    }

    WebKitUserContentManager* content = webkit_user_content_manager_new();
    WebKitUserScript* shim = webkit_user_script_new(kShimScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                    WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, shim);
    webkit_user_script_unref(shim);
    g_signal_connect(content, "script-message-with-reply-received::gl", G_CALLBACK(on_script_message), nullptr);
    if (!webkit_user_content_manager_register_script_message_handler_with_reply(content, "gl", nullptr))
        return std::unexpected(std::string("could not register the command bridge"));

    WebKitSettings* settings = webkit_settings_new();
    webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
    webkit_settings_set_enable_developer_extras(settings, FALSE);
    webkit_settings_set_enable_write_console_messages_to_stdout(settings, FALSE);
    webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);

    g.view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager",
                                          content, "settings", settings, "is-controlled-by-automation",
                                          g.config->automation ? TRUE : FALSE, nullptr));
    g_object_unref(settings);
    g_object_unref(content);
    g_object_unref(context);
    GdkRGBA bg{15 / 255.0, 16 / 255.0, 19 / 255.0, 1.0};
    webkit_web_view_set_background_color(g.view, &bg);
    g_signal_connect(g.view, "decide-policy", G_CALLBACK(on_decide_policy), nullptr);

    g.window = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
    gtk_widget_set_name(GTK_WIDGET(g.window), "main");
    gtk_style_context_add_class(gtk_widget_get_style_context(GTK_WIDGET(g.window)), "gearloft-main");
    gtk_window_set_title(g.window, "Gearloft");
    gtk_window_set_role(g.window, "main");
    gtk_window_set_default_size(g.window, kBootWidth, kBootHeight);
    gtk_window_set_position(g.window, GTK_WIN_POS_CENTER);
    gtk_window_set_decorated(g.window, FALSE);
    gtk_window_set_resizable(g.window, TRUE);
    gtk_window_set_keep_above(g.window, TRUE);
    g.keep_above = true;
    gtk_container_add(GTK_CONTAINER(g.window), GTK_WIDGET(g.view));
    g_signal_connect(g.window, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer) {
                         g.window = nullptr;
                         g.view = nullptr;
                         gtk_main_quit();
                     }),
                     nullptr);
    g_signal_connect(g.window, "configure-event", G_CALLBACK(on_configure), nullptr);
    webkit_web_view_load_uri(g.view, (std::string(kOrigin) + "/index.html").c_str());
    gtk_widget_show_all(GTK_WIDGET(g.window));
    gtk_window_present(g.window);
    return {};
}

}  // namespace

int run(const ShellConfig& config, int argc, char** argv) {
    g.config = &config;
    for (int i = 0; i < argc; ++i) g.argv.emplace_back(argv[i]);
    if (auto exe = platform::executable_path()) g.exe = *exe;

    // Memory is the launcher's largest cost. The DMA-BUF renderer buys nothing
    // for one small page, and the script JIT costs the web process about
    // 10 MB for code that runs a few times; both are off unless the
    // environment says otherwise.
    setenv("WEBKIT_DISABLE_DMABUF_RENDERER", "1", 0);
    setenv("JSC_useJIT", "0", 0);
    g_set_prgname("gearloft");
    g_set_application_name("Gearloft");
    if (!gtk_init_check(&argc, &argv)) {
        std::cerr << "error while running the launcher: cannot open the display\n";
        return 1;
    }
    events::set_page_sink(send_event);
    if (auto built = build_window(); !built) {
        std::cerr << "error while running the launcher: " << built.error() << "\n";
        return 1;
    }
    if (config.startup_hook) config.startup_hook();
    gtk_main();
    events::set_page_sink(nullptr);
    return 0;
}

bool main_window_exists() {
    return on_ui_sync<bool>([] { return g.window != nullptr; });
}

std::expected<void, std::string> expand_window(double width, double height, double min_width, double min_height) {
    struct Start {
        bool ok = false;
        double scale = 1.0;
        std::uint32_t w = 0, h = 0;
        std::optional<MonitorArea> monitor;
    };
    Start start = on_ui_sync<Start>([] {
        Start s;
        if (!g.window) return s;
        s.ok = true;
        gtk_window_set_keep_above(g.window, FALSE);
        g.keep_above = false;
        s.scale = scale_factor();
        int w = 0, h = 0;
        gtk_window_get_size(g.window, &w, &h);
        s.w = static_cast<std::uint32_t>(w * s.scale);
        s.h = static_cast<std::uint32_t>(h * s.scale);
        if (GdkMonitor* m = current_monitor()) {
            GdkRectangle r;
            gdk_monitor_get_geometry(m, &r);
            s.monitor = MonitorArea{static_cast<std::int64_t>(r.x * s.scale), static_cast<std::int64_t>(r.y * s.scale),
                                    static_cast<std::int64_t>(r.width * s.scale),
                                    static_cast<std::int64_t>(r.height * s.scale)};
        }
        return s;
    });
    if (!start.ok) return std::unexpected(std::string("no main window"));
    ExpandPlan plan = plan_expand(width, height, start.scale, start.w, start.h, start.monitor);
    const double scale = start.scale;
    auto set_size = [scale](std::uint32_t w, std::uint32_t h) {
        if (!g.window) return;
        gtk_window_resize(g.window, std::max(1, int(w / scale)), std::max(1, int(h / scale)));
    };
    for (const auto& step : plan.steps) {
        on_ui_sync<void>([&] {
            if (!g.window) return;
            set_size(step.width, step.height);
            gtk_window_move(g.window, int(step.x / scale), int(step.y / scale));
        });
        std::this_thread::sleep_for(std::chrono::milliseconds(8));
    }
    on_ui_sync<void>([&] {
        if (!g.window) return;
        GdkGeometry geo{};
        geo.min_width = static_cast<int>(min_width);
        geo.min_height = static_cast<int>(min_height);
        gtk_window_set_geometry_hints(g.window, nullptr, &geo, GDK_HINT_MIN_SIZE);
        gtk_widget_set_size_request(GTK_WIDGET(g.window), geo.min_width, geo.min_height);
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(16));
    on_ui_sync<void>([&] { set_size(plan.target_width, plan.target_height); });
    return {};
}

void hide_main_window() {
    on_ui([] {
        if (g.window) gtk_widget_hide(GTK_WIDGET(g.window));
    });
}

void show_main_window() {
    on_ui([] {
        if (!g.window) return;
        gtk_widget_show(GTK_WIDGET(g.window));
        gtk_window_present(g.window);
    });
}

std::expected<void, std::string> restart_process() {
    if (g.exe.empty()) return std::unexpected(std::string("the launcher's own path is unknown"));
    std::vector<char*> args;
    for (auto& a : g.argv) args.push_back(a.data());
    args.push_back(nullptr);
    ::execv(g.exe.c_str(), args.data());
    return std::unexpected(os_error_text(errno));
}

}  // namespace gl::shell
