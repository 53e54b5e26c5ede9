// Reports: formatted writing to descriptors, the record listing, and the
// accounting dump with its forked writer. Reads the flow table and the
// settings; the only room that writes report files.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr std::size_t dump_name_size = 1281;  // 1280 characters and the NUL
constexpr std::size_t sockpath_size = 1025;

// Path of the dump-request socket, named in the log of a dump into a
// connection.
extern char sockpath[sockpath_size];

// One formatted piece, one write; ends the process with status 1 on failure.
void fd_printf(int fd, const char *format, ...) __attribute__((format(printf, 2, 3)));
void print_records(int fd, std::uint32_t &packets, std::uint32_t &bytes);

// fd is an accepted connection, or -1 for the dump file.
void start_dump(int fd);
void write_dump(int fd);
