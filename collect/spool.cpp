// Spool files: a header line naming the period, then the dump's bytes as
// read. Durability is the usual sequence: write, fsync the file, rename,
// fsync the directory; a rename without the directory's fsync may be
// undone by a crash.
#include "spool.h"

#include "close_failing.h"
#include "frame.h"
#include "test_points.h"
#include "write_all.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <string_view>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

constexpr std::string_view magic = "nettal-spool 1";
constexpr const char *reading = ".reading";
constexpr const char *whole_suffix = ".whole";
constexpr const char *short_suffix = ".short";
constexpr const char *refused_suffix = ".refused";

int
spool_open(const char *path)
{
    bool made = mkdir(path, 0700) == 0;
    if (!made && errno != EEXIST)
        return -1;
    int dir = open(path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (dir == -1)
        return -1;
    // Only the collector may write here: a file another user could plant
    // would be stored as a period. mkdir's mode went through the umask.
    struct stat st;
    int error = fstat(dir, &st) == -1 || (made && fchmod(dir, 0700) == -1) ? errno : 0;
    if (error == 0 && !made && (st.st_uid != geteuid() || (st.st_mode & 07777) != 0700))
        error = EPERM;
    if (error != 0)
        return close_failing(dir, error);
    // One collector per spool: another would take this one's ".reading"
    // file for the leftover of a killed run.
    if (flock(dir, LOCK_EX | LOCK_NB) == -1)
        return close_failing(dir, errno == EWOULDBLOCK ? EBUSY : errno);
    return dir;
}

// The key with anything but a plain file-name character replaced, and cut
// from the front to fit a file name: its end, the time and random bits of
// the request or the content's hash, keeps it unique.
static std::string
file_name(const std::string &key)
{
    constexpr std::size_t longest = 200;
    std::string name = key.size() > longest ? key.substr(key.size() - longest) : key;
    for (char &c : name)
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
              c == '_' || c == '.' || c == ':'))
            c = '_';
    return name;
}

void
spool_begin(int dir, const period &p, spool_file &f)
{
    f = spool_file{};
    f.name = file_name(p.key);
    std::string partial = f.name + reading;
    f.fd = openat(dir, partial.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (f.fd == -1) {
        f.error = errno;
        return;
    }
    std::string header = std::string(magic) + "\t" + p.key + "\t" + p.host + "\t" + std::to_string(p.port) +
                         "\t" + std::to_string(p.ended) + "\t" + p.source + "\n";
    spool_append(f, header.data(), header.size());
}

void
spool_append(spool_file &f, const char *data, std::size_t size)
{
    if (f.error == 0 && write_all(f.fd, std::string_view(data, size)) == -1)
        f.error = errno;
}

// Gives up a file that could not be written whole.
static int
spool_abandon(int dir, spool_file &f)
{
    int error = f.error;
    if (f.fd != -1)
        close(f.fd);
    f.fd = -1;
    unlinkat(dir, (f.name + reading).c_str(), 0);
    errno = error;
    return -1;
}

void
spool_cancel(int dir, spool_file &f)
{
    int error = errno;
    spool_abandon(dir, f);
    errno = error;
}

int
spool_finish(int dir, spool_file &f, bool whole)
{
    if (f.error == 0 && fsync(f.fd) == -1)
        f.error = errno;
    if (f.error != 0)
        return spool_abandon(dir, f);
    test_point("spool-written");
    close(f.fd);
    f.fd = -1;
    std::string done = f.name + (whole ? whole_suffix : short_suffix);
    if (renameat(dir, (f.name + reading).c_str(), dir, done.c_str()) == -1 || fsync(dir) == -1) {
        f.error = errno;
        unlinkat(dir, done.c_str(), 0);
        return spool_abandon(dir, f);
    }
    test_point("spool-durable");
    return 0;
}

int
spool_write(int dir, const period &p)
{
    spool_file f;
    spool_begin(dir, p, f);
    spool_append(f, p.data.data(), p.data.size());
    return spool_finish(dir, f, p.whole);
}

// Opens a spool file of the collector's own making: a regular file of
// its user's with one name. O_NONBLOCK, so that a FIFO cannot hold the
// open up; EPERM for anything else.
static int
open_spool_file(int dir, const char *name, int flags, struct stat &st)
{
    int fd = openat(dir, name, flags | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd == -1)
        return -1;
    int error = fstat(fd, &st) == -1 ? errno : 0;
    if (error == 0 && (!S_ISREG(st.st_mode) || st.st_uid != geteuid() || st.st_nlink != 1))
        error = EPERM;
    if (error != 0)
        return close_failing(fd, error);
    return fd;
}

// Reads a spool file, or its first `limit` bytes.
static int
read_file(int dir, const char *name, std::string &content, std::size_t limit = SIZE_MAX)
{
    struct stat st;
    int fd = open_spool_file(dir, name, O_RDONLY, st);
    if (fd == -1)
        return -1;
    content.resize(std::min(std::size_t(st.st_size), limit));
    std::size_t done = 0;
    while (done < content.size()) {
        ssize_t n = read(fd, content.data() + done, content.size() - done);
        if (n == -1 && errno == EINTR)
            continue;
        if (n <= 0)
            return close_failing(fd, n == 0 ? EIO : errno);
        done += std::size_t(n);
    }
    close(fd);
    return 0;
}

// Room for any header: a host name, a socket path or a file's, numbers.
constexpr std::size_t header_limit = 8192;

// Splits the header off; false when the file does not hold one.
static bool
parse_spool(std::string &content, period &p)
{
    std::size_t end = content.find('\n');
    if (end == std::string::npos)
        return false;
    std::string_view header(content.data(), end);
    std::string_view fields[6];
    for (int i = 0; i < 6; i++) {
        std::size_t tab = i < 5 ? header.find('\t') : header.size();
        if (tab == std::string_view::npos)
            return false;
        fields[i] = header.substr(0, tab);
        header.remove_prefix(i < 5 ? tab + 1 : tab);
    }
    if (fields[0] != magic || fields[1].empty())
        return false;
    p.key = fields[1];
    p.host = fields[2];
    p.port = std::atoi(std::string(fields[3]).c_str());
    p.ended = std::strtoll(std::string(fields[4]).c_str(), nullptr, 10);
    p.source = fields[5];
    p.data = content.substr(end + 1);
    return true;
}

// A file a killed collector was still writing: made durable as it stands,
// as a short period. One without a whole header was cut before the
// request was made, so it holds nothing of a period and goes. So does one
// without a byte of the dump: the collector died before its request or
// before the daemon served it (the period then goes on in the daemon), or
// before its first read, a loss the daemon logs; an empty short period
// would only claim a period that may never have ended. A framed period
// goes too: it was not acknowledged, and the daemon keeps it.
static int
recover_reading(int dir, const std::string &name)
{
    std::string content;
    period p;
    if (read_file(dir, name.c_str(), content, header_limit) == -1)
        return -1;
    std::string base = name.substr(0, name.size() - std::strlen(reading));
    if (!parse_spool(content, p))
        return unlinkat(dir, name.c_str(), 0);
    if (p.data.empty()) {
        std::fprintf(stderr, "nettal-collect: spool %s: request %s left no data, not stored\n", name.c_str(),
                     p.key.c_str());
        return unlinkat(dir, name.c_str(), 0);
    }
    if (may_be_framed(p.data))
        return unlinkat(dir, name.c_str(), 0);
    struct stat st;
    int fd = open_spool_file(dir, name.c_str(), O_WRONLY, st);
    if (fd == -1)
        return -1;
    int synced = fsync(fd);
    close(fd);
    if (synced == -1 || renameat(dir, name.c_str(), dir, (base + short_suffix).c_str()) == -1)
        return -1;
    return fsync(dir);
}

static int
list_spool(int dir, std::vector<std::string> &names)
{
    int fd = dup(dir);
    if (fd == -1)
        return -1;
    DIR *d = fdopendir(fd);
    if (d == nullptr) {
        close(fd);
        return -1;
    }
    rewinddir(d);
    while (dirent *e = readdir(d))
        names.emplace_back(e->d_name);
    closedir(d);
    std::sort(names.begin(), names.end());
    return 0;
}

long long
spool_size(int dir)
{
    std::vector<std::string> names;
    if (list_spool(dir, names) == -1)
        return -1;
    long long size = 0;
    for (const std::string &name : names) {
        struct stat st;
        if (fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode))
            size += st.st_size;
    }
    return size;
}

int
spool_load(int dir, std::vector<period> &periods)
{
    std::vector<std::string> names;
    if (list_spool(dir, names) == -1)
        return -1;
    for (const std::string &name : names)
        if (name.ends_with(reading) && recover_reading(dir, name) == -1)
            std::fprintf(stderr, "nettal-collect: spool %s: %s\n", name.c_str(), std::strerror(errno));
    names.clear();
    if (list_spool(dir, names) == -1)
        return -1;
    for (const std::string &name : names) {
        bool whole = name.ends_with(whole_suffix);
        if (!whole && !name.ends_with(short_suffix))
            continue;
        std::string content;
        period p;
        if (read_file(dir, name.c_str(), content, header_limit) == -1) {
            if (errno == EPERM)
                std::fprintf(stderr,
                             "nettal-collect: spool %s: not a file of the collector's own, left alone\n",
                             name.c_str());
            else
                std::fprintf(stderr, "nettal-collect: spool %s: %s\n", name.c_str(), std::strerror(errno));
            continue;
        }
        if (!parse_spool(content, p)) {
            // Complete files are written only through spool_finish, so this
            // is not ours; it is left for a person to look at.
            std::fprintf(stderr, "nettal-collect: spool %s: not a spooled period, left alone\n",
                         name.c_str());
            continue;
        }
        p.whole = whole;
        p.data.clear();
        periods.push_back(std::move(p));
    }
    std::stable_sort(periods.begin(), periods.end(),
                     [](const period &a, const period &b) { return a.ended < b.ended; });
    return 0;
}

int
spool_read(int dir, period &p)
{
    std::string name = file_name(p.key) + (p.whole ? whole_suffix : short_suffix);
    std::string content;
    if (read_file(dir, name.c_str(), content) == -1)
        return -1;
    bool whole = p.whole;
    if (!parse_spool(content, p)) {
        errno = EINVAL;
        return -1;
    }
    p.whole = whole;
    return 0;
}

int
spool_remove(int dir, const period &p)
{
    std::string name = file_name(p.key);
    if (unlinkat(dir, (name + whole_suffix).c_str(), 0) == -1 &&
        unlinkat(dir, (name + short_suffix).c_str(), 0) == -1)
        return -1;
    return fsync(dir);
}

int
spool_set_aside(int dir, const period &p)
{
    std::string name = file_name(p.key);
    if (renameat(dir, (name + (p.whole ? whole_suffix : short_suffix)).c_str(), dir,
                 (name + refused_suffix).c_str()) == -1)
        return -1;
    return fsync(dir);
}
