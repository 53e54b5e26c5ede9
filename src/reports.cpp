// Reports: every text the daemon writes goes out through fd_printf, one
// formatted piece and one write at a time, or, for the listings and the
// status report, through a buffer written in whole lines. The record
// listing walks the chains in bucket and creation order; an accounting dump
// and a status report are written by forked children from their own copy
// of the table while the daemon counts on; a dump into a connection is
// framed and kept until acknowledged when its client asks, and set aside
// in a file of its own when no acknowledgement comes. Also owns the
// dump-request socket's directory and address, and the set-aside
// directory. Reads the flow table and the settings; never changes the
// table except through reset_acct_hash after a successful dump fork.
#include "reports.h"

#include "close_failing.h"
#include "elapsed_ms.h"
#include "flow_table.h"
#include "log.h"
#include "protocol.h"
#include "safe_path.h"
#include "settings.h"

#include <algorithm>
#include <arpa/inet.h>
#include <array>
#include <cerrno>
#include <charconv>
#include <cinttypes>
#include <climits>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <type_traits>
#include <unistd.h>
#include <utility>

char sockpath[sockpath_size];
const char status_path[] = "/var/tmp/nettald_dump";

// A directory that another user owns or may write: what stands in it may
// have been planted there.
static bool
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
static int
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
static void
lock_report_file(int fd, const char *name)
{
    constexpr int lock_wait_seconds = 5;
    constexpr int lock_wait_limit = 60;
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
    // The bound given up at: 5 s, or more for a file that kept growing.
    log_port(LOG_WARNING, "%s still locked after %d s; writing without the lock", name,
             int(deadline.tv_sec - start.tv_sec));
}

void
fd_printf(int fd, const char *format, ...)
{
    va_list ap;
    va_start(ap, format);
    char *text = nullptr;
    int length = vasprintf(&text, format, ap);
    va_end(ap);
    if (length < 0) {
        log_port(LOG_ERR, "%s", log_text_failed);
        _exit(1);
    }
    if (write(fd, text, length) != length) {
        log_port(LOG_ERR, "%s", log_short_write);
        _exit(1);
    }
    std::free(text);
}

/*
 * The listings' text, gathered into writes of many whole lines: a write per
 * field made a dump of a million records take seconds (bench/README.md
 * has what it takes now). A writer is a forked child or a test, one
 * listing at a time, so one static buffer serves. Only whole lines go
 * out, so that a client reading the connection as it comes never sees half
 * of one; a line is a few hundred bytes at most, far below what stays free
 * once the buffer is flushed.
 */
namespace {

struct line_buffer {
    int fd;
    std::size_t used;
    // Whole lines that went out; once a write failed, nothing more goes
    // out and failed holds its errno.
    std::uint64_t lines_out;
    int failed;
    std::array<char, 64 * 1024> text;
};

}  // namespace

static line_buffer out;
static_assert(std::is_trivially_destructible_v<line_buffer>);

constexpr std::size_t line_room = 4096;

// How long a write into a descriptor made non-blocking waits for room (the
// stop's final dump into a FIFO); -1: the descriptor blocks as it will.
static int write_stall_ms = -1;
// Set in a dump child writing a framed period: the stop's release, too,
// ends a write that waits for room.
static bool write_until_release = false;
static int release_pipe[2] = {-1, -1};

// A write may take part of the text (a socket's send timeout after some
// bytes); the rest goes in the next. After a failure the lines that went
// out whole are counted, so that the loss can be told in records.
static void
write_out()
{
    for (std::size_t done = 0; done < out.used && out.failed == 0;) {
        ssize_t n = write(out.fd, out.text.data() + done, out.used - done);
        if (n == -1 && errno == EINTR)
            continue;
        if (n == -1 && errno == EAGAIN && write_stall_ms >= 0) {
            pollfd room[2]{{out.fd, POLLOUT, 0}, {write_until_release ? release_pipe[0] : -1, POLLIN, 0}};
            int ready = poll(room, 2, write_stall_ms);
            if (room[1].revents != 0)
                errno = ECANCELED;
            else if (ready >= 1 || (ready == -1 && errno == EINTR))
                continue;
            else
                errno = ready == 0 ? ETIMEDOUT : errno;
            n = -1;
        }
        if (n <= 0) {
            out.failed = n == 0 ? EIO : errno;
            out.lines_out += std::count(out.text.data(), out.text.data() + done, '\n');
            break;
        }
        done += static_cast<std::size_t>(n);
    }
    if (out.failed == 0)
        out.lines_out += std::count(out.text.data(), out.text.data() + out.used, '\n');
    out.used = 0;
}

static void
begin_lines(int fd)
{
    out.fd = fd;
    out.used = 0;
    out.lines_out = 0;
    out.failed = 0;
}

// Appends formatted text; callers end each line with its own call's
// newline, and only then may the buffer go out.
static void __attribute__((format(printf, 1, 2))) add_text(const char *format, ...)
{
    va_list ap;
    va_start(ap, format);
    std::size_t room = out.text.size() - out.used;
    int length = std::vsnprintf(out.text.data() + out.used, room, format, ap);
    va_end(ap);
    if (length < 0 || static_cast<std::size_t>(length) >= room) {
        log_port(LOG_ERR, "%s", log_text_failed);
        _exit(1);
    }
    out.used += static_cast<std::size_t>(length);
}

// Called after each whole line: writes once the buffer is nearly full.
static void
line_done()
{
    if (out.text.size() - out.used < line_room)
        write_out();
}

// 0 when every line went out, else -1 with errno.
static int
end_lines()
{
    if (out.used != 0)
        write_out();
    errno = out.failed;
    return out.failed == 0 ? 0 : -1;
}

// For the listings that have nothing to save after a failure: the short
// write fd_printf reports, and the end of the writer.
static void
end_lines_or_exit()
{
    if (end_lines() == -1) {
        log_port(LOG_ERR, "%s", log_short_write);
        _exit(1);
    }
}

namespace {

// The protocol database is a file that every lookup would read again; a
// listing asks for each protocol number once.
struct protocol_names {
    std::array<std::int8_t, 256> state{};  // 0 not asked, 1 named, -1 no entry
    std::array<std::array<char, proto_name_max + 1>, 256> name{};
};

}  // namespace

static const char *
protocol_name(protocol_names &cache, std::uint8_t number)
{
    if (cache.state[number] == 0) {
        const protoent *entry = getprotobynumber(number);
        // A name longer than a dump line may hold is written as the number.
        if (entry == nullptr || std::strlen(entry->p_name) > proto_name_max) {
            cache.state[number] = -1;
        } else {
            std::strcpy(cache.name[number].data(), entry->p_name);
            cache.state[number] = 1;
        }
    }
    return cache.state[number] == 1 ? cache.name[number].data() : nullptr;
}

/*
 * A record's fields go into the buffer without printf, which took most of
 * a dump's time (bench/README.md): the text is the one printf gave ("%s"
 * of inet_ntop, "%u", "%d", PRIu64, "%lu"). Numbers and addresses need no
 * check of room: line_done leaves at least line_room free before every
 * record, and they take at most two hundred bytes of a line.
 */
static void
add_char(char c)
{
    out.text[out.used++] = c;
}

// Names come from the protocol database: checked like add_text's text.
static void
add_string(const char *text)
{
    std::size_t length = std::strlen(text);
    if (length >= out.text.size() - out.used - 256) {
        log_port(LOG_ERR, "%s", log_text_failed);
        _exit(1);
    }
    std::memcpy(out.text.data() + out.used, text, length);
    out.used += length;
}

static void
add_number(std::uint64_t value)
{
    char *at = out.text.data() + out.used;
    out.used = static_cast<std::size_t>(std::to_chars(at, at + 20, value).ptr - out.text.data());
}

// IPv4 in dotted decimal, as inet_ntop writes it; IPv6 as inet_ntop writes
// it, the RFC 5952 text.
static void
add_address(const std::uint8_t *address, bool ipv6)
{
    if (ipv6) {
        char *at = out.text.data() + out.used;
        inet_ntop(AF_INET6, address, at, INET6_ADDRSTRLEN);
        out.used += std::strlen(at);
        return;
    }
    for (std::size_t i = 0; i < 4; i++) {
        if (i != 0)
            add_char('.');
        add_number(address[i]);
    }
}

listing_layout
dump_layout()
{
    return {settings.packets_first != 0, settings.verbose != 0, settings.timestamps != 0};
}

// One record's line into the buffer. The keys of both families hold the
// source address, the destination address, the ports and the protocol in
// that order; only the addresses' size and text differ.
template <typename Record>
static void
add_record_line(const listing_layout &layout, protocol_names &names, const Record &r)
{
    static_assert(line_room > 512);
    constexpr bool ipv6 = std::is_same_v<Record, acct_record6>;
    constexpr std::size_t size = ipv6 ? 16 : 4;
    const std::uint8_t *k = r.key.bytes.data();
    const std::uint8_t *ports = k + 2 * size, protocol = k[2 * size + 4];

    if (layout.packets_first)
        add_char(' ');
    add_address(k, ipv6);
    add_char('\t');
    if (layout.verbose) {
        add_number(unsigned{ports[0]} << 8 | ports[1]);
        add_char('\t');
    }
    add_address(k + size, ipv6);
    add_char('\t');
    if (layout.verbose) {
        add_number(unsigned{ports[2]} << 8 | ports[3]);
        add_char('\t');
        if (const char *name = protocol_name(names, protocol))
            add_string(name);
        else
            add_number(protocol);
        add_char('\t');
    }
    add_number(layout.packets_first ? r.packets : r.bytes);
    add_char('\t');
    add_number(layout.packets_first ? r.bytes : r.packets);
    if (layout.timestamps) {
        add_char('\t');
        add_number(static_cast<unsigned long>(r.first_seen));
    }
    add_char('\n');
}

// IPv6 records stand in the chains among the IPv4 ones, in creation order.
static void
list_records(const listing_layout &layout, std::uint64_t &packets, std::uint64_t &bytes)
{
    static protocol_names names;
    packets = 0;
    bytes = 0;
    visit_records([&](const auto &r) {
        add_record_line(layout, names, r);
        line_done();
        packets += r.packets;
        bytes += r.bytes;
    });
    if (overflow_packets != 0) {
        add_text("Accounting threshold exceeded for %" PRIu64 " packet(s) and %" PRIu64 " byte(s)\n",
                 overflow_packets, overflow_bytes);
        line_done();
    }
}

void
print_records(int fd, const listing_layout &layout, std::uint64_t &packets, std::uint64_t &bytes)
{
    begin_lines(fd);
    list_records(layout, packets, bytes);
    end_lines_or_exit();
}

namespace {

// Record lines, and the packets and bytes of a period (the threshold
// line's included).
struct period_totals {
    std::uint64_t records, packets, bytes;
};

}  // namespace

// The threshold line's share of a period: none when there is no line.
static std::uint64_t
threshold_bytes()
{
    return overflow_packets != 0 ? overflow_bytes : 0;
}

// What the first `lines` whole lines of a listing held: records in the
// listing's order, and the threshold line after the last of them.
// UINT64_MAX: the whole period.
static period_totals
first_records(std::uint64_t lines)
{
    period_totals sum{0, 0, 0};
    visit_records([&](const auto &r) {
        if (sum.records < lines) {
            sum.records++;
            sum.packets += r.packets;
            sum.bytes += r.bytes;
        }
    });
    if (sum.records < lines) {
        sum.packets += overflow_packets;
        sum.bytes += threshold_bytes();
    }
    return sum;
}

/*
 * The records, packets and bytes of the period that did not go out when a
 * dump's write failed, logged beside the failed write so that the loss can
 * be matched with the reader's short period; `lines` went out whole, and a
 * line cut part-way counts as lost.
 */
static void
log_loss(const char *where, std::uint64_t lines)
{
    period_totals all = first_records(UINT64_MAX);
    period_totals written = first_records(lines);
    log_port(LOG_WARNING,
             "dump to %s cut short: %" PRIu64 " record(s), %" PRIu64 " packet(s) and %" PRIu64
             " byte(s) of the period not written",
             where, all.records - written.records, all.packets - written.packets, all.bytes - written.bytes);
}

/*
 * What a dump's log line says the period held: the whole of it, and the
 * threshold line's share when it has one. `packets` and `bytes` are the
 * records' sums, as the listing gives them.
 */
namespace {
struct totals_text {
    char text[160];
};
}  // namespace

static totals_text
dumped_totals(std::uint64_t packets, std::uint64_t bytes)
{
    totals_text t;
    if (overflow_packets == 0)
        std::snprintf(t.text, sizeof t.text, "%" PRIu64 " packets, %" PRIu64 " bytes", packets, bytes);
    else
        std::snprintf(t.text, sizeof t.text,
                      "%" PRIu64 " packets, %" PRIu64 " bytes, %" PRIu64 " packets and %" PRIu64
                      " bytes of them in the threshold line",
                      packets + overflow_packets, bytes + overflow_bytes, overflow_packets, overflow_bytes);
    return t;
}

/*
 * Logged once for every period, where it ends (the fork of its writer,
 * the stop's own dump, or the stop without one): what went past the
 * threshold, and the packets of
 * new flows whose record could not get its memory, which the threshold
 * line holds too.
 */
void
log_period_end()
{
    // Datagrams that went into no record because nobody knew their length
    // (tee mode: a length field of 0 and a cut copy, which only a hostile
    // sender or BIG TCP makes).
    if (unknown_length_packets != 0)
        log_port(LOG_WARNING, "%" PRIu64 " datagram(s) of unknown length in the period, not accounted",
                 unknown_length_packets);
    if (overflow_packets != 0)
        log_port(LOG_WARNING,
                 "accounting threshold exceeded for %" PRIu64 " packet(s) and %" PRIu64 " byte(s)",
                 overflow_packets, overflow_bytes);
    if (record_failures != 0) {
        errno = record_failure_errno;
        log_port(LOG_ERR, "%s: %m: %" PRIu64 " packet(s) of new flows counted in the threshold line",
                 log_no_memory, record_failures);
    }
}

// The dump pattern is the operator's strftime format, given at run time.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
static std::size_t
expand_pattern(char *to, std::size_t size, const char *pattern, const std::tm *when)
{
    return std::strftime(to, size, pattern, when);
}
#pragma GCC diagnostic pop

// The dump pattern expanded for now; -1 with errno ENAMETOOLONG when the
// name is too long for the buffer, EINVAL when it is empty.
static int
expand_dump_name(std::array<char, dump_name_size> &name)
{
    std::time_t now = std::time(nullptr);
    const std::tm *local = std::localtime(&now);
    if (expand_pattern(name.data(), name.size(), settings.dumpfile, local) != 0)
        return 0;
    // Too long for the buffer, or empty: a character in front tells which,
    // for it alone fits only when the rest expands to nothing.
    std::array<char, 1 + sizeof settings.dumpfile> marked;
    std::snprintf(marked.data(), marked.size(), "x%s", settings.dumpfile);
    char probe[2];
    errno = expand_pattern(probe, sizeof probe, marked.data(), local) == 1 ? EINVAL : ENAMETOOLONG;
    return -1;
}

// Expands the dump pattern for now and opens the file for appending; logs
// and returns -1 when there is no file to write to.
static int
open_dump_file(std::array<char, dump_name_size> &name)
{
    if (expand_dump_name(name) == -1) {
        bool empty = errno == EINVAL;
        std::snprintf(name.data(), name.size(), "%s", settings.dumpfile);
        if (empty) {
            log_port(LOG_ERR, "can't open %s: the pattern expands to an empty name", name.data());
        } else {
            errno = ENAMETOOLONG;
            log_port(LOG_ERR, "can't open %s: %m", name.data());
        }
        return -1;
    }
    int fd = open_report_file(name.data(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    if (fd == -1) {
        log_port(LOG_ERR, "can't open %s: %m", name.data());
        log_what_stands_at(name.data());
    }
    return fd;
}

int
check_dump_directory()
{
    std::array<char, dump_name_size> name;
    if (expand_dump_name(name) == -1)
        return -1;
    // A detached daemon works in /var/tmp, where a relative name leads then.
    std::array<char, dump_name_size + sizeof "/var/tmp/"> path;
    std::snprintf(path.data(), path.size(), "%s%s", name[0] == '/' || settings.foreground ? "" : "/var/tmp/",
                  name.data());
    const char *leaf;
    bool exposed;
    int directory = open_parent_directory(path.data(), &leaf, &exposed);
    if (directory == -1)
        return -1;
    int error = faccessat(directory, ".", W_OK | X_OK, AT_EACCESS) == -1 ? errno : 0;
    close(directory);
    errno = error;
    return error == 0 ? 0 : -1;
}

// A dump goes into the connection, or into the dump file opened now; -1
// when the file cannot be opened.
static int
dump_destination(int connection, std::array<char, dump_name_size> &name)
{
    return connection != -1 ? connection : open_dump_file(name);
}

/*
 * A writer that failed part-way (the file system full) leaves half a line
 * at the end of the file; the next dump then begins with a newline, so that
 * its first record is not glued to that half. The file is opened for
 * writing only (a FIFO must fail that open), so its last byte is read
 * through a second descriptor of the same file, never of the path.
 */
static void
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

/*
 * The frame of an acknowledged dump. The client's hello asks for it; the
 * first line names the period (the port, the run by its start, the
 * period's number in the run, its start and end), the last one holds its
 * records, packets and bytes (the threshold line's share included), and
 * the acknowledgement repeats the run and the number. No record line can
 * begin with these words.
 */
constexpr char frame_hello[] = "nettald-hello\t1\n";
constexpr char frame_ack[] = "nettald-ack";

// A hello sent right after the connect is normally in the socket before
// the accept; a client of the old kind waits this long for its dump.
constexpr int hello_wait_ms = 20;
// How long a client has to acknowledge a period it has read, and to close
// after its plain dump: then the period is set aside, or the connection
// closed.
constexpr int ack_wait_ms = 60'000;
// How long a write of a framed period waits for room, as the daemon's send
// time-out lets a plain one.
constexpr int framed_stall_ms = 60'000;
constexpr int close_wait_ms = 5'000;
// How long the stop's final dump waits for a FIFO whose reader stopped.
constexpr int stop_stall_ms = 10'000;

static int unacked_fd = -1;
static char unacked_path[64];

// The period now counting: its number in this run and when it began; the
// run is named by its start, to the nanosecond.
static struct {
    timespec run_started;
    std::uint64_t sequence;
    std::time_t started;
    std::time_t ended;  // set for the child, at the fork
} period_now;
static_assert(std::is_trivially_destructible_v<decltype(period_now)>);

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

// The period's name: its run and number, joined by separator ('-' in a
// file name, a tab in the frame's lines).
static void
period_text(char (&name)[64], std::uint64_t sequence, char separator)
{
    std::snprintf(name, sizeof name, "%lld.%09ld%c%" PRIu64,
                  static_cast<long long>(period_now.run_started.tv_sec), period_now.run_started.tv_nsec,
                  separator, sequence);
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
            write_out();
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
    clock_gettime(CLOCK_REALTIME, &period_now.run_started);
    period_now.sequence = 1;
    period_now.started = period_now.run_started.tv_sec;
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

// True when the client's first bytes are the hello and a period not
// acknowledged has somewhere to go. Other bytes are the client's own and
// are discarded at the close.
static bool
read_hello(int fd)
{
    timespec start;
    clock_gettime(CLOCK_MONOTONIC, &start);
    std::array<char, sizeof frame_hello - 1> got;
    std::size_t have = 0;
    while (have < got.size()) {
        std::size_t n = read_until(fd, got.data() + have, got.size() - have, '\n', start, hello_wait_ms);
        if (n == 0 || std::memcmp(got.data() + have, frame_hello + have, n) != 0)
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
static void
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
    add_text("nettald-period\t%i\t%s\t%lld\t%lld\n", settings.ipfw_port, name,
             static_cast<long long>(period_now.started), static_cast<long long>(period_now.ended));
    if (last_stop.known)
        add_text("nettald-lost\t%s\t%" PRIu64 "\t%" PRIu64 "\n", last_stop.run, last_stop.packets,
                 last_stop.bytes);
    period_totals all = first_records(UINT64_MAX);
    list_records(dump_layout(), packets, bytes);
    if (write_until_release)
        kill_point("writing");
    add_text("nettald-end\t%" PRIu64 "\t%" PRIu64 "\t%" PRIu64 "\n", all.records, all.packets, all.bytes);
    return end_lines();
}

// True when the client acknowledged this period within ack_wait_ms.
static bool
read_ack(int fd)
{
    char name[64], want[96];
    period_name(name, '\t');
    int length = std::snprintf(want, sizeof want, "%s\t%s\n", frame_ack, name);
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

static int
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

// The plain listing of the period into fd, named `where` in the log; -1
// when a write failed, the loss logged beside it.
static int
write_listing(int fd, const char *where)
{
    std::uint64_t packets, bytes;
    begin_lines(fd);
    list_records(dump_layout(), packets, bytes);
    if (end_lines() == -1) {
        log_port(LOG_ERR, "%s", log_short_write);
        log_loss(where, out.lines_out);
        return -1;
    }
    log_port(LOG_NOTICE, "accounting dumped to %s (%s)", where, dumped_totals(packets, bytes).text);
    return 0;
}

// The child's work for a connection: the plain listing, or, for a client
// that said hello, the framed period and its acknowledgement.
static void
serve_connection(int fd)
{
    std::uint64_t packets, bytes;
    if (read_hello(fd)) {
        const char *why = "not acknowledged";
        fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
        write_stall_ms = framed_stall_ms;
        write_until_release = true;
        kill_point("before-write");
        int written = write_framed(fd, packets, bytes);
        write_stall_ms = -1;
        write_until_release = false;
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
        return;
    }
    if (write_listing(fd, sockpath) == -1)
        _exit(1);
    close_connection(fd);
}

// One period into a dump file, which it closes; -1 when a write failed,
// which it has logged. A file is locked for the whole dump, so that dumps
// of two children sharing a file never mix their lines.
static int
write_file(int fd, const std::array<char, dump_name_size> &name)
{
    lock_report_file(fd, name.data());
    end_broken_line(fd);
    int listed = write_listing(fd, name.data());
    close(fd);
    return listed;
}

// --- writers ----------------------------------------------------------------

/*
 * Every child the daemon forked for a report has an entry here until it is
 * reaped: its period (number, start and end), where it writes, and what
 * the period held. In socket mode with a set-aside directory the period
 * itself stays in the daemon too, held in the flow table's slot of the
 * entry's number, until its writer has ended well: a writer killed at any
 * moment (before its first line, while it writes, while its client has yet
 * to acknowledge) leaves the period to another writer, which sets it
 * aside; the collector stores a period by its name, so one that reached
 * it already is stored once. A writer that exits with a failure has
 * logged what it lost, as it always did. The number of entries caps the
 * writers: at the cap no dump starts and the period goes on.
 */
constexpr unsigned writers_most = held_period_slots;
// Writers a held period may have before it is given up: a period that
// kills each of its writers (the OOM killer) must not fork for ever.
constexpr unsigned writers_per_period = 8;

namespace {

enum class writer_kind : std::uint8_t { dump, again, status };

struct writer_entry {
    pid_t pid;  // 0: none at work
    writer_kind kind;
    bool held;     // the period is held in the slot of the entry's number
    bool waiting;  // held, and its writer died: another one is due
    unsigned writers;
    std::uint64_t sequence;
    std::time_t started, ended;
    std::uint64_t records, packets, bytes;
    std::array<char, dump_name_size> destination;
};

// The last dump writer reaped, for the status report.
struct writer_outcome {
    bool known;
    int status;
    writer_entry entry;
};

}  // namespace

static std::array<writer_entry, writers_most> writers;
static writer_outcome last_dump;
static bool writers_stopping;  // the stop reaps; it forks no writer any more
static_assert(std::is_trivially_destructible_v<writer_entry> &&
              std::is_trivially_destructible_v<writer_outcome>);

// A free entry's number, or -1 at the cap (logged: what was asked for
// does not happen).
static int
free_writer(const char *asked)
{
    for (unsigned i = 0; i < writers.size(); i++)
        if (writers[i].pid == 0 && !writers[i].held)
            return static_cast<int>(i);
    log_port(LOG_WARNING, "%u writers at work: no %s now, the period goes on", writers_most, asked);
    return -1;
}

// An entry for the period now ending, written by pid into destination.
static void
record_writer(unsigned slot, pid_t pid, writer_kind kind, const char *destination)
{
    writer_entry &w = writers[slot];
    w = writer_entry{};
    w.pid = pid;
    w.kind = kind;
    w.writers = 1;
    w.sequence = period_now.sequence;
    w.started = period_now.started;
    w.ended = period_now.ended;
    w.records = records_in_hash;
    w.packets = period_packets;
    w.bytes = period_bytes;
    std::snprintf(w.destination.data(), w.destination.size(), "%s", destination);
}

// The period of an entry becomes the one period_now names, for a writer
// that writes it again.
static void
name_period_of(const writer_entry &w)
{
    period_now.sequence = w.sequence;
    period_now.started = w.started;
    period_now.ended = w.ended;
}

// How a writer ended, as the log and the status report say it.
static void
outcome_text(char (&text)[48], int status)
{
    if (WIFSIGNALED(status))
        std::snprintf(text, sizeof text, "killed by signal %d", WTERMSIG(status));
    else if (WIFEXITED(status) && WEXITSTATUS(status) != 0)
        std::snprintf(text, sizeof text, "exited with status %d", WEXITSTATUS(status));
    else
        std::snprintf(text, sizeof text, "ended well");
}

static bool
ended_well(int status)
{
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

void
writer_ended(pid_t pid, int status)
{
    auto w =
        std::find_if(writers.begin(), writers.end(), [&](const writer_entry &e) { return e.pid == pid; });
    if (w == writers.end())
        return;
    auto slot = static_cast<unsigned>(w - writers.begin());
    char how[48];
    outcome_text(how, status);
    if (w->kind == writer_kind::status) {
        if (!ended_well(status))
            log_port(LOG_WARNING, "writer %d for the status report %s", int(pid), how);
        *w = writer_entry{};
        return;
    }
    last_dump = writer_outcome{true, status, *w};
    w->pid = 0;
    if (w->held && WIFSIGNALED(status)) {  // it may have been setting the period aside
        char partial[96];
        partial_name(partial, w->sequence, pid);
        unlinkat(unacked_fd, partial, 0);
    }
    bool again = w->held && WIFSIGNALED(status) && w->writers < writers_per_period;
    if (!ended_well(status)) {
        char name[64], fate[64];
        period_text(name, w->sequence, '-');
        if (again)
            std::snprintf(fate, sizeof fate, "held for another writer");
        else if (w->held && WIFSIGNALED(status))
            std::snprintf(fate, sizeof fate, "lost after %u writers", w->writers);
        else if (WIFSIGNALED(status))
            std::snprintf(fate, sizeof fate, "lost in part or whole");
        else
            std::snprintf(fate, sizeof fate, "not written whole");
        log_port(LOG_WARNING, "writer %d for period %s to %s %s: %" PRIu64 " packets, %" PRIu64 " bytes, %s",
                 int(pid), name, w->destination.data(), how, w->packets, w->bytes, fate);
    }
    if (again) {
        w->waiting = true;
        return;
    }
    if (w->held)
        release_held_period(slot);
    *w = writer_entry{};
}

void
serve_held_periods(fork_function fork_writer)
{
    for (unsigned slot = 0; slot < writers.size() && !writers_stopping; slot++) {
        writer_entry &w = writers[slot];
        if (!w.waiting)
            continue;
        pid_t pid = fork_writer();
        if (pid == -1) {
            log_port(LOG_ERR, "fork: %m");
            return;  // the period stays held; the next reaped writer tries again
        }
        if (pid == 0) {
            swap_held_period(slot);
            name_period_of(w);
            _exit(set_aside("left by a writer that was killed") == -1 ? 1 : 0);
        }
        w.pid = pid;
        w.kind = writer_kind::again;
        w.waiting = false;
        w.writers++;
        std::snprintf(w.destination.data(), w.destination.size(), "%s", unacked_path);
    }
}

void
stop_writers()
{
    writers_stopping = true;
}

void
set_aside_held_periods(std::uint64_t &lost_packets, std::uint64_t &lost_bytes)
{
    auto counting = period_now;
    for (unsigned slot = 0; slot < writers.size(); slot++) {
        writer_entry &w = writers[slot];
        if (!w.held)
            continue;
        swap_held_period(slot);
        name_period_of(w);
        if (set_aside(w.pid != 0 ? "still with its writer at the stop"
                                 : "left by a writer that was killed") == -1) {
            lost_packets += w.packets;
            lost_bytes += w.bytes;
        }
        swap_held_period(slot);
        release_held_period(slot);
        w = writer_entry{};
    }
    period_now = counting;
}

// The status report's line on the last dump writer that ended.
static void
add_last_dump()
{
    if (!last_dump.known) {
        add_text("Last dump: none ended yet\n");
        return;
    }
    const writer_entry &w = last_dump.entry;
    char name[64], how[48];
    period_text(name, w.sequence, '-');
    outcome_text(how, last_dump.status);
    add_text("Last dump: period %s to %s %s (%" PRIu64 " records, %" PRIu64 " packets, %" PRIu64 " bytes)\n",
             name, w.destination.data(), how, w.records, w.packets, w.bytes);
}

/*
 * The file is opened in the daemon, before the fork, so that a file that
 * cannot be opened costs no period: the table is kept, as after a failed
 * fork, and its records go into the next dump. So is a period asked for
 * while writers_most writers are at work.
 */
void
start_dump(int connection, fork_function fork_writer)
{
    int slot = free_writer("dump");
    if (slot == -1) {
        if (connection != -1)
            close(connection);
        return;
    }
    std::array<char, dump_name_size> name;
    int fd = dump_destination(connection, name);
    if (fd == -1)
        return;

    period_now.ended = std::time(nullptr);
    pid_t pid = fork_writer();
    if (pid == -1) {
        log_port(LOG_ERR, "fork: %m");
        close(fd);  // a client then sees end of file at once
        return;
    }
    if (pid == 0) {
        if (connection != -1)
            serve_connection(fd);
        else if (write_file(fd, name) == -1)
            _exit(1);
        _exit(0);
    }
    close(fd);
    record_writer(static_cast<unsigned>(slot), pid, writer_kind::dump,
                  connection != -1 ? sockpath : name.data());
    log_period_end();
    if (connection != -1 && unacked_fd != -1) {
        hold_acct_hash(static_cast<unsigned>(slot));
        writers[slot].held = true;
    } else {
        reset_acct_hash();
    }
    period_now.sequence++;
    period_now.started = period_now.ended;
}

/*
 * The stop's final dump, written by the daemon itself. A FIFO whose reader
 * stopped reading must not hold the stop for ever: its writes wait a
 * bounded time for room, then the dump ends as a failed write does.
 */
int
write_dump(int connection)
{
    std::array<char, dump_name_size> name;
    int fd = dump_destination(connection, name);
    if (fd == -1)
        return -1;
    log_period_end();
    if (connection != -1) {
        serve_connection(fd);
        return 0;
    }
    struct stat file;
    if (fstat(fd, &file) == 0 && !S_ISREG(file.st_mode)) {
        fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
        write_stall_ms = stop_stall_ms;
    }
    return write_file(fd, name);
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
    std::snprintf(run, sizeof run, "%lld.%09ld", static_cast<long long>(period_now.run_started.tv_sec),
                  period_now.run_started.tv_nsec);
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
    std::snprintf(unacked_path, sizeof unacked_path, "%s/unacked.%d", state_directory, settings.ipfw_port);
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

/*
 * Only the owner of the directory can reach the socket, so the directory
 * must be root's alone and really a directory: lstat, so that a link to a
 * fitting directory is refused too. In sticky /tmp nobody else can rename
 * or remove a directory of root's once it has passed.
 */
// The socket this daemon bound, by identity: the stop removes it and
// nothing else, should another daemon of the port have replaced it since.
static struct {
    bool bound;
    dev_t device;
    ino_t inode;
} socket_identity;
static_assert(std::is_trivially_destructible_v<decltype(socket_identity)>);

static const char *
socket_leaf()
{
    return sockpath + sizeof socket_directory;  // past the slash
}

// Removes name in directory, and if it is a directory all that it holds,
// following no link; 0 also when nothing is there. Deeper than a few
// levels is not a leftover of ours: -1 with ELOOP.
static int
remove_entry(int directory, const char *name, int depth)
{
    if (unlinkat(directory, name, 0) == 0 || errno == ENOENT)
        return 0;
    if (errno != EISDIR)
        return -1;
    if (depth == 16) {
        errno = ELOOP;
        return -1;
    }
    int fd = openat(directory, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    DIR *below = fd == -1 ? nullptr : fdopendir(fd);
    if (below == nullptr)
        return close_failing(fd, errno);
    int rc = 0;
    while (const dirent *e = readdir(below))
        if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0 &&
            remove_entry(dirfd(below), e->d_name, depth + 1) == -1)
            rc = -1;
    closedir(below);
    return rc == -1 ? -1 : unlinkat(directory, name, AT_REMOVEDIR);
}

int
create_unix_socket()
{
    if (mkdir(socket_directory, 0700) == -1 && errno != EEXIST)
        return -1;
    int directory = open(socket_directory, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    struct stat place;
    if (directory == -1 || fstat(directory, &place) == -1)
        return close_failing(directory, errno == ELOOP ? ENOTDIR : errno);
    if (!socket_directory_trusted(place)) {
        close(directory);
        log_port(LOG_ERR, "%s is not a directory of root's with mode 0700; socket mode refused",
                 socket_directory);
        errno = EACCES;
        return -1;
    }

    std::snprintf(sockpath, sizeof sockpath, "%s/nettal.%d", socket_directory, settings.ipfw_port);
    // Whatever stands at the name was left by an earlier run, or made by
    // someone before the directory became root's alone: it goes.
    int removed = remove_entry(directory, socket_leaf(), 0);
    if (removed == -1) {
        close(directory);
        log_port(LOG_ERR, "can't remove what stands at %s: %m", sockpath);
        return -1;
    }
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd == -1)
        return close_failing(directory, errno);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // Linux has no length byte and 108 bytes of path: the names formed
    // here always fit whole.
    static_assert(sizeof socket_directory + sizeof "nettal.65535" <= sizeof address.sun_path);
    std::memcpy(address.sun_path, sockpath, std::min(std::strlen(sockpath), sizeof address.sun_path - 1));
    if (bind(fd, reinterpret_cast<const sockaddr *>(&address), sizeof address) == -1) {
        close(directory);
        return close_failing(fd, errno);
    }
    struct stat bound;
    if (fstatat(directory, socket_leaf(), &bound, AT_SYMLINK_NOFOLLOW) == 0)
        socket_identity = {true, bound.st_dev, bound.st_ino};
    close(directory);
    return fd;
}

void
remove_unix_socket()
{
    if (!socket_identity.bound)
        return;
    int directory = open(socket_directory, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    struct stat now;
    if (directory != -1 && fstatat(directory, socket_leaf(), &now, AT_SYMLINK_NOFOLLOW) == 0 &&
        S_ISSOCK(now.st_mode) && now.st_dev == socket_identity.device && now.st_ino == socket_identity.inode)
        unlinkat(directory, socket_leaf(), 0);
    if (directory != -1)
        close(directory);
}

// The daemon's usage at the last status request, handed to the child.
static rusage status_usage;

void
start_status_dump(fork_function fork_writer)
{
    const rusage *usage = &status_usage;
    if (getrusage(RUSAGE_SELF, &status_usage) == -1) {
        log_port(LOG_ERR, "getrusage: %m");
        usage = nullptr;
    }
    int slot = free_writer("status report");
    if (slot == -1)
        return;
    pid_t pid = fork_writer();
    if (pid == -1) {
        log_port(LOG_ERR, "fork: %m");
        return;
    }
    if (pid == 0) {
        status_dump(usage);
        _exit(0);
    }
    writers[slot] = writer_entry{};
    writers[slot].pid = pid;
    writers[slot].kind = writer_kind::status;
}

// Every step along a chain waits for memory; walking several chains in
// step lets those waits overlap.
static void
chain_lengths(std::array<std::uint32_t, hash_buckets> &lengths)
{
    constexpr std::size_t lanes = 16;
    static_assert(hash_buckets % lanes == 0);
    for (std::size_t b = 0; b < hash_buckets; b += lanes) {
        std::array<record_number, lanes> at;
        for (std::size_t i = 0; i < lanes; i++) {
            at[i] = acct_hash[b + i];
            lengths[b + i] = 0;
        }
        for (bool walking = true; walking;) {
            walking = false;
            for (std::size_t i = 0; i < lanes; i++) {
                if (at[i] != no_record) {
                    lengths[b + i]++;
                    at[i] = is_ipv6_record(at[i]) ? ipv6_record(at[i])->next : ipv4_record(at[i])->next;
                    walking = true;
                }
            }
        }
    }
}

// The counts of the report are shown as the 32-bit signed values they
// have always been shown as.
static int
as_int(long value)
{
    return static_cast<int>(static_cast<std::int32_t>(value));
}

void
print_status(int fd, const rusage *usage, std::time_t now)
{
    begin_lines(fd);
    add_text("\n\n\tNettald status dump on %s\n", std::ctime(&now));
    add_text("Nettald version %s\n", version_id);
    add_text("Compiled on %s\n", NETTALD_BUILD_TIME);
    add_text("Started at %s", std::ctime(&start_time));
    add_last_dump();
    add_text("\n");
    if (usage != nullptr) {
        add_text("Resource usage:\n");
        add_text("\t%d.%01du + %d.%01ds time\n", as_int(usage->ru_utime.tv_sec),
                 as_int(usage->ru_utime.tv_usec / 100000), as_int(usage->ru_stime.tv_sec),
                 as_int(usage->ru_stime.tv_usec / 100000));
        add_text("\t%d maxrss\n", as_int(usage->ru_maxrss));
        add_text("\t%d + %d flts\n", as_int(usage->ru_minflt), as_int(usage->ru_majflt));
        add_text("\t%d swaps\n", as_int(usage->ru_nswap));
        add_text("\t%di + %do ops\n", as_int(usage->ru_inblock), as_int(usage->ru_oublock));
        add_text("\t%d signals\n", as_int(usage->ru_nsignals));
        add_text("\t%d + %d csw\n", as_int(usage->ru_nvcsw), as_int(usage->ru_nivcsw));
    }

    add_text("\nHash usage statistic:\n");
    static std::array<std::uint32_t, hash_buckets> lengths;
    chain_lengths(lengths);
    int buckets_in_use = 0;
    for (std::size_t b = 0; b < hash_buckets; b++) {
        std::uint32_t length = lengths[b];
        if (length != 0) {
            add_text("\t%05i:%i\n", static_cast<int>(b), as_int(length));
            line_done();
            buckets_in_use++;
        }
    }
    // "~%i bytes" is the report's own 40 per record, which readers of it
    // know: a record takes 48 bytes (64 for IPv6), and what a million of
    // them keep resident, the index with them, is in bench/README.md.
    add_text("\n\tTotal number of records in hash: %i ( ~%i bytes, %i buckets in use)\n\n",
             as_int(records_in_hash), as_int(records_in_hash * 40u), buckets_in_use);

    add_text("Current accounting records:\n");
    listing_layout layout = dump_layout();
    layout.timestamps = true;
    std::uint64_t packets, bytes;
    list_records(layout, packets, bytes);
    // The totals in full: below 2^31 the same text as the signed 32-bit
    // values shown before, beyond it the true figure, not a negative one.
    add_text("\n\tTotal number of packets accounted: %" PRIu64 " (%" PRIu64 " bytes)\n\n", packets, bytes);
    // Only when there are any, so that every other report reads as before.
    if (unknown_length_packets != 0)
        add_text("\tTotal number of packets of unknown length: %" PRIu64 " (not accounted)\n\n",
                 unknown_length_packets);
    end_lines_or_exit();
}

// Appends one report to the status file, shared by the daemons of every
// port; locked for the whole report, so that overlapping reports never mix.
void
status_dump(const rusage *usage)
{
    std::time_t now = std::time(nullptr);
    int fd = open_report_file(status_path, O_WRONLY | O_CREAT | O_APPEND, 0644);
    if (fd == -1) {
        log_port(LOG_ERR, "can't open %s: %m", status_path);
        log_what_stands_at(status_path);
        _exit(1);
    }
    lock_report_file(fd, status_path);
    print_status(fd, usage, now);
    close(fd);
    log_port(LOG_NOTICE, "Nettald dump finished to %s", status_path);
}
