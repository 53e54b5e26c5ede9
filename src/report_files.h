// Report files: opening a file the daemon writes (pid, dump or status
// file) where others may have planted something, saying what stands there
// when the open is refused, locking it for a whole report, and ending the
// half line a failed writer left. Writes no report itself.
#pragma once

#include <cstddef>
#include <sys/stat.h>
#include <sys/types.h>

constexpr std::size_t dump_name_size = 1281;  // 1280 characters and the NUL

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

// Waits a bounded time for the lock on a report file (name for the log),
// then writes all the same and says so.
void lock_report_file(int fd, const char *name);
// Begins the next dump with a newline when the file ends in half a line.
void end_broken_line(int fd);
