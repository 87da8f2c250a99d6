/*
 * Turns addresses into a checked, normalized Url and writes them out again. parse_url takes an
 * absolute address and resolve_url a reference seen from a base; both cut the text with split,
 * which yields views into it. For an address with its own scheme or authority, assemble then
 * encodes the parts, removes dot segments and has read_authority check user name, host and port.
 * Other references borrow the missing parts from the base, which is already normalized. Host case,
 * default ports and empty paths come out in one form, so callers can compare addresses as text.
 */
#include "http/url.hpp"

#include "core/text.hpp"

#include <array>
#include <cstdint>

namespace gl::http {

namespace {

// The parts of a URI reference as written, before any check: the split of
// RFC 3986's appendix B.
struct Pieces {
    // Views into the text given to split, valid only as long as that text. Absent and empty
    // differ: "/a?" has an empty query, "/a" has none, and the question mark is written back only
    // for the first.
    std::optional<std::string_view> scheme, authority, query, fragment;
    std::string_view path;
};

// These three tests cover ASCII only and ignore the locale, unlike their counterparts in the C
// library. The unsigned parameter keeps bytes from 0x80 up from turning negative.
bool is_alpha(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(unsigned char c) { return c >= '0' && c <= '9'; }
bool is_hex(unsigned char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// A letter must come first, then letters, digits, '+', '-' or '.'; the loop looks at the first
// character again, which is harmless.
bool valid_scheme(std::string_view s) {
    if (s.empty() || !is_alpha(static_cast<unsigned char>(s[0]))) return false;
    for (unsigned char c : s)
        if (!is_alpha(c) && !is_digit(c) && c != '+' && c != '-' && c != '.') return false;
    return true;
}

// Parts are cut off in a fixed order: scheme and authority from the front, then fragment and query
// from the back, and what remains is the path. Apart from control characters and the scheme,
// nothing is judged here.
std::expected<Pieces, std::string> split(std::string_view text) {
    // Refusing control characters first means that the parts stored in a Url hold none, so encoded
    // can leave its `controls` switch off for them.
    for (unsigned char c : text)
        if (c < 0x20 || c == 0x7f) return std::unexpected(std::string("it holds a control character"));
    Pieces p;
    // A colon ends a scheme only when it comes before any slash, '?' or '#'. In "a/b:c" the slash
    // is first, so the text is a plain path; "host:8080/x" reads as the scheme "host".
    const auto end_of_scheme = text.find_first_of(":/?#");
    if (end_of_scheme != std::string_view::npos && text[end_of_scheme] == ':') {
        const std::string_view scheme = text.substr(0, end_of_scheme);
        if (!valid_scheme(scheme)) return std::unexpected("its scheme \"" + std::string(scheme) + "\" is not valid");
        p.scheme = scheme;
        text.remove_prefix(end_of_scheme + 1);
    }
    if (text.starts_with("//")) {
        text.remove_prefix(2);
        const auto end = text.find_first_of("/?#");
        p.authority = text.substr(0, end);
        text.remove_prefix(end == std::string_view::npos ? text.size() : end);
    }
    // The fragment goes before the query, because a '?' after '#' belongs to the fragment:
    // "p?a#b?c" gives the query "a" and the fragment "b?c".
    if (auto hash = text.find('#'); hash != std::string_view::npos) {
        p.fragment = text.substr(hash + 1);
        text = text.substr(0, hash);
    }
    if (auto mark = text.find('?'); mark != std::string_view::npos) {
        p.query = text.substr(mark + 1);
        text = text.substr(0, mark);
    }
    p.path = text;
    return p;
}

// Percent-encodes what a URL cannot carry as it is; '%' stays, so text
// already encoded comes out the same. `controls` too: for messages, which
// show an address that was refused for holding one.
std::string encoded(std::string_view text, bool controls = false) {
    constexpr std::string_view kUnsafe = " \"<>\\^`{|}";
    constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    for (unsigned char c : text) {
        if (c >= 0x80 || (controls && (c < 0x20 || c == 0x7f)) || kUnsafe.find(static_cast<char>(c)) != std::string_view::npos) {
            // The high half of the byte comes first, then the low half: a space, 0x20, becomes
            // "%20" and 0xC3 becomes "%C3". A signed character would give a negative index here.
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 0xf];
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

// RFC 3986 section 5.2.4.
std::string without_dot_segments(std::string_view in) {
    // Segments move from the front of `in` to `out`, and ".." takes the last one back. For
    // "/a/b/../c", `out` grows to "/a/b", shrinks to "/a" and ends as "/a/c".
    std::string out;
    while (!in.empty()) {
        if (in.starts_with("../")) {
            in.remove_prefix(3);
        } else if (in.starts_with("./")) {
            in.remove_prefix(2);
        } else if (in.starts_with("/./")) {
            // Only two of the three characters go, because the second slash starts the next
            // segment.
            in.remove_prefix(2);
        } else if (in == "/.") {
            in = "/";
        } else if (in.starts_with("/../") || in == "/..") {
            in = in.size() == 3 ? std::string_view("/") : in.substr(3);
            // Removes the last segment together with its slash. At the root there is nothing left
            // to remove, so "/../x" becomes "/x" and cannot climb any higher.
            const auto last = out.rfind('/');
            out.erase(last == std::string::npos ? 0 : last);
        } else if (in == "." || in == "..") {
            in = {};
        } else {
            // The search skips a leading slash, so a segment carries its own slash in front. Empty
            // segments survive this way: "//x" moves as "/" and then "/x".
            const auto next = in.find('/', in.front() == '/' ? 1 : 0);
            const std::string_view segment = in.substr(0, next);
            out += segment;
            in.remove_prefix(segment.size());
        }
    }
    return out;
}

// Groups of 16 bits, at most one "::", an IPv4 address as the last two groups.
bool valid_ipv6(std::string_view s) {
    if (s.empty()) return false;
    int groups = 0;
    bool elided = false;
    if (s.starts_with("::")) {
        elided = true;
        s.remove_prefix(2);
        // "::" alone is the address of all zeros and needs no group.
        if (s.empty()) return true;
    } else if (s.front() == ':') {
        return false;
    }
    while (true) {
        const auto colon = s.find(':');
        const std::string_view group = s.substr(0, colon);
        if (colon == std::string_view::npos && group.find('.') != std::string_view::npos) {
            if (!dotted_ipv4(group)) return false;
            groups += 2;
            break;
        }
        if (group.empty() || group.size() > 4) return false;
        for (unsigned char c : group)
            if (!is_hex(c)) return false;
        ++groups;
        if (colon == std::string_view::npos) break;
        s.remove_prefix(colon + 1);
        // A second colon right after the first is the "::"; a second one in the same address would
        // leave the lengths of both gaps open. The address may end on it, as in "1::", but not on
        // a single colon, as in "1:".
        if (s.starts_with(":")) {
            if (elided) return false;
            elided = true;
            s.remove_prefix(1);
            if (s.empty()) break;
        } else if (s.empty()) {
            return false;
        }
    }
    // "::" must stand for at least one group, so at most seven may be written beside it; without
    // it all eight are needed.
    return elided ? groups < 8 : groups == 8;
}

// Takes the user name off first, then separates host and port, and stores each part once it has
// passed. On an error `url` may be half filled and must be dropped, as assemble does.
std::expected<void, std::string> read_authority(std::string_view authority, bool needs_host, Url& url) {
    // Some URL readers treat a backslash as a slash and would end the host at a different place
    // than this one.
    if (authority.find('\\') != std::string_view::npos)
        return std::unexpected(std::string("its host part holds a backslash"));
    url.has_authority = true;
    if (const auto at = authority.rfind('@'); at != std::string_view::npos) {
        // An '@' in the user name is written encoded, so that every reader
        // ends it where this one did.
        std::string user = encoded(authority.substr(0, at));
        // The search can go on from the same position, since "%40" holds no '@' to find again.
        // "a@b@host" gives the user name "a%40b" and the host "host".
        for (std::size_t i = 0; (i = user.find('@', i)) != std::string::npos;) user.replace(i, 1, "%40");
        url.userinfo = std::move(user);
        authority.remove_prefix(at + 1);
    }
    std::string_view host = authority, port;
    if (authority.starts_with("[")) {
        const auto close = authority.find(']');
        if (close == std::string_view::npos) return std::unexpected(std::string("its IPv6 address is not closed"));
        // The brackets stay part of the host, so the address can be written back as it is and its
        // colons are not mistaken for the one before a port.
        host = authority.substr(0, close + 1);
        const std::string_view rest = authority.substr(close + 1);
        if (!rest.empty() && rest.front() != ':')
            return std::unexpected(std::string("its IPv6 address is followed by something other than a port"));
        if (!rest.empty()) port = rest.substr(1);
        const std::string_view inside = host.substr(1, host.size() - 2);
        if (inside.find('%') != std::string_view::npos)
            return std::unexpected(std::string("its IPv6 address has a zone, which is not supported"));
        if (!valid_ipv6(inside)) return std::unexpected("its IPv6 address " + std::string(host) + " is not valid");
    } else {
        if (const auto colon = authority.find(':'); colon != std::string_view::npos) {
            host = authority.substr(0, colon);
            port = authority.substr(colon + 1);
        }
        // Only the listed characters pass. '%' is not among them, so an encoded host name is
        // refused rather than decoded.
        for (unsigned char c : host) {
            if (is_alpha(c) || is_digit(c) || c == '-' || c == '.' || c == '_' || c == '~') continue;
            if (c >= 0x80) return std::unexpected(std::string("its host name has characters beyond ASCII"));
            if (c == ' ') return std::unexpected(std::string("its host name holds a space"));
            return std::unexpected("its host name holds the character '" + std::string(1, static_cast<char>(c)) +
                                   "'");
        }
    }
    if (host.empty() && needs_host) return std::unexpected(std::string("it names no host"));
    url.host = core::ascii_lower(host);
    // An empty port, as in "host:", counts as none given.
    if (!port.empty()) {
        for (unsigned char c : port)
            if (!is_digit(c)) return std::unexpected("its port \"" + std::string(port) + "\" is not a number");
        while (port.size() > 1 && port.front() == '0') port.remove_prefix(1);
        // Leading zeros are gone by now, so "0080" is checked and stored as "80" and can match the
        // default port. The length test turns away long numbers, and the value test those like
        // 70000 that have five digits but do not fit.
        auto value = core::parse_decimal(port);
        if (port.size() > 5 || !value || *value == 0 || *value > 65535)
            return std::unexpected("its port " + std::string(port) + " is out of range");
        url.port = std::string(port);
    }
    return {};
}

std::string_view default_port(std::string_view scheme) {
    if (scheme == "http") return "80";
    if (scheme == "https") return "443";
    return "";
}

// A URL from its parts as written; `path` and the others are encoded here.
std::expected<Url, std::string> assemble(std::string_view scheme, std::optional<std::string_view> authority,
                                         std::string_view path, std::optional<std::string_view> query,
                                         std::optional<std::string_view> fragment) {
    // The parts must come from split, which has already refused control characters. The scheme is
    // set first, because whether a host is needed and which port is the default depend on it.
    Url url;
    url.scheme = core::ascii_lower(scheme);
    const bool web = url.is_web();
    if (authority) {
        if (auto read = read_authority(*authority, web, url); !read) return std::unexpected(std::move(read.error()));
    } else if (web) {
        return std::unexpected(std::string("it names no host"));
    }
    if (url.port == default_port(url.scheme)) url.port.clear();
    url.path = encoded(path);
    // Only a path that starts with a slash is tidied; one like "a/../b" in an address without an
    // authority stays as written.
    if (url.path.starts_with("/")) url.path = without_dot_segments(url.path);
    if (url.has_authority && url.path.empty()) url.path = "/";
    if (query) url.query = encoded(*query);
    if (fragment) url.fragment = encoded(*fragment);
    return url;
}

// An address refused, as a message shows it: up to a query, a fragment or
// a user name, which may carry credentials.
std::unexpected<std::string> unreadable(std::string_view text, const std::string& why) {
    const auto cut = text.find_first_of("?#@");
    const std::string shown = encoded(text.substr(0, cut), true) + (cut == std::string_view::npos ? "" : "...");
    return std::unexpected("The address \"" + shown + "\" cannot be read: " + why);
}

}  // namespace

// Gives "" when no port is stored and the scheme is neither http nor https.
std::string Url::effective_port() const { return port.empty() ? std::string(default_port(scheme)) : port; }

// The form for messages: user name, query and fragment are left out, so it can differ from the
// address actually fetched.
std::string Url::shown() const {
    std::string out = scheme + ":";
    if (has_authority) {
        out += "//" + host;
        if (!port.empty()) out += ":" + port;
    } else if (path.starts_with("//")) {
        // Such a path would read as an authority (RFC 3986 section 5.3).
        out += "/.";
    }
    return out + path;
}

// The complete address, which parse_url reads back to the same parts; use it for comparing, and
// shown for people.
std::string Url::text() const {
    std::string out = scheme + ":";
    if (has_authority) {
        out += "//";
        if (userinfo) out += *userinfo + "@";
        out += host;
        if (!port.empty()) out += ":" + port;
    } else if (path.starts_with("//")) {
        // Keeps a path such as "//x" from reading as a host: it is written "/.//x", and parsing
        // removes the "/." again.
        out += "/.";
    }
    out += target();
    if (fragment) out += "#" + *fragment;
    return out;
}

// Path and query without the fragment. An empty query still gets its question mark, because it is
// a different address from one with no query.
std::string Url::target() const { return query ? path + "?" + *query : path; }

std::expected<Url, std::string> parse_url(std::string_view text) {
    auto pieces = split(text);
    if (!pieces) return unreadable(text, pieces.error());
    if (!pieces->scheme) return unreadable(text, "it is not an absolute address (it has no scheme)");
    auto url = assemble(*pieces->scheme, pieces->authority, pieces->path, pieces->query, pieces->fragment);
    if (!url) return unreadable(text, url.error());
    return url;
}

// Follows the reference rules of RFC 3986: whatever the reference does not name is taken from
// `base`, in the order scheme, authority, path, query.
std::expected<Url, std::string> resolve_url(const Url& base, std::string_view reference) {
    auto ref = split(reference);
    if (!ref) return unreadable(reference, ref.error());
    // A reference with its own scheme takes nothing from the base, even when both schemes are the
    // same: "http:x" is refused for naming no host and not read as a relative path.
    if (ref->scheme) return parse_url(reference);
    std::expected<Url, std::string> out;
    if (ref->authority) {
        // For "//other/x" only the scheme comes from the base; host and port are read and checked
        // as in a full address.
        out = assemble(base.scheme, ref->authority, ref->path, ref->query, ref->fragment);
    } else {
        Url t = base;
        if (ref->path.empty()) {
            // With an empty path the base's path stays, and its query too unless the reference
            // brings one: "?b" on "/p?a" gives "/p?b", while "#f" alone keeps "?a".
            if (ref->query) t.query = encoded(*ref->query);
        } else {
            std::string merged;
            if (ref->path.starts_with("/")) {
                merged = encoded(ref->path);
            } else if (base.has_authority && base.path.empty()) {
                merged = "/" + encoded(ref->path);
            } else {
                // The reference replaces everything after the last slash. From "/a/b", "c" gives
                // "/a/c", and "../d" gives "/a/../d", which the next step reduces to "/d".
                const auto slash = base.path.rfind('/');
                merged = (slash == std::string::npos ? std::string() : base.path.substr(0, slash + 1)) +
                         encoded(ref->path);
            }
            t.path = without_dot_segments(merged);
            if (t.has_authority && t.path.empty()) t.path = "/";
            // The base's query belonged to the old path, so it is dropped when the reference has
            // none.
            t.query = ref->query ? std::optional(encoded(*ref->query)) : std::nullopt;
        }
        // The base's fragment is never inherited.
        t.fragment = ref->fragment ? std::optional(encoded(*ref->fragment)) : std::nullopt;
        out = std::move(t);
    }
    if (!out) return unreadable(reference, out.error());
    return out;
}

// Reads the text part by part between the dots and accepts exactly four, each of one to three
// characters and at most 255.
bool dotted_ipv4(std::string_view text) {
    int parts = 0;
    for (std::string_view rest = text;;) {
        const auto dot = rest.find('.');
        const std::string_view part = rest.substr(0, dot);
        auto value = core::parse_decimal(part);
        // An empty part fails here, which covers empty text, "1..2.3" and a dot at the end.
        if (part.empty() || part.size() > 3 || !value || *value > 255) return false;
        if (++parts > 4) return false;
        if (dot == std::string_view::npos) break;
        rest.remove_prefix(dot + 1);
    }
    // Fewer than four parts is no address here, although some systems read "127.1" as one.
    return parts == 4;
}

}  // namespace gl::http
