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
// open can neither follow a symbolic link nor wait, and writes go only to a
// file of the daemon's own: a FIFO fails with ENXIO, a file of another user
// with EACCES, a file with a second name with EMLINK. flags are those of
// open(2) beyond these; -1 with errno.
int open_report_file(const char *path, int flags, mode_t mode);

// One formatted piece, one write; ends the process with status 1 on failure.
void fd_printf(int fd, const char *format, ...) __attribute__((format(printf, 2, 3)));
void print_records(int fd, std::uint64_t &packets, std::uint64_t &bytes);

// fd is an accepted connection, or -1 for the dump file.
void start_dump(int fd);
void write_dump(int fd);

// The dump-request socket, bound but not yet listening; -1 with errno
// (ENOTDIR or EACCES when its directory is unfit).
int create_unix_socket();

// The status report: the daemon's share (getrusage and fork), and what the
// child writes, usage being nullptr when getrusage failed.
void start_status_dump();
void status_dump(const rusage *usage);
void print_status(int fd, const rusage *usage, std::time_t now);
