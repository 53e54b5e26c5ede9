// Reading the ClickHouse credentials; see clickhouse_credentials.h. A file
// others may read is warned of once, and a line that is neither form is
// refused without being repeated.
#include "clickhouse_credentials.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

// The variable naming a file wins over the unit's directory, and one set to an empty string counts
// as unset. Fields are filled as lines are read, so after -1 c may already hold values from
// earlier lines; a repeated word keeps its last value.
int
read_clickhouse_credentials(clickhouse_credentials &c, std::string &error)
{
    std::string path;
    if (const char *named = std::getenv("NETTAL_CLICKHOUSE_CREDENTIALS"); named && *named)
        path = named;
    else if (const char *dir = std::getenv("CREDENTIALS_DIRECTORY"); dir && *dir) {
        path = std::string(dir) + "/clickhouse";
        // A unit without this credential is no error and leaves c as it was, whereas a missing
        // file that was named outright fails at open below.
        if (access(path.c_str(), F_OK) != 0)
            return 0;
    } else {
        return 0;
    }
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd == -1) {
        error = "credentials " + path + ": " + std::strerror(errno);
        return -1;
    }
    struct stat st {};
    // Any group or other bit counts: 0640 & 077 is 040 and warns, 0600 gives 0. Reading goes on
    // either way.
    if (fstat(fd, &st) == 0 && (st.st_mode & 077) != 0) {
        static bool warned = false;
        if (!warned)
            std::fprintf(stderr,
                         "nettal-collect: warning: credentials %s can be read by others than its owner\n",
                         path.c_str());
        warned = true;
    }
    std::string text;
    char buf[4096];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0 && text.size() < 65536)
        text.append(buf, std::size_t(n));
    close(fd);
    for (std::size_t at = 0; at < text.size();) {
        std::size_t end = std::min(text.find('\n', at), text.size());
        std::string line = text.substr(at, end - at);
        // Moved on before the skips below, so that continue cannot loop on one line; after a last
        // line without a newline it passes the size and ends the loop.
        at = end + 1;
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        if (line.empty() || line[0] == '#')
            continue;
        // Only the first space splits: "password a b" gives the value "a b", and a bare "user" an
        // empty one.
        std::size_t space = line.find(' ');
        std::string word = line.substr(0, space),
                    value = space == std::string::npos ? "" : line.substr(space + 1);
        if (word == "user")
            c.user = value;
        else if (word == "password")
            c.password = value;
        else {
            // The line is not repeated: it may be a password misplaced.
            error = "credentials " + path + ": a line is neither \"user NAME\" nor \"password SECRET\"";
            return -1;
        }
    }
    return 0;
}
