// The dump-request socket: made in its directory of root's alone at the
// start, a connection taken from it for each dump, removed at the stop.
// What goes into a connection is the dump's; this room only makes, serves
// and removes the socket.
#pragma once

#include <cstddef>

constexpr std::size_t sockpath_size = 1025;

// Path of the dump-request socket, formed by create_unix_socket and named
// in the log of a dump into a connection.
extern char sockpath[sockpath_size];

// The dump-request socket, bound but not yet listening; -1 with errno
// (ENOTDIR or EACCES when its directory is unfit).
int create_unix_socket();
// The next connection that asks for a dump, with the send time-out of a
// dump into it; -1 when none is to be served now (logged when it is not
// merely that none waits, or that its client is gone already).
int accept_dump_request(int listen_fd);
// At the stop: removes the socket create_unix_socket bound, if it still
// stands at its name (no link followed, no other file touched).
void remove_unix_socket();
