#include "agent/query.hpp"

#include "core/text.hpp"

namespace gl::agent {

Target split_target(std::string_view target) {
    Target t;
    auto q = target.find('?');
    std::string_view path = target.substr(0, q);
    if (q != std::string_view::npos) t.query = std::string(target.substr(q + 1));
    while (!path.empty() && path.back() == '/') path.remove_suffix(1);
    t.path = path.empty() ? "/" : std::string(path);
    return t;
}

std::optional<std::string> query_param(std::string_view query, std::string_view name) {
    while (true) {
        auto amp = query.find('&');
        std::string_view piece = query.substr(0, amp);
        auto eq = piece.find('=');
        std::string_view key = piece.substr(0, eq);
        std::string_view value = eq == std::string_view::npos ? std::string_view{} : piece.substr(eq + 1);
        // An empty value is passed over: "since=&since=5" yields "5".
        if (key == name && !value.empty()) return std::string(value);
        if (amp == std::string_view::npos) return std::nullopt;
        query.remove_prefix(amp + 1);
    }
}

std::optional<std::uint64_t> parse_unsigned(const std::optional<std::string>& value) {
    if (!value) return std::nullopt;
    std::string_view s = *value;
    if (s.starts_with('+')) s.remove_prefix(1);
    return core::parse_decimal(s);
}

}  // namespace gl::agent
