// Claude Code's ".claude.json": the launcher's members of "mcpServers".
#include "mcp/edit.hpp"

#include "core/text.hpp"

#include <algorithm>
#include <cctype>
#include <utility>

namespace gl::mcp::detail {

bool only_white_space(std::string_view text) {
    return core::trim(text).empty();
}

namespace {

// Equal values where objects may list their members in any order.
bool same_value(const Json& a, const Json& b) {
    if (a.is_object() && b.is_object()) {
        // With equal sizes and unique names, finding each member of a in b is enough:
        // {"x":1,"y":2} equals {"y":2,"x":1}. Arrays below must agree in order as well.
        if (a.size() != b.size()) return false;
        for (auto it = a.begin(); it != a.end(); ++it) {
            auto other = b.find(it.key());
            if (other == b.end() || !same_value(it.value(), *other)) return false;
        }
        return true;
    }
    if (a.is_array() && b.is_array()) {
        if (a.size() != b.size()) return false;
        for (size_t i = 0; i < a.size(); ++i)
            if (!same_value(a[i], b[i])) return false;
        return true;
    }
    return a == b;
}

Json claude_entry(const KeyPlan& plan, const std::string& key) {
    Json entry = Json::object();
    entry["command"] = plan.bridge;
    entry["args"] = bridge_args(key);
    entry["type"] = "stdio";
    return entry;
}

std::expected<std::string, std::string> print(const Json& doc) {
    try {
        // dump throws on a string that is not valid UTF-8, which the catch turns into an error.
        // edit_claude prints both the old and the new document through here, so their texts differ
        // only where the documents do.
        return doc.dump(2) + "\n";
    } catch (const Json::exception& e) {
        return std::unexpected("Failed to serialize the config: " + std::string(e.what()));
    }
}

// A number as sign, significant digits and the exponent of its last digit,
// so that "1.50e2", "150" and "150.0" read alike.
std::string canonical_number(std::string_view token) {
    bool negative = !token.empty() && token.front() == '-';
    if (negative) token.remove_prefix(1);
    std::string digits;
    long exponent = 0;
    bool fraction = false;
    size_t i = 0;
    // The dot is dropped and each digit after it lowers the exponent. "1.50e2" gathers 150 with
    // exponent -2, e2 brings that to 0, and stripping the trailing zero gives "15e1", the same as
    // for "150". The token must already have parsed as a JSON number, since its characters are not
    // checked here.
    for (; i < token.size() && token[i] != 'e' && token[i] != 'E'; ++i) {
        if (token[i] == '.') {
            fraction = true;
            continue;
        }
        digits.push_back(token[i]);
        if (fraction) --exponent;
    }
    if (i < token.size()) {
        std::string_view e = token.substr(i + 1);
        bool e_negative = !e.empty() && e.front() == '-';
        if (!e.empty() && (e.front() == '-' || e.front() == '+')) e.remove_prefix(1);
        long value = 0;
        // The cap keeps a very long exponent from overflowing: from 100000000 the next step
        // reaches at most 1000000009, which fits a 32-bit long.
        for (char c : e) value = std::min(value * 10 + (c - '0'), 100000000L);
        exponent += e_negative ? -value : value;
    }
    // Zero in any spelling, such as "-0.0" or "0e5", becomes "0" without sign or exponent. The
    // loop below needs the nonzero digit that is left otherwise, as it has no other stop.
    size_t first = digits.find_first_not_of('0');
    if (first == std::string::npos) return "0";
    digits.erase(0, first);
    while (digits.back() == '0') {
        digits.pop_back();
        ++exponent;
    }
    return (negative ? "-" : "") + digits + "e" + std::to_string(exponent);
}

// The first number token whose value the JSON library does not keep: it does
// not parse on its own (out of range) or prints back as another value.
std::optional<std::string> inexact_number(std::string_view text) {
    size_t i = 0;
    while (i < text.size()) {
        char c = text[i];
        if (c == '"') {
            // Digits inside a string are not numbers. A backslash skips the character after it, so
            // an escaped quote does not end the string early.
            for (++i; i < text.size() && text[i] != '"'; ++i)
                if (text[i] == '\\') ++i;
            ++i;
            continue;
        }
        if (c != '-' && !(c >= '0' && c <= '9')) {
            ++i;
            continue;
        }
        size_t j = i + 1;
        while (j < text.size() && (std::isdigit(static_cast<unsigned char>(text[j])) || text[j] == '.' ||
                                   text[j] == 'e' || text[j] == 'E' || text[j] == '+' || text[j] == '-'))
            ++j;
        std::string_view token = text.substr(i, j - i);
        i = j;
        Json value;
        try {
            value = Json::parse(token);
        } catch (const Json::exception&) {
            return std::string(token);
        }
        if (!value.is_number()) continue;
        // Comparing values rather than spelling lets 0.10 pass though it prints as 0.1.
        // 18446744073709551617 is beyond 64-bit integers, so it is held as a double, prints
        // rounded and is returned.
        if (canonical_number(token) != canonical_number(value.dump())) return std::string(token);
    }
    return std::nullopt;
}

// Launcher keys of the "mcpServers" object of a parsed document, in order.
std::vector<std::string> launcher_keys_of(const Json& doc) {
    std::vector<std::string> keys;
    if (!doc.is_object()) return keys;
    auto servers = doc.find("mcpServers");
    if (servers == doc.end() || !servers->is_object()) return keys;
    for (auto it = servers->begin(); it != servers->end(); ++it)
        if (is_launcher_key(it.key())) keys.push_back(it.key());
    return keys;
}

}  // namespace

std::optional<std::string> inexact_json(std::string_view text, const std::vector<core::DuplicateKey>& duplicates) {
    // A parsed object holds one value per name, so printing it would lose the other values of a
    // repeated name.
    if (!duplicates.empty())
        return "the member \"" + duplicates.front().key + "\" occurs more than once in one object";
    if (auto number = inexact_number(text)) return "the number " + *number + " cannot be held exactly";
    return std::nullopt;
}

std::expected<Edit, std::string> edit_claude(std::optional<std::string_view> previous, const KeyPlan& plan,
                                             const std::string& shown) {
    // The document and its previous text, printed as it would be written,
    // so that layout alone never causes a write.
    Json doc = Json::object();
    // Stays empty for an absent or blank file. The new text holds at least an empty mcpServers
    // object, so edit.changed is then true even when the plan writes no key.
    std::string previous_text;
    if (previous && !only_white_space(*previous)) {
        std::vector<core::DuplicateKey> duplicates;
        auto parsed = core::parse_json(*previous, &duplicates);
        if (!parsed) {
            // A number beyond the library's range fails the parse; say so plainly.
            if (auto number = inexact_number(*previous))
                return std::unexpected(shown + " holds values that cannot be rewritten exactly (the number " + *number +
                                       " cannot be held exactly), so nothing was changed.");
            return std::unexpected("Failed to parse " + shown + ": " + parsed.error() + ". Nothing was changed.");
        }
        doc = std::move(*parsed);
        // 3.
        if (!doc.is_object()) return std::unexpected(shown + " is not a JSON object, so nothing was changed.");
        // Values the printer would not give back unchanged are never rewritten.
        if (auto why = inexact_json(*previous, duplicates))
            return std::unexpected(shown + " holds values that cannot be rewritten exactly (" + *why +
                                   "), so nothing was changed.");
        auto printed = print(doc);
        if (!printed) return std::unexpected(printed.error());
        previous_text = std::move(*printed);
    }

    // 4.
    if (!doc.contains("mcpServers")) doc["mcpServers"] = Json::object();
    Json& servers = doc["mcpServers"];
    if (!servers.is_object())
        return std::unexpected("mcpServers in " + shown + " is not a JSON object, so nothing was changed.");

    Edit edit;
    // Removal moves the last member into the removed member's place.
    std::vector<std::pair<std::string, Json>> members;
    // The values are moved out, which leaves doc hollow until rebuilt is assigned to servers; doc
    // must not be printed in between.
    for (auto it = servers.begin(); it != servers.end(); ++it) members.emplace_back(it.key(), std::move(it.value()));
    for (size_t i = 0; i < members.size();) {
        if (!plan.dropped(members[i].first)) {
            ++i;
            continue;
        }
        edit.removed.push_back(members[i].first);
        // Index i stays put so that the moved member is tested next: from a, b, c, d with b and d
        // dropped, d lands in b's place, goes too, and a, c remain. The check keeps the last
        // member from being moved onto itself.
        if (i + 1 != members.size()) members[i] = std::move(members.back());
        members.pop_back();
    }

    // A written key replaces its member in place or is appended.
    for (const auto& key : plan.write) {
        Json entry = claude_entry(plan, key);
        auto at = std::find_if(members.begin(), members.end(), [&](const auto& m) { return m.first == key; });
        if (at == members.end()) {
            edit.written.push_back(key);
            members.emplace_back(key, std::move(entry));
            continue;
        }
        if (!same_value(at->second, entry)) edit.written.push_back(key);
        // Assigned even when the values are equal, so the entry takes claude_entry's member order;
        // the text may then change without the key being listed in written.
        at->second = std::move(entry);
    }
    Json rebuilt = Json::object();
    for (auto& [key, value] : members) rebuilt[key] = std::move(value);
    servers = std::move(rebuilt);

    // Changed only when the printed text differs from the previous one.
    auto printed = print(doc);
    if (!printed) return std::unexpected(printed.error());
    edit.text = std::move(*printed);
    edit.changed = edit.text != previous_text;
    return edit;
}

bool claude_present(const ClientPlace& place) {
    std::error_code ec;
    const fs::path folder = place.file.parent_path();
    return fs::exists(place.file, ec) || fs::is_symlink(fs::symlink_status(place.file, ec)) ||
           fs::is_directory(folder / ".claude", ec) || (place.from_env && fs::is_directory(folder, ec));
}

// Text that does not parse gives an empty list, just as a document without launcher keys does, so
// a caller cannot tell the two apart.
std::vector<std::string> claude_launcher_keys(std::string_view text) {
    if (only_white_space(text)) return {};
    auto parsed = core::parse_json(text);
    if (!parsed) return {};
    return launcher_keys_of(*parsed);
}

}  // namespace gl::mcp::detail
