// The metrics: counted by the collector's one thread, rendered into text
// by it, and served from that text by the endpoint's thread, which runs
// libmicrohttpd, keeps the connections' ledger, and takes the text under a
// lock and touches nothing else.
#include "metrics.h"

#include "ipfix.h"
#include "report_file.h"
#include "test_bounds.h"

#include <algorithm>
#include <arpa/inet.h>
#include <array>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <microhttpd.h>
#include <mutex>
#include <netdb.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <type_traits>

namespace {
struct counts {
    int port = -1;
    int interval = 0;
    std::int64_t started = 0;
    std::uint64_t periods = 0, packets = 0, bytes = 0, short_periods = 0, store_errors = 0;
    std::uint64_t overflow_packets = 0, overflow_bytes = 0;
    std::uint64_t spooled = 0;
    bool stored_one = false;
    std::int64_t last_end = 0;
    std::uint64_t last_flows = 0;
    double last_store_seconds = 0;
    bool database_known = false;
    std::uint64_t database_bytes = 0;
    std::int64_t oldest_end = 0;
};
counts c;
static_assert(std::is_trivially_destructible_v<counts>);
bool enabled = false;
std::string file_path;

// The text the endpoint serves, replaced whole by metrics_publish. Never
// freed: libmicrohttpd's thread may still answer while the process exits,
// and must not meet a destroyed string or lock.
struct shared_text {
    std::mutex lock;
    std::string text;
};
shared_text &shared = *new shared_text;
MHD_Daemon *daemon_handle = nullptr;

/*
 * The endpoint's connections, as its thread keeps them. Peers share
 * connections_most by network (loopback as one, an IPv4 /24, an IPv6 /64:
 * what one holder of addresses has many of), each network at most
 * per_network_most; at a limit the newcomer takes the place of the oldest
 * connection that is waiting for its peer, so that a scraper always gets
 * in, and a connection whose request is not answered within
 * request_seconds of its start is closed, however slowly it trickles.
 * libmicrohttpd's own limit is above ours: a connection closed to make
 * room goes only at the thread's next turn.
 */
constexpr unsigned connections_most = 64, per_network_most = 8, library_most = 2 * connections_most;
const int request_seconds = test_bound("request_seconds", 5);

struct network {
    std::uint8_t family = 0;  // 0 loopback, 4, 6
    std::array<std::uint8_t, 8> prefix{};
    bool operator==(const network &) const = default;
};

struct connection_slot {
    bool used = false;
    bool answering = false;  // its request is in; waiting for the peer otherwise
    bool closing = false;    // shut down, not yet closed by the library
    int fd = -1;
    network net;
    timespec since{};  // the start of the connection, or of its next request
};
std::array<connection_slot, library_most> slots;
static_assert(std::is_trivially_destructible_v<decltype(slots)>);

network
network_of(const sockaddr *address)
{
    network n;
    const std::uint8_t *v4 = nullptr;
    if (address->sa_family == AF_INET) {
        v4 =
            reinterpret_cast<const std::uint8_t *>(&reinterpret_cast<const sockaddr_in *>(address)->sin_addr);
    } else if (address->sa_family == AF_INET6) {
        const in6_addr &a = reinterpret_cast<const sockaddr_in6 *>(address)->sin6_addr;
        if (IN6_IS_ADDR_V4MAPPED(&a)) {
            v4 = a.s6_addr + 12;
        } else if (!IN6_IS_ADDR_LOOPBACK(&a)) {
            n.family = 6;
            std::copy(a.s6_addr, a.s6_addr + 8, n.prefix.begin());
        }
    }
    if (v4 != nullptr && v4[0] != 127) {
        n.family = 4;
        std::copy(v4, v4 + 3, n.prefix.begin());
    }
    return n;
}

timespec
monotonic_now()
{
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return now;
}

bool
older(const timespec &a, const timespec &b)
{
    return a.tv_sec != b.tv_sec ? a.tv_sec < b.tv_sec : a.tv_nsec < b.tv_nsec;
}

unsigned
held_by(const network &n)
{
    unsigned count = 0;
    for (const connection_slot &s : slots)
        count += s.used && !s.closing && s.net == n;
    return count;
}

// The library closes the connection when it next looks at it.
void
shut(connection_slot &s)
{
    shutdown(s.fd, SHUT_RDWR);
    s.closing = true;
}

// Room for one more: the oldest waiting connection of `only` (or, with
// nullptr, of the network that holds the most) closed. False when every
// candidate is being answered.
bool
make_room(const network *only)
{
    connection_slot *victim = nullptr;
    unsigned victim_held = 0;
    for (connection_slot &s : slots) {
        if (!s.used || s.closing || s.answering || (only != nullptr && !(s.net == *only)))
            continue;
        unsigned held = only != nullptr ? 0 : held_by(s.net);
        if (victim == nullptr || held > victim_held ||
            (held == victim_held && older(s.since, victim->since))) {
            victim = &s;
            victim_held = held;
        }
    }
    if (victim == nullptr)
        return false;
    shut(*victim);
    return true;
}

MHD_Result
admit(void *, const sockaddr *address, socklen_t)
{
    network n = network_of(address);
    unsigned total = 0;
    for (const connection_slot &s : slots)
        total += s.used && !s.closing;
    if (held_by(n) >= per_network_most)
        return make_room(&n) ? MHD_YES : MHD_NO;
    if (total >= connections_most)
        return make_room(nullptr) ? MHD_YES : MHD_NO;
    return MHD_YES;
}

void
noted(void *, MHD_Connection *connection, void **context, MHD_ConnectionNotificationCode code)
{
    if (code == MHD_CONNECTION_NOTIFY_CLOSED) {
        if (auto *s = static_cast<connection_slot *>(*context))
            *s = connection_slot{};
        return;
    }
    const MHD_ConnectionInfo *fd = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CONNECTION_FD);
    const MHD_ConnectionInfo *peer = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CLIENT_ADDRESS);
    *context = nullptr;
    if (fd == nullptr || peer == nullptr)
        return;
    for (connection_slot &s : slots) {
        if (!s.used) {
            s = connection_slot{true,           false, false, fd->connect_fd, network_of(peer->client_addr),
                                monotonic_now()};
            *context = &s;
            return;
        }
    }
    shutdown(fd->connect_fd, SHUT_RDWR);  // past the library's limit: cannot happen
}

connection_slot *
slot_of(MHD_Connection *connection)
{
    const MHD_ConnectionInfo *info = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_SOCKET_CONTEXT);
    return info == nullptr ? nullptr : static_cast<connection_slot *>(info->socket_context);
}

// A request answered: the connection waits for its next one, which has
// its own time.
void
completed(void *, MHD_Connection *connection, void **, MHD_RequestTerminationCode)
{
    if (connection_slot *s = slot_of(connection)) {
        s->answering = false;
        s->since = monotonic_now();
    }
}

// The endpoint's thread: libmicrohttpd's work, then the deadlines, at
// least once a second.
void *
serve(void *)
{
    for (;;) {
        // A failure the library cannot mend must not spin the thread.
        if (MHD_run_wait(daemon_handle, 1000) != MHD_YES)
            poll(nullptr, 0, 1000);
        timespec now = monotonic_now();
        for (connection_slot &s : slots)
            if (s.used && !s.closing && now.tv_sec - s.since.tv_sec >= request_seconds)
                shut(s);
    }
    return nullptr;
}

void
sample(std::string &out, const char *name, const char *type, const char *help, const std::string &value)
{
    out += "# HELP nettal_collect_";
    out += name;
    out += ' ';
    out += help;
    out += "\n# TYPE nettal_collect_";
    out += name;
    out += ' ';
    out += type;
    out += "\nnettal_collect_";
    out += name;
    out += "{port=\"" + std::to_string(c.port) + "\"} " + value + "\n";
}

std::string
render()
{
    auto n = [](std::uint64_t v) { return std::to_string(v); };
    auto real = [](double v) {
        char text[64];
        std::snprintf(text, sizeof text, "%.6f", v);
        return std::string(text);
    };
    std::string out;
    sample(out, "periods_stored_total", "counter", "Periods stored in the database.", n(c.periods));
    sample(out, "packets_stored_total", "counter", "Packets of the flows stored.", n(c.packets));
    sample(out, "bytes_stored_total", "counter", "Bytes of the flows stored.", n(c.bytes));
    sample(out, "short_periods_total", "counter", "Periods stored whose dump was cut short.",
           n(c.short_periods));
    sample(out, "store_errors_total", "counter", "Attempts to store a period that failed.",
           n(c.store_errors));
    sample(out, "overflow_packets_total", "counter", "Packets the daemon counted only in its threshold line.",
           n(c.overflow_packets));
    sample(out, "overflow_bytes_total", "counter", "Bytes the daemon counted only in its threshold line.",
           n(c.overflow_bytes));
    sample(out, "spooled_periods", "gauge", "Periods waiting in the spool for the database.", n(c.spooled));
    sample(out, "start_time_seconds", "gauge", "When the collector started, since the epoch.",
           n(std::uint64_t(c.started)));
    sample(out, "interval_seconds", "gauge", "Seconds between two requests for a dump.",
           n(std::uint64_t(c.interval)));
    if (c.stored_one) {
        sample(out, "last_period_end_timestamp_seconds", "gauge",
               "End of the last period stored, since the epoch.", n(std::uint64_t(c.last_end)));
        sample(out, "last_period_flows", "gauge", "Flows of the last period stored.", n(c.last_flows));
        sample(out, "last_store_duration_seconds", "gauge", "Time the last period took to store.",
               real(c.last_store_seconds));
    }
    if (c.database_known) {
        sample(out, "database_size_bytes", "gauge", "Size of the database (the SQLite file's pages).",
               n(c.database_bytes));
        sample(out, "oldest_period_end_timestamp_seconds", "gauge",
               "End of the oldest period the database keeps, since the epoch (0: none).",
               n(std::uint64_t(std::max<std::int64_t>(c.oldest_end, 0))));
    }
    if (ipfix_enabled()) {
        ipfix_totals t = ipfix_sent();
        sample(out, "ipfix_messages_sent_total", "counter", "IPFIX messages sent, over all collectors.",
               n(t.messages));
        sample(out, "ipfix_records_sent_total", "counter",
               "IPFIX data records exported, over all collectors.", n(t.records));
        sample(out, "ipfix_send_errors_total", "counter", "IPFIX messages that could not be sent.",
               n(t.send_errors));
    }
    return out;
}

MHD_Result
answer(void *, MHD_Connection *connection, const char *url, const char *method, const char *, const char *,
       size_t *, void **)
{
    if (connection_slot *s = slot_of(connection))
        s->answering = true;
    bool found = std::strcmp(url, "/metrics") == 0;
    bool allowed = std::strcmp(method, "GET") == 0 || std::strcmp(method, "HEAD") == 0;
    std::string body;
    if (!allowed)
        body = "only GET and HEAD\n";
    else if (!found)
        body = "the metrics are at /metrics\n";
    else {
        std::lock_guard<std::mutex> hold(shared.lock);
        body = shared.text;
    }
    MHD_Response *r = MHD_create_response_from_buffer(body.size(), body.data(), MHD_RESPMEM_MUST_COPY);
    if (r == nullptr)
        return MHD_NO;
    MHD_add_response_header(r, MHD_HTTP_HEADER_CONTENT_TYPE,
                            found && allowed ? "text/plain; version=0.0.4; charset=utf-8" : "text/plain");
    if (!allowed)
        MHD_add_response_header(r, MHD_HTTP_HEADER_ALLOW, "GET, HEAD");
    unsigned status = !allowed ? MHD_HTTP_METHOD_NOT_ALLOWED : found ? MHD_HTTP_OK : MHD_HTTP_NOT_FOUND;
    MHD_Result result = MHD_queue_response(connection, status, r);
    MHD_destroy_response(r);
    return result;
}

// The node exporter, which reads the file, runs as a user of its own:
// the file is readable by all whatever the umask, and made as the reports'
// files are, so that nothing planted at its name is written through.
void
write_file()
{
    std::string text;
    {
        std::lock_guard<std::mutex> hold(shared.lock);
        text = shared.text;
    }
    write_report_file(file_path, text, 0644);
}
}  // namespace

void
metrics_database(std::uint64_t bytes, std::int64_t oldest_end)
{
    c.database_known = true;
    c.database_bytes = bytes;
    c.oldest_end = oldest_end;
}

void
metrics_init(int port, int interval)
{
    c.port = port;
    c.interval = interval;
    c.started = std::time(nullptr);
}

int
metrics_serve(const std::string &address, std::string &error)
{
    std::string host, port;
    if (split_host_port(address, host, port, error) == -1)
        return -1;
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV | AI_PASSIVE;
    addrinfo *found = nullptr;
    if (int rc = getaddrinfo(host.c_str(), port.c_str(), &hints, &found); rc != 0) {
        error = gai_strerror(rc);
        return -1;
    }
    unsigned flags = MHD_USE_EPOLL;
    // "[::]" is every address of both families, as elsewhere.
    if (found->ai_family == AF_INET6)
        flags |= IN6_IS_ADDR_UNSPECIFIED(&reinterpret_cast<sockaddr_in6 *>(found->ai_addr)->sin6_addr)
                     ? MHD_USE_DUAL_STACK
                     : MHD_USE_IPv6;
    // The thread inherits the mask: the stop signals must reach the main
    // thread, which waits for them in ppoll.
    sigset_t stops, before;
    sigemptyset(&stops);
    sigaddset(&stops, SIGTERM);
    sigaddset(&stops, SIGINT);
    sigaddset(&stops, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &stops, &before);
    shared.text = render();
    daemon_handle =
        MHD_start_daemon(flags, 0, admit, nullptr, answer, nullptr, MHD_OPTION_SOCK_ADDR, found->ai_addr,
                         MHD_OPTION_CONNECTION_LIMIT, library_most, MHD_OPTION_CONNECTION_TIMEOUT,
                         unsigned(request_seconds), MHD_OPTION_NOTIFY_CONNECTION, noted, nullptr,
                         MHD_OPTION_NOTIFY_COMPLETED, completed, nullptr, MHD_OPTION_END);
    int saved = errno;
    pthread_t thread;
    pthread_attr_t detached;
    pthread_attr_init(&detached);
    pthread_attr_setdetachstate(&detached, PTHREAD_CREATE_DETACHED);
    if (daemon_handle != nullptr && (saved = pthread_create(&thread, &detached, serve, nullptr)) != 0) {
        MHD_stop_daemon(daemon_handle);
        daemon_handle = nullptr;
    }
    pthread_attr_destroy(&detached);
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
    freeaddrinfo(found);
    if (daemon_handle == nullptr) {
        error = std::string("can't listen: ") + std::strerror(saved);
        return -1;
    }
    enabled = true;
    return 0;
}

void
metrics_write_file(const std::string &path)
{
    file_path = path;
    enabled = true;
}

bool
metrics_enabled()
{
    return enabled;
}

void
metrics_stored(const metrics_period &p)
{
    c.periods++;
    c.packets += p.packets;
    c.bytes += p.bytes;
    c.short_periods += !p.whole;
    c.overflow_packets += p.overflow_packets;
    c.overflow_bytes += p.overflow_bytes;
    c.stored_one = true;
    c.last_end = p.ended;
    c.last_flows = p.flows;
    c.last_store_seconds = p.store_seconds;
}

void
metrics_store_error()
{
    c.store_errors++;
}

void
metrics_spooled(std::size_t periods)
{
    c.spooled = periods;
}

void
metrics_publish()
{
    if (!enabled)
        return;
    {
        std::string text = render();
        std::lock_guard<std::mutex> hold(shared.lock);
        shared.text.swap(text);
    }
    if (!file_path.empty())
        write_file();
}
