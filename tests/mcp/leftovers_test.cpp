/*
 * Fills a temporary folder with near-miss names, has the remover clear it, then compares the
 * returned count and the sorted names that remain.
 */
#include "mcp/leftovers.hpp"
#include "core/util.hpp"
#include "platform/platform.hpp"
#include "support/support.hpp"

#include <gtest/gtest.h>

namespace gl {
namespace fs = std::filesystem;
namespace {

TEST(BridgeLeftovers, RemovesOldCopiesOnly) {
    test::TempDir dir;
    // Names carry the system's executable suffix (".exe" on Windows); a
    // name beyond ASCII is read like any other.
    const std::string x = platform::exe_suffix();
    for (const std::string& name : {"GEARLOFT-MCP.OLD-1" + x, "gearloft-mcp.old" + x, "gearloft-mcp.old-2" + x,
                                   "gearloft-mcp" + x, "gearloft" + x, "other.old" + x, "gearloft-mcp.old-ü" + x})
        test::write_text(dir.path / core::path_from_text(name), "x");
    fs::create_directories(dir / ("gearloft-mcp.old-dir" + x));
    // Four files go: matching ignores case, and the suffix after ".old" may be missing or hold any
    // of "-1", "-2", "-ü". The folder with a matching name stays.
    EXPECT_EQ(mcp::remove_leftover_bridge_copies(dir.path), 4);
    std::vector<std::string> left;
    for (auto& e : fs::directory_iterator(dir.path)) left.push_back(core::path_text(e.path().filename()));
    std::vector<std::string> kept = {"gearloft" + x, "gearloft-mcp" + x, "gearloft-mcp.old-dir" + x, "other.old" + x};
    std::sort(left.begin(), left.end());
    std::sort(kept.begin(), kept.end());
    EXPECT_EQ(left, kept);
    // A folder that does not exist counts as zero removals, not as an error.
    EXPECT_EQ(mcp::remove_leftover_bridge_copies(dir / "missing"), 0);
}

}  // namespace
}  // namespace gl
