// Both clients' files where they live on Windows without any override: the
// user's profile folder, %USERPROFILE%\.claude.json and
// %USERPROFILE%\.codex\config.toml, written and taken back for a bridge whose
// path has backslashes and letters beyond ASCII.
#include "mcp/mcp.hpp"
#include "platform/platform.hpp"
#include "support/support.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <toml++/toml.h>

#include <windows.h>

namespace gl {
namespace {

namespace fs = std::filesystem;

// The test edits the real profile's files, which only a throwaway wine
// prefix may offer (run.sh makes a fresh one and removes it afterwards).
bool in_wine() { return GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr; }

TEST(McpWindowsProfile, BothClientsFilesInTheProfileFolder) {
    if (!in_wine()) GTEST_SKIP() << "edits the user's own profile files; run only in wine's throwaway prefix";
    test::ScopedEnv claude_dir("CLAUDE_CONFIG_DIR", std::nullopt), codex_home("CODEX_HOME", std::nullopt);
    const auto profile = platform::home_dir();
    ASSERT_TRUE(profile);
    const auto from_env = platform::env_value("USERPROFILE");
    ASSERT_TRUE(from_env);
    EXPECT_EQ(*profile, core::path_from_text(*from_env));

    auto paths = mcp::resolve_mcp_paths();
    ASSERT_TRUE(paths) << paths.error();
    EXPECT_EQ(paths->place("claude").file, *profile / ".claude.json");
    EXPECT_EQ(paths->place("codex").file, *profile / ".codex" / "config.toml");
    ASSERT_FALSE(fs::exists(paths->place("claude").file)) << "a fresh prefix has no client files";
    ASSERT_FALSE(fs::exists(paths->place("codex").file.parent_path()));

    // Both clients look installed: Claude Code's file, Codex's folder.
    const std::string claude_before = "{\n  \"theme\": \"dark\"\n}\n";
    test::write_text(paths->place("claude").file, claude_before);
    fs::create_directories(paths->place("codex").file.parent_path());
    struct Cleanup {
        mcp::McpPaths p;
        ~Cleanup() {
            std::error_code ec;
            for (const auto& e : fs::directory_iterator(p.place("claude").file.parent_path(), ec))
                if (e.path().filename().native().starts_with(L".claude.json")) fs::remove(e.path(), ec);
            fs::remove_all(p.place("codex").file.parent_path(), ec);
        }
    } cleanup{*paths};

    const std::string bridge_text = "C:\\Program Files\\Zoë Ångström\\Gearloft\\gearloft-mcp.exe";
    const fs::path bridge = core::path_from_text(bridge_text);
    auto on = mcp::update_mcp_clients(*paths, bridge, {"gearloft", "gearloft-fabricör"}, {}, true);
    ASSERT_TRUE(on) << on.error();
    EXPECT_EQ(on->added, (std::vector<std::string>{"gearloft", "gearloft-fabricör"}));
    EXPECT_TRUE(on->skipped.empty());

    auto claude = nlohmann::json::parse(test::read_text(paths->place("claude").file));
    EXPECT_EQ(claude["theme"], "dark");
    EXPECT_EQ(claude["mcpServers"]["gearloft"]["command"], bridge_text);
    EXPECT_EQ(claude["mcpServers"]["gearloft-fabricör"]["args"],
              nlohmann::json({"--tool", "fabricör", "--autostart", "--background"}));
    const std::string codex_text = test::read_text(paths->place("codex").file);
    auto codex = toml::parse(codex_text);
    EXPECT_EQ(codex["mcp_servers"]["gearloft"]["command"].value<std::string>(), bridge_text);
    EXPECT_EQ(codex["mcp_servers"]["gearloft-fabricör"]["args"][1].value<std::string>(), "fabricör");
    // Windows needs no session variables passed on.
    EXPECT_EQ(codex_text.find("env_vars"), std::string::npos) << codex_text;

    auto status = mcp::read_mcp_status(*paths, {});
    EXPECT_EQ(status.client("claude").keys, (std::vector<std::string>{"gearloft", "gearloft-fabricör"}));
    EXPECT_EQ(status.client("codex").keys, (std::vector<std::string>{"gearloft", "gearloft-fabricör"}));

    // Switching off takes the entries out of Claude Code's file and keeps the
    // rest; Codex's file, which held nothing else, goes.
    auto off = mcp::update_mcp_clients(*paths, bridge, {}, {}, true);
    ASSERT_TRUE(off) << off.error();
    EXPECT_EQ(off->removed, (std::vector<std::string>{"gearloft", "gearloft-fabricör"}));
    auto after = nlohmann::json::parse(test::read_text(paths->place("claude").file));
    EXPECT_EQ(after["theme"], "dark");
    EXPECT_TRUE(!after.contains("mcpServers") || after["mcpServers"].empty()) << after.dump();
    EXPECT_FALSE(fs::exists(paths->place("codex").file));
}

}  // namespace
}  // namespace gl
