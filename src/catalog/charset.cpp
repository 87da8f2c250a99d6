#include "catalog/charset.hpp"

#include "core/text.hpp"
#include "core/util.hpp"

#include <cerrno>
#include <iconv.h>

namespace gl::catalog {

namespace {

std::string_view trim(std::string_view s) { return core::trim(s, core::kSpaceOrTab); }

constexpr const char kReplacement[] = "\xEF\xBF\xBD";

}  // namespace

std::string content_type_charset(std::string_view ct) {
    // Parameters follow the media type, separated by ";".
    std::size_t pos = ct.find(';');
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
    std::string name = core::ascii_lower(charset);
    if (name.empty() || name == "utf-8" || name == "utf8") return core::utf8_sanitize(bytes);
    iconv_t cd = iconv_open("UTF-8", charset.c_str());
    if (cd == reinterpret_cast<iconv_t>(-1)) return core::utf8_sanitize(bytes);

    std::string out;
    out.reserve(bytes.size() + bytes.size() / 2);
    char buffer[4096];
    char* in = const_cast<char*>(bytes.data());
    std::size_t in_left = bytes.size();
    while (in_left > 0) {
        char* dst = buffer;
        std::size_t dst_left = sizeof buffer;
        std::size_t r = iconv(cd, &in, &in_left, &dst, &dst_left);
        out.append(buffer, static_cast<std::size_t>(dst - buffer));
        if (r != static_cast<std::size_t>(-1)) continue;
        if (errno == E2BIG) continue;
        // An invalid sequence (or one cut off at the end): one replacement
        // character, then carry on after the offending byte.
        out += kReplacement;
        ++in;
        --in_left;
        iconv(cd, nullptr, nullptr, nullptr, nullptr);
    }
    // Flush any shift state.
    char* dst = buffer;
    std::size_t dst_left = sizeof buffer;
    iconv(cd, nullptr, nullptr, &dst, &dst_left);
    out.append(buffer, static_cast<std::size_t>(dst - buffer));
    iconv_close(cd);
    return out;
}

}  // namespace gl::catalog
