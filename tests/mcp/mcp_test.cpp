// The MCP client configuration writer against small fixture files: each row
// names a file before the update, the keys, and the file expected after it.
#include "mcp/clients.hpp"
#include "mcp/edit.hpp"
#include "mcp/mcp.hpp"
#include "platform/platform.hpp"
#include "support/support.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <toml++/toml.h>

#include <algorithm>
#include <map>
#include <set>

#ifndef _WIN32
#include <unistd.h>
#endif

namespace gl {
namespace {

namespace fs = std::filesystem;
using Keys = std::vector<std::string>;

// Fixtures are found through the build's GEARLOFT_SOURCE_DIR macro, so the rows don't depend on
// the folder the tests are started from.
const fs::path kFixtures = fs::path(GEARLOFT_SOURCE_DIR) / "tests" / "mcp" / "fixtures";
// Nothing creates this file, and the updates succeed all the same: the writer takes the path as
// given. The "after" fixtures are compared byte for byte with what is written for it, so a new
// path here means new fixtures.
const fs::path kBridge = "/opt/gearloft/gearloft-mcp";
// The order matters: the tests compare this vector directly with `added`, `removed` and the keys a
// status reports.
const Keys kThreeKeys = {"gearloft", "gearloft-fabricor", "gearloft-liverant"};

// A bridge path of a Windows profile: backslashes and letters beyond ASCII,
// which both files must carry exactly (the rows run on every system).
const char* const kWindowsBridge = "C:\\Users\\Zoë Ångström\\AppData\\Local\\Gearloft\\gearloft-mcp.exe";

// The launcher's own Codex entries name the graphical session's variables on
// Linux (that line is in the fixtures); Windows has none, and there its
// entries go without the line, in what it reads and what it writes.
std::string for_this_system(std::string text) {
    // Where the platform names session variables the fixture is already what the writer produces,
    // so it passes through unchanged.
    if (!platform::gui_session_variables().empty()) return text;
    const std::string line =
        R"(env_vars = ["DISPLAY", "WAYLAND_DISPLAY", "XAUTHORITY", "XDG_RUNTIME_DIR", "DBUS_SESSION_BUS_ADDRESS"])";
    // Each erase takes the line together with its line feed, so `at` then stands on the start of
    // the following line and the search goes on from there. With at = 20 and the line feed at 120,
    // 101 characters go. A last line without a line feed is erased to the end of the text.
    for (auto at = text.find(line); at != std::string::npos; at = text.find(line, at)) {
        const auto end = text.find('\n', at);
        text.erase(at, end == std::string::npos ? std::string::npos : end + 1 - at);
    }
    return text;
}

// Reads one fixture in the form this system's writer should match. Only the TOML ones are adapted,
// since the env_vars line belongs to the Codex entries. The check is an EXPECT because gtest's
// ASSERT macros return without a value, which a function returning a string cannot do.
std::string fixture(const std::string& name) {
    EXPECT_TRUE(fs::exists(kFixtures / name)) << name;
    const std::string text = test::read_text(kFixtures / name);
    return name.ends_with(".toml") ? for_this_system(text) : text;
}

// The row's text goes through core::path_from_text, not fs::path's own narrow-string constructor,
// whose reading of letters beyond ASCII depends on the system.
fs::path bridge_of(const char* row_bridge) { return row_bridge ? core::path_from_text(row_bridge) : kBridge; }

// Both clients present in a temporary folder.
struct Clients {
    // Every row makes its own Clients, so no file or backup of one row can be counted in the next.
    test::TempDir dir;
    mcp::McpPaths paths;
    Clients() {
        // The `true` is from_env. With it, an existing folder is enough for Claude Code to count
        // as present, even before the file exists; the Presence test below shows the rule row by
        // row.
        paths.place("claude") = {dir / "claude" / ".claude.json", true};
        paths.place("codex").file = dir / "codex" / "config.toml";
        // Both folders exist from the start and both files are still missing. A test that wants
        // one client alone takes the other's folder away again or clears from_env.
        fs::create_directories(paths.place("claude").file.parent_path());
        fs::create_directories(paths.place("codex").file.parent_path());
    }
    // The names directly in `folder`, files and subfolders alike. The tests compare or count them
    // to show that an update left nothing behind but the file and its backup.
    std::set<std::string> entries(const fs::path& folder) const {
        std::set<std::string> names;
        for (const auto& e : fs::directory_iterator(folder)) names.insert(e.path().filename().string());
        return names;
    }
};

// The values of a configuration that are not the launcher's, compared
// without regard to member order.
nlohmann::json claude_others(const std::string& text) {
    // Blank text is no valid JSON and the parser would throw on it, so it is read as an empty
    // object. The "white space only" row relies on this for its `before`.
    if (text.find_first_not_of(" \t\r\n") == std::string::npos) return nlohmann::json::object();
    auto doc = nlohmann::json::parse(text);
    // erase returns the iterator after the removed member, so both branches step forward exactly
    // once; calling std::next on an erased iterator would be invalid.
    if (doc.contains("mcpServers"))
        for (auto it = doc["mcpServers"].begin(); it != doc["mcpServers"].end();)
            it = mcp::is_launcher_key(it.key()) ? doc["mcpServers"].erase(it) : std::next(it);
    // An mcpServers object left empty is dropped as well. A file that held launcher entries alone
    // then equals one that never had the member: both come out as {}.
    if (doc.contains("mcpServers") && doc["mcpServers"].empty()) doc.erase("mcpServers");
    return doc;
}

// The TOML counterpart of claude_others. It takes the launcher's tables out of a parsed copy, so
// two files compare equal when everything of the user's is equal.
toml::table codex_others(const std::string& text) {
    toml::table doc = toml::parse(text);
    if (auto* servers = doc.get_as<toml::table>("mcp_servers")) {
        // The keys are collected first and erased in a second loop, because erasing from the table
        // while iterating over it would invalidate the iteration.
        Keys ours;
        for (auto&& [k, v] : *servers)
            if (mcp::is_launcher_key(k.str())) ours.emplace_back(k.str());
        for (const auto& k : ours) servers->erase(k);
        // A bare [mcp_servers] header and no header at all compare equal here. Whether the header
        // itself stays is checked by the byte comparison with the fixture. `servers` points into
        // the erased table and must not be used after this.
        if (servers->empty()) doc.erase("mcp_servers");
    }
    return doc;
}

// The fixed part ".gearloft-bak-" is 14 characters long and 15 more must follow it; their content
// is not checked. For ".claude.json" (12 characters) the backup's name is therefore 12 + 14 + 15 =
// 41 characters long.
bool starts_with_backup(const std::string& name, const std::string& of) {
    return name.starts_with(of + ".gearloft-bak-") && name.size() == of.size() + 14 + 15;
}

// ---- Claude Code ----

struct ClaudeCase {
    // One update of Claude Code's file. The row's fields are handed to update_mcp_clients, and the
    // answer and the file on disk are compared with the rest of the row.
    const char* name;
    const char* before;  // fixture
    // `remove` names keys to take out whatever `prune` says; "one tool unregistered" uses it with
    // prune off, so other launcher entries stay.
    Keys write, remove;
    // With prune on, launcher entries that are not in `write` are taken out as well. Together with
    // an empty `write` that makes a complete switch-off.
    bool prune;
    const char* after;  // fixture; nullptr: the file stays as it was
    // What the answer must report, in this order. `added` covers keys that were not there before:
    // the "another member order" row rewrites the file and still adds nothing.
    Keys added, removed;
    const char* bridge = nullptr;  // nullptr: kBridge
};

TEST(McpClaude, FileEditsFromFixtures) {
    // Rows that start from an "after" fixture repeat the update that made it and must change
    // nothing. The compact row shows that an entry with equal values keeps the user's layout,
    // while the reordered one shows that another member order is rewritten.
    const ClaudeCase cases[] = {
        {"both on, two tools", "claude-on.before.json", kThreeKeys, {}, true, "claude-on.after.json", kThreeKeys, {}},
        {"the same switch-on again", "claude-on.after.json", kThreeKeys, {}, true, nullptr, {}, {}},
        {"prune gearloft-old, keep gearloftx", "claude-prune.before.json", {"gearloft"}, {}, true,
         "claude-prune.after.json", {"gearloft"}, {"gearloft-old"}},
        {"switch-off", "claude-off.before.json", {}, {}, true, "claude-off.after.json", {}, {"gearloft", "gearloft-a"}},
        {"one tool unregistered", "claude-unregister.before.json", {}, {"gearloft-fabricor"}, false,
         "claude-unregister.after.json", {}, {"gearloft-fabricor"}},
        {"compact layout, equal entry", "claude-compact-equal.before.json", {"gearloft"}, {}, false, nullptr, {}, {}},
        {"equal entry in another member order", "claude-reordered.before.json", {"gearloft"}, {}, false,
         "claude-reordered.after.json", {}, {}},
        {"white space only", "claude-blank.before.json", {"gearloft"}, {}, true, "claude-blank.after.json",
         {"gearloft"}, {}},
        {"numbers held exactly", "claude-numbers.before.json", {"gearloft"}, {}, false, "claude-numbers.after.json",
         {"gearloft"}, {}},
        {"a Windows profile's paths, backslashes and letters beyond ASCII", "claude-windows.before.json",
         {"gearloft", "gearloft-fabricör"}, {}, true, "claude-windows.after.json", {"gearloft", "gearloft-fabricör"}, {},
         kWindowsBridge},
        {"the same Windows switch-on again", "claude-windows.after.json", {"gearloft", "gearloft-fabricör"}, {}, true,
         nullptr, {}, {}, kWindowsBridge},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Clients clients;
        // fs::remove deletes a folder only when it is empty, which it is here. Without its folder
        // Codex does not count as present and must turn up in `skipped`.
        fs::remove(clients.paths.place("codex").file.parent_path());  // Claude Code alone
        const std::string before = fixture(c.before);
        test::write_text(clients.paths.place("claude").file, before);
        auto update = mcp::update_mcp_clients(clients.paths, bridge_of(c.bridge), c.write, c.remove, c.prune);
        ASSERT_TRUE(update) << update.error();
        const std::string now = test::read_text(clients.paths.place("claude").file);
        // Bytes are compared, not parsed values, so changes of indentation, member order or the
        // spelling of a number show up too.
        EXPECT_EQ(now, c.after ? fixture(c.after) : before);
        EXPECT_EQ(update->added, c.added);
        EXPECT_EQ(update->removed, c.removed);
        EXPECT_EQ(update->skipped, Keys{"codex"});
        const std::string shown = clients.paths.place("claude").file.string();
        // `files` lists what was written. An update that finds everything in place reports no
        // file, and the next check wants no backup from it either.
        EXPECT_EQ(update->files, c.after ? Keys{shown} : Keys{});
        // This is an ASSERT because backups[0] is read below; with an empty list that access would
        // be undefined.
        ASSERT_EQ(update->backups.size(), c.after ? 1u : 0u);
        if (c.after) {
            EXPECT_TRUE(starts_with_backup(fs::path(update->backups[0]).filename().string(), ".claude.json"));
            EXPECT_EQ(test::read_text(update->backups[0]), before);
        }
        // A second check that doesn't rest on the "after" fixture: had a fixture itself lost one
        // of the user's values, the byte comparison would pass and this one would fail.
        EXPECT_EQ(claude_others(now), claude_others(before));
        // Nothing but the file and its backup in the folder: no temporary file left.
        EXPECT_EQ(clients.entries(clients.paths.place("claude").file.parent_path()).size(), c.after ? 2u : 1u);
    }
}

// Claude Code is present when its file exists, when a .claude folder lies beside the file's place,
// or when the environment named the folder and that folder exists. A home folder that merely
// exists is not enough.
TEST(McpClaude, Presence) {
    struct Case {
        const char* name;
        // `folder` creates the folder that would hold the file, and `from_env` says whether the
        // environment named it. The last two rows differ in exactly these two and both end as
        // absent.
        bool file, dot_claude_folder, from_env, folder;
        bool present;
    };
    const Case cases[] = {
        {"file exists", true, false, false, true, true},
        {".claude folder beside the place", false, true, false, true, true},
        {"named folder exists", false, false, true, true, true},
        {"named folder missing", false, false, true, false, false},
        {"home without either", false, false, false, true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::TempDir dir;
        // The braces fill the places in the order of the client table, Claude Code first and Codex
        // second. The "none" folder is not created, so Codex is skipped in every row.
        mcp::McpPaths paths{{dir / "home" / ".claude.json", c.from_env}, {dir / "none" / "config.toml"}};
        if (c.folder) fs::create_directories(dir / "home");
        if (c.dot_claude_folder) fs::create_directories(dir / "home" / ".claude");
        if (c.file) test::write_text(paths.place("claude").file, "{}");
        auto update = mcp::update_mcp_clients(paths, kBridge, {"gearloft"}, {}, true);
        ASSERT_TRUE(update) << update.error();
        // The extra parentheses keep the comma inside the braces from splitting the macro's
        // arguments; braces alone do not protect it from the preprocessor.
        EXPECT_EQ(update->skipped, c.present ? Keys{"codex"} : (Keys{"claude", "codex"}));
        // A present client gets a file even where there was none, and an absent one gets no file.
        EXPECT_EQ(fs::exists(paths.place("claude").file), c.present);
        if (c.present) {
            auto doc = nlohmann::json::parse(test::read_text(paths.place("claude").file));
            // Starting from {} or from no file, the result holds mcpServers and no other member.
            EXPECT_EQ(doc.size(), 1u);
            EXPECT_TRUE(doc["mcpServers"].contains("gearloft"));
        }
    }
}

// ---- Codex ----

struct CodexCase {
    // The Codex counterpart of ClaudeCase, with one more outcome: the file may be deleted.
    const char* name;
    const char* before;
    Keys write, remove;
    bool prune;
    const char* after;  // nullptr: unchanged
    // Set when the update leaves nothing in the file, so that the file itself goes. `after` is
    // nullptr in that row too, but it then means "gone" and not "unchanged", and a backup with the
    // old content is still expected.
    bool deleted;
    Keys added, removed;
    const char* bridge = nullptr;  // nullptr: kBridge
};

TEST(McpCodex, FileEditsFromFixtures) {
    // Several fixtures serve in both directions: switching on turns "before" into "after", and
    // switching off turns "after" back into "before", byte for byte. The stale row rewrites
    // entries that already exist, so its `added` is empty although the file changes.
    const CodexCase cases[] = {
        {"both on, two tools", "codex-on.before.toml", kThreeKeys, {}, true, "codex-on.after.toml", false, kThreeKeys,
         {}},
        {"the same switch-on again", "codex-on.after.toml", kThreeKeys, {}, true, nullptr, false, {}, {}},
        {"quoted header replaced by the bare form", "codex-quoted.before.toml", {"gearloft", "gearloft-fabricor"}, {},
         false, "codex-quoted.after.toml", false, {"gearloft"}, {}},
        {"prune gearloft-old, keep gearloftx", "codex-prune.before.toml", {"gearloft"}, {}, true,
         "codex-prune.after.toml", false, {"gearloft"}, {"gearloft-old"}},
        {"switch-off of a launcher-only file", "codex-only-launcher.before.toml", {}, {}, true, nullptr, true, {},
         {"gearloft", "gearloft-fabricor"}},
        {"carriage returns kept", "codex-crlf.before.toml", {"gearloft"}, {}, true, "codex-crlf.after.toml", false,
         {"gearloft"}, {}},
        {"header with a comment", "codex-header-comment.before.toml", {}, {}, true,
         "codex-header-comment.after.toml", false, {}, {"gearloft"}},
        {"env sub-table goes with its entry", "codex-env-table.before.toml", {}, {}, true,
         "codex-env-table.after.toml", false, {}, {"gearloft"}},
        {"quoted key with a dot is not ours", "codex-dotted-name.before.toml", {}, {}, true, nullptr, false, {}, {}},
        {"no final line feed", "codex-no-final-newline.before.toml", {"gearloft"}, {}, false,
         "codex-no-final-newline.after.toml", false, {"gearloft"}, {}},
        {"entries of an older launcher get the session variables", "codex-stale.before.toml",
         {"gearloft", "gearloft-fabricor"}, {}, false, "codex-stale.after.toml", false, {}, {}},
        {"the user's own env_vars and env table stay", "codex-user-env-vars.before.toml", {"gearloft"}, {}, true,
         "codex-user-env-vars.after.toml", false, {"gearloft"}, {}},
        // The user's own empty [mcp_servers] stays where it is, in both directions.
        {"first entries under an empty [mcp_servers]", "codex-empty-servers.before.toml",
         {"gearloft", "gearloft-fabricor"}, {}, true, "codex-empty-servers.after.toml", false,
         {"gearloft", "gearloft-fabricor"}, {}},
        {"switch-off keeps an empty [mcp_servers]", "codex-empty-servers.after.toml", {}, {}, true,
         "codex-empty-servers.before.toml", false, {}, {"gearloft", "gearloft-fabricor"}},
        {"a file of [mcp_servers] alone gains an entry", "codex-servers-header.before.toml", {"gearloft"}, {}, true,
         "codex-servers-header.after.toml", false, {"gearloft"}, {}},
        {"switch-off leaves [mcp_servers] alone, the file stays", "codex-servers-header.after.toml", {}, {}, true,
         "codex-servers-header.before.toml", false, {}, {"gearloft"}},
        {"a Windows profile's paths, backslashes and letters beyond ASCII", "codex-windows.before.toml",
         {"gearloft", "gearloft-fabricör"}, {}, true, "codex-windows.after.toml", false,
         {"gearloft", "gearloft-fabricör"}, {}, kWindowsBridge},
        {"the Windows entries switched off", "codex-windows.after.toml", {}, {}, true, "codex-windows.before.toml", false,
         {}, {"gearloft", "gearloft-fabricör"}, kWindowsBridge},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Clients clients;
        // Two grounds for presence are taken away here: the folder is deleted, and the place no
        // longer counts as named by the environment. Codex is then the one client left to update.
        fs::remove(clients.paths.place("claude").file.parent_path());
        clients.paths.place("claude").from_env = false;
        const std::string before = fixture(c.before);
        test::write_text(clients.paths.place("codex").file, before);
        auto update = mcp::update_mcp_clients(clients.paths, bridge_of(c.bridge), c.write, c.remove, c.prune);
        ASSERT_TRUE(update) << update.error();
        EXPECT_EQ(update->added, c.added);
        EXPECT_EQ(update->removed, c.removed);
        EXPECT_EQ(update->skipped, Keys{"claude"});
        // A deletion counts as a change too. It is reported in `files` and must leave a backup,
        // like a rewrite.
        const bool changed = c.after || c.deleted;
        const std::string shown = clients.paths.place("codex").file.string();
        EXPECT_EQ(update->files, changed ? Keys{shown} : Keys{});
        ASSERT_EQ(update->backups.size(), changed ? 1u : 0u);
        if (changed) {
            EXPECT_EQ(test::read_text(update->backups[0]), before);
        }
        EXPECT_EQ(fs::exists(clients.paths.place("codex").file), !c.deleted);
        // A deleted file is read as empty text, which is valid TOML for an empty table. The
        // comparison of the user's values below then also covers deletion: it fails if anything of
        // the user's went with the file.
        const std::string now = c.deleted ? std::string() : test::read_text(clients.paths.place("codex").file);
        if (!c.deleted) {
            EXPECT_EQ(now, c.after ? fixture(c.after) : before);
        }
        EXPECT_EQ(codex_others(now), codex_others(before));
        // One entry for the file unless it was deleted, and one for the backup if anything
        // changed: 2 after a rewrite, 1 after a deletion, 1 when nothing changed. A forgotten
        // temporary file would raise the count.
        EXPECT_EQ(clients.entries(clients.paths.place("codex").file.parent_path()).size(),
                  (c.deleted ? 0u : 1u) + (changed ? 1u : 0u));
    }
}

// The check every Codex result passes: values outside the launcher's entries
// stay. An empty "mcp_servers" table and none read alike; any other table,
// empty or not, counts.
TEST(McpCodex, ChangeCheckOutsideTheLauncherEntries) {
    // `previous` and `next` are whole file texts. `problem` is the exact message expected, or
    // nullopt where the change is allowed.
    struct Case {
        const char* name;
        const char* previous;
        const char* next;
        std::optional<std::string> problem;
    };
    // The message names the table or value that is lost as a whole. Dropping [mcp_servers.other]
    // with its command reports mcp_servers.other, not the command inside it; when only its env
    // table goes, mcp_servers.other.env is named.
    const Case cases[] = {
        {"empty header, then no file", "[mcp_servers]\n", "", std::nullopt},
        {"no file, then an empty header", "", "[mcp_servers]\n", std::nullopt},
        {"launcher entry added under an empty header", "[mcp_servers]\n", "[mcp_servers]\n\n[mcp_servers.gearloft]\n",
         std::nullopt},
        {"the last launcher entry removed, the header stays", "[mcp_servers]\n[mcp_servers.gearloft]\n",
         "[mcp_servers]\n", std::nullopt},
        {"a launcher entry removed beside another server",
         "[mcp_servers.other]\ncommand = \"o\"\n[mcp_servers.gearloft-a]\ncommand = \"x\"\n",
         "[mcp_servers.other]\ncommand = \"o\"\n", std::nullopt},
        {"inline empty table, then none", "mcp_servers = {}\n", "", std::nullopt},
        {"another server dropped", "[mcp_servers.other]\ncommand = \"o\"\n", "[mcp_servers]\n",
         "the value of mcp_servers.other would change"},
        {"another server and its header dropped", "[mcp_servers]\n[mcp_servers.other]\ncommand = \"o\"\n", "",
         "the value of mcp_servers.other would change"},
        {"another server's empty sub-table dropped", "[mcp_servers.other.env]\n", "[mcp_servers.other]\n",
         "the value of mcp_servers.other.env would change"},
        {"an empty table of the user's dropped", "[tui]\n", "", "the value of tui would change"},
        {"empty header becomes a number", "[mcp_servers]\n", "mcp_servers = 1\n",
         "the value of mcp_servers would change"},
        {"array of tables dropped", "[[mcp_servers]]\n", "", "the value of mcp_servers would change"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Both sides are optionals, so a row with nullopt fails if any problem is reported, and a
        // row with a message fails if none is.
        EXPECT_EQ(mcp::detail::codex_change_problem(c.previous, c.next), c.problem);
    }
}

// ---- files either writer refuses ----

struct RefusedCase {
    // An update that must fail as a whole. The first row pairs a refused Claude file with a Codex
    // file that could be updated, to show that the good one is left alone too.
    const char* name;
    const char* claude;  // fixture or nullptr
    const char* codex;
    Keys write;
    bool prune;
    // Only the two ends of the message are compared. What stands between them can be a parser's
    // own wording, which the test does not tie down.
    std::string prefix, suffix;  // of the message; <C> and <X> stand for the files
};

TEST(McpRefused, NothingChangesAndTheMessageSaysWhy) {
    // Starts with the bracket that closes the reason opened in the prefix, so prefix, reason and
    // suffix join into one sentence.
    const std::string safe = "), so nothing was changed.";
    // The integer row asks for no key to be written, only for a prune, and is refused all the
    // same. The multi-line string is tried with switch-on and switch-off for the same reason: each
    // would have to edit around a line that only looks like a header.
    const RefusedCase cases[] = {
        {"JSON array", "claude-array.json", "codex-on.before.toml", {"gearloft"}, true, "<C> is not a JSON object",
         ", so nothing was changed."},
        {"mcpServers array", "claude-servers-array.json", nullptr, {"gearloft"}, true,
         "mcpServers in <C> is not a JSON object", ", so nothing was changed."},
        {"broken JSON", "claude-broken.json", nullptr, {"gearloft"}, true, "Failed to parse <C>: ",
         ". Nothing was changed."},
        {"member twice", "claude-duplicate.json", nullptr, {"gearloft"}, true,
         "<C> holds values that cannot be rewritten exactly (the member \"theme\" occurs more than once in one object",
         safe},
        {"20-digit integer", "claude-big-integer.json", nullptr, {}, true,
         "<C> holds values that cannot be rewritten exactly (the number 99999999999999999999 cannot be held exactly",
         safe},
        {"exponent out of range", "claude-huge-exponent.json", nullptr, {"gearloft"}, true,
         "<C> holds values that cannot be rewritten exactly (the number 1E400 cannot be held exactly", safe},
        {"decimal beyond double precision", "claude-long-decimal.json", nullptr, {"gearloft"}, true,
         "<C> holds values that cannot be rewritten exactly (the number 0.1234567890123456789012345 cannot be held "
         "exactly",
         safe},
        {"header-looking line in a multi-line string, on", nullptr, "codex-multiline-string.toml", {"gearloft"}, true,
         "<X> could not be updated safely (the result would not be valid TOML: ", safe},
        {"header-looking line in a multi-line string, off", nullptr, "codex-multiline-string.toml", {}, true,
         "<X> could not be updated safely (the result would not be valid TOML: ", safe},
        {"inline entry under [mcp_servers]", nullptr, "codex-inline-entry.toml", {"gearloft"}, true,
         "<X> could not be updated safely (the result would not be valid TOML: ", safe},
        {"dotted entry under [mcp_servers]", nullptr, "codex-dotted-entry.toml", {"gearloft"}, false,
         "<X> could not be updated safely (the result would not be valid TOML: ", safe},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Clients clients;
        // Without a file and without from_env the existing folder is not enough for Claude Code to
        // be present. In the rows without a Codex file, Codex still is: its folder is there, so an
        // update that went on would create a file in it.
        if (!c.claude) clients.paths.place("claude").from_env = false;  // Codex alone
        if (c.claude) test::write_text(clients.paths.place("claude").file, fixture(c.claude));
        if (c.codex) test::write_text(clients.paths.place("codex").file, fixture(c.codex));
        // Taken after the fixtures are written and before the update. For a client without a
        // fixture this is an empty set, and the comparison at the end then proves that no file was
        // created for it.
        auto before_claude = clients.entries(clients.paths.place("claude").file.parent_path());
        auto before_codex = clients.entries(clients.paths.place("codex").file.parent_path());
        auto update = mcp::update_mcp_clients(clients.paths, kBridge, c.write, {}, c.prune);
        ASSERT_FALSE(update);
        // Puts the real paths into a prefix. Each mark is 3 characters long, hence the 3 in
        // replace, and its first occurrence is the one replaced. The suffixes hold no marks and
        // are compared as they stand.
        auto expand = [&](std::string text) {
            for (auto [mark, path] :
                 {std::pair{"<C>", clients.paths.place("claude").file}, {"<X>", clients.paths.place("codex").file}})
                if (auto at = text.find(mark); at != std::string::npos) text.replace(at, 3, path.string());
            return text;
        };
        EXPECT_TRUE(update.error().starts_with(expand(c.prefix))) << update.error();
        EXPECT_TRUE(update.error().ends_with(c.suffix)) << update.error();
        // Byte-identical files, no backup and no temporary file.
        if (c.claude) {
            // The fixture is read again for the comparison, so the file must still equal its
            // source byte for byte.
            EXPECT_EQ(test::read_text(clients.paths.place("claude").file), fixture(c.claude));
        }
        if (c.codex) {
            EXPECT_EQ(test::read_text(clients.paths.place("codex").file), fixture(c.codex));
        }
        EXPECT_EQ(clients.entries(clients.paths.place("claude").file.parent_path()), before_claude);
        EXPECT_EQ(clients.entries(clients.paths.place("codex").file.parent_path()), before_codex);
    }
}

// ---- client files kept as symbolic links ----
// Linux only: wine makes no symbolic links (creating one fails with "Function
// not implemented"), so the Windows build leaves these rows out; the owner
// check the refusals rest on is the platform layer's, tested on both systems.
#ifndef _WIN32

// Everything under `root`, links not followed: a link as its target text, a
// file as its content, a folder as such.
std::map<std::string, std::string> tree(const fs::path& root) {
    // Keys are paths relative to `root`. Two snapshots can be compared as a whole, and a file that
    // is added, removed, rewritten or linked elsewhere makes them differ.
    std::map<std::string, std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(root)) {
        const std::string name = e.path().lexically_relative(root).string();
        // The link test has to come first: is_directory follows links, so a link to a folder would
        // be recorded as a folder, and a dangling or looping link has no content to read.
        if (e.is_symlink())
            out[name] = "link to " + fs::read_symlink(e.path()).string();
        else if (e.is_directory())
            out[name] = "folder";
        else
            out[name] = "file: " + test::read_text(e.path());
    }
    return out;
}

// How a client's file is linked into a dotfiles folder.
enum class Link { ToFile, Chain, Dangling, ToFolder, Loop, OtherOwner };

TEST(McpLinks, TheLinkStaysAndItsTargetChangesOrNothingIs) {
    struct Client {
        // What one client brings to each link row: its fixtures before the three keys are written
        // and after.
        const char* name;
        const char* client;  // its id
        const char* before;
        const char* after;
    };
    // Each client takes its turn as the linked one while the other has a plain file, so a refusal
    // is seen to hold back both files whichever of them is linked.
    const Client both[] = {
        {"Claude Code", "claude", "claude-on.before.json", "claude-on.after.json"},
        {"Codex", "codex", "codex-on.before.toml", "codex-on.after.toml"},
    };
    struct Case {
        const char* name;
        Link link;
        // nullptr: written through the link. <L> stands for the link, <T> for
        // where it leads.
        const char* refusal;
    };
    // Links that end at a regular file of the user's are written through; all others are refused
    // with a message that tells what stands at the end of the link.
    const Case cases[] = {
        {"link to a file in another folder", Link::ToFile, nullptr},
        {"chain of two links", Link::Chain, nullptr},
        {"dangling link", Link::Dangling, "<L> is a symbolic link to <T>, which does not exist, so nothing was changed."},
        {"link to a folder", Link::ToFolder,
         "<L> is a symbolic link to <T>, which is a folder, not a file, so nothing was changed."},
        {"loop of links", Link::Loop,
         "<L> is a symbolic link that leads through more than 40 links (a loop?), so nothing was changed."},
        {"link to another user's file", Link::OtherOwner,
         "<L> is a symbolic link to <T>, which belongs to another user, so nothing was changed."},
    };
#ifdef _WIN32
    // Another account's file needs a second account to make, which the
    // test's wine prefix does not have.
    const bool root = false;
#else
    // Giving a file to another user takes root rights, so the other-owner rows run only as root.
    const bool root = ::geteuid() == 0;
#endif
    int skipped = 0;
    for (const auto& client : both) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(client.name) + ": " + c.name);
            // The row is counted and passed over here. GTEST_SKIP would return from the whole test
            // and drop the rows that can run.
            if (c.link == Link::OtherOwner && !root) {
                ++skipped;  // only root can give the target to another user
                continue;
            }
            Clients clients;
            const fs::path link = clients.paths.place(client.client).file;
            // The addresses can be compared because `client` is a reference into `both`. With a
            // copy as loop variable the test would be false each time and `other` would be Claude
            // Code in every round.
            const Client& other = &client == &both[0] ? both[1] : both[0];
            test::write_text(clients.paths.place(other.client).file, fixture(other.before));
            const fs::path dotfiles = clients.dir / "dotfiles";
            const fs::path target = dotfiles / "config";
            fs::create_directories(dotfiles);
            // Builds the link at the place where the client looks for its file. Each case leaves
            // `link` a symbolic link; they differ in what it leads to.
            switch (c.link) {
            case Link::ToFile:
            case Link::OtherOwner:
                test::write_text(target, fixture(client.before));
#ifndef _WIN32
                if (c.link == Link::OtherOwner) {
                    // The row runs as root, user 0, so any other owner id makes this a foreign
                    // file. It is an ASSERT because with the owner unchanged the update would
                    // rightly succeed and the refusal check would mislead.
                    ASSERT_EQ(::chown(target.c_str(), 65534, 65534), 0);
                }
#endif
                fs::create_symlink(target, link);
                break;
            case Link::Chain:
                // A relative link to an absolute one in a third folder.
                test::write_text(target, fixture(client.before));
                fs::create_directories(clients.dir / "middle");
                fs::create_symlink(target, clients.dir / "middle" / "link");
                // A relative target is resolved from the folder the link lies in, not from the
                // working directory: from dir/claude or dir/codex, ../middle/link leads to
                // dir/middle/link.
                fs::create_symlink(fs::path("..") / "middle" / "link", link);
                break;
            // `target` is not written in this case, but its folder exists, so the last step is the
            // only one missing.
            case Link::Dangling: fs::create_symlink(target, link); break;
            case Link::ToFolder:
                fs::create_directories(target);
                fs::create_symlink(target, link);
                break;
            case Link::Loop:
                // The first link points to a place where nothing exists yet, which create_symlink
                // allows. The second closes the ring: link to back, back to link.
                fs::create_symlink(link, dotfiles / "back");
                fs::create_symlink(dotfiles / "back", link);
                break;
            }
            // Taken once everything is built. A refusal must leave exactly this tree, and after a
            // success the links in it must still lead to the same places.
            const auto before = tree(clients.dir.path);

            auto update = mcp::update_mcp_clients(clients.paths, kBridge, kThreeKeys, {}, true);

            // Holds for either outcome. A writer that renamed its new file onto the link itself
            // would leave a plain file here and cut it off from the dotfiles folder.
            EXPECT_TRUE(fs::is_symlink(link));
            if (c.refusal) {
                ASSERT_FALSE(update);
                std::string expected = c.refusal;
                // Every refusal contains <L>, so it is replaced without a check. <T> is missing
                // from the loop message, which has no end to name, and replacing at npos would
                // throw.
                expected.replace(expected.find("<L>"), 3, link.string());
                // The message gives the resolved path, so the folder is made canonical in case the
                // temporary folder is itself reached through a link. "config" is appended
                // afterwards because in the dangling row it does not exist.
                if (auto at = expected.find("<T>"); at != std::string::npos)
                    expected.replace(at, 3, (fs::canonical(dotfiles) / "config").string());
                EXPECT_EQ(update.error(), expected);
                // Neither client's file, nor anything else, was touched.
                EXPECT_EQ(tree(clients.dir.path), before);
                continue;
            }
            ASSERT_TRUE(update) << update.error();
            // Both files gain all three keys, yet each key is listed once: `added` is joined over
            // the clients, not counted per file.
            EXPECT_EQ(update->added, kThreeKeys);
            // The answer names the client's own path, the link, and not the file behind it, with
            // Claude Code first whichever client is linked.
            EXPECT_EQ(update->files,
                      (Keys{clients.paths.place("claude").file.string(), clients.paths.place("codex").file.string()}));
            EXPECT_EQ(test::read_text(target), fixture(client.after));
            EXPECT_EQ(test::read_text(clients.paths.place(other.client).file), fixture(other.after));
            // The link (and the one in the middle) lead where they led.
            auto now = tree(clients.dir.path);
            for (const auto& [name, what] : before)
                if (what.starts_with("link to ")) {
                    // If a link vanished, operator[] yields an empty string here, which fails the
                    // comparison and names the entry.
                    EXPECT_EQ(now[name], what) << name;
                }
            // The backup lies beside the target, the file that changed; no
            // temporary file stays anywhere, nothing new beside the link.
            std::string backup;
            // Backups are reported by their resolved path, so the canonical folder picks out the
            // linked client's one. If there is none, `backup` stays empty and the name check below
            // fails.
            for (const auto& b : update->backups)
                if (fs::path(b).parent_path() == fs::canonical(dotfiles)) backup = fs::path(b).filename().string();
            EXPECT_TRUE(starts_with_backup(backup, "config")) << backup;
            EXPECT_EQ(test::read_text(dotfiles / backup), fixture(client.before));
            EXPECT_EQ(clients.entries(dotfiles), (std::set<std::string>{"config", backup}));
            EXPECT_EQ(clients.entries(link.parent_path()), std::set<std::string>{link.filename().string()});
            // One backup for each client: the linked one's beside its target, the other's beside
            // its plain file.
            EXPECT_EQ(update->backups.size(), 2u);
        }
    }
    // Reached after all the other rows have run. Without root the count is 2, one other-user row
    // for each client.
    if (skipped) GTEST_SKIP() << "the other-user rows need root (" << skipped << " left out)";
}

// A switch-off through a linked Codex file: a target left with nothing is
// emptied, not deleted, so the link leads to a file still; a link to nothing
// has nothing to remove and is left as it is.
TEST(McpLinks, SwitchOffThroughLinkedCodexFiles) {
    struct Case {
        const char* name;
        // In both rows Claude Code has entries of its own to remove, so the update has work to do
        // even where Codex has none.
        const char* target;  // fixture; nullptr: the link leads to nothing
    };
    const Case cases[] = {
        {"target of launcher tables alone", "codex-only-launcher.before.toml"},
        {"dangling link", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Clients clients;
        test::write_text(clients.paths.place("claude").file, fixture("claude-off.before.json"));
        const fs::path target = clients.dir / "dotfiles" / "config.toml";
        fs::create_directories(target.parent_path());
        if (c.target) test::write_text(target, fixture(c.target));
        fs::create_symlink(target, clients.paths.place("codex").file);

        // An empty bridge path is enough, as a switch-off writes no entry that would need it.
        auto off = mcp::update_mcp_clients(clients.paths, {}, {}, {}, true);
        ASSERT_TRUE(off) << off.error();
        EXPECT_EQ(test::read_text(clients.paths.place("claude").file), fixture("claude-off.after.json"));
        EXPECT_TRUE(fs::is_symlink(clients.paths.place("codex").file));
        EXPECT_EQ(fs::read_symlink(clients.paths.place("codex").file), target);
        if (c.target) {
            // The keys removed from both files, joined, sorted and each listed once: gearloft and
            // gearloft-a come from Claude's file, gearloft and gearloft-fabricor from the Codex
            // target.
            EXPECT_EQ(off->removed, (Keys{"gearloft", "gearloft-a", "gearloft-fabricor"}));
            EXPECT_EQ(test::read_text(target), "");
        } else {
            // The dangling link is no error here, unlike in a switch-on. Codex is not listed as
            // written, and no file appears where the link leads.
            EXPECT_EQ(off->files, Keys{clients.paths.place("claude").file.string()});
            EXPECT_EQ(clients.entries(target.parent_path()), std::set<std::string>{});
        }
    }
}

#endif  // _WIN32

// ---- both files at once ----

TEST(McpBoth, SwitchOnTwiceThenOff) {
    // Takes both clients through a whole cycle, each step starting from the files the one before
    // left: on, on again without effect, read back, off, read back.
    Clients clients;
    test::write_text(clients.paths.place("claude").file, fixture("claude-on.before.json"));
    test::write_text(clients.paths.place("codex").file, fixture("codex-on.before.toml"));
    auto on = mcp::update_mcp_clients(clients.paths, kBridge, kThreeKeys, {}, true);
    ASSERT_TRUE(on) << on.error();
    EXPECT_EQ(on->added, kThreeKeys);
    EXPECT_EQ(on->files,
              (Keys{clients.paths.place("claude").file.string(), clients.paths.place("codex").file.string()}));
    EXPECT_EQ(on->backups.size(), 2u);
    // `skipped` is empty because both clients are present; it lists absent clients, not ones
    // without changes.
    EXPECT_EQ(on->skipped, Keys{});

    // Running the same switch-on again must not touch the files, or each repeat would leave
    // another pair of backups.
    auto again = mcp::update_mcp_clients(clients.paths, kBridge, kThreeKeys, {}, true);
    ASSERT_TRUE(again) << again.error();
    EXPECT_EQ(again->added, Keys{});
    EXPECT_EQ(again->removed, Keys{});
    EXPECT_EQ(again->files, Keys{});

    auto status = mcp::read_mcp_status(clients.paths, {});
    // The status is read from the files, so this also shows that the reader finds the entries in
    // the form the writer gave them.
    EXPECT_EQ(status.client("claude").keys, kThreeKeys);
    EXPECT_EQ(status.client("codex").keys, kThreeKeys);
    EXPECT_TRUE(status.client("claude").exists && status.client("codex").exists);

    auto off = mcp::update_mcp_clients(clients.paths, {}, {}, {}, true);
    ASSERT_TRUE(off) << off.error();
    EXPECT_EQ(off->removed, kThreeKeys);
    // The Codex file comes back byte for byte, while Claude's is compared by its values without
    // the launcher's entries.
    EXPECT_EQ(test::read_text(clients.paths.place("codex").file), fixture("codex-on.before.toml"));
    EXPECT_EQ(claude_others(test::read_text(clients.paths.place("claude").file)),
              claude_others(fixture("claude-on.before.json")));
    auto gone = mcp::read_mcp_status(clients.paths, {});
    EXPECT_EQ(gone.client("claude").keys, Keys{});
    EXPECT_EQ(gone.client("codex").keys, Keys{});
}

TEST(McpBoth, BridgePathIsEscapedInBothFiles) {
    Clients clients;
    // A raw string, so the path really contains two double quotes and one backslash, characters
    // that both JSON and TOML must escape in a basic string.
    const fs::path bridge = R"(/opt/odd "name"\dir/gearloft-mcp)";
    auto update = mcp::register_tool_keys(clients.paths, bridge, "fabricor");
    ASSERT_TRUE(update) << update.error();
    // Registering one tool also adds the launcher's own "gearloft" entry where it is missing.
    EXPECT_EQ(update->added, (Keys{"gearloft", "gearloft-fabricor"}));
    auto doc = nlohmann::json::parse(test::read_text(clients.paths.place("claude").file));
    EXPECT_EQ(doc["mcpServers"]["gearloft-fabricor"]["command"], bridge.string());
    // The tool's name is the key without its "gearloft-" prefix. Entries of single tools carry
    // --background; the launcher's own does not.
    EXPECT_EQ(doc["mcpServers"]["gearloft-fabricor"]["args"],
              nlohmann::json({"--tool", "fabricor", "--autostart", "--background"}));
    const std::string toml_text = test::read_text(clients.paths.place("codex").file);
    // Checked as text and then through the parser: the text shows the exact escaping, the parsed
    // value shows that it reads back as the path that went in.
    EXPECT_NE(toml_text.find(R"(command = "/opt/odd \"name\"\\dir/gearloft-mcp")"), std::string::npos) << toml_text;
    auto table = toml::parse(toml_text);
    EXPECT_EQ(table["mcp_servers"]["gearloft"]["command"].value<std::string>(), bridge.string());

    auto removed = mcp::unregister_tool_key(clients.paths, "fabricor");
    ASSERT_TRUE(removed) << removed.error();
    // Only the tool's entry goes. The launcher's own stays in both files, as the status below
    // confirms, even though no tool entry is left.
    EXPECT_EQ(removed->removed, Keys{"gearloft-fabricor"});
    auto status = mcp::read_mcp_status(clients.paths, {});
    EXPECT_EQ(status.client("claude").keys, Keys{"gearloft"});
    EXPECT_EQ(status.client("codex").keys, Keys{"gearloft"});
}

// In a bare TOML key the dot would separate two keys, making a table "beta" inside
// "gearloft-suite". The name has to be quoted to remain a single key.
TEST(McpBoth, ToolKeyWithADotStaysOneTomlKey) {
    Clients clients;
    auto update = mcp::register_tool_keys(clients.paths, kBridge, "suite.beta");
    ASSERT_TRUE(update) << update.error();
    auto table = toml::parse(test::read_text(clients.paths.place("codex").file));
    // args[0] is "--tool" and args[1] the tool's name, here with its dot unchanged.
    EXPECT_EQ(table["mcp_servers"]["gearloft-suite.beta"]["args"][1].value<std::string>(), "suite.beta");
    // The reader must also take the quoted name as one key, or a later prune would not recognise
    // the entry as the launcher's.
    EXPECT_EQ(mcp::read_mcp_status(clients.paths, {}).client("codex").keys, (Keys{"gearloft", "gearloft-suite.beta"}));
}

// ---- the mends: private modes and updates the client makes meanwhile ----

// Permission bits are Linux's; Windows files take their folder's access
// list, and the private ones are checked in the platform tests.
#ifndef _WIN32
TEST(McpFiles, ModesSurviveRewritesAndBackups) {
    struct Case {
        const char* name;
        // The mode the file has before the update. A rewrite must keep it, although the new
        // content arrives as a new file renamed into place.
        std::optional<fs::perms> existing;  // nullopt: no file yet
        fs::perms expected;
    };
    using P = fs::perms;
    // A file the launcher creates itself is readable and writable by its owner alone.
    const Case cases[] = {
        {"private file", P::owner_read | P::owner_write, P::owner_read | P::owner_write},
        {"readable file", P::owner_read | P::owner_write | P::group_read | P::others_read,
         P::owner_read | P::owner_write | P::group_read | P::others_read},
        {"new file", std::nullopt, P::owner_read | P::owner_write},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Clients clients;
        for (const auto& file : {clients.paths.place("claude").file, clients.paths.place("codex").file}) {
            if (!c.existing) continue;
            // Each client needs text its own parser accepts, or the update would be refused before
            // any mode came into play.
            test::write_text(file, file == clients.paths.place("claude").file ? "{\"theme\": 1}" : "x = 1\n");
            fs::permissions(file, *c.existing);
        }
        auto update = mcp::update_mcp_clients(clients.paths, kBridge, {"gearloft"}, {}, true);
        ASSERT_TRUE(update) << update.error();
        EXPECT_EQ(update->files.size(), 2u);
        // Where no file existed there is nothing to back up.
        EXPECT_EQ(update->backups.size(), c.existing ? 2u : 0u);
        for (const auto& file : update->files)
            EXPECT_EQ(fs::status(file).permissions() & P::mask, c.expected) << file;
        // The backup holds the same content, so it has to carry the same mode; a copy of a private
        // file that others could read would expose it.
        for (const auto& file : update->backups)
            EXPECT_EQ(fs::status(file).permissions() & P::mask, c.expected) << file;
    }
}
#endif  // _WIN32

TEST(McpFiles, ChangesMadeBetweenReadAndRenameAreKept) {
    Clients clients;
    test::write_text(clients.paths.place("claude").file, "{\"theme\": \"dark\"}");
    test::write_text(clients.paths.place("codex").file, "model = \"o3\"\n");
    // Counts the attempts over both files together: 1 and 2 belong to Claude's file, 3 and 4 to
    // the Codex file.
    int calls = 0;
    mcp::UpdateOptions options;
    // The hook runs after the new content is computed and before it replaces the file, which is
    // the moment when a write by the client could be lost.
    options.before_replace = [&](const fs::path& file) {
        // The client writes once, during the first attempt on each file.
        if (++calls == 1) test::write_text(file, "{\"theme\": \"light\", \"session\": \"s\"}");
        // The third call is the first attempt on the Codex file, Claude's having succeeded on its
        // second.
        if (calls == 3) test::write_text(file, "model = \"o4\"\n[tui]\nx = 1\n");
    };
    auto update = mcp::update_mcp_clients(clients.paths, kBridge, {"gearloft"}, {}, true, options);
    ASSERT_TRUE(update) << update.error();
    // Two attempts for each file: the first finds that the file has changed and is given up, the
    // second starts from the client's new content and goes through.
    EXPECT_EQ(calls, 4);
    auto doc = nlohmann::json::parse(test::read_text(clients.paths.place("claude").file));
    // "light" and the session come from the write in the hook. A result based on the first read
    // would still say "dark" and have no session.
    EXPECT_EQ(doc["theme"], "light");
    EXPECT_EQ(doc["session"], "s");
    EXPECT_TRUE(doc["mcpServers"].contains("gearloft"));
    auto table = toml::parse(test::read_text(clients.paths.place("codex").file));
    EXPECT_EQ(table["model"].value<std::string>(), "o4");
    EXPECT_EQ(table["tui"]["x"].value<int64_t>(), 1);
    EXPECT_TRUE(table["mcp_servers"]["gearloft"].is_table());
    // The attempts that were given up must have removed their temporary files as well.
    for (const auto& folder :
         {clients.paths.place("claude").file.parent_path(), clients.paths.place("codex").file.parent_path()})
        for (const auto& name : clients.entries(folder)) EXPECT_FALSE(name.starts_with(".gearloft-tmp-")) << name;
}

TEST(McpFiles, AFileThatKeepsChangingIsLeftToItsClient) {
    Clients clients;
    test::write_text(clients.paths.place("claude").file, "{}");
    int calls = 0;
    mcp::UpdateOptions options;
    // The hook writes different content on every attempt, {"n": 1}, then {"n": 2} and so on, so no
    // attempt ever finds the file as it was read.
    options.before_replace = [&](const fs::path& file) {
        test::write_text(file, "{\"n\": " + std::to_string(++calls) + "}");
    };
    auto update = mcp::update_mcp_clients(clients.paths, kBridge, {"gearloft"}, {}, true, options);
    ASSERT_FALSE(update);
    EXPECT_EQ(update.error(), clients.paths.place("claude").file.string() +
                                  " kept changing while it was being updated, so nothing was changed.");
    // The updater tries exactly `attempts` times and then gives up, so a busy client cannot keep
    // it looping.
    EXPECT_EQ(calls, options.attempts);
    // The file holds the client's last write, so the launcher overwrote nothing on its way out.
    EXPECT_EQ(test::read_text(clients.paths.place("claude").file), "{\"n\": " + std::to_string(calls) + "}");
    for (const auto& name : clients.entries(clients.paths.place("claude").file.parent_path()))
        EXPECT_FALSE(name.starts_with(".gearloft-tmp-")) << name;
}

TEST(McpFiles, BackupAndAtomicWrite) {
    test::TempDir dir;
    const fs::path file = dir / "cfg" / "a.toml";
    // Neither the folder nor the file exists yet. The folder is created, and the new file is
    // private to its owner.
    ASSERT_TRUE(mcp::detail::replace_keeping_mode(file, "one"));  // creates the folder
    EXPECT_EQ(test::read_text(file), "one");
#ifndef _WIN32
    EXPECT_EQ(fs::status(file).permissions() & fs::perms::mask, fs::perms::owner_read | fs::perms::owner_write);
#endif
    auto backup = mcp::back_up_file(file);
    ASSERT_TRUE(backup) << backup.error();
    EXPECT_TRUE(starts_with_backup(backup->filename().string(), "a.toml"));
    // The second write happens after the first backup, so the two backups have different contents
    // to hold. Should both get the same name, the later one must still hold "two".
    ASSERT_TRUE(mcp::detail::replace_keeping_mode(file, "two"));
    auto again = mcp::back_up_file(file);  // same second or not, the backup holds the file now
    ASSERT_TRUE(again);
    EXPECT_EQ(test::read_text(*again), "two");
    EXPECT_EQ(test::read_text(file), "two");

    // A missing source is an error and yields no empty backup. The message names the file and the
    // start of the backup's name; the rest of that name varies and is left out of the comparison.
    auto missing = mcp::back_up_file(dir / "none");
    ASSERT_FALSE(missing);
    EXPECT_TRUE(missing.error().starts_with("Failed to back up " + (dir / "none").string() + " to " +
                                            (dir / "none").string() + ".gearloft-bak-"))
        << missing.error();
    // Paths that cannot be worked with are refused before any file is touched: a root has no file
    // name to build a backup name from, and a bare file name has no parent folder to write into.
    EXPECT_EQ(mcp::back_up_file("/").error(), "Invalid path: /");
    EXPECT_EQ(mcp::detail::replace_keeping_mode("file-only", "x").error(), "Invalid path with no parent: file-only");
    // A regular file stands where a folder would be needed, so creating the parent folder has to
    // fail.
    test::write_text(dir / "plain", "x");
    auto blocked = mcp::detail::replace_keeping_mode(dir / "plain" / "f", "x");
    ASSERT_FALSE(blocked);
    EXPECT_TRUE(blocked.error().starts_with("Failed to create " + (dir / "plain").string() + ": ")) << blocked.error();
}

TEST(McpFiles, ReadFailureStopsTheUpdate) {
    Clients clients;
    // A file that exists but cannot be read must not be treated as missing, or the update would go
    // on as if the client had no configuration.
    fs::create_directories(clients.paths.place("claude").file);  // a folder where the file should be
    auto update = mcp::update_mcp_clients(clients.paths, kBridge, {"gearloft"}, {}, true);
    ASSERT_FALSE(update);
    EXPECT_TRUE(update.error().starts_with("Failed to read " + clients.paths.place("claude").file.string() + ": "))
        << update.error();
    // Codex is present through its folder and would have gained a new file, so its absence shows
    // that the failure on Claude's file stopped the whole update.
    EXPECT_FALSE(fs::exists(clients.paths.place("codex").file));
}

// ---- paths and the bridge ----

// Every row of the client table can be used by the code that loops over it:
// ids and names tell clients apart (the ids make the answers' member names),
// every rule is there, and each file lies below its folder.
TEST(McpClients, EveryRowIsComplete) {
    // insert reports whether the value was new, so a repeated id or name fails at the row that
    // repeats it.
    std::set<std::string_view> ids, names;
    test::TempDir dir;
    for (const auto& client : mcp::coding_clients()) {
        SCOPED_TRACE(std::string(client.id));
        EXPECT_TRUE(ids.insert(client.id).second);
        EXPECT_TRUE(names.insert(client.display_name).second);
        EXPECT_FALSE(client.id.empty() || client.display_name.empty());
        // An id's index is its position in the table. After the first row ids holds 1 entry and
        // the index must be 0, after the second 2 and 1.
        EXPECT_EQ(mcp::client_index(client.id), ids.size() - 1);
        // The second half reads the first character, so an empty variable name fails as well as a
        // null pointer.
        EXPECT_TRUE(client.env_var && *client.env_var);
        // These are called by code that loops over the table, where a missing one would show up
        // only once that client is handled.
        EXPECT_TRUE(client.present && client.edit && client.launcher_keys);
        // The file as its variable places it, a folder below the variable's.
        test::ScopedEnv named(client.env_var, (dir / "named").string());
        auto paths = mcp::resolve_mcp_paths();
        ASSERT_TRUE(paths) << paths.error();
        const mcp::ClientPlace& place = paths->place(client.id);
        EXPECT_TRUE(place.from_env);
        // A comparison of the path texts alone, which suits a folder that is never created. An
        // empty result means no relation, "." the folder itself, and a leading ".." a place
        // outside it. The empty case is tested first because begin() of an empty path must not be
        // dereferenced.
        const fs::path below = place.file.lexically_relative(dir / "named");
        EXPECT_FALSE(below.empty() || below == "." || *below.begin() == "..") << place.file;
    }
    // An unknown id throws instead of returning an index that could be used by mistake.
    EXPECT_THROW(mcp::client_index("no such client"), std::out_of_range);
    EXPECT_EQ(mcp::coding_client_names(), "Claude Code and Codex");
}


TEST(McpPaths, FromEnvironmentOrHome) {
    // The home folder is $HOME on Linux and the profile folder the system
    // reports on Windows (HOME set there changes nothing).
    struct Case {
        // nullopt removes the variable for the row, while an empty string sets it to nothing. Both
        // must lead to the home folder.
        std::optional<std::string> claude, codex, home;
        bool claude_from_env, codex_from_env;
    };
    // The first row has no HOME at all and still has to resolve, because both places are named by
    // their own variables.
    const Case cases[] = {
        {"/c", "/x", std::nullopt, true, true},
        {std::nullopt, std::nullopt, "/h", false, false},
        {"", "/x", "/h", false, true},
        {"/c", "", "/h", true, false},
        {"C:\\Users\\Zoë Ångström\\.claude-alt", "C:\\Users\\Zoë Ångström\\.codex-alt", "/h", true, true},
    };
    for (const auto& c : cases) {
        // All three variables are replaced in every row, so the settings of whoever runs the tests
        // have no influence.
        test::ScopedEnv a("CLAUDE_CONFIG_DIR", c.claude), b("CODEX_HOME", c.codex), h("HOME", c.home);
        auto paths = mcp::resolve_mcp_paths();
        ASSERT_TRUE(paths) << paths.error();
        const fs::path home = platform::home_dir().value_or(fs::path());
        // The named folder holds .claude.json directly, and so does the home folder: without the
        // variable there is no .claude folder in between. Codex differs, with its own .codex
        // folder below home.
        EXPECT_EQ(paths->place("claude").file,
                  c.claude_from_env ? core::path_from_text(*c.claude) / ".claude.json" : home / ".claude.json");
        EXPECT_EQ(paths->place("codex").file,
                  c.codex_from_env ? core::path_from_text(*c.codex) / "config.toml" : home / ".codex" / "config.toml");
        EXPECT_EQ(paths->place("claude").from_env, c.claude_from_env);
#ifndef _WIN32
        if (c.home) {
            EXPECT_EQ(home, fs::path(*c.home));
        }
#endif
    }
}

TEST(McpBridge, FindsTheFirstExistingFile) {
    test::TempDir dir;
    // The launcher's executable is never created here; only the folder it would lie in counts for
    // the search.
    const fs::path exe = dir / "app" / "gearloft";
    const fs::path dev = dir / "dev";
    const std::string name = std::string("gearloft-mcp") + platform::exe_suffix();
    // In the order of the search: beside the launcher, then resources, then agent, and last the
    // development folder. The error message lists the places in this same order.
    const fs::path places[] = {dir / "app" / name, dir / "app" / "resources" / name, dir / "app" / "agent" / name,
                               dev / "agent" / "dist" / name};
    const std::string tried = places[0].string() + ", " + places[1].string() + ", " + places[2].string() + ", " +
                              places[3].string();
    // Cleared for the whole test, since the variable overrides the search; the two blocks below
    // set it again for their own scope.
    test::ScopedEnv unset("GEARLOFT_MCP_EXE", std::nullopt);

    auto none = mcp::find_bridge_exe({exe, dev});
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error(), name + " was not found, so nothing was registered. Looked in: " + tried + ".");
    // A folder of that name does not count.
    fs::create_directories(places[0]);
    EXPECT_FALSE(mcp::find_bridge_exe({exe, dev}));
    // Without the launcher's own path only the development folder is tried.
    EXPECT_EQ(mcp::find_bridge_exe({std::nullopt, dev}).error(),
              name + " was not found, so nothing was registered. Looked in: " + places[3].string() + ".");
    // Later places are found, earlier ones win.
    for (int i = 3; i >= 1; --i) {
        // Filled from the last place to the first, so each new file lies ahead of those already
        // there and has to win. The loop stops at 1 because places[0] is taken by the folder made
        // above.
        test::write_text(places[i], "bin");
        auto found = mcp::find_bridge_exe({exe, dev});
        ASSERT_TRUE(found) << found.error();
        EXPECT_EQ(*found, places[i]);
    }

    // GEARLOFT_MCP_EXE alone decides when set.
    {
        test::ScopedEnv named("GEARLOFT_MCP_EXE", (dir / "missing").string());
        // By now three of the usual places hold a file, and none is used instead: a wrong variable
        // is reported, not worked around.
        EXPECT_EQ(mcp::find_bridge_exe({exe, dev}).error(),
                  "GEARLOFT_MCP_EXE names " + (dir / "missing").string() +
                      ", which does not exist, so nothing was registered.");
        // The status answers the same situation with an empty serverExe instead of failing, so the
        // clients' state can still be shown.
        EXPECT_EQ(mcp::read_mcp_status({{dir / "a.json"}, {dir / "b.toml"}}, {exe, dev}).serverExe, std::nullopt);
    }
    {
        test::ScopedEnv named("GEARLOFT_MCP_EXE", (dev / "agent" / "dist" / name).string());
        // The variable names the place that comes last in the search, and it still wins over the
        // earlier ones.
        EXPECT_EQ(*mcp::find_bridge_exe({exe, dev}), dev / "agent" / "dist" / name);
    }
    // With the variables of both blocks gone, the usual order applies again and the earliest
    // existing file is found.
    EXPECT_EQ(mcp::read_mcp_status({{dir / "a.json"}, {dir / "b.toml"}}, {exe, dev}).serverExe, places[1].string());
}

// ---- the small rules ----

TEST(McpRules, KeysArgumentsAndQuoting) {
    // A key is the launcher's if it is exactly "gearloft" or starts with "gearloft-", in lower
    // case. "gearloftx" and "gearloft.beta" therefore belong to the user and no prune may touch
    // them.
    for (auto [key, ours] : {std::pair{"gearloft", true}, {"gearloft-", true}, {"gearloft-x", true},
                             {"gearloftx", false}, {"Gearloft", false}, {"other", false}, {"gearloft.beta", false}})
        EXPECT_EQ(mcp::is_launcher_key(key), ours) << key;
    EXPECT_EQ(mcp::bridge_args("gearloft"), (Keys{"--tool", "gearloft", "--autostart"}));
    EXPECT_EQ(mcp::bridge_args("gearloft-fabricor"), (Keys{"--tool", "fabricor", "--autostart", "--background"}));
    // The blank is replaced by a dash and the capital letter is kept.
    EXPECT_EQ(mcp::tool_key("Fab ricor"), "gearloft-Fab-ricor");
    for (auto [in, out] : {std::pair<std::string, std::string>{"plain", "\"plain\""},
                           {"a\"b\\c", R"("a\"b\\c")"},
                           {"t\tn\nr\r", R"("t\tn\nr\r")"},
                           {std::string("\x01\x1f\x7f", 3), R"("\u0001\u001F\u007F")"},
                           {"é", "\"é\""}})
        EXPECT_EQ(mcp::toml_quote(in), out);
}

TEST(McpRules, TableHeaders) {
    struct Case {
        const char* line;
        bool header;
        Keys keys;
    };
    // A line can be a header and still give no keys, as "[odd name]" does: it ends the table
    // before it but matches none of the launcher's names. An array-of-tables header counts as a
    // header too.
    const Case cases[] = {
        {"[mcp_servers.gearloft]", true, {"mcp_servers", "gearloft"}},
        {"  [ mcp_servers . \"gearloft-a\" ]  # note", true, {"mcp_servers", "gearloft-a"}},
        {"[mcp_servers.'gearloft.beta']", true, {"mcp_servers", "gearloft.beta"}},
        {"[mcp_servers.\"gear\\u006Coft\"]", true, {"mcp_servers", "gearloft"}},
        {"[[mcp_servers.gearloft.list]]", true, {"mcp_servers", "gearloft", "list"}},
        {"[odd name]", true, {}},  // a header by the bracket rule only
        {"[a = 1]", false, {}},
        {"args = [\"x\"]", false, {}},
        {"[]", false, {}},
        {"# [mcp_servers.gearloft]", false, {}},
    };
    for (const auto& c : cases) {
        auto h = mcp::detail::toml_header(c.line);
        EXPECT_EQ(h.has_value(), c.header) << c.line;
        if (h) {
            // Compared only when a header was found; a row where that differs from the expectation
            // has already failed above.
            EXPECT_EQ(h->keys, c.keys) << c.line;
        }
    }
}

}  // namespace
}  // namespace gl
