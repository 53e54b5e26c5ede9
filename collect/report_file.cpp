// Report files. A report may be written where others can plant names (an
// operator's --out /tmp/x.svg): the data goes into a new file made with
// O_EXCL beside the target and is renamed over it, so that a link, a FIFO
// or another's file at the target is replaced, never written through. A
// reader sees the old file or the whole new one. "-" is standard output.
#include "report.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <random>
#include <sys/stat.h>
#include <unistd.h>

namespace {
int
write_all(int fd, const std::string &data)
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

std::string
joined(const std::string &dir, const std::string &name)
{
    return dir.empty() || dir == "." ? name : dir.back() == '/' ? dir + name : dir + "/" + name;
}
}  // namespace

int
open_report_directory(const std::string &path)
{
    // The last name must be a directory itself, not a link to one.
    if (mkdir(path.c_str(), 0755) == -1 && errno != EEXIST) {
        std::fprintf(stderr, "nettal-collect: %s: %s\n", path.c_str(), std::strerror(errno));
        return -1;
    }
    int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd == -1)
        std::fprintf(stderr, "nettal-collect: %s: %s\n", path.c_str(),
                     errno == ELOOP ? "a link, not a directory" : std::strerror(errno));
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
    int dir_fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir_fd == -1) {
        std::fprintf(stderr, "nettal-collect: %s: %s\n", dir.c_str(), std::strerror(errno));
        return -1;
    }
    int rc = write_report_file_at(dir_fd, slash == std::string::npos ? "" : dir, name, data, mode);
    close(dir_fd);
    return rc;
}
