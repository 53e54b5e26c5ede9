// The signal relay: each caught signal's handler writes one command byte
// into a pipe that the loop watches, and raises a flag that the loop
// looks at between two runs of datagrams; nothing else happens in signal
// context. What a command does is the core's.
#pragma once

// Catches the signals and makes the pipe; ends the process through err(3)
// when it cannot.
void signals_start();
// The pipe's end the loop reads the commands from.
int signals_fd();
// True when a handler ran since the loop last looked, and clears it.
bool signals_take_waiting();
void signals_clear_waiting();
// Logs the handler's failed writes since the loop last looked.
void report_lost_signals();
// The number of command bytes waiting now, -1 when it could not be read;
// next_command reads the next one: 'H' dump (SIGHUP), 'C' a child ended,
// 'T' stop (SIGTERM, SIGINT, SIGQUIT), 'U' status report (SIGUSR2), '?'
// anything else; -1 when it could not be read (logged, as is a failed
// count).
int waiting_commands();
int next_command();

// Around a fork, the caught signals wait, so that one sent to the new
// child before it has dropped the daemon's handlers waits for its default
// action; the daemon's own wait no longer than the fork.
void signals_block();
void signals_unblock();
// In a child: the daemon's handlers go, and the pipe, so that a signal
// sent to the child acts on that child alone. A Ctrl-C at the terminal of
// a daemon run by hand reaches its writers too: they ignore it and finish
// their periods while the daemon stops.
void signals_in_child();
