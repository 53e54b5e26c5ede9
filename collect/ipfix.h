// IPFIX export: the periods the database holds, sent over UDP to flow
// collectors after their commit, so that the database stays the system of
// record. The encoding is pure and its own part; the export keeps its
// state (what went out, the sequence numbers of each observation domain)
// in the database, beside the periods.
#pragma once

#include "dump_lines.h"

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

// What the messages of one period carry besides its flows. The observation
// domain is the daemon's divert port; times are milliseconds since the epoch.
struct ipfix_period {
    std::uint32_t domain = 0;
    std::int64_t start_ms = 0, end_ms = 0;
    std::uint64_t overflow_packets = 0, overflow_bytes = 0;
};

// The template set of every template the data records use, as a message of
// its own. Template messages carry the sequence number of the next data
// record and do not advance it.
std::string ipfix_templates(std::uint32_t domain, std::uint32_t sequence);

// The data records of one period: a record per flow, and the threshold
// line's counts as a record from 0.0.0.0 to 0.0.0.0 when it has any.
std::uint64_t ipfix_record_count(std::size_t flows, const ipfix_period &info);

// Appends the data messages of one period to `messages`, none longer than
// `size` bytes, their sequence numbers counted from `sequence` (modulo
// 2^32, as the protocol counts). The export time is stamped at sending.
void ipfix_encode(std::span<const flow_line> flows, const ipfix_period &info, std::uint32_t sequence,
                  std::size_t size, std::vector<std::string> &messages);
void ipfix_stamp(std::string &message, std::uint32_t export_time);

// Sends one period's messages through send: the templates first, and again
// before a message that goes out ipfix_template_refresh seconds or more
// after they last did (clock gives monotonic seconds), so that a collector
// started meanwhile learns them.
constexpr std::int64_t ipfix_template_refresh = 600;
struct ipfix_outcome {
    unsigned messages = 0, failed = 0;
    int error = 0;  // of the first failure
};
ipfix_outcome ipfix_send_period(std::vector<std::string> &messages, std::uint32_t domain,
                                std::uint32_t sequence, const std::function<std::int64_t()> &clock,
                                const std::function<int(std::string &)> &send);

constexpr std::size_t ipfix_default_size = 1400;
// Room for the message header, a set header and the largest record, with
// margin; and the most a UDP datagram holds.
constexpr std::size_t ipfix_min_size = 256, ipfix_max_size = 65507;

// "host:port", or "[address]:port" for IPv6, split; 0, or -1 with error set.
int split_host_port(const std::string &text, std::string &host, std::string &port, std::string &error);

// A collector to send to: "host:port", or "[address]:port" for IPv6; its
// socket is made now, so that a bad name fails at start. 0, or -1 with
// error set.
int ipfix_add_collector(const std::string &text, std::string &error);
bool ipfix_enabled();

struct ipfix_settings {
    std::size_t size = ipfix_default_size;  // the largest message
    std::string host;                       // the periods exported are those of this host and port
    int port = -1;
};

class store;
// Before any period is stored, once per database: a collector the database
// has not seen starts with the next period stored (adding one does not
// send the past), and exports an earlier run was killed in are reported.
int ipfix_prepare(store &db, const ipfix_settings &s, std::string &error);
// Sends every period of s.host and s.port due for a collector, oldest
// first. A database failure leaves the rest due; 0, or -1 with error set.
int ipfix_export_due(store &db, const ipfix_settings &s, std::string &error);

// Messages and records sent so far, over all collectors.
struct ipfix_totals {
    std::uint64_t messages = 0, records = 0, send_errors = 0;
};
ipfix_totals ipfix_sent();
