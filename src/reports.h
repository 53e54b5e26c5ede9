// Reports: formatted writing to descriptors, the record listing, and the
// accounting dump with its forked writer. Reads the flow table and the
// settings; the only room that writes report files.
#pragma once

#include <cstdint>

// One formatted piece, one write; ends the process with status 1 on failure.
void fd_printf(int fd, const char *format, ...) __attribute__((format(printf, 2, 3)));
void print_records(int fd, std::uint32_t &packets, std::uint32_t &bytes);

// fd is an accepted connection, or -1 for the dump file.
void start_dump(int fd);
void write_dump(int fd);
