// The real-time bounds of both programs (a lock waited for a few seconds, a
// client given a minute to acknowledge) are constants. Their test builds
// (NETTALD_TEST_POINTS in the daemon, NETTAL_TEST_POINTS in the collector)
// let NETTALD_TEST_BOUNDS shorten them, so that a test that waits a bound
// out waits a short one: it lists "name=value" items, the bound's name as
// the code spells it and a positive value in the bound's own unit. Elsewhere
// a bound is its constant and nothing reads the variable. Includes nothing
// but the C library.
#pragma once

#include <climits>
#include <cstdlib>
#include <cstring>

// The value that `list` ("name=value,...", or none) gives the bound
// `name`; `value` where it names it with no positive number, or not at all.
inline int
bound_in(const char *list, const char *name, int value)
{
    std::size_t length = std::strlen(name);
    for (const char *at = list; at != nullptr && *at != '\0'; at += std::strcspn(at, ","), at += *at == ',') {
        if (std::strncmp(at, name, length) != 0 || at[length] != '=')
            continue;
        char *end;
        long given = std::strtol(at + length + 1, &end, 10);
        if (end != at + length + 1 && (*end == ',' || *end == '\0') && given > 0 && given <= INT_MAX)
            return static_cast<int>(given);
    }
    return value;
}

#if defined(NETTALD_TEST_POINTS) || defined(NETTAL_TEST_POINTS)
inline int
test_bound(const char *name, int value)
{
    return bound_in(std::getenv("NETTALD_TEST_BOUNDS"), name, value);
}
#else
constexpr int
test_bound(const char *, int value)
{
    return value;
}
#endif
