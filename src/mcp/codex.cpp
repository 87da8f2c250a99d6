// Codex's "config.toml": the launcher's "[mcp_servers.<key>]" tables.
//
// The file is edited line by line, so comments and layout outside the
// launcher's tables stay exactly as they were. A table header starts a
// section that runs to the next header; a section whose header names
// "mcp_servers.<launcher key>" or one of its sub-tables belongs to the
// launcher. Since a line rule can be fooled (a header-looking line inside a
// multi-line string, an entry written inline), every result is checked with a
// real TOML parser before it is written.
#include "mcp/edit.hpp"

#include "core/text.hpp"

#include <toml++/toml.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <set>
#include <sstream>

namespace gl::mcp::detail {

namespace {

bool bare_key_char(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

void append_utf8(std::string& out, unsigned long cp) {
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

// Reads a dotted TOML key from `s` at `i`: bare, "basic" and 'literal' parts
// separated by dots, white space allowed around the dots.
std::optional<std::vector<std::string>> read_key(std::string_view s, size_t& i) {
    std::vector<std::string> parts;
    auto skip_blank = [&] {
        while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
    };
    for (;;) {
        skip_blank();
        if (i >= s.size()) return std::nullopt;
        std::string part;
        if (s[i] == '"') {
            for (++i;; ++i) {
                if (i >= s.size()) return std::nullopt;
                char c = s[i];
                if (c == '"') break;
                if (c != '\\') {
                    part.push_back(c);
                    continue;
                }
                if (++i >= s.size()) return std::nullopt;
                switch (s[i]) {
                case '"': part.push_back('"'); break;
                case '\\': part.push_back('\\'); break;
                case 'b': part.push_back('\b'); break;
                case 't': part.push_back('\t'); break;
                case 'n': part.push_back('\n'); break;
                case 'f': part.push_back('\f'); break;
                case 'r': part.push_back('\r'); break;
                case 'u':
                case 'U': {
                    size_t n = s[i] == 'u' ? 4 : 8;
                    if (i + n >= s.size()) return std::nullopt;
                    unsigned long cp = 0;
                    for (size_t k = 1; k <= n; ++k) {
                        char h = s[i + k];
                        if (!std::isxdigit(static_cast<unsigned char>(h))) return std::nullopt;
                        cp = cp * 16 + static_cast<unsigned long>(std::isdigit(static_cast<unsigned char>(h))
                                                                      ? h - '0'
                                                                      : (std::tolower(h) - 'a' + 10));
                    }
                    append_utf8(part, cp);
                    i += n;
                    break;
                }
                default: return std::nullopt;
                }
            }
            ++i;
        } else if (s[i] == '\'') {
            size_t end = s.find('\'', i + 1);
            if (end == std::string_view::npos) return std::nullopt;
            part = std::string(s.substr(i + 1, end - i - 1));
            i = end + 1;
        } else {
            size_t start = i;
            while (i < s.size() && bare_key_char(s[i])) ++i;
            if (i == start) return std::nullopt;
            part = std::string(s.substr(start, i - start));
        }
        parts.push_back(std::move(part));
        skip_blank();
        if (i < s.size() && s[i] == '.') {
            ++i;
            continue;
        }
        return parts;
    }
}

// The launcher key a header belongs to: "mcp_servers.<key>" and its sub-tables.
std::optional<std::string> launcher_key_of(const TomlHeader& header) {
    if (!header.parsed || header.keys.size() < 2 || header.keys[0] != "mcp_servers") return std::nullopt;
    if (!is_launcher_key(header.keys[1])) return std::nullopt;
    return header.keys[1];
}

struct Section {
    std::optional<std::string> launcher_key;  // set when the section is the launcher's
    std::vector<std::string> lines;
};

std::vector<Section> split_sections(std::string_view text) {
    std::vector<Section> sections(1);  // the preamble
    size_t start = 0;
    for (;;) {
        size_t end = text.find('\n', start);
        std::string_view line = text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (auto header = toml_header(line)) sections.push_back(Section{launcher_key_of(*header), {}});
        sections.back().lines.emplace_back(line);
        if (end == std::string_view::npos) break;
        start = end + 1;
    }
    return sections;
}

// Keys that TOML reads bare are written bare; any other (a tool folder name
// may hold a dot) is quoted so that it stays one key.
std::string toml_key(std::string_view key) {
    if (!key.empty() && std::all_of(key.begin(), key.end(), bare_key_char)) return std::string(key);
    return toml_quote(key);
}

std::string toml_string_array(const std::vector<std::string>& items) {
    std::string out;
    for (const auto& item : items) out += (out.empty() ? "" : ", ") + toml_quote(item);
    return "[" + out + "]";
}

// Codex starts a server with only a few of its own variables; "env_vars"
// names the ones it passes on as well, so the bridge can start the
// launcher's window in the user's session.
std::string codex_entry(const KeyPlan& plan, const std::string& key, const std::string& nl) {
    std::string entry = "[mcp_servers." + toml_key(key) + "]" + nl + "command = " + toml_quote(plan.bridge) + nl +
                        "args = " + toml_string_array(bridge_args(key)) + nl;
    if (!plan.env_vars.empty()) entry += "env_vars = " + toml_string_array(plan.env_vars) + nl;
    return entry;
}

// ---- the check with a TOML parser ----

std::string describe(const toml::parse_error& e) {
    return std::string(e.description()) + " at line " + std::to_string(e.source().begin.line);
}

// The document without the launcher's entries; "mcp_servers" stays, empty
// when nothing else was in it.
void drop_launcher_entries(toml::table& doc) {
    auto* servers = doc.get_as<toml::table>("mcp_servers");
    if (!servers) return;
    std::vector<std::string> keys;
    for (auto&& [k, v] : *servers)
        if (is_launcher_key(k.str())) keys.emplace_back(k.str());
    for (const auto& k : keys) servers->erase(k);
}

// Gives `doc` an empty "mcp_servers" table when it has none and `other` has
// one. A missing table and an empty one hold the same servers; the two differ
// whenever the launcher adds its first table under the user's own empty
// "[mcp_servers]" header, or removes its last ones from under it (the header
// is the user's and stays). Any other table, and an "mcp_servers" that is not
// a table, is compared as it is.
void add_missing_servers_table(toml::table& doc, const toml::table& other) {
    if (!doc.contains("mcp_servers") && other.get_as<toml::table>("mcp_servers"))
        doc.insert("mcp_servers", toml::table{});
}

std::string child_path(const std::string& path, std::string_view key) {
    std::string part = toml_key(key);
    return path.empty() ? part : path + "." + part;
}

// The path of the first value that differs, or nothing. NaN equals NaN here.
std::optional<std::string> first_difference(const toml::node& a, const toml::node& b, const std::string& path) {
    if (a.type() != b.type()) return path;
    if (auto* ta = a.as_table()) {
        const auto& tb = *b.as_table();
        for (auto&& [k, v] : *ta) {
            const toml::node* other = tb.get(k.str());
            if (!other) return child_path(path, k.str());
            if (auto d = first_difference(v, *other, child_path(path, k.str()))) return d;
        }
        for (auto&& [k, v] : tb)
            if (!ta->contains(k.str())) return child_path(path, k.str());
        return std::nullopt;
    }
    if (auto* aa = a.as_array()) {
        const auto& ab = *b.as_array();
        if (aa->size() != ab.size()) return path;
        for (size_t i = 0; i < aa->size(); ++i)
            if (auto d = first_difference(*aa->get(i), *ab.get(i), path + "[" + std::to_string(i) + "]")) return d;
        return std::nullopt;
    }
    if (auto* fa = a.as_floating_point()) {
        double x = fa->get(), y = b.as_floating_point()->get();
        if ((std::isnan(x) && std::isnan(y)) || (x == y && std::signbit(x) == std::signbit(y))) return std::nullopt;
        return path;
    }
    bool same = false;
    a.visit([&](auto&& va) {
        using T = std::remove_cvref_t<decltype(va)>;
        if constexpr (toml::is_value<T>) same = va == *b.as<typename T::value_type>();
    });
    if (same) return std::nullopt;
    return path;
}

}  // namespace

std::optional<TomlHeader> toml_header(std::string_view line) {
    std::string_view t = core::trim(line);
    if (t.empty() || t.front() != '[') return std::nullopt;
    // Read as TOML reads a table header: "[" key "]" or "[[" key "]]", then
    // nothing but an optional comment.
    {
        bool array = t.size() > 1 && t[1] == '[';
        size_t i = array ? 2 : 1;
        auto keys = read_key(t, i);
        if (keys && i < t.size() && t[i] == ']') {
            ++i;
            bool closed = true;
            if (array) {
                closed = i < t.size() && t[i] == ']';
                ++i;
            }
            if (closed) {
                std::string_view rest = core::trim(t.substr(std::min(i, t.size())));
                if (rest.empty() || rest.front() == '#') return TomlHeader{std::move(*keys), true};
            }
        }
    }
    // Otherwise the bracket rule: "[...]" whose inside (one more bracket
    // removed at each end) is not empty and holds neither "=" nor ",".
    if (t.size() < 2 || t.back() != ']') return std::nullopt;
    std::string_view inside = t.substr(1, t.size() - 2);
    if (!inside.empty() && inside.front() == '[') inside.remove_prefix(1);
    if (!inside.empty() && inside.back() == ']') inside.remove_suffix(1);
    inside = core::trim(inside);
    if (inside.empty() || inside.find_first_of("=,") != std::string_view::npos) return std::nullopt;
    return TomlHeader{};
}

std::expected<Edit, std::string> edit_codex(std::optional<std::string_view> file, const KeyPlan& plan,
                                            const std::string& shown) {
    const std::string_view previous = file.value_or(std::string_view());
    // New lines end as the file's do: CRLF when any line does.
    const std::string nl = previous.find("\r\n") != std::string_view::npos ? "\r\n" : "\n";
    // The launcher's sections go when their key is removed, rewritten or
    // pruned; every other section stays line for line.
    Edit edit;
    std::set<std::string> had;
    std::vector<std::string_view> kept;
    std::vector<Section> sections = split_sections(previous);
    for (const auto& section : sections) {
        if (section.launcher_key) {
            const std::string& key = *section.launcher_key;
            had.insert(key);
            if (plan.in_remove(key) || plan.in_write(key) || plan.prune) {
                if (!plan.in_write(key)) edit.removed.push_back(key);
                continue;
            }
        }
        kept.insert(kept.end(), section.lines.begin(), section.lines.end());
    }
    std::string text;
    for (size_t i = 0; i < kept.size(); ++i) {
        if (i) text += nl;
        text += kept[i];
    }
    // Each written key is a new table at the end, after an empty line.
    for (const auto& key : plan.write) {
        if (!text.empty()) {
            if (!text.ends_with(nl)) text += nl;
            if (!text.ends_with(nl + nl)) text += nl;
        }
        text += codex_entry(plan, key, nl);
        if (!had.count(key)) edit.written.push_back(key);
    }
    // A changed text must still parse and keep every value outside the
    // launcher's tables; white space alone is checked as an empty document.
    edit.changed = text != previous;
    if (edit.changed) {
        const std::string_view next = only_white_space(text) ? std::string_view() : std::string_view(text);
        if (auto why = codex_change_problem(previous, next))
            return std::unexpected(shown + " could not be updated safely (" + *why + "), so nothing was changed.");
    }
    edit.text = std::move(text);
    return edit;
}

std::optional<std::string> codex_change_problem(std::string_view previous, std::string_view next) {
    toml::table before;
    try {
        before = toml::parse(previous);
    } catch (const toml::parse_error&) {
        return std::nullopt;  // nothing valid to keep valid
    }
    toml::table after;
    try {
        after = toml::parse(next);
    } catch (const toml::parse_error& e) {
        return "the result would not be valid TOML: " + describe(e);
    }
    drop_launcher_entries(before);
    drop_launcher_entries(after);
    add_missing_servers_table(before, after);
    add_missing_servers_table(after, before);
    if (auto path = first_difference(before, after, "")) return "the value of " + *path + " would change";
    return std::nullopt;
}

std::vector<std::string> codex_launcher_keys(std::string_view text) {
    std::vector<std::string> keys;
    for (const auto& section : split_sections(text))
        if (section.launcher_key && std::find(keys.begin(), keys.end(), *section.launcher_key) == keys.end())
            keys.push_back(*section.launcher_key);
    return keys;
}

}  // namespace gl::mcp::detail
