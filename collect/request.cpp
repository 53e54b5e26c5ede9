// The request: one dump asked of the daemon and read whole or named as cut
// short, its spool file made before the connection so that a kill leaves
// its trace. What a failed connection means for the daemon is told from
// the kernel's lists of netlink queues and groups.
#include "request.h"

#include "safe_path.h"
#include "spool.h"
#include "test_points.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <poll.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#include <utility>

constexpr std::size_t read_size = 1 << 16;

// A key no other period has: host, port, the moment of the request and
// random bits, against two requests in one clock tick.
static std::string
period_key(const std::string &host, int port, const timespec &now)
{
    std::uint64_t random = 0;
    if (getrandom(&random, sizeof random, 0) != sizeof random)
        random = std::uint64_t(getpid()) << 32 ^ std::uint64_t(now.tv_nsec);
    // The host comes whole before the rest, however long -H made it: a key
    // cut short would lose what tells two periods apart.
    char rest[64];
    std::snprintf(rest, sizeof rest, ":%d:%lld.%09ld:%016llx", port, (long long)now.tv_sec, now.tv_nsec,
                  (unsigned long long)random);
    return host + rest;
}

// Whether a netlink socket holds NFQUEUE queue or NFLOG group `number`, as
// the kernel lists them (a module not loaded holds none): 1 or 0, -1 when
// the lists cannot be read (a unit's ProcSubset=pid hides them).
static int
queue_or_group_held(int number)
{
    int directory = open("/proc/net/netfilter", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (directory == -1)
        return -1;
    int held = 0;
    for (const char *list : {"nfnetlink_queue", "nfnetlink_log"}) {
        int fd = openat(directory, list, O_RDONLY | O_CLOEXEC);
        FILE *f = fd == -1 ? nullptr : fdopen(fd, "r");
        if (f == nullptr) {
            if (fd != -1)
                close(fd);
            continue;
        }
        char line[256];
        while (held == 0 && std::fgets(line, sizeof line, f) != nullptr)
            held = std::atoi(line) == number;
        std::fclose(f);
    }
    close(directory);
    return held;
}

// A failed connection, told with what it means for the daemon: a socket
// that nobody listens on was left by one that no longer runs (killed: a
// daemon that stops removes it); without a socket, the kernel's lists tell
// a daemon outside socket mode from none at all.
static void
tell_unconnected(const std::string &path, int port, int error)
{
    std::string why;
    std::string daemon = "nettald -p " + std::to_string(port);
    if (error == ECONNREFUSED) {
        why = ": the socket is a leftover, " + daemon + " no longer runs";
    } else if (error == ENOENT) {
        int held = port < 0 ? -1 : queue_or_group_held(port);
        why = held == 1   ? ": " + daemon + " runs, but not in socket mode (-s)"
              : held == 0 ? ": " + daemon + " is not running"
                          : ": " + daemon + " is not running, or not in socket mode (-s)";
    }
    std::fprintf(stderr, "nettal-collect: can't connect to %s: %s%s\n", path.c_str(), std::strerror(error),
                 why.c_str());
}

// The daemon's socket is trusted as root's: its directory one the daemon
// would use (safe_path.h), and the peer root. -1 when there is no
// connection, said on standard error.
static int
connect_socket(const std::string &path, int port)
{
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (path.size() >= sizeof address.sun_path) {
        std::fprintf(stderr, "nettal-collect: can't connect to %s: %s\n", path.c_str(),
                     std::strerror(ENAMETOOLONG));
        return -1;
    }
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    std::size_t slash = path.rfind('/');
    std::string directory = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    struct stat st;
    if (lstat(directory.c_str(), &st) == -1) {
        tell_unconnected(path, port, errno);
        return -1;
    }
    if (!socket_directory_trusted(st)) {
        std::fprintf(stderr, "nettal-collect: %s: not a directory of root's with mode 0700, not connected\n",
                     directory.c_str());
        return -1;
    }
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd == -1 || connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) == -1) {
        tell_unconnected(path, port, errno);
        if (fd != -1)
            close(fd);
        return -1;
    }
    ucred peer{0, uid_t(-1), gid_t(-1)};
    socklen_t size = sizeof peer;
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &size) == -1 || peer.uid != 0) {
        std::fprintf(stderr, "nettal-collect: %s: served by uid %d, not root: nothing read\n", path.c_str(),
                     int(peer.uid));
        close(fd);
        return -1;
    }
    return fd;
}

/*
 * Reads the dump into p.data: a plain one to the end of the connection,
 * into the spool file too; a framed one up to its last line, in memory
 * only (the daemon keeps the period until it is acknowledged), so its
 * spool file goes once the first line shows the frame. The dump is cut short
 * when the read fails or the daemon stays silent for the time-out, when
 * its last line has no newline, and when a framed one ends before its last
 * line; a plain one cut between two lines in a clean close cannot be told
 * from a whole one. A line longer than any the daemon writes, or a dump
 * past `room` bytes, ends the reading too: memory and the spool stay
 * bounded whatever the peer sends.
 */
static void
read_dump(int spool, const collect_options &o, long long room, period &p, spool_file &f, request &r)
{
    bool cut = false, decided = false;
    std::size_t line = 0;  // bytes since the last newline
    char buf[read_size];
    for (;;) {
        pollfd ready{r.fd, POLLIN, 0};
        int n = poll(&ready, 1, o.timeout * 1000);
        if (n == -1 && errno == EINTR)
            continue;
        if (n == 0) {
            std::fprintf(stderr, "nettal-collect: %s: no data for %d s, dump cut short\n", p.source.c_str(),
                         o.timeout);
            cut = true;
            break;
        }
        ssize_t got = n == -1 ? -1 : read(r.fd, buf, sizeof buf);
        if (got == -1 && errno == EINTR)
            continue;
        // A daemon that does not read the hello closes on it unread, which
        // ends the stream with a reset after its last line: an end of file
        // like any other (the last line and the frame still tell a cut).
        if (got == -1 && errno == ECONNRESET)
            got = 0;
        if (got == -1) {
            std::fprintf(stderr, "nettal-collect: %s: read: %s, dump cut short\n", p.source.c_str(),
                         std::strerror(errno));
            cut = true;
            break;
        }
        if (got == 0)
            break;
        if ((long long)(p.data.size()) + got > room) {
            std::fprintf(stderr, "nettal-collect: %s: the spool's limit of %d MiB reached, dump cut short\n",
                         p.source.c_str(), o.spool_max);
            cut = true;
            break;
        }
        p.data.append(buf, std::size_t(got));
        if (!r.framed)
            spool_append(f, buf, std::size_t(got));
        if (!decided && p.data.find('\n') != std::string::npos) {
            decided = true;
            if ((r.framed = parse_frame_head(p.data, r.head)))
                spool_cancel(spool, f);
        }
        test_point("reading");
        const char *end = buf + got, *last = nullptr;
        for (const char *at = buf; (at = static_cast<const char *>(std::memchr(at, '\n', end - at)));)
            last = at++;
        line = last ? std::size_t(end - last - 1) : line + std::size_t(got);
        if (line > longest_line) {
            std::fprintf(stderr, "nettal-collect: %s: a line longer than any dump line, dump cut short\n",
                         p.source.c_str());
            cut = true;
            break;
        }
        if (r.framed && frame_complete(p.data))
            break;
    }
    if (!p.data.empty() && p.data.back() != '\n') {
        std::fprintf(stderr, "nettal-collect: %s: last line unfinished, dump cut short\n", p.source.c_str());
        cut = true;
    }
    p.whole = !cut;
}

// A framed period read whole is named by its frame, the same name the
// daemon's set-aside copy has. False when it is not whole: nothing of it is
// stored, and the daemon sets it aside.
static bool
take_framed(const collect_options &o, period &p, const request &r)
{
    period_rows rows;
    frame_state state = frame_state::mismatch;
    if (p.whole && parse_period(p, o.layout, rows) == 0)
        state = check_frame(p.data, rows);
    if (state != frame_state::whole) {
        std::fprintf(stderr, "nettal-collect: %s: period %s %s; left to the daemon, which sets it aside\n",
                     p.source.c_str(), frame_name(r.head).c_str(),
                     state == frame_state::cut || !p.whole ? "cut short" : "does not match its last line");
        return false;
    }
    p.key = frame_key(p.host, r.head);
    p.ended = r.head.ended;
    return true;
}

int
request_period(const collect_options &o, int spool, std::vector<period> &held, request &r)
{
    period p;
    p.host = o.host;
    p.port = o.port;
    p.source = o.socket;
    timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    p.ended = now.tv_sec;
    p.key = period_key(p.host, p.port, now);
    r = request{};
    // A spool without room for one more read asks for nothing: the period
    // stays in the daemon.
    long long used = std::max(spool_size(spool), 0LL), room = (long long)(o.spool_max) << 20;
    if (used + (long long)(read_size) > room) {
        std::fprintf(stderr,
                     "nettal-collect: spool %s holds %lld MiB, its limit is %d MiB: no dump requested\n",
                     o.spool.c_str(), (used + (1 << 20) - 1) >> 20, o.spool_max);
        return -1;
    }
    // The spool file exists before the request, as the trace of a period
    // that a kill may cut; a framed period gives it up at its first line.
    spool_file f;
    spool_begin(spool, p, f);
    test_point("begun");
    if ((r.fd = connect_socket(o.socket, o.port)) == -1) {
        spool_cancel(spool, f);
        return -1;
    }
    // At once, so that it is there when the daemon's child looks. A daemon
    // that does not know it reads nothing and sends the plain dump.
    (void)!write(r.fd, frame_hello_line, sizeof frame_hello_line - 1);
    test_point("connected");
    read_dump(spool, o, room - used, p, f, r);
    test_point("read");
    bool spooled;
    if (r.framed) {
        if (!take_framed(o, p, r)) {
            close(std::exchange(r.fd, -1));
            return -1;
        }
        spooled = spool_write(spool, p) == 0;
    } else {
        close(std::exchange(r.fd, -1));
        spooled = spool_finish(spool, f, p.whole) == 0;
    }
    if (!spooled) {
        std::fprintf(stderr, "nettal-collect: spool: %s; period %s held in memory\n", std::strerror(errno),
                     p.key.c_str());
        held.push_back(std::move(p));
    }
    return 0;
}

void
acknowledge(request &r, bool committed)
{
    if (r.fd == -1)
        return;
    if (committed) {
        std::string ack = frame_ack(r.head);
        if (write(r.fd, ack.data(), ack.size()) == ssize_t(ack.size()))
            test_point("acknowledged");
    }
    close(std::exchange(r.fd, -1));
}
