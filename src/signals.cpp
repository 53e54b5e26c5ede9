// The signal relay, as skalibs has it: a handler saves errno, writes one
// command byte into the signalpipe, raises the flag the loop looks at
// between runs, and restores errno; a failed write is counted for the loop
// to log. The loop reads the bytes here and acts on them itself. Touches
// no table and no file.
#include "signals.h"

#include "log.h"

#include <array>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <err.h>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

// The signals whose handler writes into the signalpipe. SIGINT and SIGQUIT
// (Ctrl-C, Ctrl-\ of a daemon run by hand) stop it as SIGTERM does;
// SIGUSR1 asks for nothing and is only logged.
constexpr std::array caught_signals{SIGTERM, SIGINT, SIGQUIT, SIGHUP, SIGUSR1, SIGUSR2, SIGCHLD};
static sigset_t caught_set;
static int signalpipe[2] = {-1, -1};
// The handler's failed writes since the loop last looked, and the errno of
// the latest; the loop logs one line for each.
static std::atomic<unsigned> signalpipe_write_failures;
static std::atomic<int> signalpipe_write_errno;
// Raised after each byte: between two runs of datagrams the loop looks at
// the pipe only when it is.
static std::atomic<bool> command_waits;
static_assert(std::atomic<unsigned>::is_always_lock_free && std::atomic<int>::is_always_lock_free &&
              std::atomic<bool>::is_always_lock_free);

static char
command_byte(int sig)
{
    switch (sig) {
    case SIGHUP: return 'H';
    case SIGCHLD: return 'C';
    case SIGTERM:
    case SIGINT:
    case SIGQUIT: return 'T';
    case SIGUSR2: return 'U';
    default: return '?';
    }
}

static void
sig_handler(int sig)
{
    int saved = errno;
    char byte = command_byte(sig);
    if (write(signalpipe[1], &byte, 1) != 1) {
        signalpipe_write_errno = errno;
        signalpipe_write_failures++;
    }
    command_waits = true;
    errno = saved;
}

void
report_lost_signals()
{
    for (unsigned lost = signalpipe_write_failures.exchange(0); lost != 0; lost--) {
        errno = signalpipe_write_errno;
        log_port(LOG_ERR, "write to signalpipe: %m");
    }
}

/*
 * While one handler runs the other caught signals wait, so that signals
 * pending together write their bytes in the order of their numbers (the
 * kernel delivers the lowest first): a SIGHUP and a SIGTERM sent to a
 * stopped daemon are a dump, then the stop, with nothing counted between.
 * A nested handler would write its byte first.
 */
static int
catch_signal(int sig)
{
    struct sigaction action {};
    action.sa_handler = sig_handler;
    action.sa_mask = caught_set;
    action.sa_flags = SA_RESTART;
    return sigaction(sig, &action, nullptr);
}

void
signals_start()
{
    sigemptyset(&caught_set);
    for (int sig : caught_signals)
        sigaddset(&caught_set, sig);
    sigprocmask(SIG_UNBLOCK, &caught_set, nullptr);

    // The texts name signal(2) although sigaction does the work: they are
    // the daemon's own, and scripts match them.
    if (catch_signal(SIGTERM) == -1)
        err(1, "signal(SIGTERM)");
    // A stop by hand must not cost the period either.
    if (catch_signal(SIGINT) == -1)
        err(1, "signal(SIGINT)");
    if (catch_signal(SIGQUIT) == -1)
        err(1, "signal(SIGQUIT)");
    if (catch_signal(SIGUSR1) == -1)
        err(1, "signal(SIGUSR1)");
    // Caught in socket mode too, where it requests nothing: a habitual
    // kill -HUP must not end the daemon and cost the period.
    if (catch_signal(SIGHUP) == -1)
        err(1, "signal(SIGHUP)");
    if (catch_signal(SIGUSR2) == -1)
        err(1, "signal(SIGUSR2)");
    if (catch_signal(SIGCHLD) == -1)
        err(1, "signal(SIGCHLD)");
    if (signal(SIGPIPE, SIG_IGN) == SIG_ERR)
        err(1, "signal(SIGPIPE)");

    if (pipe(signalpipe) == -1)
        err(1, "pipe");
    // A full pipe drops the byte instead of hanging the daemon in its handler.
    fcntl(signalpipe[1], F_SETFL, fcntl(signalpipe[1], F_GETFL) | O_NONBLOCK);
}

int
signals_fd()
{
    return signalpipe[0];
}

bool
signals_take_waiting()
{
    return command_waits.exchange(false);
}

void
signals_clear_waiting()
{
    command_waits = false;
}

int
waiting_commands()
{
    int waiting;
    if (ioctl(signalpipe[0], FIONREAD, &waiting) == -1) {
        log_port(LOG_ERR, "ioctl(FIONREAD): %m");
        return -1;
    }
    return waiting;
}

int
next_command()
{
    char byte;
    if (read(signalpipe[0], &byte, 1) != 1) {
        log_port(LOG_ERR, "read from signalpipe: %m");
        return -1;
    }
    return byte;
}

void
signals_block()
{
    sigprocmask(SIG_BLOCK, &caught_set, nullptr);
}

void
signals_unblock()
{
    sigprocmask(SIG_UNBLOCK, &caught_set, nullptr);
}

// SIGPIPE stays ignored, so that a write to a closed connection fails
// with an error.
void
signals_in_child()
{
    for (int sig : caught_signals)
        signal(sig, sig == SIGINT || sig == SIGQUIT ? SIG_IGN : SIG_DFL);
    close(signalpipe[0]);
    close(signalpipe[1]);
    signalpipe[0] = signalpipe[1] = -1;
}
