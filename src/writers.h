// The writers: every child the daemon forks for a report, known with its
// period from the fork until it is reaped, at most a capped number at
// once; how each ended, a killed writer's held period given to another,
// and at the stop the bounded wait for them and the setting aside of what
// they still hold.
#pragma once

#include "report_files.h"

#include <array>
#include <cstdint>
#include <sys/types.h>

// How the writers are forked: the core's own, which readies the daemon
// and the child for each other, or plain fork(2) where there is no daemon.
using fork_function = pid_t (*)();

// A free entry's number, or -1 at the cap (logged: the `asked` report does
// not happen now).
int free_writer(const char *asked);
// Entries for a writer just forked: pid writes the period now ending
// into destination, or a status report.
void record_dump_writer(unsigned slot, pid_t pid, const char *destination);
void record_status_writer(unsigned slot, pid_t pid);
// The period of the dump writer in slot stays held in the daemon until
// its writer has ended well.
void hold_period(unsigned slot);

// writer_ended takes a reaped child's wait status: a writer that did not
// end well is logged with what its period held, and in socket mode a
// period whose writer was killed stays held in the daemon for another
// writer, which serve_held_periods forks (it sets the period aside).
// reap_writers does both for every child that has ended.
void writer_ended(pid_t pid, int status);
void serve_held_periods(fork_function fork_writer);
void reap_writers(fork_function fork_writer);
// At the stop: forbids forks, and waits for the writers a bounded time,
// releasing the periods that wait on their clients part-way; true when
// none is left. Then set_aside_held_periods sets aside, from the daemon
// itself, every period still held, and adds what it could not set aside
// to lost_packets and lost_bytes.
bool wait_for_writers();
void set_aside_held_periods(std::uint64_t &lost_packets, std::uint64_t &lost_bytes);

// The last dump writer reaped, for the status report.
struct dump_outcome {
    bool known;
    int status;  // as waitpid gave it
    std::uint64_t sequence;
    std::uint64_t records, packets, bytes;
    std::array<char, dump_name_size> destination;
};
const dump_outcome &last_dump_outcome();
// How a writer ended, as the log and the status report say it.
void outcome_text(char (&text)[48], int status);
