// Importing dump files written outside socket mode: each file is one
// period, ended at the file's last write. The file itself is the durable
// copy, so there is no spool; its key is made of the host, the file's
// path and a hash of its content, so that importing an unchanged file
// again stores nothing, while a file that has grown since is a new period.
#include "collect.h"

#include "period.h"
#include "store.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

// Two 64-bit FNV-1a sums of different offsets: not a cryptographic hash,
// only a name for the content that a change shows in.
static std::string
content_hash(const std::string &data)
{
    std::uint64_t a = 0xcbf29ce484222325, b = 0x84222325cbf29ce4;
    for (unsigned char c : data) {
        a = (a ^ c) * 0x100000001b3;
        b = (b ^ c) * 0x100000001b3;
        b ^= b >> 29;
    }
    char text[40];
    std::snprintf(text, sizeof text, "%016llx%016llx", (unsigned long long)a, (unsigned long long)b);
    return text;
}

// Reads a dump file whole under a shared lock, which waits for a daemon's
// writer (it holds an exclusive one while it writes a dump).
static int
read_dump_file(const char *name, period &p)
{
    int fd = open(name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd == -1)
        return -1;
    struct stat st;
    int rc = -1;
    if (fstat(fd, &st) == -1)
        goto out;
    if (!S_ISREG(st.st_mode)) {
        errno = EINVAL;
        goto out;
    }
    while ((rc = flock(fd, LOCK_SH)) == -1 && errno == EINTR) {
    }
    if (rc == -1 || fstat(fd, &st) == -1)
        goto out;
    p.ended = st.st_mtime;
    rc = 0;
    for (;;) {
        char buf[1 << 16];
        ssize_t n = read(fd, buf, sizeof buf);
        if (n == -1 && errno == EINTR)
            continue;
        if (n <= 0) {
            rc = int(n);
            break;
        }
        p.data.append(buf, std::size_t(n));
    }
out:
    int error = errno;
    close(fd);
    errno = error;
    return rc;
}

int
import_main(const collect_options &o, int count, char **files)
{
    std::unique_ptr<store> db;
    int status = 0;
    for (int i = 0; i < count; i++) {
        period p;
        if (read_dump_file(files[i], p) == -1) {
            std::fprintf(stderr, "nettal-collect: %s: %s\n", files[i], std::strerror(errno));
            status = 1;
            continue;
        }
        char *path = realpath(files[i], nullptr);
        p.host = o.host;
        p.port = o.port < 0 ? 0 : o.port;
        p.source = std::string("file:") + (path ? path : files[i]);
        std::free(path);
        p.key = p.host + ":" + p.source + ":" + content_hash(p.data);
        p.whole = p.data.empty() || p.data.back() == '\n';
        if (store_period(db, o.database, p, o.layout) < 0)
            status = 1;
    }
    return status;
}
