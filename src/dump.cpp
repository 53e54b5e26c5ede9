// The dump: where a period ends. In the daemon the dump file's name is
// expanded and the file opened before the fork, the period handed to its
// writer and the table emptied (or held, for a framed period) for the
// next; in the writer the period goes into the file, locked, or into the
// connection, plain or framed. The period's life goes on in the writers
// (the table of them) and the framing (the acknowledgement).
#include "dump.h"

#include "control_socket.h"
#include "flow_table.h"
#include "framing.h"
#include "listing.h"
#include "log.h"
#include "report_files.h"
#include "safe_open.h"
#include "settings.h"
#include "test_bounds.h"

#include <array>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <ctime>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

// How long the stop's final dump waits for a FIFO whose reader stopped.
const int stop_stall_ms = test_bound("stop_stall_ms", 10'000);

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
        log_loss(where, lines_out());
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
    if (read_hello(fd)) {
        serve_framed(fd);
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
    record_dump_writer(static_cast<unsigned>(slot), pid, connection != -1 ? sockpath : name.data());
    log_period_end();
    if (connection != -1 && periods_acknowledged())
        hold_period(static_cast<unsigned>(slot));
    else
        reset_acct_hash();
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
        set_write_stall(stop_stall_ms, -1);
    }
    return write_file(fd, name);
}
