#include "test_points.h"

#include <csignal>
#include <cstdlib>
#include <cstring>

void
test_point(const char *name)
{
    static const char *kill_at = std::getenv("NETTAL_COLLECT_KILL_AT");
    if (kill_at != nullptr && std::strcmp(kill_at, name) == 0)
        std::raise(SIGKILL);
}
