#pragma once
// Turning an HTTP body into UTF-8 text by the charset its Content-Type names.
#include <string>
#include <string_view>

namespace gl::catalog {

// The value of the `charset` parameter of a Content-Type header (quotes
// removed, case kept), or "" when none is named.
std::string content_type_charset(std::string_view content_type);

// Decodes `bytes` from the charset named by `content_type` into UTF-8; UTF-8
// when none is named or the name is unknown. Invalid sequences become U+FFFD.
std::string decode_text(std::string_view bytes, std::string_view content_type);

}  // namespace gl::catalog
