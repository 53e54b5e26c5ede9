// The kill points of test builds (test_points.h): the one named in the
// environment kills the collector when it is reached.
#include "test_points.h"

#ifdef NETTAL_TEST_POINTS
#include <csignal>
#include <cstdlib>
#include <cstring>

void
test_point(const char *name)
{
    // "point" kills at the first pass, "point@n" at the n-th.
    static const char *kill_at = std::getenv("NETTAL_COLLECT_KILL_AT");
    static long passes = 0;
    if (kill_at == nullptr)
        return;
    std::size_t length = std::strcspn(kill_at, "@");
    if (std::strlen(name) != length || std::strncmp(kill_at, name, length) != 0)
        return;
    long at = kill_at[length] == '@' ? std::atol(kill_at + length + 1) : 1;
    if (++passes >= at)
        std::raise(SIGKILL);
}
#endif
