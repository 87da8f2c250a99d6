// Private files and folders on Windows: an access list of the user alone,
// read back from the file system, for new ones and for ones that were there
// with the usual inherited access.
#include "../helpers.hpp"
#include "dacl.hpp"

#include <gtest/gtest.h>

namespace gl::test {
namespace {

TEST(PlatformWindows, PrivateFoldersAndFilesLetInTheUserAlone) {
    TempFolder dir;
    const bool exact = system_keeps_access_lists(dir.path);
    // The temporary folder's own list is inherited by what is made in it:
    // a plain folder is not private, which is what the checks tell apart.
    fs::create_directory(dir / "plain");
    ASSERT_NE(private_access_problem(dir / "plain", exact), "");

    struct Case {
        const char* name;
        bool existed;
    };
    for (const Case& c : {Case{"agent", false}, Case{"ågent ✓", false}, Case{"was-there", true}}) {
        const fs::path folder = dir / c.name;
        if (c.existed) fs::create_directory(folder);
        auto made = platform::create_private_dir(folder);
        ASSERT_TRUE(made.has_value()) << made.error();
        EXPECT_EQ(*made, !c.existed) << c.name;
        EXPECT_EQ(private_access_problem(folder, exact), "") << c.name;

        // A new file, and one that was there (made with the folder's
        // inherited list, which is the user's alone by now, then opened up).
        const fs::path fresh = folder / "gearloft.json";
        ASSERT_TRUE(platform::write_private_file(fresh, "{}").has_value());
        EXPECT_EQ(private_access_problem(fresh, exact), "") << c.name;
        EXPECT_EQ(read_bytes(fresh), "{}");
        const fs::path old = dir / (std::string(c.name) + ".json");
        write_bytes(old, "a much longer old content");
        ASSERT_NE(private_access_problem(old, exact), "");
        ASSERT_TRUE(platform::write_private_file(old, "new").has_value());
        EXPECT_EQ(private_access_problem(old, exact), "") << c.name;
        EXPECT_EQ(read_bytes(old), "new");
    }
}

TEST(PlatformWindows, PrivateFolderRefusesAFileInItsPlace) {
    TempFolder dir;
    write_bytes(dir / "agent", "not a folder");
    auto made = platform::create_private_dir(dir / "agent");
    ASSERT_FALSE(made.has_value());
    EXPECT_TRUE(made.error().ends_with(" (os error 183)")) << made.error();  // ERROR_ALREADY_EXISTS
    EXPECT_EQ(read_bytes(dir / "agent"), "not a folder");
}

}  // namespace
}  // namespace gl::test
