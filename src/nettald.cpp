// The daemon core: acting on the parsed command line, the start-up
// sequence, the loop that serves the divert socket in runs of datagrams,
// the signalpipe's commands and the dump-request socket, the fork of the
// report writers, and the stop. Until the loop starts a failure ends the
// process through err(3); from then on failures are logged and the loop
// goes on. Everything a signal causes happens in the loop.
#include "control_socket.h"
#include "divert.h"
#include "dump.h"
#include "elapsed_ms.h"
#include "flow_table.h"
#include "framing.h"
#include "log.h"
#include "report_files.h"
#include "settings.h"
#include "signals.h"
#include "status.h"
#include "writers.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cinttypes>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <err.h>
#include <fcntl.h>
#include <linux/capability.h>
#include <poll.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <syslog.h>
#include <type_traits>
#include <unistd.h>

static int divert_fd = -1;
static int listen_fd = -1;  // the dump-request socket, in socket mode
static fd_set watched;
static int watched_count;

// The datagrams of a run, counted together once it is read: the layer
// copies no more of one than divert_copy_size.
static std::array<std::array<std::uint8_t, divert_copy_size>, divert_run> run_heads;
static std::array<run_packet, divert_run> run_packets;

static void
watch(int fd)
{
    FD_SET(fd, &watched);
    watched_count = std::max(watched_count, fd + 1);
}

// The file the daemon wrote at the pid file's path, and the directory it
// was found in; the stop removes only that file, through that directory,
// for the path may lead elsewhere by then (a directory above swapped for a
// link).
static struct {
    bool written;
    dev_t device;
    ino_t inode;
    int directory;
} pidfile_identity;
static_assert(std::is_trivially_destructible_v<decltype(pidfile_identity)>);

static void
write_pidfile()
{
    int directory = -1;
    int fd = open_report_file(settings.pidfile, O_WRONLY | O_CREAT | O_TRUNC, 0644, &directory);
    FILE *file = fd == -1 ? nullptr : fdopen(fd, "w");
    if (file == nullptr) {
        // " : " is the text as it always stood (log watchers match it whole).
        log_port(LOG_ERR, "can't open %s : %m", settings.pidfile);
        log_what_stands_at(settings.pidfile);
        if (fd != -1) {
            close(fd);
            close(directory);
        }
        return;
    }
    std::fprintf(file, "%d\n", getpid());
    fchmod(fd, 0644);
    struct stat written;
    if (fstat(fd, &written) == 0)
        pidfile_identity = {true, written.st_dev, written.st_ino, directory};
    else
        close(directory);
    std::fclose(file);
}

static void
remove_pidfile()
{
    if (!pidfile_identity.written)
        return;
    const char *slash = std::strrchr(settings.pidfile, '/');
    const char *leaf = slash ? slash + 1 : settings.pidfile;
    struct stat now;
    if (fstatat(pidfile_identity.directory, leaf, &now, AT_SYMLINK_NOFOLLOW) == 0 &&
        now.st_dev == pidfile_identity.device && now.st_ino == pidfile_identity.inode)
        unlinkat(pidfile_identity.directory, leaf, 0);
}

/*
 * The plain option is capped silently at the rmem_max or wmem_max sysctl,
 * which can leave the socket smaller than it was; the forcing one passes
 * the cap where the daemon may use it. A negative size goes to the plain
 * option unchanged: the kernel takes it as unsigned, the most it allows.
 * The kernel keeps twice what it grants, for its own bookkeeping. Warns,
 * naming the plain option, when both options were refused or the kernel
 * granted less than asked for.
 */
static void
set_buffer_size(int force_option, int option, const char *name)
{
    int size = settings.receive_buffer_size;
    if ((size < 0 || setsockopt(divert_fd, SOL_SOCKET, force_option, &size, sizeof size) == -1) &&
        setsockopt(divert_fd, SOL_SOCKET, option, &size, sizeof size) == -1) {
        log_port(LOG_WARNING, "setsockopt(%s): %m", name);
        return;
    }
    int kept;
    socklen_t length = sizeof kept;
    if (size > 0 && getsockopt(divert_fd, SOL_SOCKET, option, &kept, &length) == 0 && kept / 2 < size)
        log_port(LOG_WARNING, "setsockopt(%s): the kernel granted %d of the %d bytes asked for", name,
                 kept / 2, size);
}

static void
set_buffer_sizes()
{
    set_buffer_size(SO_RCVBUFFORCE, SO_RCVBUF, "SO_RCVBUF");
    set_buffer_size(SO_SNDBUFFORCE, SO_SNDBUF, "SO_SNDBUF");
}

/*
 * Runs in every child the daemon forks, before it writes anything. A report
 * writer must not hold the queue: after the daemon stops, the queue would
 * stay bound to a socket that nobody reads; nor the listening socket, whose
 * clients would then wait on a daemon that is gone. Nor may it relay
 * signals into the daemon's signalpipe (see signals_in_child).
 */
static void
child_after_fork()
{
    close(divert_fd);
    if (listen_fd != -1)
        close(listen_fd);
    signals_in_child();
}

// The layer may hold the verdicts of datagrams already counted. They go out
// before the loop waits, before every fork (a period in a writer's hands
// has passed the queue) and at the stop.
static void
flush_verdicts()
{
    if (divert_flush(divert_fd) == -1)
        log_port(LOG_ERR, "send: %m");
}

// Every fork of the daemon, for a report writer. Signals are held back
// across it, so that a signal sent to the new child before it has dropped
// the daemon's handlers waits for its default action; the daemon's own
// wait no longer than the fork.
static pid_t
fork_writer()
{
    flush_verdicts();
    signals_block();
    pid_t pid = fork();
    int fork_errno = errno;
    if (pid == 0)
        child_after_fork();
    signals_unblock();
    errno = fork_errno;
    return pid;
}

/*
 * systemd's readiness protocol, without its library: one datagram
 * "READY=1" to the socket that NOTIFY_SOCKET names (a path, or '@' for an
 * abstract name), sent once the queue or group is bound, so that no packet
 * meets a queue without reader. The variable is removed, so that no child
 * speaks for the daemon.
 */
static void
notify_ready()
{
    const char *name = std::getenv("NOTIFY_SOCKET");
    if (name == nullptr)
        return;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::size_t length = std::strlen(name);
    int fd = -1;
    if ((name[0] != '/' && name[0] != '@') || length < 2 || length > sizeof address.sun_path) {
        log_port(LOG_ERR, "NOTIFY_SOCKET=%s: not a socket address", name);
    } else {
        std::memcpy(address.sun_path, name, length);
        if (name[0] == '@')
            address.sun_path[0] = '\0';
        constexpr char ready[] = "READY=1";
        auto size = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + length);
        if ((fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0)) == -1 ||
            sendto(fd, ready, sizeof ready - 1, 0, reinterpret_cast<sockaddr *>(&address), size) == -1)
            log_port(LOG_ERR, "can't notify %s: %m", name);
    }
    if (fd != -1)
        close(fd);
    unsetenv("NOTIFY_SOCKET");
}

// Whether the process may configure netfilter at all. The kernel refuses a
// bind with EPERM both without CAP_NET_ADMIN and when another socket holds
// the queue or group: this tells the two apart.
static bool
may_admin_network()
{
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    std::array<__user_cap_data_struct, _LINUX_CAPABILITY_U32S_3> data{};
    if (syscall(SYS_capget, &header, data.data()) == -1)
        return true;
    return (data[CAP_NET_ADMIN / 32].effective & (1u << (CAP_NET_ADMIN % 32))) != 0;
}

[[noreturn]] static void
bind_failed()
{
    const char *what = settings.pass_back ? "queue" : "NFLOG group";
    if (errno == EPERM && !may_admin_network())
        err(1, "bind: %s %d needs CAP_NET_ADMIN (run as root)", what, settings.ipfw_port);
    if (errno == EPERM)
        errx(1, "bind: %s %d is held by another process", what, settings.ipfw_port);
    err(1, "bind");
}

static void
start_up()
{
    signals_start();

    if (settings.dumpfile[0] == '\0')
        std::snprintf(settings.dumpfile, sizeof settings.dumpfile, "/var/log/nettal.%i", settings.ipfw_port);
    if (settings.pidfile[0] == '\0')
        std::snprintf(settings.pidfile, sizeof settings.pidfile, "%snettald.%i", "/var/run/",
                      settings.ipfw_port);

    if ((divert_fd = divert_open()) == -1)
        err(1, "%s", log_socket_failed);
    if (divert_bind(divert_fd, settings.ipfw_port, settings.pass_back != 0) == -1)
        bind_failed();
    // Refused now rather than at the first dump, which would fail; in socket
    // mode that is the stop's, and the period it holds would be lost.
    if (check_dump_directory() == -1) {
        if (errno == EINVAL)
            errx(1, "dump file %s: the pattern expands to an empty name", settings.dumpfile);
        if (errno == ENAMETOOLONG)
            err(1, "dump file %s", settings.dumpfile);
        err(1, "dump file %s: can't write in its directory", settings.dumpfile);
    }
    // Nothing the daemon makes is for others unless it says so: every
    // wider mode (the pid file's, the status report's, the state
    // directory's) is set explicitly.
    umask(077);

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
    watch(signals_fd());
    if (settings.socket_mode)
        watch(listen_fd);

    int chdir_errno = 0;
    if (!settings.foreground) {
        // Opened before the fork, so that a failure still reaches the
        // caller; the caller's output may be a pipe it reads to its end.
        int null_fd = open("/dev/null", O_RDWR | O_CLOEXEC);
        if (null_fd == -1)
            err(1, "/dev/null");
        if (daemon(0, 1) == -1)
            err(1, "daemon");
        // Where relative names (-r, -f) lead; without /var/tmp, to /.
        if (chdir("/var/tmp/") == -1)
            chdir_errno = errno;
        for (int fd : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO})
            dup2(null_fd, fd);
        close(null_fd);
    }
    // In the foreground the messages go to standard error as well: a
    // daemon run by hand where no syslog daemon listens says what it does.
    openlog("nettald", LOG_PID | LOG_CONS | (settings.foreground ? LOG_PERROR : 0), LOG_DAEMON);
    start_periods();
    read_last_stop();
    if (chdir_errno != 0) {
        errno = chdir_errno;
        log_port(LOG_WARNING, "chdir /var/tmp: %m");
    }
    if (settings.socket_mode && open_unacked_directory() == -1)
        log_port(LOG_WARNING, "can't use %s: %m; dumps are not acknowledged", unacked_directory());
    write_pidfile();
    start_time = std::time(nullptr);
    log_port(LOG_NOTICE,
             "accounting started (%s, using '%s' socket, %s statistic, threshold = %d, socket buffer = %d)",
             revision_text, settings.pass_back ? "divert" : "tee", settings.verbose ? "verbose" : "normal",
             settings.threshold, settings.receive_buffer_size);

    if (settings.receive_buffer_size != 0)
        set_buffer_sizes();
    notify_ready();
}

// Receives the next datagram into head and writes it back; false when
// there is none to count. The write-back always comes before the counting
// (its verdict may wait in the layer for the rest of the run); a datagram
// whose write-back failed is counted all the same. The datagrams the
// kernel could not hand us are logged by number once a later one shows the
// gap.
static bool
receive_packet(std::span<std::uint8_t> head, run_packet &packet)
{
    divert_datagram datagram;
    ssize_t size = divert_receive(divert_fd, head, &datagram);
    int receive_errno = errno;
    if (std::uint32_t lost = divert_take_lost())
        log_port(LOG_WARNING, "receive buffer overrun: %u datagrams lost", lost);
    if (size == -1) {
        errno = receive_errno;
        if (errno != EAGAIN)
            log_port(LOG_ERR, "receive: %m");
        return false;
    }
    if (size == 0)
        return false;
    if (settings.pass_back && divert_pass(divert_fd, datagram) == -1)
        log_port(LOG_ERR, "send: %m");
    packet = {head.first(static_cast<std::size_t>(size)), datagram.length, datagram.ipv6};
    return true;
}

// Serves the datagrams of one read, a run of up to divert_run (a message
// of the tee mode's group may hold several). True when the read took all
// it could: more may wait. The run is counted only once it is in, so that
// the table's lookups for its packets overlap.
static bool
serve_run()
{
    std::size_t count = 0;
    do {
        if (receive_packet(run_heads[count], run_packets[count]))
            count++;
        if (count == run_packets.size()) {
            account_packets(run_packets);
            count = 0;
        }
    } while (divert_pending());
    account_packets(std::span(run_packets).first(count));
    return divert_run_full();
}

/*
 * In tee mode the kernel holds copies back for a while to send them in
 * batches. A period ends once the copies of its packets are in: for a few
 * times that while (the kernel's timer may run late on a busy machine) the
 * copies are served before anything else, so that a copy of a packet
 * logged before the request counts in the period that ends. A copy that
 * comes later still counts in the next.
 */
constexpr int held_copies_wait_ms = 5 * divert_hold_ms;

static void
take_held_copies()
{
    if (settings.pass_back)
        return;
    timespec start;
    clock_gettime(CLOCK_MONOTONIC, &start);
    for (int left = held_copies_wait_ms; left > 0; left = held_copies_wait_ms - elapsed_ms(start)) {
        pollfd readable{divert_fd, POLLIN, 0};
        if (poll(&readable, 1, left) == 1)
            serve_run();
    }
}

// At the stop in tee mode the group is unbound, which makes the kernel send
// the copies it holds at once, and nothing comes after them: a read that
// takes less than a run has taken the last.
static void
take_last_copies()
{
    if (settings.pass_back)
        return;
    if (divert_unbind(divert_fd) == -1) {
        log_port(LOG_ERR, "send: %m");
        return;
    }
    while (serve_run()) {
    }
}

// Without socket mode the stop writes no dump: what the period held is at
// least told, so that a loss can be seen and matched, and kept for the
// next run's frames when it is all the stop lost (no writer left at work).
static void
report_undumped_period(bool all_lost)
{
    log_period_end();
    std::uint64_t packets = overflow_packets, bytes = overflow_bytes;
    visit_records([&](const auto &r) {
        packets += r.packets;
        bytes += r.bytes;
    });
    if (packets != 0)
        log_port(LOG_WARNING,
                 "stopped without a dump: the period's %" PRIu64 " packets, %" PRIu64 " bytes are lost",
                 packets, bytes);
    if (all_lost)
        keep_stop_record(packets, bytes);
}

[[noreturn]] static void
stop()
{
    // First, so that a collector asking now is told the daemon is gone
    // rather than left waiting, and none finds the name after the stop.
    if (settings.socket_mode)
        remove_unix_socket();
    flush_verdicts();
    if (settings.socket_mode)
        take_last_copies();
    close(divert_fd);
    bool writers_ended = wait_for_writers();
    if (settings.socket_mode) {
        // What the stop lost is known when every writer ended and the
        // final dump went out whole; else the next run says nothing of it.
        std::uint64_t lost_packets = 0, lost_bytes = 0;
        set_aside_held_periods(lost_packets, lost_bytes);
        if (write_dump(-1) == -1)
            _exit(1);  // logged; the pid file stays, as after any failed stop
        if (writers_ended)
            keep_stop_record(lost_packets, lost_bytes);
    } else {
        report_undumped_period(writers_ended);
    }
    remove_pidfile();
    log_port(LOG_NOTICE, "accounting stopped");
    std::exit(0);
}

// Acts on the command bytes waiting now, in the order they were written;
// -1 when the count could not be read.
static int
serve_commands()
{
    int waiting = waiting_commands();
    if (waiting == -1)
        return -1;
    for (int i = 0; i < waiting; i++) {
        int byte = next_command();
        if (byte == -1)
            break;
        switch (byte) {
        case 'C': reap_writers(fork_writer); break;
        case 'H':
            if (settings.socket_mode)
                log_port(LOG_WARNING, "SIGHUP ignored: in socket mode dumps are requested through %s",
                         sockpath);
            else {
                take_held_copies();
                start_dump(-1, fork_writer);
            }
            break;
        case 'U': start_status_dump(fork_writer); break;
        case 'T': stop();
        default: log_port(LOG_WARNING, "%s", log_unknown_command);
        }
    }
    return 0;
}

// One connection, one dump of the period into it.
static void
serve_dump_request()
{
    int connection = accept_dump_request(listen_fd);
    if (connection == -1)
        return;
    take_held_copies();
    start_dump(connection, fork_writer);
}

/*
 * While the datagrams come faster than the daemon serves them, every read
 * takes a whole run, and the loop reads the next at once: between two runs
 * it looks at the signalpipe only when a handler has raised the flag, and
 * at the dump-request socket with one accept that does not wait. Else it
 * sends the verdicts that wait and waits for any of the three. A command
 * or a connection is thus served at most one run late, the commands in
 * the order of their signals, and every datagram counted falls in the
 * period of the dump whose fork came after it.
 */
[[noreturn]] static void
event_loop()
{
    bool more = false;
    for (;;) {
        if (more) {
            more = serve_run();
            if (signals_take_waiting()) {
                report_lost_signals();
                if (serve_commands() == -1)
                    continue;
            }
            if (settings.socket_mode)
                serve_dump_request();
            continue;
        }
        flush_verdicts();
        fd_set ready = watched;
        int count = select(watched_count, &ready, nullptr, nullptr, nullptr);
        int select_errno = errno;
        report_lost_signals();
        if (count == -1) {
            if (select_errno == EINTR)
                continue;
            errno = select_errno;
            log_port(LOG_ERR, "select: %m");
            std::exit(1);
        }
        if (FD_ISSET(divert_fd, &ready))
            more = serve_run();
        if (FD_ISSET(signals_fd(), &ready)) {
            signals_clear_waiting();
            if (serve_commands() == -1)
                continue;
        }
        if (settings.socket_mode && FD_ISSET(listen_fd, &ready))
            serve_dump_request();
    }
}

int
main(int argc, char *argv[])
{
    switch (parse_command_line(argc, argv)) {
    case command_line::run: break;
    case command_line::usage: std::fputs(usage_text, stderr); return 0;
    case command_line::version: warnx("%s", version_id); return 0;
    case command_line::long_usage: std::fputs(usage_text, stdout); return 0;
    case command_line::long_version: std::printf("nettald %s\n", version_id); return 0;
    case command_line::error: std::fputs(usage_text, stderr); return 1;
    }
    start_up();
    event_loop();
}
