// What the daemon, the collector and the dump helper agree on besides the
// dump lines' layouts (tests/golden/dump_layouts.txt): where the daemon's
// socket and state live, the words of an acknowledged dump's frame
// (tests/golden/frames.txt shows one whole), how long either end waits on
// the other, how long a path or a protocol's name may be, and the daemon's
// options. The helper's copy is written from here when it is built
// (common/shell_rules.cpp). Includes nothing but the C library.
#pragma once

#include <cstddef>
#include <sys/types.h>

// The dump-request sockets' directory, which must be root's alone (see
// safe_path.h), and a socket's name in it: socket_name and the port.
inline constexpr char socket_directory[] = "/tmp/nettal";
inline constexpr char socket_name[] = "nettal.";
// The daemon's set-aside periods, the collector's database and spool.
// Every flow is in there: root's alone, as a unit's StateDirectoryMode
// makes it too. A port's set-aside periods are in set_aside_name and the
// port.
inline constexpr char state_directory[] = "/var/lib/nettald";
inline constexpr mode_t state_directory_mode = 0700;
inline constexpr char set_aside_name[] = "unacked.";

/*
 * The frame of an acknowledged dump. A client that sends the hello right
 * after connecting gets the period between a first line that names it
 * (the port, the run by its start to the nanosecond, the period's number
 * in the run, its start and end), perhaps a line with what the stop of
 * the run before lost (that run, packets, bytes), and a last line with its
 * records, packets and bytes (the threshold line's share included); it
 * acknowledges the period with the run and the number. Fields are
 * separated by tabs; no record line begins with these words.
 */
inline constexpr char frame_hello_line[] = "nettald-hello\t1\n";
inline constexpr char frame_head_word[] = "nettald-period\t";
inline constexpr char frame_lost_word[] = "nettald-lost\t";
inline constexpr char frame_end_word[] = "nettald-end\t";
inline constexpr char frame_ack_word[] = "nettald-ack\t";

// How long the daemon waits on a client: for room in the connection at
// each write, for the acknowledgement of a framed period it has read, for
// the close after a plain one. Then a framed period is set aside, a plain
// dump ends as a failed write does.
inline constexpr int client_wait_seconds = 60;

// The longest path either program takes from its command line; a longer
// one is refused by name, not cut.
inline constexpr std::size_t path_max_chars = 1024;

// The longest protocol name a dump line holds: the daemon writes the
// number in place of a longer name, and the collector refuses a longer one.
// /etc/protocols' names are a dozen characters at most.
inline constexpr std::size_t proto_name_max = 31;

// The daemon's options as getopt takes them (a letter before ':' takes a
// value): its parser reads its command line by them, and the dump helper
// reads a running daemon's (from /proc) by them, to tell its port and mode.
inline constexpr char daemon_options[] = "b:cdf:hm:p:r:stvwV";
