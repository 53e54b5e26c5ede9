// How a test build reads the bounds a test shortens: only an item that
// names the bound whole and gives it a positive number counts.
#include "test_bounds.h"

#include <gtest/gtest.h>

#include <array>

namespace {

struct bound_case {
    const char *name;
    const char *list;
    int value;
};

// The bound "ack_wait_ms", 60,000 when nothing shortens it.
constexpr std::array bound_cases{
    bound_case{"no list", nullptr, 60'000},
    bound_case{"an empty list", "", 60'000},
    bound_case{"the one item", "ack_wait_ms=1500", 1500},
    bound_case{"among others", "lock_wait_seconds=1,ack_wait_ms=1500,close_wait_ms=20", 1500},
    bound_case{"the first of two for it", "ack_wait_ms=9,ack_wait_ms=1500", 9},
    bound_case{"another bound only", "close_wait_ms=20", 60'000},
    bound_case{"a longer name", "ack_wait_ms_x=5", 60'000},
    bound_case{"a shorter name", "ack_wait=5", 60'000},
    bound_case{"no value", "ack_wait_ms=", 60'000},
    bound_case{"zero", "ack_wait_ms=0", 60'000},
    bound_case{"negative", "ack_wait_ms=-5", 60'000},
    bound_case{"not a number", "ack_wait_ms=5s", 60'000},
    bound_case{"past an int", "ack_wait_ms=2147483648", 60'000},
    bound_case{"a bad item, then a good one", "ack_wait_ms=x,ack_wait_ms=7", 7},
};

TEST(test_bounds, an_item_shortens_only_the_bound_it_names)
{
    for (const bound_case &c : bound_cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(bound_in(c.list, "ack_wait_ms", 60'000), c.value);
    }
}

}  // namespace
