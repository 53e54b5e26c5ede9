// Reports: formatted writing to descriptors, the record listing, and the
// accounting dump with its forked writer. Reads the flow table and the
// settings; the only room that writes report files.
#pragma once

#include <cstddef>
#include <cstdint>
#include <sys/types.h>

constexpr std::size_t dump_name_size = 1281;  // 1280 characters and the NUL
constexpr std::size_t sockpath_size = 1025;

// Path of the dump-request socket, named in the log of a dump into a
// connection.
extern char sockpath[sockpath_size];

// Opens a file the daemon writes (pid, dump or status file) so that the
// open can neither follow a symbolic link nor wait: a FIFO without a reader
// fails with ENXIO. flags are those of open(2) beyond these; -1 with errno.
int open_report_file(const char *path, int flags, mode_t mode);

// One formatted piece, one write; ends the process with status 1 on failure.
void fd_printf(int fd, const char *format, ...) __attribute__((format(printf, 2, 3)));
void print_records(int fd, std::uint64_t &packets, std::uint64_t &bytes);

// fd is an accepted connection, or -1 for the dump file.
void start_dump(int fd);
void write_dump(int fd);
