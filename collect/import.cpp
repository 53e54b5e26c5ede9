// Importing dump files written outside socket mode. A file is the durable
// copy, so there is no spool; what is stored of it is a range of its bytes,
// up to its last whole line. A period's key names the file's first line,
// the file itself (device and inode), the range and a hash of the bytes up
// to the range's end, so that an import stores only what no earlier one
// did: a file that has grown since gives only what was appended, a file
// renamed by a rotation is the same file, and a compressed rotation
// (read through zlib) is recognised by its content.
#include "collect.h"

#include "close_failing.h"
#include "frame.h"
#include "period.h"
#include "store.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string_view>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>
#include <vector>
#include <zlib.h>

// Two 64-bit FNV-1a sums of different offsets, fed piece by piece: not a
// cryptographic hash, only a name for the content that a change shows in.
struct content_hash {
    std::uint64_t a = 0xcbf29ce484222325, b = 0x84222325cbf29ce4;

    void add(std::string_view data)
    {
        for (unsigned char c : data) {
            a = (a ^ c) * 0x100000001b3;
            b = (b ^ c) * 0x100000001b3;
            b ^= b >> 29;
        }
    }
    std::string text() const
    {
        char text[40];
        std::snprintf(text, sizeof text, "%016llx%016llx", (unsigned long long)a, (unsigned long long)b);
        return text;
    }
};

// A dump file open for reading, under a shared lock, through zlib whether
// it is gzip's or not; read in pieces of piece_size, and never held whole.
struct dump_file {
    int fd = -1;
    gzFile gz = nullptr;
    dev_t device = 0;
    ino_t inode = 0;
    std::int64_t modified = 0;
    bool compressed = false;
};
constexpr std::size_t piece_size = 1 << 16;
// Of the bad lines of a file, so many are named by their numbers; the rest
// are counted in one message.
constexpr std::uint64_t bad_lines_named = 5;

static bool
gzip_magic(int fd)
{
    unsigned char magic[2];
    bool is = pread(fd, magic, 2, 0) == 2 && magic[0] == 0x1f && magic[1] == 0x8b;
    return is;
}
static volatile std::sig_atomic_t lock_waited_out = 0;

static void
lock_alarm(int)
{
    lock_waited_out = 1;
}

// A shared lock within `seconds`: anyone who may read the file may hold an
// exclusive one for ever. The timer repeats each second, so that a tick
// that came just before the flock still ends it. -1 with errno (ETIMEDOUT).
static int
lock_shared(int fd, int seconds)
{
    if (flock(fd, LOCK_SH | LOCK_NB) == 0)
        return 0;
    if (errno != EWOULDBLOCK)
        return -1;
    struct sigaction tick {
    }, before;
    tick.sa_handler = lock_alarm;  // no SA_RESTART: a tick interrupts the flock
    sigemptyset(&tick.sa_mask);
    sigaction(SIGALRM, &tick, &before);
    lock_waited_out = 0;
    itimerval timer{{1, 0}, {seconds, 0}}, off{};
    setitimer(ITIMER_REAL, &timer, nullptr);
    int rc;
    while ((rc = flock(fd, LOCK_SH)) == -1 && errno == EINTR && !lock_waited_out) {
    }
    int error = rc == -1 && lock_waited_out ? ETIMEDOUT : errno;
    setitimer(ITIMER_REAL, &off, nullptr);
    sigaction(SIGALRM, &before, nullptr);
    errno = error;
    return rc;
}

// Opens a dump file under a shared lock, which waits for a daemon's writer
// (it holds an exclusive one while it writes a dump) for at most `seconds`.
static int
open_dump_file(const char *name, int seconds, dump_file &file)
{
    int fd = open(name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd == -1)
        return -1;
    struct stat st;
    if (fstat(fd, &st) == -1)
        return close_failing(fd, errno);
    if (!S_ISREG(st.st_mode))
        return close_failing(fd, EINVAL);
    if (lock_shared(fd, seconds) == -1 || fstat(fd, &st) == -1)
        return close_failing(fd, errno);
    file.device = st.st_dev;
    file.inode = st.st_ino;
    file.modified = st.st_mtime;
    file.compressed = gzip_magic(fd);
    // gzread reads a plain file as it stands; the lock stays with fd.
    int copy = dup(fd);
    file.gz = copy == -1 ? nullptr : gzdopen(copy, "rb");
    if (file.gz == nullptr) {
        int error = copy == -1 ? errno : ENOMEM;
        if (copy != -1)
            close(copy);  // gzdopen leaves it open when it fails
        return close_failing(fd, error);
    }
    file.fd = fd;
    return 0;
}

static void
close_dump_file(dump_file &file)
{
    gzclose(file.gz);
    close(file.fd);
}

// The next piece of the file: its length, 0 at the end, -1 with reason.
static long
read_piece(dump_file &file, char *buf, std::string &reason)
{
    int n = gzread(file.gz, buf, unsigned(piece_size));
    if (n < 0) {
        int code;
        const char *message = gzerror(file.gz, &code);
        reason = code == Z_ERRNO ? std::strerror(errno) : message;
    }
    return n;
}

// The port in a default name: /var/log/nettal.PORT and its rotations
// (nettal.PORT.1, nettal.PORT.2.gz), or a file of the reload's
// /var/log/nettald/PORT/. -1 when the name has none.
static int
port_of_name(const std::string &path)
{
    auto number = [](std::string_view text) {
        if (text.empty() || text.size() > 5 || text.find_first_not_of("0123456789") != std::string_view::npos)
            return -1;
        int n = std::atoi(std::string(text).c_str());
        return n >= 1 && n <= 65535 ? n : -1;
    };
    std::string_view p = path;
    std::size_t slash = p.rfind('/');
    std::string_view base = slash == std::string_view::npos ? p : p.substr(slash + 1);
    if (base.starts_with("nettal.")) {
        std::string_view rest = base.substr(7);
        return number(rest.substr(0, rest.find('.')));
    }
    if (slash != std::string_view::npos) {
        std::string_view directory = p.substr(0, slash);
        std::size_t up = directory.rfind('/');
        std::string_view parent = up == std::string_view::npos ? std::string_view{} : directory.substr(0, up);
        if (parent.ends_with("/nettald") || parent == "nettald")
            return number(directory.substr(up + 1));
    }
    return -1;
}

// The ranges earlier imports stored of files that began with this file's
// first line: those of this file (its inode), or for a compressed file any,
// whose content is then compared.
struct earlier_range {
    std::uint64_t to;
    std::string hash;  // of the bytes up to `to`
    bool operator<(const earlier_range &other) const { return to < other.to; }
};

static int
earlier_ranges(store &db, const std::string &lineage, const dump_file &file,
               std::vector<earlier_range> &ranges, std::string &error)
{
    result_rows rows;
    std::string sql = "SELECT period_key FROM periods WHERE substr(period_key, 1, " +
                      std::to_string(lineage.size()) + ") = " + db.placeholder(1);
    if (db.query(sql, {lineage}, rows, error) == -1)
        return -1;
    char own[64];
    std::snprintf(own, sizeof own, "%llu.%llu", (unsigned long long)file.device,
                  (unsigned long long)file.inode);
    for (const auto &row : rows) {
        // The rest: "DEVICE.INODE:FROM-TO:HASH".
        std::string_view rest = std::string_view(row[0]).substr(lineage.size());
        std::size_t colon = rest.find(':'), dash = rest.find('-'), last = rest.rfind(':');
        if (colon == std::string_view::npos || dash == std::string_view::npos || last <= dash)
            continue;
        long long to = std::atoll(std::string(rest.substr(dash + 1, last - dash - 1)).c_str());
        if ((rest.substr(0, colon) == own || file.compressed) && to > 0)
            ranges.push_back({std::uint64_t(to), std::string(rest.substr(last + 1))});
    }
    std::sort(ranges.begin(), ranges.end());
    return 0;
}

// What the first reading of a file finds: its first line, its last whole
// one, the hashes the keys need, and where the lines no earlier import
// stored begin.
struct survey {
    std::uint64_t size = 0;         // of the content, read through zlib
    std::uint64_t first_line = 0;   // the offset past the first newline; 0: none
    std::uint64_t whole_lines = 0;  // the offset past the last newline
    std::string lineage;
    std::string whole_lines_hash, content;  // of the bytes up to whole_lines, of all of them
    std::uint64_t from = 0;
};

// Reads the file once, in pieces, hashing as it goes; at the first newline
// the database names the ranges stored before, whose ends are then checked
// on the way. 0, or -1 with reason set (error set too when the database
// failed).
static int
survey_file(const collect_options &o, store &db, dump_file &file, survey &s, std::string &reason,
            std::string &error)
{
    content_hash h;
    std::vector<earlier_range> ranges;
    std::size_t next_range = 0;
    char buf[piece_size];
    for (;;) {
        long n = read_piece(file, buf, reason);
        if (n < 0)
            return -1;
        if (n == 0)
            break;
        const char *at = buf, *end = buf + n;
        const char *last_newline = static_cast<const char *>(memrchr(buf, '\n', std::size_t(n)));
        while (at < end) {
            // The next offset where a hash is wanted: past the first newline,
            // a stored range's end, past this piece's last newline.
            const char *cut = end;
            if (s.first_line == 0)
                if (const void *newline = std::memchr(at, '\n', std::size_t(end - at)))
                    cut = static_cast<const char *>(newline) + 1;
            if (next_range < ranges.size() && ranges[next_range].to - s.size < std::uint64_t(cut - at))
                cut = at + (ranges[next_range].to - s.size);
            if (last_newline != nullptr && last_newline >= at && last_newline + 1 < cut)
                cut = last_newline + 1;
            h.add(std::string_view(at, std::size_t(cut - at)));
            s.size += std::uint64_t(cut - at);
            at = cut;
            if (s.first_line == 0 && cut[-1] == '\n') {
                s.first_line = s.size;
                s.lineage = o.host + ":file:" + h.text() + ":";
                if (earlier_ranges(db, s.lineage, file, ranges, error) == -1) {
                    reason = "database " + database_label(o.database) + ": " + error;
                    return -1;
                }
                while (next_range < ranges.size() && ranges[next_range].to < s.size)
                    next_range++;  // ends before the first line: not of this file
            }
            for (; next_range < ranges.size() && ranges[next_range].to == s.size; next_range++)
                if (ranges[next_range].hash == h.text())
                    s.from = s.size;
            if (last_newline != nullptr && cut == last_newline + 1) {
                s.whole_lines = s.size;
                s.whole_lines_hash = h.text();
            }
        }
    }
    s.content = h.text();
    return 0;
}

// The rows of the lines from s.from to s.whole_lines, read a second time,
// in pieces, each line numbered from the file's start. Of the bad lines the
// first few are named. -1 (said) for a file that cannot be taken: its
// rows would pass the limit, its totals do not fit, or it changed since
// the first reading.
static int
read_rows(const collect_options &o, const char *name, dump_file &file, const survey &s, period_rows &rows)
{
    // The rows' memory, bounded by the limit a period from the socket has.
    const std::size_t most_flows = (std::size_t(o.spool_max) << 20) / sizeof(flow_line);
    std::uint64_t offset = 0, number = 0;
    content_hash h;
    std::string carry;  // the start of a line cut by a piece's end, at most longest_line
    bool too_long = false;
    auto refuse = [&](const char *why) {
        std::fprintf(stderr, "nettal-collect: %s: line %llu: %s, not imported\n", name,
                     (unsigned long long)number, why);
        return -1;
    };
    auto bad = [&](const char *why) {
        if (++rows.bad_lines <= bad_lines_named)
            std::fprintf(stderr, "nettal-collect: %s: line %llu: %s, not stored\n", name,
                         (unsigned long long)number, why);
    };
    auto take = [&](std::string_view line) {
        if (is_frame_line(line)) {
            // A set-aside or saved framed period: its start and run are
            // its own, as when the collector read it.
            take_frame_line(line, rows);
            return 0;
        }
        flow_line flow;
        std::uint64_t over_packets, over_bytes;
        switch (parse_line(line, o.layout, flow, over_packets, over_bytes)) {
        case line_kind::flow:
            if (!add_count(rows.packets, flow.packets) || !add_count(rows.bytes, flow.bytes))
                return refuse("totals past 2^63 - 1");
            if (rows.flows.size() == most_flows) {
                std::fprintf(stderr,
                             "nettal-collect: %s: line %llu: more than %zu flows, what --spool-max %d MiB"
                             " holds; not imported\n",
                             name, (unsigned long long)number, most_flows, o.spool_max);
                return -1;
            }
            // Grown by doubling up to the limit, never beyond it.
            if (rows.flows.size() == rows.flows.capacity())
                rows.flows.reserve(std::min(most_flows, std::max<std::size_t>(4096, 2 * rows.flows.size())));
            rows.flows.push_back(flow);
            break;
        case line_kind::threshold:
            if (!add_count(rows.overflow_packets, over_packets) ||
                !add_count(rows.overflow_bytes, over_bytes))
                return refuse("totals past 2^63 - 1");
            break;
        case line_kind::bad: bad("fits no layout"); break;
        }
        return 0;
    };
    if (gzrewind(file.gz) == -1) {
        std::fprintf(stderr, "nettal-collect: %s: can't read it again, not imported\n", name);
        return -1;
    }
    char buf[piece_size];
    std::string reason;
    while (offset < s.whole_lines) {
        long n = read_piece(file, buf, reason);
        if (n <= 0) {
            std::fprintf(stderr, "nettal-collect: %s: %s, not imported\n", name,
                         n < 0 ? reason.c_str() : "shorter than when first read");
            return -1;
        }
        std::string_view piece(
            buf, std::size_t(std::min<std::uint64_t>(std::uint64_t(n), s.whole_lines - offset)));
        h.add(piece);
        // Lines before the new ones are only counted.
        if (offset < s.from) {
            std::string_view before =
                piece.substr(0, std::size_t(std::min<std::uint64_t>(s.from - offset, piece.size())));
            number += std::uint64_t(std::count(before.begin(), before.end(), '\n'));
            offset += before.size();
            piece.remove_prefix(before.size());
        }
        offset += piece.size();
        while (!piece.empty()) {
            std::size_t newline = piece.find('\n');
            std::string_view part = piece.substr(0, newline);
            too_long = too_long || carry.size() + part.size() > longest_line;
            if (newline == std::string_view::npos) {
                if (!too_long)
                    carry.append(part);
                break;
            }
            piece.remove_prefix(newline + 1);
            number++;
            if (too_long) {
                bad("longer than any dump line");
            } else if (carry.empty()) {
                if (take(part) == -1)
                    return -1;
            } else {
                carry.append(part);
                if (take(carry) == -1)
                    return -1;
            }
            carry.clear();
            too_long = false;
        }
    }
    if (h.text() != s.whole_lines_hash) {
        std::fprintf(stderr, "nettal-collect: %s: changed while it was read, not imported\n", name);
        return -1;
    }
    if (rows.bad_lines > bad_lines_named)
        std::fprintf(stderr, "nettal-collect: %s: %llu more lines that fit no layout, not stored\n", name,
                     (unsigned long long)(rows.bad_lines - bad_lines_named));
    return 0;
}

// The database is opened once a file is open, so that a mistake in the
// file names makes no database.
import_result
import_dump_file(const collect_options &o, std::unique_ptr<store> &db, const char *name)
{
    int port = o.port >= 0 ? o.port : port_of_name(name);
    dump_file file;
    if (open_dump_file(name, o.timeout, file) == -1) {
        if (errno == ETIMEDOUT)
            std::fprintf(stderr, "nettal-collect: %s: still locked by a writer after %d s, not imported\n",
                         name, o.timeout);
        else
            std::fprintf(stderr, "nettal-collect: %s: %s\n", name, std::strerror(errno));
        return import_result::failed;
    }
    if (port < 0) {
        std::fprintf(stderr, "nettal-collect: %s: no port in the file's name: give -p\n", name);
        close_dump_file(file);
        return import_result::failed;
    }
    survey s;
    std::string reason, error;
    if (!db && !(db = store_open(o.database, error))) {
        database_failed(o.database, error);
        close_dump_file(file);
        return import_result::no_database;
    }
    if (survey_file(o, *db, file, s, reason, error) == -1) {
        std::fprintf(stderr, "nettal-collect: %s: %s, not imported\n", name, reason.c_str());
        close_dump_file(file);
        if (!error.empty())
            db.reset();  // a fresh connection for the next file
        return import_result::failed;
    }
    if (s.first_line == 0) {
        std::fprintf(stderr, "nettal-collect: %s: no whole line, nothing to import\n", name);
        close_dump_file(file);
        return import_result::nothing_new;
    }
    char *path = realpath(name, nullptr);
    std::string source = std::string("file:") + (path ? path : name);
    std::free(path);
    // A file that earlier versions imported, unchanged since, under the key
    // they gave it: its path and the hash of its whole content.
    result_rows earlier;
    if (s.from == 0 && db->query("SELECT 1 FROM periods WHERE period_key = " + db->placeholder(1),
                                 {o.host + ":" + source + ":" + s.content}, earlier, error) == -1) {
        std::fprintf(stderr, "nettal-collect: %s: database %s: %s, not imported\n", name,
                     database_label(o.database).c_str(), error.c_str());
        close_dump_file(file);
        db.reset();
        return import_result::failed;
    }
    if (!earlier.empty() || s.from >= s.whole_lines) {
        std::fprintf(stderr, "nettal-collect: %s: imported before, nothing new\n", name);
        close_dump_file(file);
        return import_result::nothing_new;
    }
    period_rows rows;
    int rc = read_rows(o, name, file, s, rows);
    close_dump_file(file);
    if (rc == -1)
        return import_result::failed;
    period p;
    p.host = o.host;
    p.port = port;
    p.ended = file.modified;
    p.source = source;
    char range[96];
    std::snprintf(range, sizeof range, "%llu.%llu:%llu-%llu:", (unsigned long long)file.device,
                  (unsigned long long)file.inode, (unsigned long long)s.from,
                  (unsigned long long)s.whole_lines);
    p.key = s.lineage + range + s.whole_lines_hash;
    p.whole = true;
    if (s.whole_lines < s.size)
        std::fprintf(stderr, "nettal-collect: %s: last line unfinished, left for a later import\n", name);
    int stored = db->put(p, rows, error);
    if (stored == -1) {
        std::fprintf(stderr, "nettal-collect: %s: not stored: %s\n", name, error.c_str());
        db.reset();  // a fresh connection for the next file
        return import_result::failed;
    }
    if (stored == 0)
        std::fprintf(stderr, "nettal-collect: %s: stored before\n", name);
    else
        std::fprintf(stderr, "nettal-collect: %s: stored: %zu flows, %llu packets, %llu bytes\n", name,
                     rows.flows.size(), (unsigned long long)rows.packets, (unsigned long long)rows.bytes);
    return import_result::stored;
}

int
import_main(const collect_options &o, int count, char **files)
{
    std::string error;
    if (store_check_target(o.database, error) == -1) {
        database_failed(o.database, error);
        return 1;
    }
    // A connection that failed is dropped; the next file opens anew.
    std::unique_ptr<store> db;
    int status = 0;
    for (int i = 0; i < count; i++) {
        import_result imported = import_dump_file(o, db, files[i]);
        if (imported == import_result::no_database)
            return 1;
        if (imported == import_result::failed)
            status = 1;
    }
    // An older database's periods get their roll-ups here too, and the
    // buckets that have closed are built, so that reports read them
    // without waiting for a collector. No database was opened when no file could
    // be read.
    if (db && (make_pending_rollups(o, *db, nullptr) == -1 || build_closed_buckets(o, *db, nullptr) == -1))
        status = 1;
    return status;
}
