#include "platform/common/owned.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace gl {
namespace {

// The handles closed so far, in order.
std::vector<int> g_closed;
void close_counted(int handle) { g_closed.push_back(handle); }
using Counted = OwnedValue<int, close_counted, -1>;

struct ClosedLog : ::testing::Test {
    void SetUp() override { g_closed.clear(); }
    void TearDown() override { g_closed.clear(); }
};

TEST_F(ClosedLog, EachHandleIsClosedOnceByItsLastOwner) {
    {
        Counted none;
        EXPECT_FALSE(none);
        EXPECT_EQ(none.get(), -1);
        Counted a(3);
        EXPECT_TRUE(a);
        Counted b(std::move(a));
        EXPECT_FALSE(a);
        EXPECT_EQ(b.get(), 3);
        Counted c(5);
        c = std::move(b);  // 5 goes now, 3 moves over
        EXPECT_EQ(g_closed, std::vector<int>{5});
        EXPECT_EQ(c.get(), 3);
        c = std::move(c);  // a move onto itself keeps the handle
        EXPECT_EQ(c.get(), 3);
        EXPECT_EQ(g_closed, std::vector<int>{5});
    }
    EXPECT_EQ(g_closed, (std::vector<int>{5, 3}));
}

TEST_F(ClosedLog, ResetReleaseAndOut) {
    {
        Counted a(7);
        a.reset(8);
        EXPECT_EQ(g_closed, std::vector<int>{7});
        EXPECT_EQ(a.release(), 8);
        EXPECT_FALSE(a);
        a.reset();  // holds nothing: nothing to close
        EXPECT_EQ(g_closed, std::vector<int>{7});
        Counted b(9);
        *b.out() = 10;  // a call filling in a new handle
        EXPECT_EQ(g_closed, (std::vector<int>{7, 9}));
        EXPECT_EQ(b.get(), 10);
        Counted zero(0);  // 0 is a handle like any other here
        EXPECT_TRUE(zero);
    }
    EXPECT_EQ(g_closed, (std::vector<int>{7, 9, 0, 10}));
}

}  // namespace
}  // namespace gl
