// Report files: every file the daemon writes is opened here, walking its
// path one directory at a time so that nothing another user planted on
// the way is followed or written, then locked for the whole report; a
// dump file a failed writer left in half a line is ended first. Knows
// nothing of what goes into the files, and removes none.
#include "report_files.h"

#include "close_failing.h"
#include "listing.h"
#include "log.h"
#include "safe_open.h"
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

/*
 * Every such path may stand in a directory that others can write (relative
 * names land in world-writable /var/tmp), where anybody can plant a link, a
 * FIFO or a file, or rename one of root's to the name. The file is opened
 * relative to the directory reached, so that the directory examined is the
 * one the file was found in. Never a link, never a wait (see open_leaf,
 * common/safe_open.h). On a path past a directory that another user owns
 * or may write, a file found must moreover be one the daemon made: a regular file of its own (EACCES:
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
    // The bound given up at: lock_wait_seconds, or more for a file that
    // kept growing.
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
