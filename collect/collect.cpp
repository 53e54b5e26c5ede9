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
#include "request.h"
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
#include <sys/stat.h>
#include <type_traits>
#include <unistd.h>
#include <utility>

static volatile std::sig_atomic_t stopping = 0;

struct dump_file_state {
    ino_t inode;
    off_t size;
    time_t seconds;
    long nanoseconds;
    bool operator==(const dump_file_state &) const = default;
};
using dump_directory = std::map<std::string, dump_file_state>;

static void
stop_handler(int)
{
    stopping = 1;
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
after_commit(const collect_options &o, std::unique_ptr<store> &db, const period &p, bool fresh,
             double store_seconds)
{
    std::string error;
    if (fresh && metrics_enabled()) {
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

/*
 * One period into the database, the step every storing path shares. Once
 * it is in (committed now or found there before) the caller's copy goes,
 * by remove_copy, before the metrics and the exports hear of it; the
 * period's bytes are let go then too, one period in memory at a time. A
 * failure is counted in the metrics here; a refusal is the caller's to
 * deal with, as only the caller knows where its copy may wait.
 */
template <typename removal>
static store_result
commit_one(const collect_options &o, std::unique_ptr<store> &db, period &p, removal remove_copy)
{
    timespec start;
    clock_gettime(CLOCK_MONOTONIC, &start);
    store_result result = store_period(db, o.database, p, o.layout);
    if (result == store_result::failed) {
        metrics_store_error();
        metrics_publish();
        return result;
    }
    p.data = std::string();
    if (result == store_result::refused)
        return result;
    double took = seconds_since(start);
    remove_copy();
    after_commit(o, db, p, result == store_result::stored, took);
    return result;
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
        store_result result = commit_one(o, db, p, [&] {
            note(p);
            test_point("committed");
            if (spool_remove(spool, p) == -1)
                std::fprintf(stderr, "nettal-collect: spool: can't remove %s: %s\n", p.key.c_str(),
                             std::strerror(errno));
            else
                left--;
            metrics_spooled(left + held.size());
        });
        if (result == store_result::failed)
            return false;
        if (result == store_result::refused) {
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
        }
    }
    while (!held.empty()) {
        period p = std::move(held.front());
        held.erase(held.begin());
        store_result result = commit_one(o, db, p, [&] {
            metrics_spooled(left + held.size());
            note(p);
        });
        if (result == store_result::failed) {
            held.insert(held.begin(), std::move(p));
            return false;
        }
        if (result == store_result::refused) {
            metrics_spooled(left + held.size());
            std::fprintf(stderr, "nettal-collect: period %s lost: refused, and the spool can't hold it\n",
                         p.key.c_str());
            metrics_store_error();
            metrics_publish();
            all = false;
        }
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
        store_result result = commit_one(o, db, p, [&] {
            test_point("unacked-stored");
            if (unlinkat(dir, name.c_str(), 0) == -1 || fsync(dir) == -1)
                std::fprintf(stderr, "nettal-collect: can't remove %s: %s\n", path.c_str(),
                             std::strerror(errno));
        });
        if (result == store_result::failed) {
            close(dir);
            return false;
        }
        if (result == store_result::refused) {
            std::fprintf(stderr, "nettal-collect: %s: refused by the database, left alone\n", path.c_str());
            all = false;
        }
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
        import_result imported = import_dump_file(o, db, path.c_str());
        if (imported == import_result::no_database)
            return;
        if (imported != import_result::failed)
            seen[name] = state;
    }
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
        // A single round asks for no next period, so its upkeep is not cut
        // short by a boundary that happens to be near: it may take a round.
        if (o.once) {
            clock_gettime(CLOCK_MONOTONIC, &next);
            next.tv_sec += o.every;
        }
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
