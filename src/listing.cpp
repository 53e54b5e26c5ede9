// The listing: every text the daemon writes goes out through fd_printf,
// one formatted piece and one write at a time, or, for the listings and
// the status report, through a buffer written in whole lines. The record
// listing walks the chains in bucket and creation order. Reads the flow
// table and the settings; never changes the table, and opens no file.
#include "listing.h"

#include "flow_table.h"
#include "log.h"
#include "protocol.h"
#include "settings.h"

#include <algorithm>
#include <arpa/inet.h>
#include <array>
#include <cerrno>
#include <charconv>
#include <cinttypes>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <type_traits>
#include <unistd.h>

void
fd_printf(int fd, const char *format, ...)
{
    va_list ap;
    va_start(ap, format);
    char *text = nullptr;
    int length = vasprintf(&text, format, ap);
    va_end(ap);
    if (length < 0) {
        log_port(LOG_ERR, "%s", log_text_failed);
        _exit(1);
    }
    if (write(fd, text, length) != length) {
        log_port(LOG_ERR, "%s", log_short_write);
        _exit(1);
    }
    std::free(text);
}

/*
 * The listings' text, gathered into writes of many whole lines: a write per
 * field made a dump of a million records take seconds (bench/README.md
 * has what it takes now). A writer is a forked child or a test, one
 * listing at a time, so one static buffer serves. Only whole lines go
 * out, so that a client reading the connection as it comes never sees half
 * of one; a line is a few hundred bytes at most, far below what stays free
 * once the buffer is flushed.
 */
namespace {

struct line_buffer {
    int fd;
    std::size_t used;
    // Whole lines that went out; once a write failed, nothing more goes
    // out and failed holds its errno.
    std::uint64_t lines_out;
    int failed;
    std::array<char, 64 * 1024> text;
};

}  // namespace

static line_buffer out;
static_assert(std::is_trivially_destructible_v<line_buffer>);

constexpr std::size_t line_room = 4096;

// How long a write into a descriptor made non-blocking waits for room (the
// stop's final dump into a FIFO); -1: the descriptor blocks as it will.
static int write_stall_ms = -1;
// Set in a dump child writing a framed period to the stop's release pipe,
// which, too, ends a write that waits for room.
static int write_cancel_fd = -1;

// A write may take part of the text (a socket's send timeout after some
// bytes); the rest goes in the next. After a failure the lines that went
// out whole are counted, so that the loss can be told in records.
static void
write_out_lines()
{
    for (std::size_t done = 0; done < out.used && out.failed == 0;) {
        ssize_t n = write(out.fd, out.text.data() + done, out.used - done);
        if (n == -1 && errno == EINTR)
            continue;
        if (n == -1 && errno == EAGAIN && write_stall_ms >= 0) {
            pollfd room[2]{{out.fd, POLLOUT, 0}, {write_cancel_fd, POLLIN, 0}};
            int ready = poll(room, 2, write_stall_ms);
            if (room[1].revents != 0)
                errno = ECANCELED;
            else if (ready >= 1 || (ready == -1 && errno == EINTR))
                continue;
            else
                errno = ready == 0 ? ETIMEDOUT : errno;
            n = -1;
        }
        if (n <= 0) {
            out.failed = n == 0 ? EIO : errno;
            out.lines_out += std::count(out.text.data(), out.text.data() + done, '\n');
            break;
        }
        done += static_cast<std::size_t>(n);
    }
    if (out.failed == 0)
        out.lines_out += std::count(out.text.data(), out.text.data() + out.used, '\n');
    out.used = 0;
}

void
begin_lines(int fd)
{
    out.fd = fd;
    out.used = 0;
    out.lines_out = 0;
    out.failed = 0;
}

// Appends formatted text; callers end each line with its own call's
// newline, and only then may the buffer go out.
void
add_text(const char *format, ...)
{
    va_list ap;
    va_start(ap, format);
    std::size_t room = out.text.size() - out.used;
    int length = std::vsnprintf(out.text.data() + out.used, room, format, ap);
    va_end(ap);
    if (length < 0 || static_cast<std::size_t>(length) >= room) {
        log_port(LOG_ERR, "%s", log_text_failed);
        _exit(1);
    }
    out.used += static_cast<std::size_t>(length);
}

// Called after each whole line: writes once the buffer is nearly full.
void
line_done()
{
    if (out.text.size() - out.used < line_room)
        write_out_lines();
}

void
flush_lines()
{
    write_out_lines();
}

int
end_lines()
{
    if (out.used != 0)
        write_out_lines();
    errno = out.failed;
    return out.failed == 0 ? 0 : -1;
}

void
end_lines_or_exit()
{
    if (end_lines() == -1) {
        log_port(LOG_ERR, "%s", log_short_write);
        _exit(1);
    }
}

namespace {

// The protocol database is a file that every lookup would read again; a
// listing asks for each protocol number once.
struct protocol_names {
    std::array<std::int8_t, 256> state{};  // 0 not asked, 1 named, -1 no entry
    std::array<std::array<char, proto_name_max + 1>, 256> name{};
};

}  // namespace

static const char *
protocol_name(protocol_names &cache, std::uint8_t number)
{
    if (cache.state[number] == 0) {
        const protoent *entry = getprotobynumber(number);
        // A name longer than a dump line may hold is written as the number.
        if (entry == nullptr || std::strlen(entry->p_name) > proto_name_max) {
            cache.state[number] = -1;
        } else {
            std::strcpy(cache.name[number].data(), entry->p_name);
            cache.state[number] = 1;
        }
    }
    return cache.state[number] == 1 ? cache.name[number].data() : nullptr;
}

/*
 * A record's fields go into the buffer without printf, which took most of
 * a dump's time (bench/README.md): the text is the one printf gave ("%s"
 * of inet_ntop, "%u", "%d", PRIu64, "%lu"). Numbers and addresses need no
 * check of room: line_done leaves at least line_room free before every
 * record, and they take at most two hundred bytes of a line.
 */
static void
add_char(char c)
{
    out.text[out.used++] = c;
}

// Names come from the protocol database: checked like add_text's text.
static void
add_string(const char *text)
{
    std::size_t length = std::strlen(text);
    if (length >= out.text.size() - out.used - 256) {
        log_port(LOG_ERR, "%s", log_text_failed);
        _exit(1);
    }
    std::memcpy(out.text.data() + out.used, text, length);
    out.used += length;
}

static void
add_number(std::uint64_t value)
{
    char *at = out.text.data() + out.used;
    out.used = static_cast<std::size_t>(std::to_chars(at, at + 20, value).ptr - out.text.data());
}

// IPv4 in dotted decimal, as inet_ntop writes it; IPv6 as inet_ntop writes
// it, the RFC 5952 text.
static void
add_address(const std::uint8_t *address, bool ipv6)
{
    if (ipv6) {
        char *at = out.text.data() + out.used;
        inet_ntop(AF_INET6, address, at, INET6_ADDRSTRLEN);
        out.used += std::strlen(at);
        return;
    }
    for (std::size_t i = 0; i < 4; i++) {
        if (i != 0)
            add_char('.');
        add_number(address[i]);
    }
}

listing_layout
dump_layout()
{
    return {settings.packets_first != 0, settings.verbose != 0, settings.timestamps != 0};
}

// One record's line into the buffer. The keys of both families hold the
// source address, the destination address, the ports and the protocol in
// that order; only the addresses' size and text differ.
template <typename Record>
static void
add_record_line(const listing_layout &layout, protocol_names &names, const Record &r)
{
    static_assert(line_room > 512);
    constexpr bool ipv6 = std::is_same_v<Record, acct_record6>;
    constexpr std::size_t size = ipv6 ? 16 : 4;
    const std::uint8_t *k = r.key.bytes.data();
    const std::uint8_t *ports = k + 2 * size, protocol = k[2 * size + 4];

    if (layout.packets_first)
        add_char(' ');
    add_address(k, ipv6);
    add_char('\t');
    if (layout.verbose) {
        add_number(unsigned{ports[0]} << 8 | ports[1]);
        add_char('\t');
    }
    add_address(k + size, ipv6);
    add_char('\t');
    if (layout.verbose) {
        add_number(unsigned{ports[2]} << 8 | ports[3]);
        add_char('\t');
        if (const char *name = protocol_name(names, protocol))
            add_string(name);
        else
            add_number(protocol);
        add_char('\t');
    }
    add_number(layout.packets_first ? r.packets : r.bytes);
    add_char('\t');
    add_number(layout.packets_first ? r.bytes : r.packets);
    if (layout.timestamps) {
        add_char('\t');
        add_number(static_cast<unsigned long>(r.first_seen));
    }
    add_char('\n');
}

// IPv6 records stand in the chains among the IPv4 ones, in creation order.
void
list_records(const listing_layout &layout, std::uint64_t &packets, std::uint64_t &bytes)
{
    static protocol_names names;
    packets = 0;
    bytes = 0;
    visit_records([&](const auto &r) {
        add_record_line(layout, names, r);
        line_done();
        packets += r.packets;
        bytes += r.bytes;
    });
    if (overflow_packets != 0) {
        add_text("Accounting threshold exceeded for %" PRIu64 " packet(s) and %" PRIu64 " byte(s)\n",
                 overflow_packets, overflow_bytes);
        line_done();
    }
}

void
print_records(int fd, const listing_layout &layout, std::uint64_t &packets, std::uint64_t &bytes)
{
    begin_lines(fd);
    list_records(layout, packets, bytes);
    end_lines_or_exit();
}

// The threshold line's share of a period: none when there is no line.
static std::uint64_t
threshold_bytes()
{
    return overflow_packets != 0 ? overflow_bytes : 0;
}

period_totals
first_records(std::uint64_t lines)
{
    period_totals sum{0, 0, 0};
    visit_records([&](const auto &r) {
        if (sum.records < lines) {
            sum.records++;
            sum.packets += r.packets;
            sum.bytes += r.bytes;
        }
    });
    if (sum.records < lines) {
        sum.packets += overflow_packets;
        sum.bytes += threshold_bytes();
    }
    return sum;
}

/*
 * The records, packets and bytes of the period that did not go out when a
 * dump's write failed, logged beside the failed write so that the loss can
 * be matched with the reader's short period; `lines` went out whole, and a
 * line cut part-way counts as lost.
 */
void
log_loss(const char *where, std::uint64_t lines)
{
    period_totals all = first_records(UINT64_MAX);
    period_totals written = first_records(lines);
    log_port(LOG_WARNING,
             "dump to %s cut short: %" PRIu64 " record(s), %" PRIu64 " packet(s) and %" PRIu64
             " byte(s) of the period not written",
             where, all.records - written.records, all.packets - written.packets, all.bytes - written.bytes);
}

totals_text
dumped_totals(std::uint64_t packets, std::uint64_t bytes)
{
    totals_text t;
    if (overflow_packets == 0)
        std::snprintf(t.text, sizeof t.text, "%" PRIu64 " packets, %" PRIu64 " bytes", packets, bytes);
    else
        std::snprintf(t.text, sizeof t.text,
                      "%" PRIu64 " packets, %" PRIu64 " bytes, %" PRIu64 " packets and %" PRIu64
                      " bytes of them in the threshold line",
                      packets + overflow_packets, bytes + overflow_bytes, overflow_packets, overflow_bytes);
    return t;
}

std::uint64_t
lines_out()
{
    return out.lines_out;
}

void
set_write_stall(int stall_ms, int cancel_fd)
{
    write_stall_ms = stall_ms;
    write_cancel_fd = cancel_fd;
}
