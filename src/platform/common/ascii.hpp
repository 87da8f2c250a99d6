#pragma once
// ASCII case for characters of any width. The platform layer compares UTF-16
// paths with it, and core/text builds its string helpers on it, so both fold
// case by one rule: A-Z and a-z change, every other byte or code unit (those
// of non-ASCII characters among them) stays as it is. Header-only, because
// the platform layer sits below core.
#include <string_view>

namespace gl::platform {

template <class Char>
constexpr Char ascii_lower(Char c) {
    return c >= Char('A') && c <= Char('Z') ? static_cast<Char>(c - Char('A') + Char('a')) : c;
}

template <class Char>
constexpr Char ascii_upper(Char c) {
    return c >= Char('a') && c <= Char('z') ? static_cast<Char>(c - Char('a') + Char('A')) : c;
}

// Whether `a` and `b` are the same ignoring ASCII case.
template <class Char>
constexpr bool ascii_iequals(std::basic_string_view<Char> a, std::basic_string_view<Char> b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
    return true;
}

}  // namespace gl::platform
