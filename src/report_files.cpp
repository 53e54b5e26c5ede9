// Report files: every file the daemon writes is opened here, walking its
// path one directory at a time so that nothing another user planted on
// the way is followed or written, then locked for the whole report; a
// dump file a failed writer left in half a line is ended first. Knows
// nothing of what goes into the files, and removes none.
#include "report_files.h"

#include "close_failing.h"
#include "listing.h"
#include "log.h"
#include "test_bounds.h"

#include <array>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

bool
others_may_plant(const struct stat &directory)
{
    return directory.st_uid != geteuid() || (directory.st_mode & (S_IWGRP | S_IWOTH)) != 0;
}

/*
 * The directory that holds the last component of path (set in *leaf),
 * walked one component at a time from / or the working directory. A
 * symbolic link is followed only in a directory of the daemon's alone, and
 * only while the walk has not passed one that another user owns or may
 * write: there that user may have planted the link, or swapped a directory
 * above its target. Past such a directory the path is *exposed, unless the
 * step is to a directory of the daemon's in a sticky one of its own (as
 * in /tmp), which nobody else can rename or remove. So /var/run works and
 * a link that a user made leads nowhere. -1 with errno.
 */
int
open_parent_directory(const char *path, const char **leaf, bool *exposed)
{
    int directory = open(path[0] == '/' ? "/" : ".", O_PATH | O_DIRECTORY | O_CLOEXEC);
    struct stat place;
    if (directory != -1 && fstat(directory, &place) == -1) {
        close(directory);
        return -1;
    }
    *exposed = false;
    for (const char *at = path; directory != -1;) {
        while (*at == '/')
            at++;
        const char *end = std::strchr(at, '/');
        if (end == nullptr) {
            *leaf = at;
            *exposed = *exposed || others_may_plant(place);
            return directory;
        }
        std::array<char, NAME_MAX + 1> name;
        int next = -1, error = 0;
        struct stat step;
        if (static_cast<std::size_t>(end - at) >= name.size()) {
            error = ENAMETOOLONG;
        } else {
            std::memcpy(name.data(), at, end - at);
            name[end - at] = '\0';
            if ((next = openat(directory, name.data(), O_PATH | O_NOFOLLOW | O_CLOEXEC)) == -1 ||
                fstat(next, &step) == -1)
                error = errno;
            else if (S_ISLNK(step.st_mode) && (*exposed || others_may_plant(place)))
                error = EACCES;
            else if (S_ISLNK(step.st_mode)) {
                close(next);
                if ((next = openat(directory, name.data(), O_PATH | O_DIRECTORY | O_CLOEXEC)) == -1 ||
                    fstat(next, &step) == -1)
                    error = errno;
            } else if (others_may_plant(place) && !((place.st_mode & S_ISVTX) && place.st_uid == geteuid() &&
                                                    step.st_uid == geteuid())) {
                *exposed = true;
            }
        }
        close(directory);
        directory = next;
        if (error != 0)
            return close_failing(next, error);
        place = step;
        at = end;
    }
    return -1;
}

/*
 * Opens leaf in directory without following a link or waiting (O_NONBLOCK:
 * a FIFO without a reader fails with ENXIO). A file that does not exist is
 * made with O_EXCL, in exactly `mode` whatever the umask, so that what is
 * found later can be told from what the daemon made; *made says which.
 */
static int
open_leaf(int directory, const char *leaf, int flags, mode_t mode, bool *made)
{
    flags = (flags & ~O_TRUNC) | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
    for (int round = 0; round < 3; round++) {
        int fd = openat(directory, leaf, flags & ~(O_CREAT | O_EXCL));
        if (fd != -1 || errno != ENOENT || !(flags & O_CREAT)) {
            *made = false;
            return fd;
        }
        if ((fd = openat(directory, leaf, flags | O_EXCL, mode)) != -1) {
            *made = true;
            fchmod(fd, mode);
            return fd;
        }
        if (errno != EEXIST)
            return -1;
        // Made by someone else between the two opens: look again.
    }
    errno = EEXIST;
    return -1;
}

/*
 * Every such path may stand in a directory that others can write (relative
 * names land in world-writable /var/tmp), where anybody can plant a link, a
 * FIFO or a file, or rename one of root's to the name. The file is opened
 * relative to the directory reached, so that the directory examined is the
 * one the file was found in. Never a link, never a wait (see open_leaf). On
 * a path past a directory that another user owns or may write, a file found
 * must moreover be one the daemon made: a regular file of its own (EACCES:
 * someone else could read it or hold a reader on it), in the mode it makes
 * such files with (EACCES: another of root's files, renamed to this name),
 * with no second name (EMLINK: a hard link would carry the write into
 * another file) - the kernel's fs.protected_* rules and more, kept whatever
 * those say. Elsewhere only root can have put a file there, and it is used
 * as found. O_TRUNC waits for the checks.
 */
int
open_report_file(const char *path, int flags, mode_t mode, int *kept_directory)
{
    const char *leaf;
    bool exposed, made = false;
    int directory = open_parent_directory(path, &leaf, &exposed);
    if (directory == -1)
        return -1;
    struct stat file;
    int fd = -1, error = 0;
    if ((fd = open_leaf(directory, leaf, flags, mode, &made)) == -1)
        error = errno;
    else if (fstat(fd, &file) == -1)
        error = errno;
    else if (exposed && !made) {
        if (!S_ISREG(file.st_mode) || file.st_uid != geteuid())
            error = EACCES;
        else if (file.st_nlink > 1)
            error = EMLINK;
        else if ((file.st_mode & 07777) != mode)
            error = EACCES;
    }
    if (error == 0 && S_ISREG(file.st_mode) && (flags & O_TRUNC) && ftruncate(fd, 0) == -1)
        error = errno;
    if (error != 0 || kept_directory == nullptr)
        close(directory);
    if (error != 0)
        return close_failing(fd, error);
    if (kept_directory != nullptr)
        *kept_directory = directory;
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    return fd;
}

void
log_what_stands_at(const char *path)
{
    struct stat st;
    if (lstat(path, &st) == -1 || st.st_uid == geteuid())
        return;
    const char *what = S_ISREG(st.st_mode)    ? "a regular file"
                       : S_ISDIR(st.st_mode)  ? "a directory"
                       : S_ISLNK(st.st_mode)  ? "a symbolic link"
                       : S_ISFIFO(st.st_mode) ? "a FIFO"
                       : S_ISSOCK(st.st_mode) ? "a socket"
                                              : "a device";
    log_port(LOG_ERR, "%s is %s of uid %u, mode %04o, with %u name(s)", path, what, unsigned(st.st_uid),
             unsigned(st.st_mode & 07777), unsigned(st.st_nlink));
}

/*
 * Anybody who can open a report file can hold a lock on it for ever. Wait
 * for the lock a bounded time, then write all the same and say so: a
 * report whose lines may mix with another's costs less than a writer that
 * never ends, or a daemon that cannot stop. While the file grows the holder
 * may be a writer of ours at work (bench/README.md has how long a dump of
 * a million records takes), and the wait goes on - but only when the file
 * is root's and nobody else may write it, else anybody could keep it
 * growing, and never past lock_wait_limit.
 */
void
lock_report_file(int fd, const char *name)
{
    static const int lock_wait_seconds = test_bound("lock_wait_seconds", 5);
    static const int lock_wait_limit = test_bound("lock_wait_limit", 60);
    constexpr timespec retry_pause{0, 10'000'000};
    timespec start, deadline;
    clock_gettime(CLOCK_MONOTONIC, &start);
    deadline = start;
    deadline.tv_sec += lock_wait_seconds;
    struct stat file;
    bool ours =
        fstat(fd, &file) == 0 && file.st_uid == geteuid() && (file.st_mode & (S_IWGRP | S_IWOTH)) == 0;
    off_t size = ours ? file.st_size : 0;
    for (;;) {
        if (flock(fd, LOCK_EX | LOCK_NB) == 0)
            return;
        if (errno != EWOULDBLOCK && errno != EINTR) {
            log_port(LOG_WARNING, "flock(%s): %m; writing without the lock", name);
            return;
        }
        timespec now;
        clock_gettime(CLOCK_MONOTONIC, &now);
        if (now.tv_sec > deadline.tv_sec ||
            (now.tv_sec == deadline.tv_sec && now.tv_nsec >= deadline.tv_nsec)) {
            if (!ours || fstat(fd, &file) == -1 || file.st_size == size)
                break;
            size = file.st_size;
            deadline = now;
            deadline.tv_sec += lock_wait_seconds;
            if (deadline.tv_sec > start.tv_sec + lock_wait_limit) {
                deadline.tv_sec = start.tv_sec + lock_wait_limit;
                deadline.tv_nsec = start.tv_nsec;
            }
        }
        nanosleep(&retry_pause, nullptr);
    }
    // The bound given up at: lock_wait_seconds, or more for a file that kept
    // growing.
    log_port(LOG_WARNING, "%s still locked after %d s; writing without the lock", name,
             int(deadline.tv_sec - start.tv_sec));
}

/*
 * A writer that failed part-way (the file system full) leaves half a line
 * at the end of the file; the next dump then begins with a newline, so that
 * its first record is not glued to that half. The file is opened for
 * writing only (a FIFO must fail that open), so its last byte is read
 * through a second descriptor of the same file, never of the path.
 */
void
end_broken_line(int fd)
{
    struct stat file;
    if (fstat(fd, &file) == -1 || !S_ISREG(file.st_mode) || file.st_size == 0)
        return;
    char self[32];
    std::snprintf(self, sizeof self, "/proc/self/fd/%d", fd);
    int reader = open(self, O_RDONLY | O_CLOEXEC);
    if (reader == -1)
        return;
    char last;
    bool broken = pread(reader, &last, 1, file.st_size - 1) == 1 && last != '\n';
    close(reader);
    if (broken)
        fd_printf(fd, "\n");
}
