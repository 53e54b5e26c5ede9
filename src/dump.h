// The dump: a period ends and its writer is forked, into a connection or
// the dump file the pattern names now, while the daemon counts on in a
// new period; and the stop's final dump, written by the daemon itself.
#pragma once

#include "writers.h"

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

// The directory the dump pattern names now: 0 when the daemon may make and
// write files there, else -1 with errno (ENAMETOOLONG: the name is too
// long; EINVAL: it is empty). Nothing is written.
int check_dump_directory();
