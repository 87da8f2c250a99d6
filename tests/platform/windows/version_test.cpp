// The system's version resource reader against real executables: one with a
// version resource compiled by windres (versioned.rc), ones without.
#include "../helpers.hpp"
#include "platform/common/pe_version.hpp"

#include <gtest/gtest.h>

namespace gl::test {
namespace {

TEST(PlatformWindows, VersionResourcesOfRealExecutables) {
    const fs::path folder = platform::executable_path()->parent_path();
    struct Case {
        fs::path file;
        std::optional<std::string> want;
    };
    const Case cases[] = {
        {folder / "gearloft-platform-versioned.exe", "3.1.4.1592"},  // the file version, not the product's 9.8.7.6
        {child_program(), std::nullopt},
        {*platform::executable_path(), std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(platform::file_version(c.file), c.want) << text_of(c.file);
        EXPECT_EQ(platform::pe_file_version_of_file(c.file), c.want) << text_of(c.file);
    }
}

}  // namespace
}  // namespace gl::test
