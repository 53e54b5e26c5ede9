// The IPFIX encoding, read back by a decoder of the tests' own that knows
// only the message format: what the templates announce is what the data
// records hold, messages stay within their size, and sequence numbers count
// the data records before each message.
#include "dump_lines.h"
#include "ipfix.h"

#include <gtest/gtest.h>

#include <cerrno>

#include <map>
#include <vector>

namespace {
// Reads length octets from offset at as one unsigned number, the first octet being the most
// significant: 0x01 0x02 gives 258. The cast to uint8_t keeps an octet of 0x80 or more from being
// sign-extended over the higher bits where char is signed. m.at throws past the end, so a cut
// message stops the test. The result holds at most 8 octets, which is why decode splits IPv6
// addresses.
std::uint64_t
big_endian(const std::string &m, std::size_t at, std::size_t length)
{
    std::uint64_t v = 0;
    for (std::size_t i = 0; i < length; i++)
        v = v << 8 | std::uint8_t(m.at(at + i));
    return v;
}

using record = std::map<std::uint16_t, std::uint64_t>;  // element: value
struct template_fields {
    std::vector<std::pair<std::uint16_t, std::uint16_t>> fields;  // element, length
};

// The records keep the order they have in the message, which the tests compare with the order of
// the flows.
struct decoded {
    std::uint32_t sequence, domain;
    std::vector<std::pair<std::uint16_t, record>> records;  // template, record
};

// Checks the framing of one message while reading it; templates learnt
// from template sets are kept in `templates`.
decoded
decode(const std::string &m, std::map<std::uint16_t, template_fields> &templates)
{
    decoded d{};
    EXPECT_GE(m.size(), 16u);
    EXPECT_EQ(big_endian(m, 0, 2), 10u);
    EXPECT_EQ(big_endian(m, 2, 2), m.size());
    d.sequence = std::uint32_t(big_endian(m, 8, 4));
    d.domain = std::uint32_t(big_endian(m, 12, 4));
    // Sets begin after the 16-octet message header. The export time in octets 4 to 7 is not looked
    // at here, so a message decodes the same before and after it is stamped.
    std::size_t at = 16;
    while (at < m.size()) {
        std::uint16_t id = std::uint16_t(big_endian(m, at, 2));
        std::size_t length = big_endian(m, at + 2, 2);
        EXPECT_GE(length, 4u);
        EXPECT_LE(at + length, m.size());
        std::size_t end = at + length;
        at += 4;
        // Set id 2 is a template set. It may hold several templates, each a template id and a
        // field count followed by that many pairs of element and length, 2 octets each.
        if (id == 2) {
            while (at < end) {
                std::uint16_t tid = std::uint16_t(big_endian(m, at, 2));
                std::size_t count = big_endian(m, at + 2, 2);
                at += 4;
                template_fields &t = templates[tid];
                // Templates are sent again during a long export, so the fields learnt before are
                // dropped first; appending would double the record size worked out below.
                t.fields.clear();
                for (std::size_t i = 0; i < count; i++, at += 4)
                    t.fields.emplace_back(big_endian(m, at, 2), big_endian(m, at + 2, 2));
            }
        } else {
            // Ids from 256 up are data sets, and the id is that of the template describing the
            // records.
            EXPECT_GE(id, 256);
            // Throws when the template has not been learnt yet, which is how a test notices data
            // sent ahead of its templates.
            const template_fields &t = templates.at(id);
            std::size_t size = 0;
            for (auto [e, l] : t.fields)
                size += l;
            // The set must divide evenly into records of the template's size, so a remainder means
            // octets that no template announces.
            EXPECT_EQ((end - at) % size, 0u) << "padding or a cut record in set " << id;
            while (at + size <= end) {
                record r;
                for (auto [e, l] : t.fields) {
                    // An IPv6 address reads as two numbers: the element
                    // holds its high half, the element + 0x8000 the low.
                    if (l == 16) {
                        // The elements used in these tests are far below 0x8000, so the added bit
                        // gives the low half a key of its own: 27 holds the high half and 0x801b
                        // the low one.
                        r[e] = big_endian(m, at, 8);
                        r[e | 0x8000] = big_endian(m, at + 8, 8);
                    } else {
                        r[e] = big_endian(m, at, l);
                    }
                    at += l;
                }
                d.records.emplace_back(id, r);
            }
        }
        // The next set starts where this one's header said it ends, wherever the reading of
        // records stopped.
        at = end;
    }
    return d;
}

// Takes the address as a number, highest octet first: 0xc0000201 becomes 192, 0, 2, 1 through
// shifts of 24, 16, 8 and 0. The family is left as ip_address starts out.
ip_address
v4(std::uint32_t a)
{
    ip_address address;
    for (int i = 0; i < 4; i++)
        address.bytes[i] = std::uint8_t(a >> (24 - 8 * i));
    return address;
}

ip_address
v6(const char *text)
{
    ip_address address;
    EXPECT_TRUE(parse_address(text, address));
    EXPECT_EQ(address.family, 6);
    return address;
}

flow_line
flow(ip_address src, ip_address dst, std::uint64_t packets, std::uint64_t bytes)
{
    flow_line f;
    f.src = src;
    f.dst = dst;
    f.packets = packets;
    f.bytes = bytes;
    return f;
}

// Works on its own copy of the flow, so the caller's stays a plain address pair. For ICMP the two
// port arguments carry type and code.
flow_line
verbose(flow_line f, int proto, std::uint16_t sport, std::uint16_t dport)
{
    f.verbose = true;
    f.proto = proto;
    f.sport = sport;
    f.dport = dport;
    return f;
}

// Decodes a template message and hands back what it taught, for decoding the data messages. It
// must carry the sequence number it was given and no data records.
std::map<std::uint16_t, template_fields>
learnt_templates(std::uint32_t domain)
{
    std::map<std::uint16_t, template_fields> templates;
    decoded d = decode(ipfix_templates(domain, 7), templates);
    EXPECT_EQ(d.sequence, 7u);
    EXPECT_EQ(d.domain, domain);
    EXPECT_TRUE(d.records.empty());
    return templates;
}

// Port 8000 serves as the observation domain; the start and end are in milliseconds, 300 s apart.
// With no overflow counts, no threshold record is added to the flows.
const ipfix_period info{8000, 1700000000000, 1700000300000, 0, 0};

TEST(ipfix, records_hold_what_the_lines_hold)
{
    flow_line stamped = flow(v4(0xc0000201), v4(0xc6336407), 12, 5400);
    stamped.timestamps = true;
    // Given in seconds but exported in milliseconds: the record's start becomes 1700000042000 in
    // place of the period's own start.
    stamped.first_seen = 1700000042;
    const std::vector<flow_line> flows{
        verbose(flow(v4(0x0a000001), v4(0x0a000002), 3, 300), 6, 1025, 80),
        verbose(flow(v4(0x0a000001), v4(0x0a000002), 1, 56), 1, 3, 1),    // ICMP: type 3, code 1
        verbose(flow(v4(0x0a000001), v4(0x0a000002), 2, 80), 47, 0, 0),   // GRE
        verbose(flow(v4(0x0a000001), v4(0x0a000002), 9, 900), -1, 0, 0),  // a name not known here
        stamped,
        verbose(flow(v6("2001:db8::1"), v6("2001:db8:0:1::7"), 5, 500), 6, 1025, 80),
        verbose(flow(v6("2001:db8::1"), v6("2001:db8:0:1::7"), 1, 64), 58, 128, 0),  // echo request
        flow(v6("2001:db8::1"), v6("2001:db8:0:1::7"), 7, 700),
    };
    // A nonzero overflow adds one record after the flows, so 8 flows make 9 records.
    ipfix_period with_overflow = info;
    with_overflow.overflow_packets = 4;
    with_overflow.overflow_bytes = 400;
    EXPECT_EQ(ipfix_record_count(flows.size(), with_overflow), 9u);
    std::vector<std::string> messages;
    ipfix_encode(flows, with_overflow, 100, ipfix_default_size, messages);
    ASSERT_EQ(messages.size(), 1u);
    auto templates = learnt_templates(8000);
    decoded d = decode(messages[0], templates);
    EXPECT_EQ(d.sequence, 100u);
    EXPECT_EQ(d.domain, 8000u);
    // Fatal, because the loops below index wanted and ids by record number.
    ASSERT_EQ(d.records.size(), 9u);

    // element numbers: 8/12 IPv4 addresses, 27/28 IPv6 ones, 4 protocol,
    // 7/11 ports, 32 (139 for IPv6) ICMP type and code, 2 packets, 1
    // octets, 152/153 start and end.
    constexpr std::uint64_t db8 = 0x20010db800000000, db8_1 = 0x20010db800000001;
    struct want {
        const char *name;
        record fields;
    };
    // One case a line, as written.
    // clang-format off
    const want wanted[] = {
        {"tcp", {{8, 0x0a000001}, {12, 0x0a000002}, {4, 6}, {7, 1025}, {11, 80}, {32, 0}, {2, 3},
                 {1, 300}, {152, 1700000000000}, {153, 1700000300000}}},
        {"icmp", {{8, 0x0a000001}, {12, 0x0a000002}, {4, 1}, {7, 0}, {11, 0}, {32, 0x0301}, {2, 1},
                  {1, 56}, {152, 1700000000000}, {153, 1700000300000}}},
        {"gre", {{8, 0x0a000001}, {12, 0x0a000002}, {4, 47}, {7, 0}, {11, 0}, {32, 0}, {2, 2},
                 {1, 80}, {152, 1700000000000}, {153, 1700000300000}}},
        {"unknown", {{8, 0x0a000001}, {12, 0x0a000002}, {4, 0}, {7, 0}, {11, 0}, {32, 0}, {2, 9},
                     {1, 900}, {152, 1700000000000}, {153, 1700000300000}}},
        {"first seen", {{8, 0xc0000201}, {12, 0xc6336407}, {2, 12}, {1, 5400}, {152, 1700000042000},
                        {153, 1700000300000}}},
        {"tcp6", {{27, db8}, {27 | 0x8000, 1}, {28, db8_1}, {28 | 0x8000, 7}, {4, 6}, {7, 1025},
                  {11, 80}, {139, 0}, {2, 5}, {1, 500}, {152, 1700000000000}, {153, 1700000300000}}},
        {"icmp6", {{27, db8}, {27 | 0x8000, 1}, {28, db8_1}, {28 | 0x8000, 7}, {4, 58}, {7, 0},
                   {11, 0}, {139, 0x8000}, {2, 1}, {1, 64}, {152, 1700000000000}, {153, 1700000300000}}},
        {"pair6", {{27, db8}, {27 | 0x8000, 1}, {28, db8_1}, {28 | 0x8000, 7}, {2, 7}, {1, 700},
                   {152, 1700000000000}, {153, 1700000300000}}},
        {"threshold", {{8, 0}, {12, 0}, {2, 4}, {1, 400}, {152, 1700000000000}, {153, 1700000300000}}},
    };
    // clang-format on
    for (std::size_t i = 0; i < d.records.size(); i++) {
        SCOPED_TRACE(wanted[i].name);
        // Whole maps are compared, so a field too many fails as well as a wrong or missing one.
        EXPECT_EQ(d.records[i].second, wanted[i].fields);
    }
    // A template per family and layout; the threshold's is the IPv4 pair's.
    const std::vector<std::uint16_t> ids{256, 256, 256, 256, 257, 258, 258, 259, 257};
    // 256 is IPv4 with protocol and ports, 257 the IPv4 pair, 258 and 259 the same two for IPv6.
    // The flow with a first-seen time shares 257, as only its start value differs.
    for (std::size_t i = 0; i < ids.size(); i++)
        EXPECT_EQ(d.records[i].first, ids[i]) << wanted[i].name;
}

TEST(ipfix, messages_are_full_within_their_size_and_count_records)
{
    std::vector<flow_line> flows;
    // The packet count n + 1 is unique to each flow, so a lost, repeated or misplaced record shows
    // up in the final comparison.
    for (std::uint32_t n = 0; n < 5000; n++) {
        // Runs of either template, so that sets begin and end inside messages.
        flow_line f = flow(v4(n), v4(~n), n + 1, 1000 + n);
        // IPv6 comes in runs of 11 out of every 33 flows and the verbose layout in runs of 7 out
        // of every 14, so all four templates occur: flow 0 is an IPv4 pair, 7 verbose IPv4, 22
        // verbose IPv6 and 28 an IPv6 pair.
        if (n / 11 % 3 == 2)
            f.src = f.dst = v6("2001:db8::1");
        flows.push_back(n / 7 % 2 ? verbose(f, 17, std::uint16_t(n), 53) : f);
    }
    for (std::size_t size : {ipfix_min_size, ipfix_default_size, std::size_t(9000)}) {
        SCOPED_TRACE(size);
        // 0xfffffff0 is 16 below 2^32, so the sequence number wraps to 0 after 16 records;
        // expected is 32 bits wide and wraps with it.
        for (std::uint32_t first : {0u, 0xfffffff0u}) {
            SCOPED_TRACE(first);
            std::vector<std::string> messages;
            ipfix_encode(flows, info, first, size, messages);
            auto templates = learnt_templates(8000);
            std::uint32_t expected = first;
            std::vector<std::uint64_t> packets;
            for (std::size_t i = 0; i < messages.size(); i++) {
                EXPECT_LE(messages[i].size(), size);
                // Only the last may have room for one more record of the
                // largest template and its set header.
                if (i + 1 < messages.size()) {
                    // 4 octets of set header and 71 of record: at a size of 9000, a message that
                    // is not the last must be longer than 8925.
                    EXPECT_GT(messages[i].size() + 4 + 71, size);
                }
                decoded d = decode(messages[i], templates);
                EXPECT_EQ(d.sequence, expected);
                expected += std::uint32_t(d.records.size());
                for (const auto &[id, r] : d.records)
                    packets.push_back(r.at(2));
            }
            ASSERT_EQ(packets.size(), flows.size());
            for (std::size_t n = 0; n < flows.size(); n++)
                ASSERT_EQ(packets[n], n + 1);
        }
    }
}

// Without flows or overflow there must be no message at all, not even a bare header. The stamp is
// read back from octets 4 to 7, which decode passes over.
TEST(ipfix, an_empty_period_sends_no_data_and_the_stamp_is_the_export_time)
{
    std::vector<std::string> messages;
    ipfix_encode({}, info, 5, ipfix_default_size, messages);
    EXPECT_TRUE(messages.empty());
    std::string m = ipfix_templates(8000, 5);
    ipfix_stamp(m, 0x6a0b0c0d);
    EXPECT_EQ(big_endian(m, 4, 4), 0x6a0b0c0du);
}

TEST(ipfix, templates_go_first_and_again_after_ten_minutes)
{
    std::vector<flow_line> flows(200, verbose(flow(v4(1), v4(2), 1, 40), 6, 1, 2));
    std::vector<std::string> messages;
    ipfix_encode(flows, info, 1000, ipfix_min_size, messages);
    // Enough messages for the clock below to pass the refresh interval several times.
    ASSERT_GE(messages.size(), 40u);
    // A clock that moves 100 s at every look; each message is sent at the
    // time the clock last showed.
    std::int64_t now = 0;
    std::vector<std::pair<std::string, std::int64_t>> sent;
    ipfix_outcome o = ipfix_send_period(
        messages, 8000, 1000, [&] { return now += 100; },
        [&](std::string &m) {
            sent.emplace_back(m, now);
            // Set on each call, though only the third reports failure; the outcome should then
            // show one failed message with this error.
            errno = ECONNREFUSED;
            return sent.size() == 3 ? -1 : 0;
        });
    // The failed message counts among the messages too.
    EXPECT_EQ(o.messages, sent.size());
    EXPECT_EQ(o.failed, 1u);
    EXPECT_EQ(o.error, ECONNREFUSED);
    std::map<std::uint16_t, template_fields> templates;
    std::uint32_t expected = 1000;
    std::size_t data = 0, resent = 0;
    // Negative until the first templates are seen, so that the first sending is not taken for a
    // resend.
    std::int64_t templates_at = -1;
    for (std::size_t i = 0; i < sent.size(); i++) {
        SCOPED_TRACE(i);
        decoded d = decode(sent[i].first, templates);  // data before its templates throws
        EXPECT_EQ(d.sequence, expected);
        // A message without data records is a template message, since encoding yields no empty
        // data messages.
        if (d.records.empty()) {
            // Not more often than every ten minutes.
            if (templates_at >= 0) {
                EXPECT_GE(sent[i].second - templates_at, ipfix_template_refresh);
                resent++;
            }
            templates_at = sent[i].second;
        } else {
            // No data later than ten minutes, and one look, after them.
            EXPECT_LE(sent[i].second - templates_at, ipfix_template_refresh + 100);
            // Data messages must go out unchanged, in order and once each; the failed one is
            // neither repeated nor a reason to stop.
            EXPECT_EQ(sent[i].first, messages[data++]);
        }
        // Template messages add nothing here, so the data message after a resend carries the same
        // sequence number as the templates.
        expected += std::uint32_t(d.records.size());
    }
    EXPECT_EQ(data, messages.size());
    // At one look at the clock per message, 40 data messages span about 4000 s, and templates at
    // most 700 s apart fit at least five resends into that.
    EXPECT_GE(resent, 5u);
}

// An IPv6 host needs brackets, which are stripped from the result: ::1:4739 could itself be read
// as an address. The port must be plain digits from 1 to 65535, and a refusal must come with an
// error text.
TEST(ipfix, collector_names)
{
    struct name_case {
        const char *text;
        bool good;
        const char *host, *port;
    };
    const name_case cases[] = {
        {"127.0.0.1:4739", true, "127.0.0.1", "4739"},
        {"[::1]:4739", true, "::1", "4739"},
        {"collector.example:2055", true, "collector.example", "2055"},
        {"::1:4739", false, "", ""},
        {"[::1]4739", false, "", ""},
        {"127.0.0.1", false, "", ""},
        {"127.0.0.1:", false, "", ""},
        {"127.0.0.1:0", false, "", ""},
        {"127.0.0.1:65536", false, "", ""},
        {"127.0.0.1:+80", false, "", ""},
        {":4739", false, "", ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        std::string host, port, error;
        ASSERT_EQ(split_host_port(c.text, host, port, error), c.good ? 0 : -1);
        if (c.good)
            EXPECT_EQ(std::make_pair(host, port), std::make_pair(std::string(c.host), std::string(c.port)));
        else
            EXPECT_FALSE(error.empty());
    }
}
}  // namespace
