/*
 * Serves the page's requests from assets held in memory and limits where the view may go.
 * page_response chooses the status, headers and body for a URI, on_scheme_request turns them into
 * WebKit's response objects, and on_decide_policy judges navigations before they load.
 */
#include "shell/gtk/internal.hpp"

#include "shell/gtk/owned.hpp"
#include "shell/page_scheme.hpp"

#include <string>

namespace gl::shell::gtk {

void on_scheme_request(WebKitURISchemeRequest* request, gpointer) {
    const char* uri = webkit_uri_scheme_request_get_uri(request);
    const PageResponse page = page_response(uri ? uri : "", {kPageAssets, kPageAssetCount});
    // The bytes are static: the stream reads them in place.
    GObjectRef<GInputStream> stream(
        g_memory_input_stream_new_from_data(page.body.data(), static_cast<gssize>(page.body.size()), nullptr));
    GObjectRef<WebKitURISchemeResponse> response(
        webkit_uri_scheme_response_new(stream.get(), static_cast<gint64>(page.body.size())));
    // The C calls below need zero-terminated text, so both are copied into strings first.
    const std::string reason(page.reason);
    const std::string content_type(page.content_type);
    webkit_uri_scheme_response_set_status(response.get(), static_cast<guint>(page.status), reason.c_str());
    webkit_uri_scheme_response_set_content_type(response.get(), content_type.c_str());
    // The response takes the headers over.
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    // Appending copies name and value, so the temporary strings may go at the end of each
    // statement.
    for (const auto& [name, value] : page.headers)
        soup_message_headers_append(headers, std::string(name).c_str(), std::string(value).c_str());
    webkit_uri_scheme_response_set_http_headers(response.get(), headers);
    webkit_uri_scheme_request_finish_with_response(request, response.get());
}

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer) {
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
        auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
        WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(nav);
        WebKitURIRequest* req = webkit_navigation_action_get_request(action);
        const char* uri = webkit_uri_request_get_uri(req);
        if (!uri || !is_app_origin(uri)) {
            webkit_policy_decision_ignore(decision);
            // TRUE says the decision is made and stops WebKit's default handling.
            return TRUE;
        }
    } else if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
        // Refused whatever the address, the app's own origin included.
        webkit_policy_decision_ignore(decision);
        return TRUE;
    }
    // Navigations within the app's origin and response decisions are left to WebKit's default
    // handler.
    return FALSE;
}

}  // namespace gl::shell::gtk
