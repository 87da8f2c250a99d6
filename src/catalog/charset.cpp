/*
 * Finds the charset a Content-Type header names and turns the body into UTF-8 with it, sanitizing
 * UTF-8 directly and leaving other charsets to the platform's decoder.
 */
#include "catalog/charset.hpp"

#include "core/text.hpp"
#include "core/util.hpp"
#include "platform/platform.hpp"

namespace gl::catalog {

namespace {

std::string_view trim(std::string_view s) { return core::trim(s, core::kSpaceOrTab); }

}  // namespace

std::string content_type_charset(std::string_view ct) {
    // Parameters follow the media type, separated by ";".
    std::size_t pos = ct.find(';');
    // Each pass cuts the view just past a semicolon, so `next` counts from the shortened view. For
    // `text/html; charset="Latin1"` the cut follows index 9, `next` is npos, and the quoted value
    // yields Latin1.
    while (pos != std::string_view::npos) {
        ct.remove_prefix(pos + 1);
        std::size_t next = ct.find(';');
        std::string_view param = trim(ct.substr(0, next));
        std::size_t eq = param.find('=');
        if (eq != std::string_view::npos && core::iequals(trim(param.substr(0, eq)), "charset")) {
            std::string_view value = trim(param.substr(eq + 1));
            if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
                value = value.substr(1, value.size() - 2);
            return std::string(value);
        }
        pos = next;
    }
    return {};
}

std::string decode_text(std::string_view bytes, std::string_view content_type) {
    std::string charset = content_type_charset(content_type);
    // Lower case serves only the comparison; the platform's decoder gets the name as the header
    // spelled it.
    std::string name = core::ascii_lower(charset);
    if (name.empty() || name == "utf-8" || name == "utf8") return core::utf8_sanitize(bytes);
    // A charset the system does not know is read as UTF-8.
    if (auto decoded = platform::decode_charset(bytes, charset)) return std::move(*decoded);
    return core::utf8_sanitize(bytes);
}

}  // namespace gl::catalog
