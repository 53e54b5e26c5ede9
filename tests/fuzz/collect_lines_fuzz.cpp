// Fuzzes the collector's reading of a period: arbitrary bytes, as an
// imported file may hold, go through parse_period, and its rows, totals and
// bad-line count must be exactly what a plain model of the dump lines says.
// The model is written from the layouts, not from the parser: fields by
// splitting, numbers in 128 bits, IPv4 addresses by their dotted form,
// names by the system's protocol database.
//
// parse_period reports every bad line on standard error: run it with
// -close_fd_mask=2, as scripts/fuzz does. Input: a layout byte (each of -c, -v, -w told by shape, off or on:
// its value modulo 27 in base 3), then the period's bytes.
#include "dump_lines.h"
#include "period.h"

#include <arpa/inet.h>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <netdb.h>
#include <string>
#include <vector>

namespace {

using u128 = unsigned __int128;
constexpr u128 int64_max = 0x7fffffffffffffff;

// Decimal digits only, no leading zero but in "0", at most max.
bool
model_number(const std::string &text, u128 max, u128 &value)
{
    if (text.empty() || text.size() > 39 || (text.size() > 1 && text[0] == '0'))
        return false;
    u128 v = 0;
    for (char c : text) {
        if (c < '0' || c > '9')
            return false;
        v = v * 10 + u128(c - '0');
        if (v > max)
            return false;
    }
    value = v;
    return true;
}

std::vector<std::string>
split(const std::string &text, char at)
{
    std::vector<std::string> parts(1);
    for (char c : text) {
        if (c == at)
            parts.emplace_back();
        else
            parts.back() += c;
    }
    return parts;
}

// Dotted IPv4 read here; IPv6, whose text has many spellings, as inet_pton
// reads it, but whole: a NUL inside must not end the field.
bool
model_address(const std::string &text, ip_address &address)
{
    address = ip_address{};
    if (text.find(':') != std::string::npos) {
        address.family = 6;
        return text.size() < 46 && text.find('\0') == std::string::npos &&
               inet_pton(AF_INET6, text.c_str(), address.bytes.data()) == 1;
    }
    std::vector<std::string> octets = split(text, '.');
    if (octets.size() != 4)
        return false;
    for (std::size_t i = 0; i < 4; i++) {
        u128 v;
        if (!model_number(octets[i], 255, v))
            return false;
        address.bytes[i] = std::uint8_t(v);
    }
    return true;
}

bool
model_protocol(const std::string &text, flow_line &f)
{
    if (text.empty() || text.size() > 31)
        return false;
    u128 v;
    if (text[0] >= '0' && text[0] <= '9') {
        if (!model_number(text, 255, v))
            return false;
        f.proto = int(v);
    } else {
        for (char c : text)
            if (!std::isalnum(static_cast<unsigned char>(c)) &&
                std::string("-_.+/").find(c) == std::string::npos)
                return false;
        const protoent *p = getprotobyname(text.c_str());
        f.proto = p ? p->p_proto : -1;
    }
    std::snprintf(f.proto_name, sizeof f.proto_name, "%s", text.c_str());
    return true;
}

// A threshold count: 64-bit, or a 32-bit one printed negative.
bool
model_overflow(const std::string &text, u128 &value)
{
    if (!text.empty() && text[0] == '-') {
        u128 magnitude;
        if (!model_number(text.substr(1), u128(1) << 31, magnitude) || magnitude == 0)
            return false;
        value = (u128(1) << 32) - magnitude;
        return true;
    }
    return model_number(text, int64_max, value);
}

struct model_rows {
    std::vector<flow_line> flows;
    u128 packets = 0, bytes = 0, overflow_packets = 0, overflow_bytes = 0;
    std::uint64_t bad_lines = 0;
};

// 1 a flow, 2 a threshold line, 0 bad.
int
model_line(const std::string &line, int layout[3], flow_line &f, u128 &op, u128 &ob)
{
    if (line.size() > 256)
        return 0;
    const std::string head = "Accounting threshold exceeded for ", middle = " packet(s) and ",
                      tail = " byte(s)";
    if (!line.empty() && line[0] == 'A') {
        if (line.size() < head.size() + tail.size() || line.compare(0, head.size(), head) != 0 ||
            line.compare(line.size() - tail.size(), tail.size(), tail) != 0)
            return 0;
        std::string inner = line.substr(head.size(), line.size() - head.size() - tail.size());
        std::size_t at = inner.find(middle);
        if (at == std::string::npos || !model_overflow(inner.substr(0, at), op) ||
            !model_overflow(inner.substr(at + middle.size()), ob))
            return 0;
        return 2;
    }
    f = flow_line{};
    std::string rest = line;
    f.packets_first = !rest.empty() && rest[0] == ' ';
    if (f.packets_first)
        rest.erase(0, 1);
    std::vector<std::string> fields = split(rest, '\t');
    std::size_t n = fields.size();
    if (n != 4 && n != 5 && n != 7 && n != 8)
        return 0;
    f.verbose = n >= 7;
    f.timestamps = n == 5 || n == 8;
    bool seen[3] = {f.packets_first, f.verbose, f.timestamps};
    for (int i = 0; i < 3; i++)
        if (layout[i] != -1 && (layout[i] == 1) != seen[i])
            return 0;
    std::size_t i = 0;
    u128 v;
    if (!model_address(fields[i++], f.src))
        return 0;
    if (f.verbose) {
        if (!model_number(fields[i++], 65535, v))
            return 0;
        f.sport = std::uint16_t(v);
    }
    if (!model_address(fields[i++], f.dst) || f.dst.family != f.src.family)
        return 0;
    if (f.verbose) {
        if (!model_number(fields[i++], 65535, v))
            return 0;
        f.dport = std::uint16_t(v);
        if (!model_protocol(fields[i++], f))
            return 0;
    }
    u128 first, second;
    if (!model_number(fields[i++], int64_max, first) || !model_number(fields[i++], int64_max, second))
        return 0;
    f.packets = std::uint64_t(f.packets_first ? first : second);
    f.bytes = std::uint64_t(f.packets_first ? second : first);
    if (f.timestamps) {
        if (!model_number(fields[i++], int64_max, v))
            return 0;
        f.first_seen = std::int64_t(v);
    }
    return 1;
}

// -1 when a total passes 2^63 - 1, as parse_period refuses the period.
int
model_period(const std::string &data, int layout[3], model_rows &rows)
{
    std::vector<std::string> lines = split(data, '\n');
    // After the last newline: nothing, or an unfinished line.
    if (!lines.back().empty())
        rows.bad_lines++;
    lines.pop_back();
    for (const std::string &line : lines) {
        // An acknowledged dump's first and last lines frame the rows, and
        // the line of what the stop before lost goes beside the first; the
        // reader checks them, they are not rows.
        if (line.rfind(frame_head_word, 0) == 0 || line.rfind(frame_end_word, 0) == 0 ||
            line.rfind(frame_lost_word, 0) == 0)
            continue;
        flow_line f;
        u128 op, ob;
        switch (model_line(line, layout, f, op, ob)) {
        case 1:
            rows.packets += f.packets;
            rows.bytes += f.bytes;
            rows.flows.push_back(f);
            break;
        case 2:
            rows.overflow_packets += op;
            rows.overflow_bytes += ob;
            break;
        default: rows.bad_lines++;
        }
        if (rows.packets > int64_max || rows.bytes > int64_max || rows.overflow_packets > int64_max ||
            rows.overflow_bytes > int64_max)
            return -1;
    }
    return 0;
}

bool
same_flow(const flow_line &a, const flow_line &b)
{
    return a.src == b.src && a.dst == b.dst && a.verbose == b.verbose && a.sport == b.sport &&
           a.dport == b.dport && a.proto == b.proto && std::string(a.proto_name) == b.proto_name &&
           a.packets_first == b.packets_first && a.packets == b.packets && a.bytes == b.bytes &&
           a.timestamps == b.timestamps && a.first_seen == b.first_seen;
}

[[noreturn]] void
differs(const char *what, std::size_t index)
{
    std::fprintf(stdout, "parse_period differs from the model: %s (flow %zu)\n", what, index);
    std::fflush(stdout);
    std::abort();
}
}  // namespace

extern "C" int
LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    if (size == 0)
        return 0;
    int layout[3];
    for (int i = 0, v = data[0] % 27; i < 3; i++, v /= 3)
        layout[i] = v % 3 - 1;
    line_layout fixed{layout[0], layout[1], layout[2]};
    period p;
    p.key = "fuzz";
    p.data.assign(reinterpret_cast<const char *>(data + 1), size - 1);

    period_rows rows;
    model_rows expected;
    int got = parse_period(p, fixed, rows), want = model_period(p.data, layout, expected);
    if (got != want)
        differs(want == -1 ? "the period's totals do not fit, yet it was taken" : "a period refused", 0);
    if (got == -1)
        return 0;
    if (rows.flows.size() != expected.flows.size())
        differs("the number of flows", rows.flows.size());
    for (std::size_t i = 0; i < rows.flows.size(); i++)
        if (!same_flow(rows.flows[i], expected.flows[i]))
            differs("a flow", i);
    if (rows.packets != expected.packets || rows.bytes != expected.bytes ||
        rows.overflow_packets != expected.overflow_packets || rows.overflow_bytes != expected.overflow_bytes)
        differs("the totals", 0);
    if (rows.bad_lines != expected.bad_lines)
        differs("the bad lines", 0);
    return 0;
}
