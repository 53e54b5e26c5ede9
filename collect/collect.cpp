// Collecting: every interval one dump is requested from the daemon's
// socket, spooled durably, then stored with every period still in the
// spool, oldest first. The daemon empties its table when it accepts the
// connection; a daemon that frames the period keeps it until the collector
// acknowledges the commit, and sets aside what it could not hand over,
// which the collector stores from there. From a daemon that does not frame
// the period exists only here once accepted: nothing may drop it. A period
// whose spool file cannot be written (a full disk) is held in memory and
// goes straight to the database, which is then its only durable copy.
#include "collect.h"

#include "frame.h"
#include "ipfix.h"
#include "metrics.h"
#include "period.h"
#include "safe_path.h"
#include "spool.h"
#include "store.h"
#include "test_points.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <map>
#include <poll.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <type_traits>
#include <unistd.h>
#include <utility>

bool
parse_number(const char *text, long low, long high, int &value)
{
    if (*text < '0' || *text > '9')
        return false;
    char *end;
    errno = 0;
    long v = std::strtol(text, &end, 10);
    if (errno != 0 || *end != '\0' || v < low || v > high)
        return false;
    value = int(v);
    return true;
}

bool
parse_duration(const char *text, std::int64_t &seconds)
{
    int n;
    std::string digits = text;
    std::int64_t unit = 1;
    if (!digits.empty()) {
        switch (digits.back()) {
        case 's': unit = 1; break;
        case 'm': unit = 60; break;
        case 'h': unit = 3600; break;
        case 'd': unit = 86400; break;
        case 'w': unit = 7 * 86400; break;
        default: unit = 0;
        }
        if (unit)
            digits.pop_back();
        else
            unit = 1;
    }
    if (!parse_number(digits.c_str(), 1, 1000000000, n))
        return false;
    seconds = std::int64_t(n) * unit;
    return true;
}

static volatile std::sig_atomic_t stopping = 0;

struct dump_file_state {
    ino_t inode;
    off_t size;
    time_t seconds;
    long nanoseconds;
    bool operator==(const dump_file_state &) const = default;
};
using dump_directory = std::map<std::string, dump_file_state>;
constexpr std::size_t read_size = 1 << 16;

static void
stop_handler(int)
{
    stopping = 1;
}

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

// A dump being read: the connection stays open after a framed period until
// the period is committed and acknowledged.
struct request {
    int fd = -1;
    bool framed = false;
    frame_head head;
};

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

// One period from the daemon: 0 when it was requested (spooled, or held in
// memory when the spool failed), -1 when no request reached the daemon or
// a framed period was not read whole. A framed period leaves r.fd open for
// its acknowledgement.
static int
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

static double
seconds_since(const timespec &start)
{
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return double(now.tv_sec - start.tv_sec) + double(now.tv_nsec - start.tv_nsec) / 1e9;
}

static ipfix_settings
export_settings(const collect_options &o)
{
    ipfix_settings s;
    s.size = o.ipfix_size ? o.ipfix_size : ipfix_default_size;
    s.host = o.host;
    s.port = o.port;
    return s;
}

// The exports' state is read once, before anything is stored, so that the
// first period this run stores is due for a collector added now.
static bool
exports_prepared(const collect_options &o, std::unique_ptr<store> &db)
{
    static bool prepared = false;
    if (prepared || !ipfix_enabled())
        return true;
    std::string error;
    if (!db && !(db = store_open(o.database, error))) {
        database_failed(o.database, error);
        return false;
    }
    if (ipfix_prepare(*db, export_settings(o), error) == -1) {
        std::fprintf(stderr, "nettal-collect: ipfix: %s\n", error.c_str());
        db.reset();
        return false;
    }
    prepared = true;
    return true;
}

// After a commit: the period counted as the database holds it, and every
// period due sent to the flow collectors. A failure here leaves the period
// stored and its export due.
static void
after_commit(const collect_options &o, std::unique_ptr<store> &db, const period &p, int stored,
             double store_seconds)
{
    std::string error;
    if (stored == 1 && metrics_enabled()) {
        result_rows rows;
        if (db->query("SELECT flows, packets, bytes, whole, overflow_packets, overflow_bytes, ended"
                      " FROM periods WHERE period_key = " +
                          db->placeholder(1),
                      {p.key}, rows, error) == 0 &&
            rows.size() == 1) {
            const auto &r = rows[0];
            auto n = [&](int i) { return unsigned_of(r[i]); };
            metrics_stored({n(0), n(1), n(2), n(4), n(5), r[3] == "1" || r[3] == "t", std::int64_t(n(6)),
                            store_seconds});
        } else {
            std::fprintf(stderr, "nettal-collect: metrics: period %s not read back: %s\n", p.key.c_str(),
                         error.c_str());
        }
    }
    if (ipfix_enabled() && ipfix_export_due(*db, export_settings(o), error) == -1)
        std::fprintf(stderr, "nettal-collect: ipfix: %s; the export is due again next round\n",
                     error.c_str());
    metrics_publish();
}

// Stores what the spool holds, oldest first, then what only memory holds;
// stops at the first database failure, so that periods go in in order. A
// period the database can never take is set aside and the rest go on.
// True when nothing is left; *stored_key is set true once the period of
// that key is in the database.
static bool
store_pending(const collect_options &o, int spool, std::unique_ptr<store> &db, std::vector<period> &held,
              const std::string &key = {}, bool *stored_key = nullptr)
{
    auto note = [&](const period &p) {
        if (stored_key != nullptr && p.key == key)
            *stored_key = true;
    };
    // Memory first into the spool, where space may have come back.
    for (auto it = held.begin(); it != held.end();)
        it = spool_write(spool, *it) == 0 ? held.erase(it) : it + 1;
    std::vector<period> spooled;
    if (spool_load(spool, spooled) == -1) {
        std::fprintf(stderr, "nettal-collect: spool: %s\n", std::strerror(errno));
        return false;
    }
    metrics_spooled(spooled.size() + held.size());
    if (!exports_prepared(o, db)) {
        metrics_store_error();
        metrics_publish();
        return false;
    }
    bool all = true;
    std::size_t left = spooled.size();
    for (period &p : spooled) {
        // A file that cannot be read stays for a person to look at; it
        // must not hold up the periods after it.
        if (spool_read(spool, p) == -1) {
            std::fprintf(stderr, "nettal-collect: spool: can't read %s: %s\n", p.key.c_str(),
                         std::strerror(errno));
            all = false;
            continue;
        }
        timespec start;
        clock_gettime(CLOCK_MONOTONIC, &start);
        int stored = store_period(db, o.database, p, o.layout);
        p.data = std::string();  // one period in memory at a time
        if (stored == -1) {
            metrics_store_error();
            metrics_publish();
            return false;
        }
        if (stored == -2) {
            metrics_store_error();
            if (spool_set_aside(spool, p) == -1) {
                std::fprintf(stderr, "nettal-collect: spool: can't set %s aside: %s\n", p.key.c_str(),
                             std::strerror(errno));
            } else {
                std::fprintf(stderr, "nettal-collect: period %s set aside in the spool as refused\n",
                             p.key.c_str());
                left--;
            }
            metrics_spooled(left + held.size());
            metrics_publish();
            all = false;
            continue;
        }
        note(p);
        double took = seconds_since(start);
        test_point("committed");
        if (spool_remove(spool, p) == -1)
            std::fprintf(stderr, "nettal-collect: spool: can't remove %s: %s\n", p.key.c_str(),
                         std::strerror(errno));
        else
            left--;
        metrics_spooled(left + held.size());
        after_commit(o, db, p, stored, took);
    }
    while (!held.empty()) {
        timespec start;
        clock_gettime(CLOCK_MONOTONIC, &start);
        int stored = store_period(db, o.database, held.front(), o.layout);
        if (stored == -1) {
            metrics_store_error();
            metrics_publish();
            return false;
        }
        double took = seconds_since(start);
        period p = std::move(held.front());
        held.erase(held.begin());
        metrics_spooled(left + held.size());
        if (stored >= 0)
            note(p);
        if (stored == -2) {
            std::fprintf(stderr, "nettal-collect: period %s lost: refused, and the spool can't hold it\n",
                         p.key.c_str());
            metrics_store_error();
            metrics_publish();
            all = false;
            continue;
        }
        after_commit(o, db, p, stored, took);
    }
    return all;
}

/*
 * The periods the daemon set aside because no acknowledgement came: each
 * stored under its frame's name (one the database holds already was
 * committed by a collector that died before it acknowledged), then
 * removed. The collector runs as root and trusts the directory only as far
 * as the daemon's own: a directory of root's that nobody else may write,
 * plain files of root's with one name, opened without following links or
 * waiting, whose first line names this port. Anything else is left alone
 * and named. True when nothing is left.
 */
static bool
store_unacked(const collect_options &o, std::unique_ptr<store> &db)
{
    int dir = open(o.unacked.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (dir == -1 && errno == ENOENT)
        return true;
    if (dir == -1 && errno != ELOOP && errno != ENOTDIR) {
        std::fprintf(stderr, "nettal-collect: %s: %s\n", o.unacked.c_str(), std::strerror(errno));
        return false;
    }
    // A link or a file there is named as loudly as a directory of
    // another's: its periods would otherwise wait unseen.
    struct stat st;
    if (dir == -1 || fstat(dir, &st) == -1 || st.st_uid != 0 || (st.st_mode & 022) != 0) {
        std::fprintf(stderr,
                     "nettal-collect: %s: not a directory of root's that only root may write,"
                     " left alone\n",
                     o.unacked.c_str());
        if (dir != -1)
            close(dir);
        return false;
    }
    std::vector<std::string> names;
    int listing = dup(dir);
    if (DIR *d = listing == -1 ? nullptr : fdopendir(listing)) {
        while (const dirent *e = readdir(d))
            if (e->d_name[0] != '.')  // ".", "..", and a child's file in the making
                names.emplace_back(e->d_name);
        closedir(d);
    } else if (listing != -1) {
        close(listing);
    }
    std::sort(names.begin(), names.end());
    if (!names.empty() && !exports_prepared(o, db)) {
        close(dir);
        return false;
    }
    bool all = true;
    for (const std::string &name : names) {
        std::string path = o.unacked + "/" + name;
        period p;
        frame_head head;
        int fd = openat(dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        bool ours = fd != -1 && fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == 0 &&
                    st.st_nlink == 1 && st.st_size <= (long long)(o.spool_max) << 20;
        if (ours) {
            p.data.resize(std::size_t(st.st_size));
            ours = read(fd, p.data.data(), p.data.size()) == st.st_size;
        }
        if (fd != -1)
            close(fd);
        if (!ours || !parse_frame_head(p.data, head) || head.port != o.port || name != frame_name(head)) {
            std::fprintf(stderr, "nettal-collect: %s: not a period set aside for port %d, left alone\n",
                         path.c_str(), o.port);
            all = false;
            continue;
        }
        period_rows rows;
        p.whole = parse_period(p, o.layout, rows) == 0 && check_frame(p.data, rows) == frame_state::whole;
        p.key = frame_key(o.host, head);
        p.host = o.host;
        p.port = o.port;
        p.ended = head.ended;
        p.source = "file:" + path;
        timespec start;
        clock_gettime(CLOCK_MONOTONIC, &start);
        int stored = store_period(db, o.database, p, o.layout);
        if (stored == -1) {
            metrics_store_error();
            metrics_publish();
            close(dir);
            return false;
        }
        if (stored == -2) {
            std::fprintf(stderr, "nettal-collect: %s: refused by the database, left alone\n", path.c_str());
            all = false;
            continue;
        }
        double took = seconds_since(start);
        test_point("unacked-stored");
        if (unlinkat(dir, name.c_str(), 0) == -1 || fsync(dir) == -1)
            std::fprintf(stderr, "nettal-collect: can't remove %s: %s\n", path.c_str(), std::strerror(errno));
        after_commit(o, db, p, stored, took);
    }
    close(dir);
    return all;
}

/*
 * The periods a reload wrote to files while the collector runs (the
 * daemon unit's reload in socket mode reads a dump into a file of its own
 * in /var/log/nettald/PORT/): each file whose name begins with a digit is
 * imported once it appears or changes, as the unit's start imports them,
 * so that it reaches the database in the next round, not at the next
 * restart. A file is known by its inode, size and modification time; the
 * import itself stores nothing twice.
 */
static void
store_dump_files(const collect_options &o, std::unique_ptr<store> &db, dump_directory &seen)
{
    DIR *d = o.dumps.empty() ? nullptr : opendir(o.dumps.c_str());
    if (d == nullptr)
        return;
    std::vector<std::pair<std::string, dump_file_state>> found;
    while (const dirent *e = readdir(d)) {
        struct stat st;
        if (e->d_name[0] < '0' || e->d_name[0] > '9' ||
            fstatat(dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == -1 || !S_ISREG(st.st_mode))
            continue;
        dump_file_state state{st.st_ino, st.st_size, st.st_mtim.tv_sec, st.st_mtim.tv_nsec};
        auto it = seen.find(e->d_name);
        if (it == seen.end() || !(it->second == state))
            found.emplace_back(e->d_name, state);
    }
    closedir(d);
    std::sort(found.begin(), found.end(), [](const auto &a, const auto &b) { return a.first < b.first; });
    for (const auto &[name, state] : found) {
        std::string path = o.dumps + "/" + name;
        int imported = import_dump_file(o, db, path.c_str());
        if (imported == -2)
            return;
        if (imported >= 0)
            seen[name] = state;
    }
}

// The acknowledgement of a committed framed period; the daemon's child
// then ends without setting the period aside.
static void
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

// The roll-ups of periods stored before they existed, one period a
// transaction, counted once per process, with the progress shown on a
// terminal.
struct upkeep_state {
    std::uint64_t pending = 0, made = 0;
    bool counted = false;
};
static upkeep_state upkeep;
static_assert(std::is_trivially_destructible_v<upkeep_state>);

static bool
time_left(const timespec *until)
{
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return !stopping && (until == nullptr || until->tv_sec - now.tv_sec >= 2);
}

int
make_pending_rollups(const collect_options &o, store &db, const timespec *until)
{
    std::string error;
    if (!upkeep.counted) {
        if (db.pending_rollups(upkeep.pending, error) == -1) {
            database_failed(o.database, error);
            return -1;
        }
        upkeep.counted = true;
        if (upkeep.pending > 0)
            std::fprintf(stderr, "nettal-collect: making the roll-ups of %llu periods stored before them\n",
                         (unsigned long long)upkeep.pending);
    }
    bool terminal = isatty(STDERR_FILENO);
    while (time_left(until)) {
        std::int64_t period = 0;
        int made = db.build_pending_rollups(period, error);
        if (made == -1) {
            std::fprintf(stderr, "%snettal-collect: roll-ups of period %lld not made: %s\n",
                         terminal && upkeep.made ? "\n" : "", (long long)period, error.c_str());
            return -1;
        }
        if (made == 0) {
            if (upkeep.made > 0)
                std::fprintf(stderr, "%snettal-collect: roll-ups of %llu stored periods made\n",
                             terminal ? "\n" : "", (unsigned long long)upkeep.made);
            upkeep.made = upkeep.pending = 0;
            return 0;
        }
        upkeep.made++;
        if (terminal)
            std::fprintf(stderr, "\rnettal-collect: roll-ups made: %llu of %llu periods",
                         (unsigned long long)upkeep.made, (unsigned long long)upkeep.pending);
    }
    return 1;
}

int
build_closed_buckets(const collect_options &o, store &db, const timespec *until)
{
    std::string error;
    while (time_left(until)) {
        int built = db.build_buckets(std::time(nullptr), error);
        if (built == -1) {
            std::fprintf(stderr, "nettal-collect: database %s: buckets not built: %s\n",
                         database_label(o.database).c_str(), error.c_str());
            return -1;
        }
        if (built == 0)
            return 0;
    }
    return 1;
}

// What the database owes besides the periods: the roll-ups of periods
// stored before they existed, the hour and day buckets that have closed,
// then retention (which keeps what no bucket holds yet), one bounded step
// at a time and only while the next request is more than a step away, so
// that no period waits for it. What expiry removed is logged.
static void
maintain(const collect_options &o, std::unique_ptr<store> &db, const timespec &until)
{
    if (!db)
        return;
    std::string error;
    if (make_pending_rollups(o, *db, &until) == 0 && build_closed_buckets(o, *db, &until) == 0) {
        while (time_left(&until)) {
            std::int64_t t = std::time(nullptr);
            std::string what;
            int expired =
                db->expire_step(t - o.keep_flows, bucket_start(t - o.keep_rollups, 86400), what, error);
            if (expired == -1)
                std::fprintf(stderr, "nettal-collect: expiry: %s\n", error.c_str());
            if (expired != 1)
                break;
            std::fprintf(stderr, "nettal-collect: expired %s\n", what.c_str());
            if (db->reclaim(error) == -1)
                std::fprintf(stderr, "nettal-collect: expiry: %s\n", error.c_str());
        }
    }
    std::uint64_t bytes = 0;
    std::int64_t oldest = 0;
    if (db->database_bytes(bytes, error) == 0 && db->oldest_period(oldest, error) == 0) {
        metrics_database(bytes, oldest);
        metrics_publish();
    }
}

// Sleeps until the monotonic time `until`, or until a stop is asked for.
// The stop signals are blocked while the flag is tested, and ppoll lets
// them in only while it waits, so a signal between the test and the wait
// cannot be missed.
static void
sleep_until(const timespec &until)
{
    sigset_t stops, before;
    sigemptyset(&stops);
    sigaddset(&stops, SIGTERM);
    sigaddset(&stops, SIGINT);
    sigprocmask(SIG_BLOCK, &stops, &before);
    while (!stopping) {
        timespec now, left;
        clock_gettime(CLOCK_MONOTONIC, &now);
        left.tv_sec = until.tv_sec - now.tv_sec;
        left.tv_nsec = until.tv_nsec - now.tv_nsec;
        if (left.tv_nsec < 0) {
            left.tv_sec--;
            left.tv_nsec += 1000000000;
        }
        if (left.tv_sec < 0 || ppoll(nullptr, 0, &left, &before) == 0)
            break;
    }
    sigprocmask(SIG_SETMASK, &before, nullptr);
}

/*
 * The next request is on the clock, at the next multiple of `every`
 * seconds since the epoch (every 300 s: :00, :05, ...), as the dump timer
 * has it, so that periods are comparable across ports and hosts; a slow
 * round skips a boundary, never bunches. The wait itself is on the
 * monotonic clock, which a clock step does not move.
 */
static timespec
next_boundary(int every)
{
    timespec real, now;
    clock_gettime(CLOCK_REALTIME, &real);
    clock_gettime(CLOCK_MONOTONIC, &now);
    std::int64_t boundary = (std::int64_t(real.tv_sec) / every + 1) * every;
    timespec until = now;
    until.tv_sec += time_t(boundary - real.tv_sec);
    until.tv_nsec -= real.tv_nsec;
    if (until.tv_nsec < 0) {
        until.tv_sec--;
        until.tv_nsec += 1000000000;
    }
    return until;
}

int
collect_main(const collect_options &o)
{
    struct sigaction stop {};
    stop.sa_handler = stop_handler;
    sigemptyset(&stop.sa_mask);
    sigaction(SIGTERM, &stop, nullptr);
    sigaction(SIGINT, &stop, nullptr);
    std::signal(SIGPIPE, SIG_IGN);

    // A target that names no engine is refused before the spool is made.
    std::string error;
    if (store_check_target(o.database, error) == -1) {
        database_failed(o.database, error);
        return 1;
    }
    struct stat before;
    bool spool_was_there = lstat(o.spool.c_str(), &before) == 0;
    int spool = spool_open(o.spool.c_str());
    if (spool == -1 && errno == EPERM) {
        std::fprintf(stderr, "nettal-collect: spool %s: not a directory of this user's with mode 0700\n",
                     o.spool.c_str());
        return 1;
    }
    if (spool == -1 && errno == EBUSY) {
        std::fprintf(stderr,
                     "nettal-collect: spool %s: in use by another nettal-collect (one collector per "
                     "spool; -S gives this one its own)\n",
                     o.spool.c_str());
        return 1;
    }
    if (spool == -1) {
        std::fprintf(stderr, "nettal-collect: spool %s: %s\n", o.spool.c_str(), std::strerror(errno));
        return 1;
    }
    // A database set up wrong is an error to fix: no period is taken from
    // the daemon for it, and a spool made for this run goes again (it holds
    // nothing yet). One that is away (a restart during an outage) is waited
    // out as an outage later would be: the periods go to the spool, and
    // every round tries the database again.
    open_failure why = open_failure::misconfigured;
    std::unique_ptr<store> db = store_open(o.database, error, &why);
    if (!db && why == open_failure::misconfigured) {
        database_failed(o.database, error);
        close(spool);
        if (!spool_was_there)
            rmdir(o.spool.c_str());
        return 1;
    }
    if (!db) {
        database_failed(o.database, error + "; periods are spooled until it is back");
        metrics_store_error();
        metrics_publish();
    }
    std::vector<period> held;
    // Whatever an earlier run left goes in before anything new is asked
    // for, here and in the daemon's set-aside directory.
    if (db && store_pending(o, spool, db, held))
        store_unacked(o, db);
    dump_directory dumps;
    store_dump_files(o, db, dumps);
    bool requested = false, left = true, unacked_left = false;
    while (!stopping) {
        request r;
        requested = request_period(o, spool, held, r) == 0;
        bool committed = false;
        left = !store_pending(o, spool, db, held, frame_key(o.host, r.head), &committed);
        acknowledge(r, committed);
        // Each round, not only after a failure: a child whose client died
        // may set its period aside after the collector's restart looked,
        // and a reload may have written a period to a file since.
        unacked_left = !store_unacked(o, db);
        store_dump_files(o, db, dumps);
        left = left || unacked_left;
        timespec next = next_boundary(o.every);
        maintain(o, db, next);
        if (o.once)
            break;
        sleep_until(next);
    }
    // What memory still holds is lost when the process ends: try the spool
    // and the database once more; set-aside periods still unstored keep
    // the run a failure.
    if (!held.empty())
        left = !store_pending(o, spool, db, held) || unacked_left;
    for (const period &p : held)
        std::fprintf(stderr, "nettal-collect: period %s lost: neither spooled nor stored\n", p.key.c_str());
    close(spool);
    if (o.once)
        return requested && !left ? 0 : 1;
    return held.empty() ? 0 : 1;
}
