// The environment read as UTF-8 text on every system.
#include "helpers.hpp"

#include <gtest/gtest.h>

namespace gl::test {
namespace {

TEST(PlatformEnvironment, ValuesAreUtf8) {
    const std::string name = "GEARLOFT_TEST_ENV_" + std::to_string(platform::current_pid());
    {
        EnvOverride set(name, "C:\\Users\\Zoë Ångström\\ドキュメント");
        EXPECT_EQ(platform::env_value(name), "C:\\Users\\Zoë Ångström\\ドキュメント");
    }
    // Leaving the scope above must take the variable away again. Absent and empty are different
    // answers: nullopt here, an empty string once the override below sets one.
    EXPECT_EQ(platform::env_value(name), std::nullopt);
    EnvOverride empty(name, "");
    EXPECT_EQ(platform::env_value(name), "");
}

TEST(PlatformEnvironment, ListingHoldsWhatWasSet) {
    const std::string name = "GEARLOFT_TEST_LIST_" + std::to_string(platform::current_pid());
    const std::string value = "a=b; Zoë ✓";
    EnvOverride set(name, value);
    int seen = 0;
    for (const auto& [n, v] : platform::environment()) {
        EXPECT_FALSE(n.empty());
        // The value set above holds an equals sign too, so a listing that cut "NAME=a=b; Zoë ✓" at
        // the last one would fail here and miss the name below.
        EXPECT_EQ(n.find('='), std::string::npos) << n;
        if (n == name) {
            ++seen;
            EXPECT_EQ(v, value);
        }
    }
    EXPECT_EQ(seen, 1);
}

}  // namespace
}  // namespace gl::test
