// The daemon's log: every run-time line goes to syslog through log_port,
// which begins it with "(port N) ", N being the divert port (the NFLOG
// group in tee mode), as every line of the daemon always began. Also holds
// the texts kept for the log watchers that match them although their words
// no longer say what the code does. Reads the settings; knows nothing of
// the table, the reports or the loop.
#pragma once

#include <syslog.h>  // the levels

// syslog(3) with the port before the text; the format and its arguments are
// checked as printf's, and "%m" is the errno of the call.
void log_port(int level, const char *format, ...) __attribute__((format(printf, 2, 3)));

// Kept texts, each logged as "%s" (with what follows it in the caller's
// format, if anything):
// a listing's text did not fit its buffer, or fd_printf could not format one.
extern const char log_text_failed[];
// a report's text did not all reach its file or connection.
extern const char log_short_write[];
// a new flow record found no memory (records come from mapped chunks).
extern const char log_no_memory[];
// a command byte the loop does not know (misspelt as it always was).
extern const char log_unknown_command[];
// the queue's or the log group's netlink socket could not be opened; said
// through err(3) at start-up, not through syslog.
extern const char log_socket_failed[];
