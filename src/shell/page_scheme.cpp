#include "shell/page_scheme.hpp"

namespace gl::shell {

namespace {

constexpr std::string_view kCsp =
    "default-src 'self'; img-src 'self' data:; style-src 'self' 'unsafe-inline'; script-src 'self'; "
    "connect-src 'self' gearloft://app";

constexpr unsigned char kNotFound[] = {'n', 'o', 't', ' ', 'f', 'o', 'u', 'n', 'd'};

// The path of an address on the app's origin, without query or fragment.
std::string_view path_of(std::string_view uri) {
    std::string_view rest = uri.substr(kPageOrigin.size());
    return rest.substr(0, rest.find_first_of("?#"));
}

const PageAsset* find_asset(std::string_view path, std::span<const PageAsset> assets) {
    if (path.empty() || path == "/") path = "/index.html";
    for (const PageAsset& asset : assets)
        if (path == asset.path) return &asset;
    return nullptr;
}

}  // namespace

bool is_app_origin(std::string_view uri) {
    if (!uri.starts_with(kPageOrigin)) return false;
    if (uri.size() == kPageOrigin.size()) return true;
    // Anything but the start of a path, query or fragment would make the
    // host longer ("apple", "app.evil"), add a port or turn "app" into a user.
    const char next = uri[kPageOrigin.size()];
    return next == '/' || next == '?' || next == '#';
}

PageResponse page_response(std::string_view uri, std::span<const PageAsset> assets) {
    const PageAsset* asset = is_app_origin(uri) ? find_asset(path_of(uri), assets) : nullptr;
    PageResponse r;
    if (asset) {
        r.status = 200;
        r.reason = "OK";
        r.content_type = asset->mime;
        r.body = {asset->data, asset->size};
    } else {
        r.status = 404;
        r.reason = "Not Found";
        r.content_type = "text/plain; charset=utf-8";
        r.body = kNotFound;
    }
    r.headers = {{"Content-Security-Policy", kCsp}, {"Content-Type", r.content_type}, {"Cache-Control", "no-store"}};
    return r;
}

}  // namespace gl::shell
