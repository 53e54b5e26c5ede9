// The status report (SIGUSR2): the daemon's usage, the last dump writer's
// outcome, the chains' lengths and every record, appended by a writer to
// the status file that the daemons of every port share.
#pragma once

#include "writers.h"

#include <ctime>

struct rusage;

extern const char status_path[];

// The status report: the daemon's share (getrusage and fork), and what the
// child writes, usage being nullptr when getrusage failed.
void start_status_dump(fork_function fork_writer);
void status_dump(const rusage *usage);
void print_status(int fd, const rusage *usage, std::time_t now);
