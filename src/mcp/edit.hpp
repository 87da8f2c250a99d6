#pragma once
// The pieces of update_mcp_clients: one text edit per client (pure, no disk)
// and the staged replacement of a file. Shared with the tests.
#include "mcp/mcp.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace gl::mcp::detail {

// Whether `text` holds nothing but white space (both clients' files).
bool only_white_space(std::string_view text);

// The keys of one update.
struct KeyPlan {
    std::string bridge;  // bridge path as written into the files
    std::vector<std::string> write;
    std::vector<std::string> remove;
    bool prune = false;
    // Variables Codex is told to pass on to the bridge ("env_vars"); none:
    // the key is left out.
    std::vector<std::string> env_vars;

    bool in_write(std::string_view key) const;
    bool in_remove(std::string_view key) const;
    // A launcher key that leaves the file: in `remove`, or pruned.
    bool dropped(std::string_view key) const;
};

struct Edit {
    bool changed = false;  // the new text differs from the previous one
    std::string text;      // the new text
    std::vector<std::string> written;
    std::vector<std::string> removed;
};

// The Claude Code edit. `previous` is the file's content, or nothing when the
// file does not exist; `shown` names the file in messages.
std::expected<Edit, std::string> edit_claude(std::optional<std::string_view> previous, const KeyPlan& plan,
                                             const std::string& shown);

// The Codex edit. A missing file edits like an empty one.
std::expected<Edit, std::string> edit_codex(std::optional<std::string_view> previous, const KeyPlan& plan,
                                            const std::string& shown);

// Launcher keys in file order (duplicates dropped) for the status report.
std::vector<std::string> claude_launcher_keys(std::string_view text);
std::vector<std::string> codex_launcher_keys(std::string_view text);

// Claude Code is present when its file exists (a link to nothing counts, so
// that it is refused rather than passed over), or a ".claude" folder sits
// beside the file's place, or its folder was named and exists.
bool claude_present(const ClientPlace& place);
// Present when the folder of the file exists (Codex).
bool folder_present(const ClientPlace& place);

// The header of a TOML table line, as far as the editor reads it: the key
// parts as TOML reads them (quotes resolved), or, for a line that is only a
// header by the bracket rule, no parts at all.
struct TomlHeader {
    std::vector<std::string> keys;
    bool parsed = false;  // keys were read as TOML keys
};
std::optional<TomlHeader> toml_header(std::string_view line);

// Why `next` may not replace `previous`: the previous text parses as TOML and
// the new one does not, or a value outside the launcher's entries differs.
// Nothing when the change is safe (or the previous text did not parse).
std::optional<std::string> codex_change_problem(std::string_view previous, std::string_view next);

// Why the JSON text cannot be printed back with the same values (members
// occurring twice, numbers the JSON library cannot hold), or nothing.
std::optional<std::string> inexact_json(std::string_view text, const std::vector<core::DuplicateKey>& duplicates);

// The file an update of a client's file reads, backs up and replaces: the
// file itself, or, when it is a symbolic link, the file at the end of its
// chain of links (resolved, `linked` set). The rename then lands on that file,
// so the link stays a link, and its backup lies beside it. A link that leads
// nowhere, to something other than a regular file, or to a file of another
// user is refused with a message naming the link and the reason.
struct WriteTarget {
    fs::path path;
    bool linked = false;
};
std::expected<WriteTarget, std::string> write_target(const fs::path& file);

// A new file's content staged beside its target, waiting for the rename.
// Unlike platform::replace_file, the temporary file takes the permission bits
// of the file it replaces (0600 for a new one) and the folder is created when
// missing: a client's file can hold a sign-in session, and the update checks
// the file again between staging and the rename.
struct Staged {
    fs::path temp;
    fs::path target;
};
std::expected<Staged, std::string> stage_replacement(const fs::path& file, std::string_view content);
std::expected<void, std::string> commit_replacement(const Staged& staged);
void discard_replacement(const Staged& staged);
// Stages and commits at once.
std::expected<void, std::string> replace_keeping_mode(const fs::path& file, std::string_view content);

}  // namespace gl::mcp::detail
