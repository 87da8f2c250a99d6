#pragma once
// The app's own origin and what it serves: the embedded page under a content
// security policy, with every other address answered "not found". Backends
// register the scheme with their web view and hand each request's address
// to page_response.
#include "shell/page_assets.hpp"

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace gl::shell {

inline constexpr std::string_view kPageScheme = "gearloft";
inline constexpr std::string_view kPageOrigin = "gearloft://app";
// The address the window opens.
inline constexpr std::string_view kPageStart = "gearloft://app/index.html";

// Whether an address is on the app's own origin, "gearloft://app": the
// scheme, the host and the (absent) port exactly, with no user part; the
// path, query and fragment may be anything.
bool is_app_origin(std::string_view uri);

struct PageResponse {
    int status = 404;
    std::string_view reason;        // "OK", "Not Found"
    std::string_view content_type;  // also among the headers
    std::vector<std::pair<std::string_view, std::string_view>> headers;
    // Static bytes (the embedded asset or the fixed refusal): they outlive
    // the response, so a backend may hand them on without a copy.
    std::span<const unsigned char> body;
};

// The answer to a request for `uri`: the asset at its path (the origin alone
// or "/" is "/index.html"; query and fragment are ignored), or "not found"
// for a missing asset or any address off the app's origin.
PageResponse page_response(std::string_view uri, std::span<const PageAsset> assets);

}  // namespace gl::shell
