// Writing a whole buffer to a descriptor, which the spool and the report
// files both need: write may take part of it, or be interrupted.
#pragma once

#include <cerrno>
#include <cstddef>
#include <string_view>

#include <unistd.h>

// 0 once every byte is written; -1 with errno.
inline int
write_all(int fd, std::string_view data)
{
    for (std::size_t done = 0; done < data.size();) {
        ssize_t n = write(fd, data.data() + done, data.size() - done);
        if (n == -1 && errno == EINTR)
            continue;
        if (n == -1)
            return -1;
        done += std::size_t(n);
    }
    return 0;
}
