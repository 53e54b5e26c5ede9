// Framing: the names of the run and its periods, the acknowledged dump's
// exchange (hello, frame, ack), the set-aside directory where a period its
// client did not acknowledge goes whole, the stop's release of the
// periods that wait on their clients, and the record of what a stop lost.
// Forks nothing: the writers run its work.
#pragma once

#include <cstdint>
#include <ctime>
#include <sys/types.h>

// The period now counting: its number in this run and when it began; the
// end is set for its writer, at the fork.
struct period_clock {
    std::uint64_t sequence;
    std::time_t started;
    std::time_t ended;
};
extern period_clock period_now;

// Names the daemon's run and its first period, at the start.
void start_periods();
// The name of the run's period number `sequence`: the run and the number,
// joined by separator ('-' in a file name, a tab in the frame's lines).
void period_text(char (&name)[64], std::uint64_t sequence, char separator);

// True when the client's first bytes are the hello and a period not
// acknowledged has somewhere to go.
bool read_hello(int fd);
// The child's work for a client that said hello: the framed period, and
// its acknowledgement, or else the period set aside (ends the child with
// status 1 when it cannot be). Closes fd.
void serve_framed(int fd);
// Ends a plain dump's connection, once its client has read it (bounded).
void close_connection(int fd);
// The period period_now names, set aside whole in a file of its own, why
// in the log; -1 when it could not be (logged, with its loss).
int set_aside(const char *why);
// Removes what the writer pid of period `sequence` left half set aside.
void remove_partial(std::uint64_t sequence, pid_t pid);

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
// True once open_unacked_directory succeeded: dumps into connections are
// framed for the clients that ask, and their periods held until written.
bool periods_acknowledged();
// At the stop: the dump children whose clients still hold a framed period
// (not acknowledged yet, or not read) set it aside at once, so that none
// dies with the daemon.
void release_unacked_periods();
