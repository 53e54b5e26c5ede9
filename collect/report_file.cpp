// Files for the operator, the reports and the metrics' textfile. A report
// may be written where others can plant names (an operator's --out
// /tmp/x.svg): the data goes into a new file made with O_EXCL beside the
// target and is renamed over it, so that a link, a FIFO or another's file
// at the target is replaced, never written through. A reader sees the old
// file or the whole new one. "-" is standard output. The directory is
// reached one name at a time, so that a link another user planted on the
// way does not send the file elsewhere.
#include "report_file.h"

#include "safe_open.h"
#include "write_all.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <random>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

namespace {
std::string
joined(const std::string &dir, const std::string &name)
{
    return dir.empty() || dir == "." ? name : dir.back() == '/' ? dir + name : dir + "/" + name;
}

// The directory at path, walked as common/safe_open.h has it (a link
// refused fails with ELOOP), opened for reading.
int
open_walked_directory(const std::string &path)
{
    bool exposed;
    struct stat reached;
    int dir = walk_to_directory(path.c_str(), path.size(), ELOOP, &exposed, &reached);
    if (dir == -1)
        return -1;
    int fd = openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    int error = errno;
    close(dir);
    errno = error;
    return fd;
}

void
report_walk_error(const std::string &path)
{
    std::fprintf(stderr, "nettal-collect: %s: %s\n", path.c_str(),
                 errno == ELOOP ? "a link on the way, where another user may have put it: not followed"
                                : std::strerror(errno));
}
}  // namespace

int
open_report_directory(const std::string &path)
{
    std::size_t last = path.find_last_not_of('/');
    if (last == std::string::npos) {  // "/" itself
        int fd = open_walked_directory(path);
        if (fd == -1)
            report_walk_error(path);
        return fd;
    }
    std::size_t slash = path.rfind('/', last);
    std::string parent = slash == std::string::npos ? "." : path.substr(0, slash + 1);
    std::string name = path.substr(slash == std::string::npos ? 0 : slash + 1, last - slash);
    int above = open_walked_directory(parent);
    if (above == -1) {
        report_walk_error(path);
        return -1;
    }
    // The last name must be a directory itself, not a link to one.
    if (mkdirat(above, name.c_str(), 0755) == -1 && errno != EEXIST) {
        std::fprintf(stderr, "nettal-collect: %s: %s\n", path.c_str(), std::strerror(errno));
        close(above);
        return -1;
    }
    int fd = openat(above, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd == -1)
        std::fprintf(stderr, "nettal-collect: %s: %s\n", path.c_str(),
                     errno == ELOOP ? "a link, not a directory" : std::strerror(errno));
    close(above);
    return fd;
}

int
write_report_file_at(int dir_fd, const std::string &dir, const std::string &name, const std::string &data,
                     unsigned mode)
{
    std::string path = joined(dir, name);
    std::random_device seed;
    std::mt19937_64 random(seed());
    std::string temporary;
    int fd = -1;
    for (int tries = 0; fd == -1 && tries < 100; tries++) {
        char suffix[24];
        std::snprintf(suffix, sizeof suffix, ".%012llx", static_cast<unsigned long long>(random() >> 16));
        temporary = "." + name + suffix;
        fd = openat(dir_fd, temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
        if (fd == -1 && errno != EEXIST)
            break;
    }
    if (fd == -1) {
        std::fprintf(stderr, "nettal-collect: %s: %s\n", path.c_str(), std::strerror(errno));
        return -1;
    }
    const char *step = nullptr;
    if (mode != 0 && fchmod(fd, mode_t(mode)) == -1)
        step = "fchmod";
    else if (write_all(fd, data) == -1)
        step = "write";
    else if (fsync(fd) == -1)
        step = "fsync";
    int saved = errno;
    if (close(fd) == -1 && step == nullptr) {
        step = "close";
        saved = errno;
    }
    if (step == nullptr && renameat(dir_fd, temporary.c_str(), dir_fd, name.c_str()) == -1) {
        step = "rename";
        saved = errno;
    }
    if (step != nullptr) {
        unlinkat(dir_fd, temporary.c_str(), 0);
        std::fprintf(stderr, "nettal-collect: %s: %s: %s\n", path.c_str(), step, std::strerror(saved));
        return -1;
    }
    return 0;
}

int
write_report_file(const std::string &path, const std::string &data, unsigned mode)
{
    if (path == "-") {
        if (write_all(STDOUT_FILENO, data) == -1) {
            std::fprintf(stderr, "nettal-collect: standard output: %s\n", std::strerror(errno));
            return -1;
        }
        return 0;
    }
    std::size_t slash = path.find_last_of('/');
    std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    if (name.empty() || name == "." || name == "..") {
        std::fprintf(stderr, "nettal-collect: %s: not a file name\n", path.c_str());
        return -1;
    }
    // Renamed over, /dev/stdout or /dev/null would be gone from the host: a
    // name that leads to the collector's own standard output or error is
    // written there, as "-" is, and one that leads to a device is refused.
    // stat() follows links, but only to compare; nothing is written there.
    struct stat target;
    if (stat(path.c_str(), &target) == 0) {
        for (int fd : {STDOUT_FILENO, STDERR_FILENO}) {
            struct stat own;
            if (fstat(fd, &own) == 0 && own.st_dev == target.st_dev && own.st_ino == target.st_ino) {
                if (write_all(fd, data) == -1) {
                    std::fprintf(stderr, "nettal-collect: %s: %s\n", path.c_str(), std::strerror(errno));
                    return -1;
                }
                return 0;
            }
        }
        if (S_ISCHR(target.st_mode) || S_ISBLK(target.st_mode)) {
            std::fprintf(stderr, "nettal-collect: %s: a device, not a file (- is standard output)\n",
                         path.c_str());
            return -1;
        }
    }
    int dir_fd = open_walked_directory(dir);
    if (dir_fd == -1) {
        report_walk_error(errno == ELOOP ? path : dir);
        return -1;
    }
    int rc = write_report_file_at(dir_fd, slash == std::string::npos ? "" : dir, name, data, mode);
    close(dir_fd);
    return rc;
}
