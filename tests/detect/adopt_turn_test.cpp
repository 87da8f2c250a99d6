// Adoption in the tool's turn: it waits for a change of the same tool that
// holds the turn (an install, an uninstall, here or in another launcher) and
// looks at the chosen file only then.
#include "detect/detect.hpp"

#include "install/install.hpp"
#include "support/support.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

namespace gl::detect::turn_tests {
namespace {

using test::TempDir;
using test::write_text;

catalog::CatalogTool entry() {
    catalog::CatalogTool t;
    t.id = t.name = "fabricor";
    t.version = "2.1.0";
    t.exe = "Fabricor.exe";
    return t;
}

TEST(AdoptTurn, WaitsForTheToolsTurnAndLooksAtTheFileThen) {
    struct Case {
        const char* what;
        bool file_stays;  // the change that holds the turn leaves the chosen file, or deletes it
    };
    for (const Case c : {Case{"the file stays: adopted after the change", true},
                         Case{"the file went meanwhile: refused", false}}) {
        SCOPED_TRACE(c.what);
        TempDir data, place;
        const fs::path file = place / "Fabricor" / "Fabricor.exe";
        write_text(file, "MZ");
        const core::DataPaths paths = core::data_paths_in(data.path);
        auto turn = install::take_tool_turn(paths, "fabricor", install::ChangeKind::removal);
        ASSERT_TRUE(turn) << turn.error();
        auto adopted = std::async(std::launch::async,
                                  [&] { return adopt_tool(data.path, entry(), file.string(), std::nullopt); });
        // Time for an adoption that did not wait to be done; this one waits.
        EXPECT_EQ(adopted.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
        EXPECT_TRUE(core::load_registry_as_written(data.path).tools.empty());
        if (!c.file_stays) fs::remove(file);
        *turn = install::ToolTurn();  // the change ends
        auto rec = adopted.get();
        EXPECT_EQ(rec.has_value(), c.file_stays);
        if (c.file_stays) {
            ASSERT_TRUE(rec) << rec.error();
            EXPECT_EQ(core::load_registry(data.path).tools.at("fabricor"), *rec);
        } else {
            ASSERT_FALSE(rec);
            EXPECT_EQ(rec.error(), "That file does not exist");
            EXPECT_TRUE(core::load_registry_as_written(data.path).tools.empty());
        }
    }
}

}  // namespace
}  // namespace gl::detect::turn_tests
