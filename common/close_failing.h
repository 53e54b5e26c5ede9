// Helpers that the daemon and the collector both use. They belong to no
// room of either program and include nothing but the C library.
#pragma once

#include <cerrno>

#include <unistd.h>

// A failure path's last step: closes `fd` when it is open and fails with
// `error` (-1, errno = error), whatever close made of errno. Callers pass
// errno as the failed call left it, or the error they mean.
inline int
close_failing(int fd, int error)
{
    if (fd != -1)
        close(fd);
    errno = error;
    return -1;
}
