// The daemon core: the command line, the start-up sequence, the select loop
// that serves the divert socket, the signalpipe and the dump-request
// socket, and the stop. Until the loop starts a failure ends the process
// through err(3); from then on failures are logged and the loop goes on.
// Signal handlers only write one command byte each; everything a signal
// causes happens in the loop.
#include "divert.h"
#include "flow_table.h"
#include "reports.h"
#include "settings.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <err.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <syslog.h>
#include <type_traits>
#include <unistd.h>

constexpr char usage_text[] = "usage: nettald [-cdhtwvV?] [-b receive_buffer_size][-f dumpfile] "
                              "[-m threshold] [-r pidfile] -p ipfw_port\n";
static_assert(sizeof usage_text - 1 == 106);

// The signals whose handler writes into the signalpipe.
constexpr std::array caught_signals{SIGTERM, SIGHUP, SIGUSR2, SIGCHLD};
static sigset_t caught_set;
static int signalpipe[2] = {-1, -1};
// The handler's failed writes since the loop last looked, and the errno of
// the latest; the loop logs one line for each.
static std::atomic<unsigned> signalpipe_write_failures;
static std::atomic<int> signalpipe_write_errno;
static_assert(std::atomic<unsigned>::is_always_lock_free && std::atomic<int>::is_always_lock_free);

static int divert_fd = -1;
static int listen_fd = -1;  // the dump-request socket, in socket mode
static fd_set watched;
static int watched_count;

// Reused for every datagram; a receive asks for at most 65535 bytes.
static std::array<std::uint8_t, 65536> packet_buffer;
static divert_address packet_address;

[[noreturn]] static void
usage()
{
    std::fputs(usage_text, stderr);
    std::exit(0);
}

static void
copy_path(char (&to)[path_max_chars + 1], const char *from)
{
    std::strncpy(to, from, path_max_chars);
    to[path_max_chars] = '\0';
}

// Numbers are taken as atoi takes them: no validation, the last one wins.
static void
parse_options(int argc, char *argv[])
{
    int option;
    // "+": stop at the first operand instead of reordering the arguments.
    while ((option = getopt(argc, argv, "+b:cdf:hm:p:r:stvwV?")) != -1) {
        switch (option) {
        case 'b': settings.receive_buffer_size = std::atoi(optarg); break;
        case 'c': settings.packets_first = 1; break;
        case 'd': settings.foreground = 1; break;
        case 'f': copy_path(settings.dumpfile, optarg); break;
        case 'm': settings.threshold = std::atoi(optarg); break;
        case 'p': settings.ipfw_port = static_cast<std::uint16_t>(std::atoi(optarg)); break;
        case 'r': copy_path(settings.pidfile, optarg); break;
        case 's': settings.socket_mode = 1; break;
        case 't': settings.pass_back = 0; break;
        case 'v': settings.verbose = 1; break;
        case 'w': settings.timestamps = 1; break;
        case 'V':
            warnx("%s", version_id);
            std::exit(0);
        default:  // -h, -?, and what getopt has already complained about
            usage();
        }
    }
    if (settings.ipfw_port == 0) {
        warnx("you must specify port");
        usage();
    }
}

static char
command_byte(int sig)
{
    switch (sig) {
    case SIGHUP: return 'H';
    case SIGCHLD: return 'C';
    case SIGTERM: return 'T';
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
    errno = saved;
}

static void
report_lost_signals()
{
    for (unsigned lost = signalpipe_write_failures.exchange(0); lost != 0; lost--) {
        errno = signalpipe_write_errno;
        syslog(LOG_ERR, "(port %i) write to signalpipe: %m", settings.ipfw_port);
    }
}

static void
watch(int fd)
{
    FD_SET(fd, &watched);
    watched_count = std::max(watched_count, fd + 1);
}

// The file the daemon wrote at the pid file's path; the stop removes only that.
static struct {
    bool written;
    dev_t device;
    ino_t inode;
} pidfile_identity;
static_assert(std::is_trivially_destructible_v<decltype(pidfile_identity)>);

static void
write_pidfile()
{
    int fd = open_report_file(settings.pidfile, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    FILE *file = fd == -1 ? nullptr : fdopen(fd, "w");
    if (file == nullptr) {
        syslog(LOG_ERR, "(port %i) can't open %s : %m", settings.ipfw_port, settings.pidfile);
        if (fd != -1)
            close(fd);
        return;
    }
    std::fprintf(file, "%d\n", getpid());
    fchmod(fd, 0644);
    struct stat written;
    if (fstat(fd, &written) == 0)
        pidfile_identity = {true, written.st_dev, written.st_ino};
    std::fclose(file);
}

// Whatever else stands at the path now (a link, a directory, another
// daemon's pid file) is not the daemon's to remove.
static void
remove_pidfile()
{
    struct stat now;
    if (pidfile_identity.written && lstat(settings.pidfile, &now) == 0 &&
        now.st_dev == pidfile_identity.device && now.st_ino == pidfile_identity.inode)
        unlink(settings.pidfile);
}

/*
 * The plain option is capped silently at the rmem_max or wmem_max sysctl,
 * which can leave the socket smaller than it was; the forcing one passes
 * the cap where the daemon may use it. A negative size goes to the plain
 * option unchanged: the kernel takes it as unsigned, the most it allows.
 * The kernel keeps twice what it grants, for its own bookkeeping.
 */
static void
set_buffer_size(int force_option, int option, const char *refused, const char *smaller)
{
    int size = settings.receive_buffer_size;
    if ((size < 0 || setsockopt(divert_fd, SOL_SOCKET, force_option, &size, sizeof size) == -1) &&
        setsockopt(divert_fd, SOL_SOCKET, option, &size, sizeof size) == -1) {
        syslog(LOG_WARNING, refused, settings.ipfw_port);
        return;
    }
    int kept;
    socklen_t length = sizeof kept;
    if (size > 0 && getsockopt(divert_fd, SOL_SOCKET, option, &kept, &length) == 0 && kept / 2 < size)
        syslog(LOG_WARNING, smaller, settings.ipfw_port, kept / 2, size);
}

static void
unblock_signals_after_fork()
{
    sigprocmask(SIG_UNBLOCK, &caught_set, nullptr);
}

/*
 * Runs in every child the daemon forks, before it writes anything. A report
 * writer must not hold the queue: after the daemon stops, the queue would
 * stay bound to a socket that nobody reads; nor the listening socket, whose
 * clients would then wait on a daemon that is gone. Nor may it relay
 * signals into the daemon's signalpipe: a signal sent to a child acts on
 * that child alone. SIGPIPE stays ignored, so that a write to a closed
 * connection fails with an error.
 */
static void
child_after_fork()
{
    close(divert_fd);
    if (listen_fd != -1)
        close(listen_fd);
    for (int sig : caught_signals)
        signal(sig, SIG_DFL);
    close(signalpipe[0]);
    close(signalpipe[1]);
    signalpipe[0] = signalpipe[1] = -1;
    unblock_signals_after_fork();
}

// The layer may hold the verdicts of datagrams already counted. They go out
// before the loop waits, before every fork (a period in a writer's hands
// has passed the queue) and at the stop.
static void
flush_verdicts()
{
    if (divert_flush(divert_fd) == -1)
        syslog(LOG_ERR, "(port %i) send: %m", settings.ipfw_port);
}

// Signals are held back across the fork, so that a signal sent to a new
// child before it has dropped the daemon's handlers waits for its default
// action; the daemon's own wait no longer than the fork.
static void
prepare_fork()
{
    flush_verdicts();
    sigprocmask(SIG_BLOCK, &caught_set, nullptr);
}

static void
start_up()
{
    sigemptyset(&caught_set);
    for (int sig : caught_signals)
        sigaddset(&caught_set, sig);
    sigprocmask(SIG_UNBLOCK, &caught_set, nullptr);

    if (signal(SIGTERM, sig_handler) == SIG_ERR)
        err(1, "signal(SIGTERM)");
    // Caught in socket mode too, where it requests nothing: a habitual
    // kill -HUP must not end the daemon and cost the period.
    if (signal(SIGHUP, sig_handler) == SIG_ERR)
        err(1, "signal(SIGHUP)");
    if (signal(SIGUSR2, sig_handler) == SIG_ERR)
        err(1, "signal(SIGUSR2)");
    if (signal(SIGCHLD, sig_handler) == SIG_ERR)
        err(1, "signal(SIGCHLD)");
    if (signal(SIGPIPE, SIG_IGN) == SIG_ERR)
        err(1, "signal(SIGPIPE)");

    if (pipe(signalpipe) == -1)
        err(1, "pipe");
    // A full pipe drops the byte instead of hanging the daemon in its handler.
    fcntl(signalpipe[1], F_SETFL, fcntl(signalpipe[1], F_GETFL) | O_NONBLOCK);

    if (settings.dumpfile[0] == '\0')
        std::snprintf(settings.dumpfile, sizeof settings.dumpfile, "/var/log/nettal.%i", settings.ipfw_port);
    if (settings.pidfile[0] == '\0')
        std::snprintf(settings.pidfile, sizeof settings.pidfile, "%snettald.%i", "/var/run/",
                      settings.ipfw_port);

    if ((divert_fd = divert_open()) == -1)
        err(1, "socket(IP_DIVERT)");
    if (divert_bind(divert_fd, settings.ipfw_port, settings.pass_back != 0) == -1)
        err(1, "bind");
    umask(0);

    if (settings.socket_mode) {
        if ((listen_fd = create_unix_socket()) == -1)
            err(1, "create_unix_socket");
        if (listen(listen_fd, 5) == -1) {
            int saved = errno;
            unlink(sockpath);
            errno = saved;
            err(1, "listen");
        }
        // A client that gives up between select and accept must not leave
        // the daemon waiting in accept.
        fcntl(listen_fd, F_SETFL, fcntl(listen_fd, F_GETFL) | O_NONBLOCK);
    }

    reset_acct_hash();

    FD_ZERO(&watched);
    watch(divert_fd);
    watch(signalpipe[0]);
    if (settings.socket_mode)
        watch(listen_fd);

    if (!settings.foreground) {
        (void)daemon(0, 1);
        (void)chdir("/var/tmp/");
    }
    // After daemon(3)'s own fork.
    pthread_atfork(prepare_fork, unblock_signals_after_fork, child_after_fork);
    openlog("nettald", LOG_PID | LOG_CONS, LOG_DAEMON);
    write_pidfile();
    start_time = std::time(nullptr);
    syslog(LOG_NOTICE,
           "(port %i) accounting started (%s, using '%s' socket, %s statistic, threshold = %d, socket buffer = %d)",
           settings.ipfw_port, revision_text, settings.pass_back ? "divert" : "tee",
           settings.verbose ? "verbose" : "normal", settings.threshold, settings.receive_buffer_size);

    if (settings.receive_buffer_size != 0) {
        set_buffer_size(SO_RCVBUFFORCE, SO_RCVBUF, "(port %d) setsockopt(SO_RCVBUF): %m",
                        "(port %d) setsockopt(SO_RCVBUF): the kernel granted %d of the %d bytes asked for");
        set_buffer_size(SO_SNDBUFFORCE, SO_SNDBUF, "(port %d) setsockopt(SO_SNDBUF): %m",
                        "(port %d) setsockopt(SO_SNDBUF): the kernel granted %d of the %d bytes asked for");
    }
}

// The write-back always comes before the counting (its verdict may wait
// in the layer for the rest of the run); a datagram whose write-back failed
// is counted all the same. The datagrams the kernel could not hand us are
// logged by number once a later one shows the gap.
static void
serve_packet()
{
    ssize_t size = divert_receive(divert_fd, std::span(packet_buffer).first(65535), &packet_address);
    int receive_errno = errno;
    if (std::uint32_t lost = divert_take_lost())
        syslog(LOG_WARNING, "(port %i) receive buffer overrun: %u datagrams lost", settings.ipfw_port, lost);
    if (size == -1) {
        errno = receive_errno;
        syslog(LOG_ERR, "(port %i) receive: %m", settings.ipfw_port);
        return;
    }
    if (size == 0)
        return;
    auto packet = std::span(packet_buffer).first(static_cast<std::size_t>(size));
    if (settings.pass_back && divert_send(divert_fd, packet, packet_address) == -1)
        syslog(LOG_ERR, "(port %i) send: %m", settings.ipfw_port);
    if (packet_address.ipv6)
        account_ipv6_packet(packet, packet_address.length);
    else
        account_packet(packet);
}

[[noreturn]] static void
stop()
{
    flush_verdicts();
    close(divert_fd);
    if (settings.socket_mode)
        write_dump(-1);
    remove_pidfile();
    syslog(LOG_NOTICE, "(port %i) accounting stopped", settings.ipfw_port);
    std::exit(0);
}

// Acts on the command bytes waiting now, in the order they were written;
// -1 when the count could not be read.
static int
serve_commands()
{
    int waiting;
    if (ioctl(signalpipe[0], FIONREAD, &waiting) == -1) {
        syslog(LOG_ERR, "(port %i) ioctl(FIONREAD): %m", settings.ipfw_port);
        return -1;
    }
    for (int i = 0; i < waiting; i++) {
        char byte;
        if (read(signalpipe[0], &byte, 1) != 1) {
            syslog(LOG_ERR, "(port %i) read from signalpipe: %m", settings.ipfw_port);
            break;
        }
        switch (byte) {
        case 'C': {
            int status;
            while (wait3(&status, WNOHANG, nullptr) > 0) {
            }
            break;
        }
        case 'H':
            if (settings.socket_mode)
                syslog(LOG_WARNING, "(port %d) SIGHUP ignored: in socket mode dumps are requested through %s",
                       settings.ipfw_port, sockpath);
            else
                start_dump(-1);
            break;
        case 'U': start_status_dump(); break;
        case 'T': stop();
        default: syslog(LOG_WARNING, "(port %d) uknown signal received - ignored", settings.ipfw_port);
        }
    }
    return 0;
}

// A client that stops reading may hold its dump child this long per write;
// then the dump ends as a failed write does.
constexpr timeval client_write_timeout{60, 0};

// One connection, one dump of the period into it.
static void
serve_dump_request()
{
    int connection = accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (connection == -1) {
        if (errno != EAGAIN && errno != EWOULDBLOCK)
            syslog(LOG_ERR, "(port %d) accept: %m", settings.ipfw_port);
        return;
    }
    // A client that gave up while it waited in the backlog is gone: its
    // period would go nowhere, so it stays for the next client.
    pollfd peer{connection, POLLOUT, 0};
    if (poll(&peer, 1, 0) == 1 && (peer.revents & POLLHUP)) {
        syslog(LOG_WARNING, "(port %d) dump request closed before it was served; the period goes on",
               settings.ipfw_port);
        close(connection);
        return;
    }
    setsockopt(connection, SOL_SOCKET, SO_SNDTIMEO, &client_write_timeout, sizeof client_write_timeout);
    start_dump(connection);
}

[[noreturn]] static void
event_loop()
{
    for (;;) {
        fd_set ready = watched;
        // Datagrams left from an earlier read: look at the other sources
        // without waiting, then hand out the next one. Verdicts waiting:
        // look without waiting too, and send them once no datagram is.
        bool pending = divert_pending();
        bool unflushed = divert_unflushed();
        timeval no_wait{0, 0};
        int count = select(watched_count, &ready, nullptr, nullptr, pending || unflushed ? &no_wait : nullptr);
        int select_errno = errno;
        report_lost_signals();
        if (count == -1) {
            if (select_errno == EINTR)
                continue;
            errno = select_errno;
            syslog(LOG_ERR, "(port %i) select: %m", settings.ipfw_port);
            std::exit(1);
        }
        if (pending || FD_ISSET(divert_fd, &ready))
            serve_packet();
        else
            flush_verdicts();
        if (FD_ISSET(signalpipe[0], &ready) && serve_commands() == -1)
            continue;
        if (settings.socket_mode && FD_ISSET(listen_fd, &ready))
            serve_dump_request();
    }
}

int
main(int argc, char *argv[])
{
    parse_options(argc, argv);
    start_up();
    event_loop();
}
