#include "update/version.hpp"

#include <algorithm>

namespace gl::update {

namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

std::string piece_number(std::string_view piece) {
    size_t i = 0;
    while (i < piece.size() && is_space(piece[i])) ++i;
    std::string digits;
    for (; i < piece.size() && piece[i] >= '0' && piece[i] <= '9'; ++i) {
        if (digits.empty() && piece[i] == '0') continue;
        digits += piece[i];
    }
    return digits;
}

// -1, 0 or 1 for two digit texts without leading zeros.
int compare_numbers(const std::string& a, const std::string& b) {
    if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
    int c = a.compare(b);
    return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

}  // namespace

std::vector<std::string> parse_version(std::string_view text) {
    std::vector<std::string> parts;
    size_t start = 0;
    for (size_t i = 0; i <= text.size(); ++i) {
        if (i == text.size() || text[i] == '.' || text[i] == '-' || text[i] == '+') {
            parts.push_back(piece_number(text.substr(start, i - start)));
            start = i + 1;
        }
    }
    return parts;
}

bool is_newer(std::string_view a, std::string_view b) {
    auto pa = parse_version(a);
    auto pb = parse_version(b);
    size_t n = std::max(pa.size(), pb.size());
    static const std::string zero;
    for (size_t i = 0; i < n; ++i) {
        const std::string& x = i < pa.size() ? pa[i] : zero;
        const std::string& y = i < pb.size() ? pb[i] : zero;
        int c = compare_numbers(x, y);
        if (c != 0) return c > 0;
    }
    return false;
}

}  // namespace gl::update
