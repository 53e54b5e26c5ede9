// Writing what the collector hands to the operator, the reports and the
// metrics' textfile: whole files put in place by a rename, in directories
// reached without following a link another user may have planted.
// Nothing here knows what the data says.
#pragma once

#include <string>

// Writes data to path, "-" meaning standard output: into a new file made
// beside it and renamed over it, so that a link planted at path is
// replaced, never followed. In a directory, dir_fd from open_report_directory.
// The file's mode is 0644 less the umask, or exactly mode when one is given.
int write_report_file(const std::string &path, const std::string &data, unsigned mode = 0);
int open_report_directory(const std::string &path);
int write_report_file_at(int dir_fd, const std::string &dir, const std::string &name, const std::string &data,
                         unsigned mode = 0);
