// Reports: formatted writing to descriptors, the record listing, the
// accounting dump with its forked writer, the dump-request socket and the
// status report. Reads the flow table and the settings; the only room that
// writes report files.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <sys/types.h>

struct rusage;

constexpr std::size_t dump_name_size = 1281;  // 1280 characters and the NUL
constexpr std::size_t sockpath_size = 1025;

// Path of the dump-request socket, formed by create_unix_socket and named
// in the log of a dump into a connection.
extern char sockpath[sockpath_size];
extern const char status_path[];

// Opens a file the daemon writes (pid, dump or status file) so that the
// open can neither follow a symbolic link at the file nor wait (a FIFO
// without a reader fails with ENXIO), nor reach anything planted where
// other users may write: past a directory that another user owns or may
// write no link on the way is followed (else EACCES), and a file found
// there must be one the daemon made: a regular file of its own in `mode`
// (else EACCES) with one name (else EMLINK). A file made now gets exactly
// `mode`. flags are those of open(2) beyond these; -1 with errno. With
// kept_directory, the file's directory (an O_PATH descriptor) is handed
// back too, for a removal that walks no path again.
int open_report_file(const char *path, int flags, mode_t mode, int *kept_directory = nullptr);
// After a refused open: what stands at path, to the log, if another user
// put it there (one who squats on a fixed name blocks every report).
void log_what_stands_at(const char *path);

// One formatted piece, one write; ends the process with status 1 on failure.
void fd_printf(int fd, const char *format, ...) __attribute__((format(printf, 2, 3)));

// Which columns a listing has: the dump's follow the command line, the
// status report's always end in the first-seen time.
struct listing_layout {
    bool packets_first;
    bool verbose;  // ports and protocol
    bool timestamps;
};
listing_layout dump_layout();
// Lists every record, then the threshold line, and sums their counts. The
// text goes out in whole lines, many to a write, and is all written when
// it returns; a failed write ends the process as fd_printf's does.
void print_records(int fd, const listing_layout &layout, std::uint64_t &packets, std::uint64_t &bytes);

// How the writers are forked: the core's own, which readies the daemon
// and the child for each other, or plain fork(2) where there is no daemon.
using fork_function = pid_t (*)();

// Names the daemon's run and its first period, at the start.
void start_periods();
// Logs, once for the period now ending, its threshold line's traffic and
// the packets of new flows whose record could not get memory; the dumps
// call it, and the stop without a dump.
void log_period_end();

// fd is an accepted connection, or -1 for the dump file. A connection
// whose client says hello gets an acknowledged dump. At the cap of
// writers at work nothing is forked and the period goes on (logged).
// write_dump is the stop's: -1 when the period could not be written whole
// (logged).
void start_dump(int fd, fork_function fork_writer);
int write_dump(int fd);

// The writers: every report child is known with its period until it is
// reaped. writer_ended takes a reaped child's wait status: a writer that
// did not end well is logged with what its period held, and in socket
// mode a period whose writer was killed stays held in the daemon for
// another writer, which serve_held_periods forks (it sets the period
// aside). At the stop, stop_writers forbids forks, and once the writers
// are waited for set_aside_held_periods sets aside, from the daemon
// itself, every period still held.
void writer_ended(pid_t pid, int status);
void serve_held_periods(fork_function fork_writer);
void stop_writers();
// What it could not set aside it adds to lost_packets and lost_bytes.
void set_aside_held_periods(std::uint64_t &lost_packets, std::uint64_t &lost_bytes);

// What the stop of the run before this one knew it lost, in the state
// directory: read_last_stop takes it (and removes it) at the start, and the
// frame of every period of this run carries it; keep_stop_record leaves
// this run's for the next, at a stop that knows its loss (0 and 0: none).
void read_last_stop();
void keep_stop_record(std::uint64_t packets, std::uint64_t bytes);

// In socket mode: makes or checks the directory where dump children set
// aside the periods their clients did not acknowledge; -1 with errno
// (EACCES when it is not the daemon's alone), and then no dump is framed.
// Also names the daemon's run in the frames.
int open_unacked_directory();
const char *unacked_directory();
// At the stop: the dump children whose clients still hold a framed period
// (not acknowledged yet, or not read) set it aside at once, so that none
// dies with the daemon.
void release_unacked_periods();

// The dump-request socket, bound but not yet listening; -1 with errno
// (ENOTDIR or EACCES when its directory is unfit).
int create_unix_socket();
// At the stop: removes the socket create_unix_socket bound, if it still
// stands at its name (no link followed, no other file touched).
void remove_unix_socket();

// The directory the dump pattern names now: 0 when the daemon may make and
// write files there, else -1 with errno (ENAMETOOLONG: the name is too
// long; EINVAL: it is empty). Nothing is written.
int check_dump_directory();

// The status report: the daemon's share (getrusage and fork), and what the
// child writes, usage being nullptr when getrusage failed.
void start_status_dump(fork_function fork_writer);
void status_dump(const rusage *usage);
void print_status(int fd, const rusage *usage, std::time_t now);
