// Framing: a dump into a connection is framed and kept until acknowledged
// when its client asks, and set aside in a file of its own when no
// acknowledgement comes; this room owns the frame's words and bounds, the
// names of the run and its periods, the set-aside directory and its
// release at the stop, and the stop's record of what it lost. Reads the
// flow table only through the listing; never forks and never resets it.
#include "framing.h"

#include "close_failing.h"
#include "control_socket.h"
#include "elapsed_ms.h"
#include "listing.h"
#include "log.h"
#include "protocol.h"
#include "safe_open.h"
#include "settings.h"
#include "test_bounds.h"

#include <array>
#include <cerrno>
#include <cinttypes>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <type_traits>
#include <unistd.h>
#include <utility>

// The frame's words and the client's bounds are the collector's too
// (protocol.h). A hello sent right after the connect is normally in the
// socket before the accept, but a collector descheduled between the two
// (a loaded machine) would be served the plain dump, which nothing sets
// aside: the wait covers that. A client of the old kind that neither
// sends nor ends its side waits this long for its dump.
const int hello_wait_ms = test_bound("hello_wait_ms", 100);
// How long a client has to acknowledge a period it has read, and to close
// after its plain dump: then the period is set aside, or the connection
// closed. A write of a framed period waits as long for room, as the
// daemon's send time-out lets a plain one.
const int ack_wait_ms = test_bound("ack_wait_ms", client_wait_seconds * 1000);
const int framed_stall_ms = test_bound("framed_stall_ms", client_wait_seconds * 1000);
const int close_wait_ms = test_bound("close_wait_ms", 5'000);

static int unacked_fd = -1;
static char unacked_path[64];
static int release_pipe[2] = {-1, -1};
// Set in a dump child while it writes a framed period to its client.
static bool writing_to_client = false;

// The run is named by its start, to the nanosecond.
static timespec run_started;
period_clock period_now;
static_assert(std::is_trivially_destructible_v<period_clock>);

// How the run before this one stopped, as its stop left it in the state
// directory: what it knew it lost (nothing, after a whole final dump).
// Every framed period of this run names it, so that the gap before the
// first one the collector has tells what it cost; none known (the run was
// killed, or its stop could not tell) says nothing.
static struct {
    bool known;
    char run[32];
    std::uint64_t packets, bytes;
} last_stop;
static_assert(std::is_trivially_destructible_v<decltype(last_stop)>);

void
period_text(char (&name)[64], std::uint64_t sequence, char separator)
{
    std::snprintf(name, sizeof name, "%lld.%09ld%c%" PRIu64, static_cast<long long>(run_started.tv_sec),
                  run_started.tv_nsec, separator, sequence);
}

static void
period_name(char (&name)[64], char separator)
{
    period_text(name, period_now.sequence, separator);
}

/*
 * Points at which the tests kill a writer of a framed period, to show that
 * no moment of its work loses the period. Built in test builds only
 * (NETTALD_TEST_POINTS); elsewhere a point is nothing. There,
 * NETTALD_KILL_AT lists "point@n" items: the writer of period n sends
 * itself SIGKILL at that point, having first written out what it holds.
 * The points: before-write, writing, written and acknowledged in a framed
 * dump, setting-aside with the set-aside file written, not yet renamed.
 */
#ifdef NETTALD_TEST_POINTS
static void
kill_point(const char *point)
{
    const char *list = std::getenv("NETTALD_KILL_AT");
    char item[64];
    std::snprintf(item, sizeof item, "%s@%" PRIu64, point, period_now.sequence);
    for (const char *at = list; at != nullptr && *at != '\0'; at += std::strcspn(at, ","), at += *at == ',') {
        std::size_t length = std::strcspn(at, ",");
        if (length == std::strlen(item) && std::strncmp(at, item, length) == 0) {
            flush_lines();
            raise(SIGKILL);
        }
    }
}
#else
static void
kill_point(const char *)
{
}
#endif

void
start_periods()
{
    clock_gettime(CLOCK_REALTIME, &run_started);
    period_now.sequence = 1;
    period_now.started = run_started.tv_sec;
}

// Reads from a connection what comes until wait_ms after start, at most
// size bytes, and stops after a read that brought `stop`; the count read
// (short at end of file or time-out, and, with until_release, at the
// stop's release).
static std::size_t
read_until(int fd, char *into, std::size_t size, char stop, const timespec &start, int wait_ms,
           bool until_release = false)
{
    std::size_t have = 0;
    while (have < size) {
        int left = wait_ms - elapsed_ms(start);
        pollfd peer[2]{{fd, POLLIN, 0}, {until_release ? release_pipe[0] : -1, POLLIN, 0}};
        if (left <= 0 || poll(peer, 2, left) < 1 || peer[1].revents != 0)
            break;
        ssize_t n = recv(fd, into + have, size - have, MSG_DONTWAIT);
        if (n == -1 && (errno == EINTR || errno == EAGAIN))
            continue;
        if (n <= 0)
            break;
        have += static_cast<std::size_t>(n);
        if (std::memchr(into + have - n, stop, static_cast<std::size_t>(n)) != nullptr)
            break;
    }
    return have;
}

// Other bytes than the hello are the client's own and are discarded at
// the close.
bool
read_hello(int fd)
{
    timespec start;
    clock_gettime(CLOCK_MONOTONIC, &start);
    std::array<char, sizeof frame_hello_line - 1> got;
    std::size_t have = 0;
    while (have < got.size()) {
        std::size_t n = read_until(fd, got.data() + have, got.size() - have, '\n', start, hello_wait_ms);
        if (n == 0 || std::memcmp(got.data() + have, frame_hello_line + have, n) != 0)
            return false;
        have += n;
    }
    return unacked_fd != -1;
}

/*
 * The client has read all it wants once it sees end of file; what it sent
 * and nobody read would turn the close into a reset, and its last read
 * into ECONNRESET. So the child ends its side, reads and discards until
 * the client closes (bounded), then closes.
 */
void
close_connection(int fd)
{
    shutdown(fd, SHUT_WR);
    timespec start;
    clock_gettime(CLOCK_MONOTONIC, &start);
    std::array<char, 4096> discarded;
    while (read_until(fd, discarded.data(), discarded.size(), '\0', start, close_wait_ms) != 0) {
    }
    close(fd);
}

// The framed period into fd, its records' packets and bytes in the totals;
// -1 with errno when a write failed.
static int
write_framed(int fd, std::uint64_t &packets, std::uint64_t &bytes)
{
    char name[64];
    period_name(name, '\t');
    begin_lines(fd);
    add_text("%s%i\t%s\t%lld\t%lld\n", frame_head_word, settings.ipfw_port, name,
             static_cast<long long>(period_now.started), static_cast<long long>(period_now.ended));
    if (last_stop.known)
        add_text("%s%s\t%" PRIu64 "\t%" PRIu64 "\n", frame_lost_word, last_stop.run, last_stop.packets,
                 last_stop.bytes);
    period_totals all = first_records(UINT64_MAX);
    list_records(dump_layout(), packets, bytes);
    if (writing_to_client)
        kill_point("writing");
    add_text("%s%" PRIu64 "\t%" PRIu64 "\t%" PRIu64 "\n", frame_end_word, all.records, all.packets,
             all.bytes);
    return end_lines();
}

// True when the client acknowledged this period within ack_wait_ms.
static bool
read_ack(int fd)
{
    char name[64], want[96];
    period_name(name, '\t');
    int length = std::snprintf(want, sizeof want, "%s%s\n", frame_ack_word, name);
    timespec start;
    clock_gettime(CLOCK_MONOTONIC, &start);
    std::array<char, 128> got;
    std::size_t have = 0;
    while (have < got.size() && std::memchr(got.data(), '\n', have) == nullptr) {
        std::size_t n = read_until(fd, got.data() + have, got.size() - have, '\n', start, ack_wait_ms, true);
        if (n == 0)
            return false;
        have += n;
    }
    return have == static_cast<std::size_t>(length) && std::memcmp(got.data(), want, have) == 0;
}

/*
 * A period its client did not acknowledge goes whole into a file of its
 * own, framed as it was sent: written under a temporary name, synced,
 * renamed, and the directory synced, so that a crash leaves either no file
 * or the whole period. The collector stores it and removes it.
 */
// The name a period is set aside under until it is whole. The process is
// in it: the daemon at its stop may set aside a period that a writer of
// its own is setting aside too, and the daemon removes what a killed
// writer left.
static void
partial_name(char (&partial)[96], std::uint64_t sequence, pid_t pid)
{
    char name[64];
    period_text(name, sequence, '-');
    std::snprintf(partial, sizeof partial, ".%s.%d.partial", name, int(pid));
}

int
set_aside(const char *why)
{
    char name[64], partial[96];
    period_name(name, '-');
    partial_name(partial, period_now.sequence, getpid());
    std::uint64_t packets = 0, bytes = 0;
    int fd = openat(unacked_fd, partial, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    bool written = fd != -1 && write_framed(fd, packets, bytes) == 0;
    if (written)
        kill_point("setting-aside");
    if (!written || fsync(fd) == -1 || close(std::exchange(fd, -1)) == -1 ||
        renameat(unacked_fd, partial, unacked_fd, name) == -1 || fsync(unacked_fd) == -1) {
        int error = errno;
        if (fd != -1)
            close(fd);
        unlinkat(unacked_fd, partial, 0);
        errno = error;
        log_port(LOG_ERR, "can't set aside period %s in %s: %m", name, unacked_path);
        log_loss(unacked_path, 0);
        return -1;
    }
    log_port(LOG_NOTICE, "period %s %s: set aside in %s (%s)", name, why, unacked_path,
             dumped_totals(packets, bytes).text);
    return 0;
}

// True once the stop has released the periods that wait on their clients.
static bool
released()
{
    pollfd release{release_pipe[0], POLLIN, 0};
    return poll(&release, 1, 0) == 1;
}

void
serve_framed(int fd)
{
    std::uint64_t packets, bytes;
    const char *why = "not acknowledged";
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    set_write_stall(framed_stall_ms, release_pipe[0]);
    writing_to_client = true;
    kill_point("before-write");
    int written = write_framed(fd, packets, bytes);
    set_write_stall(-1, -1);
    writing_to_client = false;
    if (written == 0)
        kill_point("written");
    if (written == -1)
        why = "not read whole";
    else if (read_ack(fd)) {
        kill_point("acknowledged");
        close(fd);
        log_port(LOG_NOTICE, "accounting dumped to %s (%s, acknowledged)", sockpath,
                 dumped_totals(packets, bytes).text);
        return;
    } else if (released()) {
        why = "not acknowledged before the stop";
    }
    close(fd);
    if (set_aside(why) == -1)
        _exit(1);
}

void
remove_partial(std::uint64_t sequence, pid_t pid)
{
    char partial[96];
    partial_name(partial, sequence, pid);
    unlinkat(unacked_fd, partial, 0);
}

/*
 * The stop's record, lost.PORT in the state directory: one line, the run,
 * the packets and the bytes. The directory is used only when it is the
 * daemon's alone; the file is read only when it is a plain file of the
 * daemon's with one name, and replaced whole (written aside, synced,
 * renamed), so a crash leaves the old record or the new one. It is
 * removed once read: a run killed before its own stop leaves none, and a
 * later run does not take an older stop for its predecessor's.
 */
static int
open_state_directory()
{
    // A mode wider than the daemon's umask would be set explicitly.
    if (mkdir(state_directory, state_directory_mode) == 0)
        chmod(state_directory, state_directory_mode);
    else if (errno != EEXIST)
        return -1;
    int fd = open(state_directory, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    struct stat directory;
    if (fd == -1 || fstat(fd, &directory) == -1)
        return close_failing(fd, errno);
    if (others_may_plant(directory))
        return close_failing(fd, EACCES);
    return fd;
}

static void
stop_record_name(char (&name)[32], bool partial)
{
    std::snprintf(name, sizeof name, "%slost.%d%s", partial ? "." : "", settings.ipfw_port,
                  partial ? ".partial" : "");
}

void
read_last_stop()
{
    int directory = open_state_directory();
    if (directory == -1)
        return;
    char name[32];
    stop_record_name(name, false);
    int fd = openat(directory, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    struct stat file;
    char text[96] = {};
    ssize_t got = -1;
    bool ours = fd != -1 && fstat(fd, &file) == 0 && S_ISREG(file.st_mode) && file.st_uid == geteuid() &&
                file.st_nlink == 1;
    if (ours)
        got = read(fd, text, sizeof text - 1);
    if (fd != -1)
        close(fd);
    if (ours)
        unlinkat(directory, name, 0);
    close(directory);
    unsigned long long packets, bytes;
    int used = 0;
    if (got > 0 &&
        std::sscanf(text, "%31[0-9.]\t%llu\t%llu\n%n", last_stop.run, &packets, &bytes, &used) == 3 &&
        used == got) {
        last_stop.known = true;
        last_stop.packets = packets;
        last_stop.bytes = bytes;
    }
}

void
keep_stop_record(std::uint64_t packets, std::uint64_t bytes)
{
    int directory = open_state_directory();
    char name[32], partial[32], run[64], text[128];
    stop_record_name(name, false);
    stop_record_name(partial, true);
    std::snprintf(run, sizeof run, "%lld.%09ld", static_cast<long long>(run_started.tv_sec),
                  run_started.tv_nsec);
    int length = std::snprintf(text, sizeof text, "%s\t%" PRIu64 "\t%" PRIu64 "\n", run, packets, bytes);
    if (directory != -1)
        unlinkat(directory, partial, 0);
    int fd = directory == -1
                 ? -1
                 : openat(directory, partial, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd == -1 || write(fd, text, std::size_t(length)) != length || fsync(fd) == -1 ||
        close(std::exchange(fd, -1)) == -1 || renameat(directory, partial, directory, name) == -1 ||
        fsync(directory) == -1) {
        int error = errno;
        if (fd != -1)
            close(fd);
        if (directory != -1)
            unlinkat(directory, partial, 0);
        errno = error;
        log_port(LOG_ERR, "can't keep what the stop lost in %s/%s: %m", state_directory, name);
    }
    if (directory != -1)
        close(directory);
}

/*
 * The set-aside directory is the daemon's alone: made mode 0700, or used
 * only when it is a directory of the daemon's user that nobody else may
 * enter. Files left half-written by a child that was killed go.
 */
int
open_unacked_directory()
{
    std::snprintf(unacked_path, sizeof unacked_path, "%s/%s%d", state_directory, set_aside_name,
                  settings.ipfw_port);
    // A mode wider than the daemon's umask would be set explicitly.
    if (mkdir(state_directory, state_directory_mode) == 0)
        chmod(state_directory, state_directory_mode);
    else if (errno != EEXIST)
        return -1;
    if (mkdir(unacked_path, 0700) == -1 && errno != EEXIST)
        return -1;
    int fd = open(unacked_path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    struct stat directory;
    if (fd == -1 || fstat(fd, &directory) == -1)
        return close_failing(fd, errno);
    if (directory.st_uid != geteuid() || (directory.st_mode & 077) != 0)
        return close_failing(fd, EACCES);
    if (pipe2(release_pipe, O_CLOEXEC | O_NONBLOCK) == -1)
        return close_failing(fd, errno);
    if (DIR *entries = fdopendir(dup(fd))) {
        while (const dirent *entry = readdir(entries))
            if (entry->d_name[0] == '.' && std::strstr(entry->d_name, ".partial") != nullptr)
                unlinkat(fd, entry->d_name, 0);
        closedir(entries);
    }
    unacked_fd = fd;
    return 0;
}

const char *
unacked_directory()
{
    return unacked_path;
}

bool
periods_acknowledged()
{
    return unacked_fd != -1;
}

/*
 * One byte that nobody reads: every dump child that waits on its client,
 * now or later, finds the pipe readable and sets its period aside.
 */
void
release_unacked_periods()
{
    if (release_pipe[1] != -1 && write(release_pipe[1], "R", 1) != 1)
        log_port(LOG_ERR, "write to release pipe: %m");
}
