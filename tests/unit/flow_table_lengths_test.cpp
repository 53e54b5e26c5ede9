// The bytes the flow table counts for a packet: the IPv6 and IPv4 length
// tables, lengths nobody knows, fragments billed to their datagram's
// record, and the fragment cache that remembers a datagram's ports.
#include "fragments.h"
#include "table_fixture.h"
#include "test_support.h"

#include <array>
#include <cstring>
#include <ctime>
#include <vector>

namespace {

// A length neither the header nor the kernel gave: no record, one count.
constexpr std::uint64_t unknown = UINT64_MAX;

// A packet, the length the kernel reported for it (0 when it gave none), and the bytes its record
// must show, or unknown when no record may be made.
struct length6_case {
    const char *name;
    bytes packet;
    std::uint32_t kernel_length;
    std::uint64_t counted;
};

// A jumbogram's hop-by-hop header: the jumbo payload option after PadN.
bytes
jumbo_header(std::uint8_t next, std::uint32_t length)
{
    // Picks one byte of the length, highest first as on the wire: 100000 is 0x000186a0, so the
    // bytes are 0x00, 0x01, 0x86, 0xa0.
    auto byte = [length](int shift) { return static_cast<std::uint8_t>(length >> shift); };
    // Sixteen bytes in all: a length field of 1 means one 8-byte unit beyond the first. The empty
    // PadN fills bytes 2 and 3, the jumbo option starts at byte 4 with its value in bytes 6 to 9,
    // and the zeros after it are one-byte padding.
    return {next, 1, 1, 0, 0xc2, 4, byte(24), byte(16), byte(8), byte(0), 0, 0, 0, 0, 0, 0};
}

TEST_F(table_test, ipv6_bytes_are_40_and_the_payload_length)
{
    // The 40-byte header is added to the payload length: 1460 gives 1500. The jumbo option counts
    // its own hop-by-hop header, so 100000 gives 100040. The copy cut at 44 bytes ends after the
    // PadN, just before the option. The one cut at 5 holds only the high byte of the length, 0x12,
    // and the missing low byte counts as 0.
    const length6_case cases[] = {
        {"payload length, not the bytes copied", ipv6_packet(host6_a, host6_b, 6, 1460, tcp_ports(1, 2)),
         1500, 1500},
        {"without the kernel's length", ipv6_packet(host6_a, host6_b, 17, 1000), 0, 1040},
        {"no payload", ipv6_packet(host6_a, host6_b, 59, 0), 40, 40},
        {"jumbogram: the kernel's length", ipv6_packet(host6_a, host6_b, 0, 0, jumbo_header(6, 100000)),
         100040, 100040},
        {"jumbogram without it: the jumbo option",
         ipv6_packet(host6_a, host6_b, 0, 0, jumbo_header(6, 100000)), 0, 100040},
        {"jumbogram cut before its option: unknown",
         first_bytes(ipv6_packet(host6_a, host6_b, 0, 0, jumbo_header(6, 1)), 44), 0, unknown},
        {"big tcp: payload length 0, the kernel's length",
         ipv6_packet(host6_a, host6_b, 6, 0, tcp_ports(1, 2)), 185000, 185000},
        {"big tcp without the kernel's length: unknown", ipv6_packet(host6_a, host6_b, 6, 0, tcp_ports(1, 2)),
         0, unknown},
        {"padding alone behind payload length 0: the kernel's length",
         ipv6_packet(host6_a, host6_b, 0, 0, joined({extension(17, 0), tcp_ports(1, 2)})), 1496, 1496},
        {"padding alone, a cut copy: unknown",
         ipv6_packet(host6_a, host6_b, 0, 0, joined({extension(17, 0), tcp_ports(1, 2)})), 0, unknown},
        {"cut inside the payload length", first_bytes(ipv6_packet(host6_a, host6_b, 6, 0x1234), 5), 0,
         40 + 0x1200},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Empties the table and clears the unknown count, so the checks below see this packet
        // alone.
        reset_acct_hash();
        account_ipv6_packet(c.packet, c.kernel_length);
        // A packet of unknown length must leave no record at all, not one with 0 bytes; the
        // counter is its only trace.
        if (c.counted == unknown) {
            EXPECT_EQ(records_in_hash, 0u);
            EXPECT_EQ(unknown_length_packets, 1u);
            continue;
        }
        EXPECT_EQ(unknown_length_packets, 0u);
        ASSERT_EQ(records_in_hash, 1u);
        // The key comes from the same packet, so this test is about the counts; which key a packet
        // belongs to isn't checked here.
        const acct_record6 *r = find(make_flow_key6(c.packet));
        ASSERT_NE(r, nullptr);
        EXPECT_EQ(r->packets, 1u);
        EXPECT_EQ(r->bytes, c.counted);
    }
}

struct length4_case {
    const char *name;
    bytes packet;
    std::uint32_t kernel_length;
    std::uint64_t counted;
};

TEST_F(table_test, ipv4_bytes_are_the_total_length)
{
    // The header's total length wins over the kernel's, 1500 over 1400; the kernel's is used when
    // the header says 0. The last two rows differ: a total length read in full as 0 is unknown,
    // while a copy of 2 bytes ends before that field and still makes a record, with 0 bytes.
    const length4_case cases[] = {
        {"total length, not the kernel's", ipv4_packet(host_a, host_b, 6, 1500, tcp_ports(1, 2)), 1400, 1500},
        {"big tcp: total length 0, the kernel's length", ipv4_packet(host_a, host_b, 6, 0, tcp_ports(1, 2)),
         185000, 185000},
        {"total length 0 without the kernel's: unknown", ipv4_packet(host_a, host_b, 6, 0, tcp_ports(1, 2)),
         0, unknown},
        {"copy cut before the length: 0 as ever", first_bytes(ipv4_packet(host_a, host_b, 6, 1500), 2), 0, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        reset_acct_hash();
        account_packet(c.packet, c.kernel_length);
        if (c.counted == unknown) {
            EXPECT_EQ(records_in_hash, 0u);
            EXPECT_EQ(unknown_length_packets, 1u);
            continue;
        }
        EXPECT_EQ(unknown_length_packets, 0u);
        ASSERT_EQ(records_in_hash, 1u);
        const acct_record *r = find(make_flow_key(c.packet));
        ASSERT_NE(r, nullptr);
        EXPECT_EQ(r->bytes, c.counted);
    }
}

// Unknown lengths are the period's: a reset forgets them.
TEST_F(table_test, unknown_lengths_count_per_period)
{
    // Total length 0 and no kernel length: each packet adds one to the unknown count and no
    // record.
    for (int i = 0; i < 3; i++)
        account_packet(ipv4_packet(host_a, host_b, 6, 0), 0);
    EXPECT_EQ(unknown_length_packets, 3u);
    reset_acct_hash();
    EXPECT_EQ(unknown_length_packets, 0u);
}

// A fragment's datagram: the packet sent, and the record (source port,
// destination port, protocol) it must land in under -v.
struct fragment_step {
    bytes packet;
    // For ICMP these hold type and code instead, so an echo request expects 8 and 0.
    std::uint16_t sport, dport;
    // The transport protocol, which may differ from the fragment header's own next field when
    // destination options stand between them.
    std::uint8_t protocol;
};

// The order of the steps is part of the case: a later fragment gets its ports only if the first
// one was accounted before it.
struct fragment_case {
    const char *name;
    std::vector<fragment_step> steps;
};

// Wraps rest in a fragment header. The offset is in units of 8 bytes and shares its 16-bit field
// with the more flag in the lowest bit: offset 185 with more set is 1481, byte 1480 of the
// datagram. Calls that leave id and src at their defaults make fragments of one datagram.
bytes
fragment6(std::uint8_t next, std::uint16_t offset, bool more, const bytes &rest,
          std::uint32_t id = 0x01020304, const ipv6 &src = host6_a)
{
    std::uint16_t field = static_cast<std::uint16_t>(offset << 3 | (more ? 1 : 0));
    bytes header{next,
                 0,
                 static_cast<std::uint8_t>(field >> 8),
                 static_cast<std::uint8_t>(field),
                 static_cast<std::uint8_t>(id >> 24),
                 static_cast<std::uint8_t>(id >> 16),
                 static_cast<std::uint8_t>(id >> 8),
                 static_cast<std::uint8_t>(id)};
    // 44 is the next-header value for a fragment header, and its 8 bytes count in the payload
    // length.
    return ipv6_packet(src, host6_b, 44, static_cast<std::uint16_t>(8 + rest.size()), joined({header, rest}));
}

// Each case runs on a table and a fragment cache of its own: its steps in
// order, each packet accounted, then each record compared.
TEST_F(table_test, fragments_are_billed_to_their_datagram)
{
    // The total length covers a 20-byte header and rest. Calls share one identification unless
    // given another, so they belong to the same datagram.
    auto udp4 = [](std::uint16_t offset, bool more, const bytes &rest, std::uint16_t id = 0x4242) {
        return fragment4(ipv4_packet(host_a, host_b, 17, static_cast<std::uint16_t>(20 + rest.size()), rest),
                         offset, more, id);
    };
    const bytes ports = tcp_ports(5000, 6000);
    // 4660 and 22136 are neither the real ports nor 0, so a later fragment whose payload was read
    // as ports would land in a record that no case expects.
    const bytes lookalike = tcp_ports(4660, 22136);  // payload bytes that look like ports
    // A later fragment that comes before its first goes to a record with ports 0, and stays there
    // when the first turns up: the datagram is then split over two records. An atomic fragment,
    // offset 0 with no more to come, isn't remembered, so a later one with the same identification
    // finds no ports.
    const fragment_case cases[] = {
        {"ipv4 first, then later ones",
         {{udp4(0, true, ports), 5000, 6000, 17},
          {udp4(185, true, lookalike), 5000, 6000, 17},
          {udp4(370, false, lookalike), 5000, 6000, 17}}},
        {"ipv4 first fragment last",
         {{udp4(185, true, lookalike), 0, 0, 17},
          {udp4(370, false, lookalike), 0, 0, 17},
          {udp4(0, true, ports), 5000, 6000, 17}}},
        {"ipv4 first missing", {{udp4(185, true, lookalike), 0, 0, 17}, {udp4(370, false, ports), 0, 0, 17}}},
        {"ipv4 first in the middle",
         {{udp4(185, true, lookalike), 0, 0, 17},
          {udp4(0, true, ports), 5000, 6000, 17},
          {udp4(370, false, lookalike), 5000, 6000, 17}}},
        {"ipv4 overlapping fragments",
         {{udp4(0, true, ports), 5000, 6000, 17},
          {udp4(1, true, lookalike), 5000, 6000, 17},
          {udp4(1, false, lookalike), 5000, 6000, 17}}},
        {"ipv4 identification used again: the new first counts",
         {{udp4(0, true, ports), 5000, 6000, 17},
          {udp4(0, true, tcp_ports(7, 8)), 7, 8, 17},
          {udp4(185, false, lookalike), 7, 8, 17}}},
        {"ipv4 another identification is another datagram",
         {{udp4(0, true, ports), 5000, 6000, 17}, {udp4(185, false, lookalike, 0x4243), 0, 0, 17}}},
        {"ipv4 another protocol is another datagram",
         {{udp4(0, true, ports), 5000, 6000, 17},
          {fragment4(ipv4_packet(host_a, host_b, 6, 40, lookalike), 185, false), 0, 0, 6}}},
        {"ipv4 icmp: type and code from the first",
         {{fragment4(ipv4_packet(host_a, host_b, 1, 1500, {8, 0, 0, 0}), 0, true), 8, 0, 1},
          {fragment4(ipv4_packet(host_a, host_b, 1, 500, {0x2a, 7}), 185, false), 8, 0, 1}}},
        {"ipv6 first, then later ones",
         {{fragment6(17, 0, true, ports), 5000, 6000, 17},
          {fragment6(17, 185, true, lookalike), 5000, 6000, 17},
          {fragment6(17, 370, false, lookalike), 5000, 6000, 17}}},
        {"ipv6 first fragment last",
         {{fragment6(17, 185, false, lookalike), 0, 0, 17}, {fragment6(17, 0, true, ports), 5000, 6000, 17}}},
        {"ipv6 first missing", {{fragment6(17, 185, true, lookalike), 0, 0, 17}}},
        {"ipv6 overlapping fragments",
         {{fragment6(17, 0, true, ports), 5000, 6000, 17},
          {fragment6(17, 1, false, lookalike), 5000, 6000, 17}}},
        {"ipv6 another source is another datagram",
         {{fragment6(17, 0, true, ports), 5000, 6000, 17},
          {fragment6(17, 185, false, lookalike, 0x01020304, host6_b), 0, 0, 17}}},
        {"ipv6 destination options before the transport: its protocol from the first",
         {{fragment6(60, 0, true, joined({extension(6, 0), ports})), 5000, 6000, 6},
          {fragment6(60, 185, false, lookalike), 5000, 6000, 6}}},
        {"ipv6 atomic fragment is a datagram of its own",
         {{fragment6(17, 0, false, ports), 5000, 6000, 17},
          {fragment6(17, 185, false, lookalike), 0, 0, 17}}},
    };
    // Only the verbose key holds ports and protocol, which the expected records below are built
    // from.
    settings.verbose = 1;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        reset_acct_hash();
        // The cases reuse the same addresses and identifications. A first fragment left over from
        // one case would give its ports to the next, and the "first missing" cases would fail.
        fragment_forget_all();
        std::map<bytes, std::pair<std::uint64_t, std::uint64_t>> expected;  // key: packets, bytes
        for (const fragment_step &step : c.steps) {
            // The IP version is the high half of the first byte.
            bool six = step.packet[0] >> 4 == 6;
            // Read from the packet's own header, since the kernel length passed below is 0: IPv6
            // adds its 40-byte header to the payload length, IPv4 has the total already.
            std::uint64_t length =
                six ? 40 + (step.packet[4] << 8 | step.packet[5]) : step.packet[2] << 8 | step.packet[3];
            bytes key;
            if (six) {
                account_ipv6_packet(step.packet, 0);
                flow_key6 k = key6_of(host6_a, host6_b, step.sport, step.dport, step.protocol);
                // Takes both addresses from the packet, bytes 8 to 39 of its header, over the
                // fixed pair given to key6_of: one case sends from another source and needs a key
                // of its own.
                std::copy(step.packet.begin() + 8, step.packet.begin() + 40, k.bytes.begin());
                key.assign(k.bytes.begin(), k.bytes.end());
            } else {
                account_packet(step.packet, 0);
                // The verbose IPv4 key: two addresses, two ports with the high byte first, then
                // the protocol, 13 bytes. Port 5000 goes in as 0x13, 0x88.
                flow_key k =
                    key_of({192, 0, 2, 1, 198, 51, 100, 7, static_cast<std::uint8_t>(step.sport >> 8),
                            static_cast<std::uint8_t>(step.sport), static_cast<std::uint8_t>(step.dport >> 8),
                            static_cast<std::uint8_t>(step.dport), step.protocol});
                key.assign(k.bytes.begin(), k.bytes.end());
            }
            // Steps that share a record add up here, as the table should have done.
            expected[key].first++;
            expected[key].second += length;
        }
        std::map<bytes, std::pair<std::uint64_t, std::uint64_t>> got;
        // A generic lambda, as the records of the two families have different types.
        visit_records([&](const auto &r) {
            got[bytes(r.key.bytes.begin(), r.key.bytes.end())] = {r.packets, r.bytes};
        });
        // Comparing the whole maps also catches a record that no step accounts for.
        EXPECT_EQ(got, expected);
    }
}

// In normal statistic a key has no ports: fragments need no cache and
// land in their address pair's record whatever comes first.
TEST_F(table_test, normal_statistic_puts_fragments_in_the_address_pair)
{
    account_packet(fragment4(ipv4_packet(host_a, host_b, 17, 1500, tcp_ports(4660, 22136)), 185, true));
    account_packet(fragment4(ipv4_packet(host_a, host_b, 17, 1500, tcp_ports(53, 9)), 0, true));
    EXPECT_EQ(records_in_hash, 1u);
    // The eight address bytes are all that is given for the key; the ports of the two fragments
    // leave no mark on it.
    ASSERT_NE(find(key_of({192, 0, 2, 1, 198, 51, 100, 7})), nullptr);
    EXPECT_EQ(find(key_of({192, 0, 2, 1, 198, 51, 100, 7}))->packets, 2u);
}

// The cache is a fixed table: however many datagrams start, it holds at
// most fragment_entries, always the newest of a set, each for its family's
// lifetime and no longer.
TEST(fragments, bounded_in_entries_and_time)
{
    fragment_forget_all();
    // Names that differ only in i and family: i fills bytes 32 to 35, then come protocol 17 and
    // the family, and the rest stays zero.
    auto name_of = [](std::uint32_t i, std::uint8_t family) {
        fragment_name n{};
        std::memcpy(n.bytes.data() + 32, &i, 4);
        n.bytes[36] = 17;
        n.bytes[37] = family;
        return n;
    };
    const std::time_t start = 1000000;
    // Three times what the table holds, so entries must be pushed out. All are remembered at the
    // same time, so none can have gone by age.
    const std::uint32_t made = 3 * fragment_entries;
    for (std::uint32_t i = 0; i < made; i++)
        fragment_remember(name_of(i, 4), {17, {1, 2, 3, 4}}, start);
    std::size_t kept = 0;
    fragment_transport t;
    for (std::uint32_t i = 0; i < made; i++)
        kept += fragment_recall(name_of(i, 4), t, start);
    // Never more than the table's size, yet over half of it in use: names that crowded into a few
    // sets would keep far fewer.
    EXPECT_LE(kept, fragment_entries);
    EXPECT_GT(kept, fragment_entries / 2);
    // The newest entry must survive, though its set had to drop older ones.
    ASSERT_TRUE(fragment_recall(name_of(made - 1, 4), t, start));
    EXPECT_EQ(t.ports, (std::array<std::uint8_t, 4>{1, 2, 3, 4}));

    fragment_forget_all();
    // Same number, two families: both entries must live side by side, each with its own ports and
    // lifetime.
    fragment_remember(name_of(1, 4), {17, {1, 2, 3, 4}}, start);
    fragment_remember(name_of(1, 6), {17, {5, 6, 7, 8}}, start);
    EXPECT_TRUE(fragment_recall(name_of(1, 4), t, start + fragment_life_ipv4 - 1));
    // The lifetime ends at exactly its last second: found at life - 1, gone at life.
    EXPECT_FALSE(fragment_recall(name_of(1, 4), t, start + fragment_life_ipv4));
    EXPECT_TRUE(fragment_recall(name_of(1, 6), t, start + fragment_life_ipv6 - 1));
    EXPECT_EQ(t.ports, (std::array<std::uint8_t, 4>{5, 6, 7, 8}));
    EXPECT_FALSE(fragment_recall(name_of(1, 6), t, start + fragment_life_ipv6));
    // An expired entry is room for the next datagram, however full the set.
    for (std::uint32_t i = 0; i < made; i++)
        fragment_remember(name_of(i, 4), {17, {9, 9, 9, 9}}, start);
    // Every entry stored above is exactly one IPv4 lifetime old by now, so this one must find room
    // and be recalled at once.
    fragment_remember(name_of(made, 4), {17, {1, 1, 1, 1}}, start + fragment_life_ipv4);
    EXPECT_TRUE(fragment_recall(name_of(made, 4), t, start + fragment_life_ipv4));
}

}  // namespace
