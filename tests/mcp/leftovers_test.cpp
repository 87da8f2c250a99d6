#include "mcp/leftovers.hpp"
#include "support/support.hpp"

#include <gtest/gtest.h>

namespace gl {
namespace fs = std::filesystem;
namespace {

TEST(BridgeLeftovers, RemovesOldCopiesOnly) {
    test::TempDir dir;
    for (const char* name : {"GEARLOFT-MCP.OLD-1", "gearloft-mcp.old", "gearloft-mcp.old-2", "gearloft-mcp", "gearloft",
                             "other.old"})
        test::write_text(dir / name, "x");
    fs::create_directories(dir / "gearloft-mcp.old-dir");
    EXPECT_EQ(mcp::remove_leftover_bridge_copies(dir.path), 3);
    std::vector<std::string> left;
    for (auto& e : fs::directory_iterator(dir.path)) left.push_back(e.path().filename().string());
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, (std::vector<std::string>{"gearloft", "gearloft-mcp", "gearloft-mcp.old-dir", "other.old"}));
    EXPECT_EQ(mcp::remove_leftover_bridge_copies(dir / "missing"), 0);
}

}  // namespace
}  // namespace gl
