/*
 * Serves the page's files from the table built into the program and decides where the view may
 * navigate. A request passes the origin check and then find_asset; whatever fails either one ends
 * in the same 404 reply. Both handlers rely on is_app_origin, so what can be loaded and what can
 * be navigated to follow one rule.
 */
#include "shell/gtk/internal.hpp"

#include "shell/gtk/owned.hpp"
#include "shell/page_assets.hpp"

#include <cstring>

namespace gl::shell::gtk {

namespace {

constexpr const char* kCsp =
    "default-src 'self'; img-src 'self' data:; style-src 'self' 'unsafe-inline'; script-src 'self'; "
    "connect-src 'self' gearloft://app";

// Compares the whole path exactly, case included; an empty path or "/" means /index.html. The
// result points into the asset table, so callers must not free it.
const PageAsset* find_asset(std::string path) {
    if (path.empty() || path == "/") path = "/index.html";
    for (std::size_t i = 0; i < kPageAssetCount; ++i)
        if (path == kPageAssets[i].path) return &kPageAssets[i];
    return nullptr;
}

}  // namespace

void on_scheme_request(WebKitURISchemeRequest* request, gpointer) {
    const char* host_uri = webkit_uri_scheme_request_get_uri(request);
    const char* path = webkit_uri_scheme_request_get_path(request);
    const PageAsset* asset = nullptr;
    if (host_uri && is_app_origin(host_uri)) asset = find_asset(path ? path : "/");
    // Static because the memory stream does not copy its bytes and is read after this function has
    // returned. The length leaves out the closing zero: 9 bytes.
    static const char kNotFound[] = "not found";
    GObjectRef<GInputStream> stream(
        asset ? g_memory_input_stream_new_from_data(asset->data, static_cast<gssize>(asset->size), nullptr)
              : g_memory_input_stream_new_from_data(kNotFound, sizeof kNotFound - 1, nullptr));
    GObjectRef<WebKitURISchemeResponse> response(webkit_uri_scheme_response_new(
        stream.get(), asset ? static_cast<gint64>(asset->size) : gint64(sizeof kNotFound - 1)));
    const char* mime = asset ? asset->mime : "text/plain; charset=utf-8";
    webkit_uri_scheme_response_set_status(response.get(), asset ? 200 : 404, asset ? "OK" : "Not Found");
    webkit_uri_scheme_response_set_content_type(response.get(), mime);
    // The response takes the headers over.
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    // Set on the 404 reply too, so no answer goes out without the policy.
    soup_message_headers_append(headers, "Content-Security-Policy", kCsp);
    soup_message_headers_append(headers, "Content-Type", mime);
    soup_message_headers_append(headers, "Cache-Control", "no-store");
    webkit_uri_scheme_response_set_http_headers(response.get(), headers);
    webkit_uri_scheme_request_finish_with_response(request, response.get());
}

// TRUE tells WebKit that the decision has been made here; FALSE leaves it to WebKit's default
// handling.
gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer) {
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
        auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
        WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(nav);
        WebKitURIRequest* req = webkit_navigation_action_get_request(action);
        const char* uri = webkit_uri_request_get_uri(req);
        if (!uri || !is_app_origin(uri)) {
            webkit_policy_decision_ignore(decision);
            return TRUE;
        }
    } else if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
        // Refused whatever the address, even one of the app's own.
        webkit_policy_decision_ignore(decision);
        return TRUE;
    }
    return FALSE;
}

}  // namespace gl::shell::gtk
