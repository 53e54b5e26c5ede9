// Reports: every text the daemon writes goes out through fd_printf, one
// formatted piece and one write at a time, or, for the listings and the
// status report, through a buffer written in whole lines. The record
// listing walks the chains in bucket and creation order; an accounting dump
// and a status report are written by forked children from their own copy
// of the table while the daemon counts on. Also owns the dump-request socket's directory
// and address. Reads the flow table and the settings; never changes the
// table except through reset_acct_hash after a successful dump fork.
#include "reports.h"

#include "flow_table.h"
#include "settings.h"

#include <algorithm>
#include <arpa/inet.h>
#include <array>
#include <cerrno>
#include <charconv>
#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <syslog.h>
#include <type_traits>
#include <unistd.h>

char sockpath[sockpath_size];
const char status_path[] = "/var/tmp/nettald_dump";

constexpr char socket_directory[] = "/tmp/nettal";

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
 * symbolic link on the way is followed only where nobody else can have
 * planted it: in a directory of the daemon's alone, or when the link is the
 * daemon's user's or the directory owner's (the kernel's protected_symlinks
 * rule, kept whatever that says), so that /var/run works and a link that a
 * user made in /tmp leads nowhere. -1 with errno.
 */
static int
open_parent_directory(const char *path, const char **leaf)
{
    int directory = open(path[0] == '/' ? "/" : ".", O_PATH | O_DIRECTORY | O_CLOEXEC);
    for (const char *at = path; directory != -1;) {
        while (*at == '/')
            at++;
        const char *end = std::strchr(at, '/');
        if (end == nullptr) {
            *leaf = at;
            return directory;
        }
        std::array<char, NAME_MAX + 1> name;
        int next = -1, error = 0;
        struct stat step, place;
        if (static_cast<std::size_t>(end - at) >= name.size()) {
            error = ENAMETOOLONG;
        } else {
            std::memcpy(name.data(), at, end - at);
            name[end - at] = '\0';
            if ((next = openat(directory, name.data(), O_PATH | O_NOFOLLOW | O_CLOEXEC)) == -1 ||
                fstat(next, &step) == -1 || fstat(directory, &place) == -1)
                error = errno;
            else if (S_ISLNK(step.st_mode) && others_may_plant(place) && step.st_uid != geteuid() &&
                     step.st_uid != place.st_uid)
                error = EACCES;
            else if (S_ISLNK(step.st_mode)) {
                close(next);
                if ((next = openat(directory, name.data(), O_PATH | O_DIRECTORY | O_CLOEXEC)) == -1)
                    error = errno;
            }
        }
        close(directory);
        directory = next;
        if (error != 0) {
            if (next != -1)
                close(next);
            errno = error;
            return -1;
        }
        at = end;
    }
    return -1;
}

/*
 * Every such path may stand in a directory that others can write (relative
 * names land in world-writable /var/tmp), where anybody can plant a link, a
 * FIFO or a file of their own. The file is opened relative to the directory
 * reached, so that the directory examined is the one the file was found in.
 * Never a link (O_NOFOLLOW), never a wait (O_NONBLOCK: a FIFO without a
 * reader fails with ENXIO; cleared again at once, so that writes behave as
 * usual). In a directory that another user owns or may write, the file must
 * moreover be the daemon's own (EACCES: someone else could read it or hold
 * a reader on it) and, if a regular file, have no second name (EMLINK: a
 * hard link would carry the write into another file) - the rules of the
 * kernel's fs.protected_* settings, kept whatever those say. Elsewhere only
 * root can have put a file there, and it is used as found. O_TRUNC waits
 * for the checks.
 */
int
open_report_file(const char *path, int flags, mode_t mode)
{
    const char *leaf;
    int directory = open_parent_directory(path, &leaf);
    if (directory == -1)
        return -1;
    struct stat place, file;
    int fd = -1, error = 0;
    if (fstat(directory, &place) == -1)
        error = errno;
    else if ((fd = openat(directory, leaf, (flags & ~O_TRUNC) | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, mode)) == -1)
        error = errno;
    else if (fstat(fd, &file) == -1)
        error = errno;
    else if (others_may_plant(place)) {
        if (file.st_uid != geteuid())
            error = EACCES;
        else if (S_ISREG(file.st_mode) && file.st_nlink > 1)
            error = EMLINK;
    }
    if (error == 0 && S_ISREG(file.st_mode) && (flags & O_TRUNC) && ftruncate(fd, 0) == -1)
        error = errno;
    close(directory);
    if (error != 0) {
        if (fd != -1)
            close(fd);
        errno = error;
        return -1;
    }
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    return fd;
}

/*
 * Anybody who can open a report file can hold a lock on it for ever. Wait
 * for the lock a bounded time, then write all the same and say so: a
 * report whose lines may mix with another's costs less than a writer that
 * never ends, or a daemon that cannot stop. While the file grows the holder
 * is a writer at work (a dump of a million records takes seconds), and the
 * wait goes on.
 */
static void
lock_report_file(int fd, const char *name)
{
    constexpr int lock_wait_seconds = 5;
    constexpr timespec retry_pause{0, 10'000'000};
    timespec deadline;
    clock_gettime(CLOCK_MONOTONIC, &deadline);
    deadline.tv_sec += lock_wait_seconds;
    struct stat file;
    off_t size = fstat(fd, &file) == 0 ? file.st_size : 0;
    for (;;) {
        if (flock(fd, LOCK_EX | LOCK_NB) == 0)
            return;
        if (errno != EWOULDBLOCK && errno != EINTR) {
            syslog(LOG_WARNING, "(port %i) flock(%s): %m; writing without the lock", settings.ipfw_port,
                   name);
            return;
        }
        timespec now;
        clock_gettime(CLOCK_MONOTONIC, &now);
        if (now.tv_sec > deadline.tv_sec ||
            (now.tv_sec == deadline.tv_sec && now.tv_nsec >= deadline.tv_nsec)) {
            if (fstat(fd, &file) == -1 || file.st_size == size)
                break;
            size = file.st_size;
            deadline = now;
            deadline.tv_sec += lock_wait_seconds;
        }
        nanosleep(&retry_pause, nullptr);
    }
    syslog(LOG_WARNING, "(port %i) %s still locked after %d s; writing without the lock",
           settings.ipfw_port, name, lock_wait_seconds);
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
        syslog(LOG_ERR, "(port %d) fd_printf: vasprintf() failed", settings.ipfw_port);
        _exit(1);
    }
    if (write(fd, text, length) != length) {
        syslog(LOG_ERR, "(port %d) fd_printf: short write", settings.ipfw_port);
        _exit(1);
    }
    std::free(text);
}

/*
 * The listings' text, gathered into writes of many whole lines: a write per
 * field made a dump of a million records take seconds. A writer is a
 * forked child or a test, one listing at a time, so one static buffer
 * serves. Only whole lines go out, so that a client reading the
 * connection as it comes never sees half of one; a line is a few hundred
 * bytes at most, far below what stays free once the buffer is flushed.
 */
namespace {

struct line_buffer {
    int fd;
    std::size_t used;
    std::array<char, 64 * 1024> text;
};

}  // namespace

static line_buffer out;
static_assert(std::is_trivially_destructible_v<line_buffer>);

constexpr std::size_t line_room = 4096;

// A write may take part of the text (a socket's send timeout after some
// bytes); the rest goes in the next. Failing is the short write fd_printf
// reports.
static void
write_out()
{
    for (std::size_t done = 0; done < out.used;) {
        ssize_t n = write(out.fd, out.text.data() + done, out.used - done);
        if (n <= 0) {
            syslog(LOG_ERR, "(port %d) fd_printf: short write", settings.ipfw_port);
            _exit(1);
        }
        done += static_cast<std::size_t>(n);
    }
    out.used = 0;
}

static void
begin_lines(int fd)
{
    out.fd = fd;
    out.used = 0;
}

// Appends formatted text; callers end each line with its own call's
// newline, and only then may the buffer go out.
static void __attribute__((format(printf, 1, 2)))
add_text(const char *format, ...)
{
    va_list ap;
    va_start(ap, format);
    std::size_t room = out.text.size() - out.used;
    int length = std::vsnprintf(out.text.data() + out.used, room, format, ap);
    va_end(ap);
    if (length < 0 || static_cast<std::size_t>(length) >= room) {
        syslog(LOG_ERR, "(port %d) fd_printf: vasprintf() failed", settings.ipfw_port);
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

static void
end_lines()
{
    if (out.used != 0)
        write_out();
}

namespace {

// The protocol database is a file that every lookup would read again; a
// listing asks for each protocol number once.
struct protocol_names {
    std::array<std::int8_t, 256> state{};  // 0 not asked, 1 named, -1 no entry
    std::array<std::array<char, 64>, 256> name{};
};

}  // namespace

static const char *
protocol_name(protocol_names &cache, std::uint8_t number)
{
    if (cache.state[number] == 0) {
        const protoent *entry = getprotobynumber(number);
        if (entry == nullptr) {
            cache.state[number] = -1;
        } else if (std::strlen(entry->p_name) >= cache.name[number].size()) {
            return entry->p_name;  // too long to keep: asked again next time
        } else {
            std::strcpy(cache.name[number].data(), entry->p_name);
            cache.state[number] = 1;
        }
    }
    return cache.state[number] == 1 ? cache.name[number].data() : nullptr;
}

static unsigned
port_number(const flow_key &key, std::size_t at)
{
    return unsigned{key.bytes[at]} << 8 | key.bytes[at + 1];
}

/*
 * A record's fields go into the buffer without printf, which took most of
 * a dump's time: the text is the one printf gave ("%s" of inet_ntoa, "%u",
 * "%d", PRIu64, "%lu"). Numbers and addresses need no check of room:
 * line_done leaves at least line_room free before every record, and they
 * take at most a hundred bytes of a line.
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
    if (length >= out.text.size() - out.used - 128) {
        syslog(LOG_ERR, "(port %d) fd_printf: vasprintf() failed", settings.ipfw_port);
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

static void
add_address(const flow_key &key, std::size_t at)
{
    for (std::size_t i = 0; i < 4; i++) {
        if (i != 0)
            add_char('.');
        add_number(key.bytes[at + i]);
    }
}

listing_layout
dump_layout()
{
    return {settings.packets_first != 0, settings.verbose != 0, settings.timestamps != 0};
}

// One record's line into the buffer.
static void
add_record(const listing_layout &layout, protocol_names &names, const acct_record &r)
{
    static_assert(line_room > 256);
    if (layout.packets_first)
        add_char(' ');
    add_address(r.key, 0);
    add_char('\t');
    if (layout.verbose) {
        add_number(port_number(r.key, 8));
        add_char('\t');
    }
    add_address(r.key, 4);
    add_char('\t');
    if (layout.verbose) {
        add_number(port_number(r.key, 10));
        add_char('\t');
        if (const char *name = protocol_name(names, r.key.bytes[12]))
            add_string(name);
        else
            add_number(r.key.bytes[12]);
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

static void
list_records(const listing_layout &layout, std::uint64_t &packets, std::uint64_t &bytes)
{
    static protocol_names names;
    packets = 0;
    bytes = 0;
    for (const acct_record *head : acct_hash) {
        for (const acct_record *r = head; r != nullptr; r = r->next) {
            add_record(layout, names, *r);
            line_done();
            packets += r->packets;
            bytes += r->bytes;
        }
    }
    if (overflow_packets != 0) {
        add_text("Accounting threshold exceeded for %" PRIu64 " packet(s) and %" PRIu64 " byte(s)\n",
                 overflow_packets, overflow_bytes);
        line_done();
        syslog(LOG_WARNING,
               "(port %d) accounting threshold exceeded for %" PRIu64 " packet(s) and %" PRIu64 " byte(s)\n",
               settings.ipfw_port, overflow_packets, overflow_bytes);
    }
}

void
print_records(int fd, const listing_layout &layout, std::uint64_t &packets, std::uint64_t &bytes)
{
    begin_lines(fd);
    list_records(layout, packets, bytes);
    end_lines();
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

// Expands the dump pattern for now and opens the file for appending; logs
// and returns -1 when there is no file to write to.
static int
open_dump_file(std::array<char, dump_name_size> &name)
{
    std::time_t now = std::time(nullptr);
    const std::tm *local = std::localtime(&now);
    if (expand_pattern(name.data(), name.size(), settings.dumpfile, local) == 0) {
        // Too long for the buffer, or empty: a character in front tells
        // which, for it alone fits only when the rest expands to nothing.
        std::array<char, 1 + sizeof settings.dumpfile> marked;
        std::snprintf(marked.data(), marked.size(), "x%s", settings.dumpfile);
        char probe[2];
        bool empty = expand_pattern(probe, sizeof probe, marked.data(), local) == 1;
        std::snprintf(name.data(), name.size(), "%s", settings.dumpfile);
        if (empty) {
            syslog(LOG_ERR, "(port %i) can't open %s: the pattern expands to an empty name",
                   settings.ipfw_port, name.data());
        } else {
            errno = ENAMETOOLONG;
            syslog(LOG_ERR, "(port %i) can't open %s: %m", settings.ipfw_port, name.data());
        }
        return -1;
    }
    int fd = open_report_file(name.data(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    if (fd == -1)
        syslog(LOG_ERR, "(port %i) can't open %s: %m", settings.ipfw_port, name.data());
    return fd;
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

// Writes one period into fd, which it closes, and logs where it went. A
// file is locked for the whole dump, so that dumps of two children sharing
// a file never mix their lines.
static void
write_records(int fd, int connection, const std::array<char, dump_name_size> &name)
{
    bool file = connection == -1;
    if (file) {
        lock_report_file(fd, name.data());
        end_broken_line(fd);
    }
    std::uint64_t packets, bytes;
    print_records(fd, dump_layout(), packets, bytes);
    close(fd);
    syslog(LOG_NOTICE, "(port %i) accounting dumped to %s (%" PRIu64 " packets, %" PRIu64 " bytes)",
           settings.ipfw_port, file ? name.data() : sockpath, packets, bytes);
}

/*
 * The file is opened in the daemon, before the fork, so that a file that
 * cannot be opened costs no period: the table is kept, as after a failed
 * fork, and its records go into the next dump.
 */
void
start_dump(int connection, fork_function fork_writer)
{
    std::array<char, dump_name_size> name;
    int fd = dump_destination(connection, name);
    if (fd == -1)
        return;

    pid_t pid = fork_writer();
    if (pid == -1) {
        syslog(LOG_ERR, "(port %i) fork: %m", settings.ipfw_port);
        close(fd);  // a client then sees end of file at once
        return;
    }
    if (pid == 0) {
        write_records(fd, connection, name);
        _exit(0);
    }
    close(fd);
    reset_acct_hash();
}

void
write_dump(int connection)
{
    std::array<char, dump_name_size> name;
    int fd = dump_destination(connection, name);
    if (fd == -1)
        _exit(1);
    write_records(fd, connection, name);
}

/*
 * Only the owner of the directory can reach the socket, so the directory
 * must be root's alone and really a directory: lstat, so that a link to a
 * fitting directory is refused too. In sticky /tmp nobody else can rename
 * or remove a directory of root's once it has passed.
 */
int
create_unix_socket()
{
    struct stat directory;
    if (lstat(socket_directory, &directory) == 0) {
        if (!S_ISDIR(directory.st_mode)) {
            errno = ENOTDIR;
            return -1;
        }
        if ((directory.st_mode & 0777) != 0700 || directory.st_uid != 0) {
            errno = EACCES;
            return -1;
        }
    } else if (errno != ENOENT || mkdir(socket_directory, 0700) == -1) {
        return -1;
    }

    std::snprintf(sockpath, sizeof sockpath, "/tmp/nettal/nettal.%d", settings.ipfw_port);
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd == -1)
        return -1;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // Linux has no length byte and 108 bytes of path: the names formed
    // here (at most 24 characters) always fit whole.
    static_assert(sizeof "/tmp/nettal/nettal.65535" <= sizeof address.sun_path);
    std::memcpy(address.sun_path, sockpath,
                std::min(std::strlen(sockpath), sizeof address.sun_path - 1));
    unlink(sockpath);  // left by an earlier run
    if (bind(fd, reinterpret_cast<const sockaddr *>(&address), sizeof address) == -1) {
        int saved = errno;
        close(fd);
        errno = saved;
        return -1;
    }
    return fd;
}

// The daemon's usage at the last status request, handed to the child.
static rusage status_usage;

void
start_status_dump(fork_function fork_writer)
{
    const rusage *usage = &status_usage;
    if (getrusage(RUSAGE_SELF, &status_usage) == -1) {
        syslog(LOG_ERR, "(port %i) getrusage: %m", settings.ipfw_port);
        usage = nullptr;
    }
    pid_t pid = fork_writer();
    if (pid == -1) {
        syslog(LOG_ERR, "(port %i) fork: %m", settings.ipfw_port);
        return;
    }
    if (pid == 0) {
        status_dump(usage);
        _exit(0);
    }
}

// Every step along a chain waits for memory; walking several chains in
// step lets those waits overlap.
static void
chain_lengths(std::array<std::uint32_t, hash_buckets> &lengths)
{
    constexpr std::size_t lanes = 16;
    static_assert(hash_buckets % lanes == 0);
    for (std::size_t b = 0; b < hash_buckets; b += lanes) {
        std::array<const acct_record *, lanes> at;
        for (std::size_t i = 0; i < lanes; i++) {
            at[i] = acct_hash[b + i];
            lengths[b + i] = 0;
        }
        for (bool walking = true; walking;) {
            walking = false;
            for (std::size_t i = 0; i < lanes; i++) {
                if (at[i] != nullptr) {
                    lengths[b + i]++;
                    at[i] = at[i]->next;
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
    add_text("Compiled on %s %s\n", __DATE__, __TIME__);
    add_text("Started at %s\n", std::ctime(&start_time));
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
    end_lines();
}

// Appends one report to the status file, shared by the daemons of every
// port; locked for the whole report, so that overlapping reports never mix.
void
status_dump(const rusage *usage)
{
    std::time_t now = std::time(nullptr);
    int fd = open_report_file(status_path, O_WRONLY | O_CREAT | O_APPEND, 0644);
    if (fd == -1) {
        syslog(LOG_ERR, "(port %i) can't open %s: %m", settings.ipfw_port, status_path);
        _exit(1);
    }
    lock_report_file(fd, status_path);
    print_status(fd, usage, now);
    close(fd);
    syslog(LOG_NOTICE, "(port %i) Nettald dump finished to %s", settings.ipfw_port, status_path);
}
