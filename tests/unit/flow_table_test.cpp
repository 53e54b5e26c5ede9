#include "fragments.h"
#include "held_periods.h"
#include "key_hash.h"
#include "test_support.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <random>
#include <syslog.h>
#include <vector>

namespace {

constexpr ipv4 host_a{192, 0, 2, 1};
constexpr ipv4 host_b{198, 51, 100, 7};
const ipv6 host6_a = ipv6_of({0x2001, 0xdb8, 0, 0, 0, 0, 0, 1});
const ipv6 host6_b = ipv6_of({0x2001, 0xdb8, 0, 1, 0, 0, 0, 7});

// A length neither the header nor the kernel gave: no record, one count.
constexpr std::uint64_t unknown = UINT64_MAX;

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
    auto byte = [length](int shift) { return static_cast<std::uint8_t>(length >> shift); };
    return {next, 1, 1, 0, 0xc2, 4, byte(24), byte(16), byte(8), byte(0), 0, 0, 0, 0, 0, 0};
}

TEST_F(table_test, ipv6_bytes_are_40_and_the_payload_length)
{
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
        reset_acct_hash();
        account_ipv6_packet(c.packet, c.kernel_length);
        if (c.counted == unknown) {
            EXPECT_EQ(records_in_hash, 0u);
            EXPECT_EQ(unknown_length_packets, 1u);
            continue;
        }
        EXPECT_EQ(unknown_length_packets, 0u);
        ASSERT_EQ(records_in_hash, 1u);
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
    std::uint16_t sport, dport;
    std::uint8_t protocol;
};

struct fragment_case {
    const char *name;
    std::vector<fragment_step> steps;
};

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
    return ipv6_packet(src, host6_b, 44, static_cast<std::uint16_t>(8 + rest.size()), joined({header, rest}));
}

// Each case runs on a table and a fragment cache of its own: its steps in
// order, each packet accounted, then each record compared.
TEST_F(table_test, fragments_are_billed_to_their_datagram)
{
    auto udp4 = [](std::uint16_t offset, bool more, const bytes &rest, std::uint16_t id = 0x4242) {
        return fragment4(ipv4_packet(host_a, host_b, 17, static_cast<std::uint16_t>(20 + rest.size()), rest),
                         offset, more, id);
    };
    const bytes ports = tcp_ports(5000, 6000);
    const bytes lookalike = tcp_ports(4660, 22136);  // payload bytes that look like ports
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
    settings.verbose = 1;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        reset_acct_hash();
        fragment_forget_all();
        std::map<bytes, std::pair<std::uint64_t, std::uint64_t>> expected;  // key: packets, bytes
        for (const fragment_step &step : c.steps) {
            bool six = step.packet[0] >> 4 == 6;
            std::uint64_t length =
                six ? 40 + (step.packet[4] << 8 | step.packet[5]) : step.packet[2] << 8 | step.packet[3];
            bytes key;
            if (six) {
                account_ipv6_packet(step.packet, 0);
                flow_key6 k = key6_of(host6_a, host6_b, step.sport, step.dport, step.protocol);
                std::copy(step.packet.begin() + 8, step.packet.begin() + 40, k.bytes.begin());
                key.assign(k.bytes.begin(), k.bytes.end());
            } else {
                account_packet(step.packet, 0);
                flow_key k =
                    key_of({192, 0, 2, 1, 198, 51, 100, 7, static_cast<std::uint8_t>(step.sport >> 8),
                            static_cast<std::uint8_t>(step.sport), static_cast<std::uint8_t>(step.dport >> 8),
                            static_cast<std::uint8_t>(step.dport), step.protocol});
                key.assign(k.bytes.begin(), k.bytes.end());
            }
            expected[key].first++;
            expected[key].second += length;
        }
        std::map<bytes, std::pair<std::uint64_t, std::uint64_t>> got;
        visit_records([&](const auto &r) {
            got[bytes(r.key.bytes.begin(), r.key.bytes.end())] = {r.packets, r.bytes};
        });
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
    ASSERT_NE(find(key_of({192, 0, 2, 1, 198, 51, 100, 7})), nullptr);
    EXPECT_EQ(find(key_of({192, 0, 2, 1, 198, 51, 100, 7}))->packets, 2u);
}

// The cache is a fixed table: however many datagrams start, it holds at
// most fragment_entries, always the newest of a set, each for its family's
// lifetime and no longer.
TEST(fragments, bounded_in_entries_and_time)
{
    fragment_forget_all();
    auto name_of = [](std::uint32_t i, std::uint8_t family) {
        fragment_name n{};
        std::memcpy(n.bytes.data() + 32, &i, 4);
        n.bytes[36] = 17;
        n.bytes[37] = family;
        return n;
    };
    const std::time_t start = 1000000;
    const std::uint32_t made = 3 * fragment_entries;
    for (std::uint32_t i = 0; i < made; i++)
        fragment_remember(name_of(i, 4), {17, {1, 2, 3, 4}}, start);
    std::size_t kept = 0;
    fragment_transport t;
    for (std::uint32_t i = 0; i < made; i++)
        kept += fragment_recall(name_of(i, 4), t, start);
    EXPECT_LE(kept, fragment_entries);
    EXPECT_GT(kept, fragment_entries / 2);
    ASSERT_TRUE(fragment_recall(name_of(made - 1, 4), t, start));
    EXPECT_EQ(t.ports, (std::array<std::uint8_t, 4>{1, 2, 3, 4}));

    fragment_forget_all();
    fragment_remember(name_of(1, 4), {17, {1, 2, 3, 4}}, start);
    fragment_remember(name_of(1, 6), {17, {5, 6, 7, 8}}, start);
    EXPECT_TRUE(fragment_recall(name_of(1, 4), t, start + fragment_life_ipv4 - 1));
    EXPECT_FALSE(fragment_recall(name_of(1, 4), t, start + fragment_life_ipv4));
    EXPECT_TRUE(fragment_recall(name_of(1, 6), t, start + fragment_life_ipv6 - 1));
    EXPECT_EQ(t.ports, (std::array<std::uint8_t, 4>{5, 6, 7, 8}));
    EXPECT_FALSE(fragment_recall(name_of(1, 6), t, start + fragment_life_ipv6));
    // An expired entry is room for the next datagram, however full the set.
    for (std::uint32_t i = 0; i < made; i++)
        fragment_remember(name_of(i, 4), {17, {9, 9, 9, 9}}, start);
    fragment_remember(name_of(made, 4), {17, {1, 1, 1, 1}}, start + fragment_life_ipv4);
    EXPECT_TRUE(fragment_recall(name_of(made, 4), t, start + fragment_life_ipv4));
}

// IPv6 records join the chains of the IPv4 ones in creation order; one
// threshold counts both, and the overflow both.
TEST_F(table_test, both_families_share_the_chains_and_the_threshold)
{
    settings.threshold = 4;
    account_ipv6_packet(ipv6_packet(host6_a, host6_b, 6, 60), 0);        // bucket 0
    account_packet(ipv4_packet({10, 1, 2, 3}, {10, 1, 200, 7}, 6, 40));  // bucket 0
    account_ipv6_packet(ipv6_packet(host6_b, host6_a, 6, 60), 0);        // bucket 0
    account_packet(ipv4_packet(host_a, host_b, 6, 40));                  // bucket 13062
    account_ipv6_packet(ipv6_packet(host6_a, host6_b, 17, 200), 0);      // known: normal
    account_ipv6_packet(ipv6_packet(host6_a, ipv6_of({0x2001, 0xdb8, 0, 0, 0, 0, 0, 9}), 6, 10), 0);  // over
    account_packet(ipv4_packet(host_b, host_a, 6, 1000));                                             // over

    EXPECT_EQ(records_in_hash, 4u);
    EXPECT_EQ(overflow_packets, 2u);
    EXPECT_EQ(overflow_bytes, 50u + 1000u);
    ASSERT_EQ(chain_length(0), 3u);
    record_number n = acct_hash[0];
    ASSERT_TRUE(is_ipv6_record(n));
    EXPECT_EQ(ipv6_record(n)->key, key6_of(host6_a, host6_b));
    EXPECT_EQ(ipv6_record(n)->packets, 2u);
    EXPECT_EQ(ipv6_record(n)->bytes, 100u + 240u);
    n = ipv6_record(n)->next;
    ASSERT_FALSE(is_ipv6_record(n));
    EXPECT_EQ(ipv4_record(n)->key, key_of({10, 1, 2, 3, 10, 1, 200, 7}));
    n = ipv4_record(n)->next;
    ASSERT_TRUE(is_ipv6_record(n));
    EXPECT_EQ(ipv6_record(n)->key, key6_of(host6_b, host6_a));
    EXPECT_EQ(ipv6_record(n)->next, no_record);
    EXPECT_EQ(chain_length(13062), 1u);
}

// An IPv6 and an IPv4 key whose first 16 bytes agree are two flows.
TEST_F(table_test, families_never_share_a_record)
{
    flow_key6 six = key6_of(ipv6_of({0x0a01, 0x0203, 0x0a01, 0xc807, 0, 0, 0, 0}), {});
    bytes v6 = ipv6_packet(ipv6_of({0x0a01, 0x0203, 0x0a01, 0xc807, 0, 0, 0, 0}), {}, 6, 0);
    ASSERT_EQ(make_flow_key6(v6), six);
    for (int i = 0; i < 3; i++) {
        account_packet(ipv4_packet({10, 1, 2, 3}, {10, 1, 200, 7}, 6, 40));
        account_ipv6_packet(v6, 40);
    }
    EXPECT_EQ(records_in_hash, 2u);
    ASSERT_NE(find(six), nullptr);
    EXPECT_EQ(find(six)->packets, 3u);
    ASSERT_NE(find(key_of({10, 1, 2, 3, 10, 1, 200, 7})), nullptr);
    EXPECT_EQ(find(key_of({10, 1, 2, 3, 10, 1, 200, 7}))->packets, 3u);
}

// Records of both families stay where they were made while the index grows
// and chunks fill: pointers taken early still name them at the end.
TEST_F(table_test, records_of_both_families_never_move)
{
    settings.threshold = -1;
    constexpr unsigned flows = 40000;
    auto v6 = [](unsigned i) {
        // The number in the third and fourth groups, which the buckets spread.
        return ipv6_packet(ipv6_of({0x2001, 0xdb8, static_cast<std::uint16_t>(i),
                                    static_cast<std::uint16_t>(i >> 16), 0, 0, 0, 1}),
                           host6_b, 17, 20);
    };
    auto v4 = [](unsigned i) {
        return ipv4_packet({static_cast<std::uint8_t>(i), static_cast<std::uint8_t>(i >> 8),
                            static_cast<std::uint8_t>(i >> 16), 10},
                           host_b, 17, 60);
    };
    std::vector<const acct_record6 *> six(flows);
    std::vector<const acct_record *> four(flows);
    for (unsigned i = 0; i < flows; i++) {
        account_ipv6_packet(v6(i), 0);
        account_packet(v4(i));
        six[i] = find(make_flow_key6(v6(i)));
        four[i] = find(make_flow_key(v4(i)));
        ASSERT_NE(six[i], nullptr);
        ASSERT_NE(four[i], nullptr);
    }
    for (unsigned i = 0; i < flows; i++) {
        account_ipv6_packet(v6(i), 0);
        account_packet(v4(i));
    }
    ASSERT_EQ(records_in_hash, 2 * flows);
    for (unsigned i = 0; i < flows; i++) {
        ASSERT_EQ(find(make_flow_key6(v6(i))), six[i]) << i;
        ASSERT_EQ(find(make_flow_key(v4(i))), four[i]) << i;
        ASSERT_EQ(six[i]->packets, 2u);
        ASSERT_EQ(six[i]->bytes, 120u);
        ASSERT_EQ(four[i]->packets, 2u);
    }
}

TEST_F(table_test, normal_statistic_one_record_per_direction)
{
    account_packet(ipv4_packet(host_a, host_b, 6, 1500, tcp_ports(1025, 80)));
    account_packet(ipv4_packet(host_a, host_b, 17, 100, tcp_ports(53, 53)));
    account_packet(ipv4_packet(host_a, host_b, 1, 84, {8, 0, 0, 0}));
    account_packet(ipv4_packet(host_b, host_a, 6, 40, tcp_ports(80, 1025)));

    ASSERT_EQ(records_in_hash, 2u);
    ASSERT_EQ(chain_length(13062), 2u);
    const acct_record *forward = ipv4_record(acct_hash[13062]);
    EXPECT_EQ(forward->key, key_of({192, 0, 2, 1, 198, 51, 100, 7}));
    EXPECT_EQ(forward->packets, 3u);
    EXPECT_EQ(forward->bytes, 1684u);  // total lengths, not bytes received
    EXPECT_EQ(ipv4_record(forward->next)->key, key_of({198, 51, 100, 7, 192, 0, 2, 1}));
    EXPECT_EQ(ipv4_record(forward->next)->packets, 1u);
    EXPECT_EQ(ipv4_record(forward->next)->bytes, 40u);
}

TEST_F(table_test, verbose_statistic_separates_protocols_and_types)
{
    settings.verbose = 1;
    account_packet(ipv4_packet(host_a, host_b, 6, 40, tcp_ports(1025, 80)));
    account_packet(ipv4_packet(host_a, host_b, 17, 40, tcp_ports(1025, 80)));
    account_packet(ipv4_packet(host_a, host_b, 1, 84, {8, 0, 0, 0}));
    account_packet(ipv4_packet(host_b, host_a, 1, 84, {0, 0, 0, 0}));
    account_packet(ipv4_packet(host_a, host_b, 47, 60, {1, 2, 3, 4}));
    account_packet(ipv4_packet(host_a, host_b, 47, 60, {5, 6, 7, 8}));
    account_packet(ipv4_packet(host_a, host_b, 50, 60));

    EXPECT_EQ(records_in_hash, 6u);
    EXPECT_EQ(chain_length(1034), 2u);  // tcp and udp, one bucket
    const acct_record *gre = find(key_of({192, 0, 2, 1, 198, 51, 100, 7, 0, 0, 0, 0, 47}));
    ASSERT_NE(gre, nullptr);
    EXPECT_EQ(gre->packets, 2u);
    EXPECT_EQ(chain_length(13062), 3u);  // gre, esp and the echo reply share it
}

// Records in one bucket stay in creation order, also across growth of the
// index; every later packet reaches its own record.
TEST_F(table_test, one_bucket_keeps_creation_order_and_finds_every_record)
{
    constexpr unsigned flows = 20000;
    auto host = [](unsigned i) {
        return ipv4{10, 1, static_cast<std::uint8_t>(i >> 8), static_cast<std::uint8_t>(i)};
    };
    auto flow = [&](unsigned i) {
        // A permutation, so that creation order differs from address order.
        unsigned j = (i * 7919) % flows;
        return ipv4_packet(host(j), host(j + 1), 6, static_cast<std::uint16_t>(40 + j % 1000));
    };
    for (unsigned round = 1; round <= 2; round++)
        for (unsigned i = 0; i < flows; i++)
            account_packet(flow(i));

    ASSERT_EQ(records_in_hash, flows);
    ASSERT_EQ(chain_length(0), flows);
    unsigned i = 0;
    for (const acct_record *r = ipv4_record(acct_hash[0]); r != nullptr; r = ipv4_record(r->next), i++) {
        unsigned j = (i * 7919) % flows;
        ASSERT_EQ(r->key, make_flow_key(flow(i))) << "position " << i;
        ASSERT_EQ(r->packets, 2u);
        ASSERT_EQ(r->bytes, 2 * (40 + j % 1000));
    }
}

// Growth moves every record: each chain still holds the records of its
// bucket in creation order, and records added after a growth join their
// chains at the end.
TEST_F(table_test, chains_stay_whole_across_growth)
{
    constexpr unsigned flows = 40000;
    // The low 14 bits of i choose the bucket, so each bucket gets two or
    // three flows; the total length tells the creation order.
    auto flow = [](unsigned i) {
        ipv4 source{static_cast<std::uint8_t>(i), static_cast<std::uint8_t>(i >> 8),
                    static_cast<std::uint8_t>(i >> 16), 7};
        return ipv4_packet(source, host_b, 6, static_cast<std::uint16_t>(20 + i));
    };
    settings.threshold = -1;
    for (unsigned round = 1; round <= 2; round++)
        for (unsigned i = 0; i < flows; i++)
            account_packet(flow(i));

    ASSERT_EQ(records_in_hash, flows);
    unsigned counted = 0;
    for (unsigned b = 0; b < hash_buckets; b++) {
        std::uint64_t previous = 0;
        for (const acct_record *r = ipv4_record(acct_hash[b]); r != nullptr;
             r = ipv4_record(r->next), counted++) {
            ASSERT_EQ(bucket_index(r->key), b);
            ASSERT_EQ(r->packets, 2u);
            ASSERT_GT(r->bytes, previous) << "bucket " << b;
            previous = r->bytes;
        }
    }
    EXPECT_EQ(counted, flows);
}

// SipHash-2-4's 64-bit outputs for the key 00 01 .. 0f and the messages
// 00 01 .. (n - 1), n from 0 to 63, from its authors' reference vectors;
// and SipHash-1-3's under the key of zeros as CPython 3.11's hash of bytes
// computes it (PYTHONHASHSEED=0), n from 1 to 40, and for the empty
// message (which CPython does not hash) as another implementation's tests
// publish it. Both round counts run the
// index's code.
constexpr std::uint64_t siphash_2_4_vectors[64] = {
    0x726fdb47dd0e0e31, 0x74f839c593dc67fd, 0x0d6c8009d9a94f5a, 0x85676696d7fb7e2d, 0xcf2794e0277187b7,
    0x18765564cd99a68d, 0xcbc9466e58fee3ce, 0xab0200f58b01d137, 0x93f5f5799a932462, 0x9e0082df0ba9e4b0,
    0x7a5dbbc594ddb9f3, 0xf4b32f46226bada7, 0x751e8fbc860ee5fb, 0x14ea5627c0843d90, 0xf723ca908e7af2ee,
    0xa129ca6149be45e5, 0x3f2acc7f57c29bdb, 0x699ae9f52cbe4794, 0x4bc1b3f0968dd39c, 0xbb6dc91da77961bd,
    0xbed65cf21aa2ee98, 0xd0f2cbb02e3b67c7, 0x93536795e3a33e88, 0xa80c038ccd5ccec8, 0xb8ad50c6f649af94,
    0xbce192de8a85b8ea, 0x17d835b85bbb15f3, 0x2f2e6163076bcfad, 0xde4daaaca71dc9a5, 0xa6a2506687956571,
    0xad87a3535c49ef28, 0x32d892fad841c342, 0x7127512f72f27cce, 0xa7f32346f95978e3, 0x12e0b01abb051238,
    0x15e034d40fa197ae, 0x314dffbe0815a3b4, 0x027990f029623981, 0xcadcd4e59ef40c4d, 0x9abfd8766a33735c,
    0x0e3ea96b5304a7d0, 0xad0c42d6fc585992, 0x187306c89bc215a9, 0xd4a60abcf3792b95, 0xf935451de4f21df2,
    0xa9538f0419755787, 0xdb9acddff56ca510, 0xd06c98cd5c0975eb, 0xe612a3cb9ecba951, 0xc766e62cfcadaf96,
    0xee64435a9752fe72, 0xa192d576b245165a, 0x0a8787bf8ecb74b2, 0x81b3e73d20b49b6f, 0x7fa8220ba3b2ecea,
    0x245731c13ca42499, 0xb78dbfaf3a8d83bd, 0xea1ad565322a1a0b, 0x60e61c23a3795013, 0x6606d7e446282b93,
    0x6ca4ecb15c5f91e1, 0x9f626da15c9625f3, 0xe51b38608ef25f57, 0x958a324ceb064572,
};
constexpr std::uint64_t siphash_1_3_zero_key_vectors[41] = {
    0xd1fba762150c532c, 0x68a914128e01e473, 0x010bac45c41e3669, 0x4d4c9a4a8ef6e0ad, 0x7cc43f98813e4dbd,
    0x5abe2169dff36275, 0xe3c25f87624f1cdb, 0x2f098ab0c751325a, 0xead411e67ebe2eea, 0x75927f9d95124362,
    0xaf9f77a65ab51a1d, 0xfe64ce8b6617fcff, 0xa6baf4fb0f9fe1c2, 0xa0cf3211850f8e0d, 0x7f86049379fbfe67,
    0xf30eb725bb91c9ea, 0x8972188433a5c5b7, 0x4883c49a2c009c1d, 0xadc2c0b63044067d, 0x091f4a3329f87d19,
    0x639e355ae68c0100, 0xb17bef2cb5213239, 0xf8aeb1066236ccfe, 0x37332b1389daa4ff, 0x31185a47af932f3a,
    0xebf352e82ae23e2f, 0xed36ff242fe478b2, 0x2454d97d299299df, 0x8cd57fe8130d0ac7, 0xbe98eb2faf0a0e85,
    0xd427c34ee09470c6, 0x169739443111d49b, 0x31ef8061c910629b, 0x7fb71d24dfa4c9f6, 0x92771f49e836d389,
    0x3c393cf6f0853bc3, 0xac77921fcc642bd3, 0x422a9751192ff266, 0xc680ae8a8c584ddf, 0x6c76b6d34bb6d26b,
    0x95bc321ab41d8206,
};

TEST(flow_table, siphash_gives_the_published_outputs)
{
    bytes message(64);
    for (std::size_t i = 0; i < message.size(); i++)
        message[i] = static_cast<std::uint8_t>(i);
    const std::array<std::uint64_t, 2> counting{0x0706050403020100, 0x0f0e0d0c0b0a0908}, zeros{0, 0};
    for (std::size_t n = 0; n < std::size(siphash_2_4_vectors); n++)
        EXPECT_EQ(siphash(2, 4, counting, std::span(message).first(n)), siphash_2_4_vectors[n])
            << n << " bytes";
    for (std::size_t n = 0; n < std::size(siphash_1_3_zero_key_vectors); n++)
        EXPECT_EQ(siphash(1, 3, zeros, std::span(message).first(n)), siphash_1_3_zero_key_vectors[n])
            << n << " bytes";
}

struct attack_class_case {
    const char *name;
    bool ipv6;
};

// The keys an attacker chose against the index's old multiply-and-xor
// hash, verbose TCP from one source to one network: the last byte of the
// destination address and 8 bits of its port (bits 0 to 4 and 13 to 15),
// 65,536 keys that fell into 256 hashes whatever the seed. Under SipHash
// they take as many hashes as keys, and about as many index slots as
// random keys would (65,536 records live in an index of 131,072 slots),
// in every period, each under a hash key of its own.
TEST_F(table_test, the_attackers_key_classes_spread_over_the_index)
{
    settings.verbose = true;
    const attack_class_case cases[] = {{"IPv4", false}, {"IPv6", true}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::uint64_t> first_hashes;
        for (int period = 0; period < 5; period++) {
            SCOPED_TRACE(period);
            reset_acct_hash();
            account_packet(ipv4_packet(host_a, host_b, 6, 60));  // draws the period's hash key
            std::vector<std::uint64_t> hashes, slots;
            for (unsigned i = 0; i < 65536; i++) {
                auto low = static_cast<std::uint8_t>(i), port_bits = static_cast<std::uint8_t>(i >> 8);
                auto port_high = static_cast<std::uint8_t>((port_bits & 7) << 5);
                auto port_low = static_cast<std::uint8_t>(port_bits >> 3);
                std::uint64_t h;
                if (c.ipv6) {
                    flow_key6 key = key6_of(host6_a, host6_b, 40000, 0, 6);
                    key.bytes[31] = low;
                    key.bytes[34] = port_high;
                    key.bytes[35] = port_low;
                    h = flow_hash(key);
                } else {
                    h = flow_hash(key_of({10, 0, 0, 1, 10, 9, 8, low, 0x9c, 0x40, port_high, port_low, 6}));
                }
                hashes.push_back(h);
                slots.push_back(h & (131072 - 1));
            }
            if (period == 0)
                first_hashes = hashes;
            else
                EXPECT_NE(hashes, first_hashes);
            std::sort(hashes.begin(), hashes.end());
            std::sort(slots.begin(), slots.end());
            EXPECT_EQ(std::unique(hashes.begin(), hashes.end()) - hashes.begin(), 65536);
            // Random keys fill 131,072 * (1 - e^-0.5) = 51,571 slots on
            // average, with a spread of about 130.
            EXPECT_GT(std::unique(slots.begin(), slots.end()) - slots.begin(), 50000);
        }
    }
}

// A run's keys are hashed in vectors, of whichever kind the processor has
// (a machine may lack AVX-512, or AVX2): each kind gives what flow_hash
// gives, key by key, in each size of group and the single keys after
// them, whatever a key's bytes (all those the hash reads are drawn).
TEST_F(table_test, every_kind_of_vector_hashes_as_flow_hash)
{
    account_packet(ipv4_packet(host_a, host_b, 6, 60));  // draws the period's hash key
    std::mt19937_64 random(7);
    std::vector<flow_key> keys4(77);
    std::vector<flow_key6> keys6(77);
    for (flow_key &key : keys4)
        for (std::size_t i = 0; i < 13; i++)
            key.bytes[i] = static_cast<std::uint8_t>(random());
    for (flow_key6 &key : keys6)
        for (std::size_t i = 0; i < 37; i++)
            key.bytes[i] = static_cast<std::uint8_t>(random());
    const struct {
        const char *name;
        flow_hash_lanes lanes;
    } kinds[] = {{"AVX2", flow_hash_lanes::avx2}, {"AVX-512", flow_hash_lanes::avx512}};
    unsigned kinds_run = 0;
    for (const auto &kind : kinds) {
        SCOPED_TRACE(kind.name);
        if (flow_hashes(std::span<const flow_key>{}, nullptr, kind.lanes) == -1)
            continue;  // not on this processor
        kinds_run++;
        // 77 keys: two groups of 32, one of 8, one of 4 and one key (AVX2:
        // four groups of 16, one of 8, one of 4, one key); 12: 8 and 4; 3:
        // one key at a time.
        for (std::size_t count : {std::size_t{77}, std::size_t{3}, std::size_t{12}}) {
            SCOPED_TRACE(count);
            std::vector<std::uint64_t> out4(count, 0), out6(count, 0);
            ASSERT_EQ(flow_hashes(std::span(keys4).first(count), out4.data(), kind.lanes), 0);
            ASSERT_EQ(flow_hashes(std::span(keys6).first(count), out6.data(), kind.lanes), 0);
            for (std::size_t i = 0; i < count; i++) {
                EXPECT_EQ(out4[i], flow_hash(keys4[i])) << i;
                EXPECT_EQ(out6[i], flow_hash(keys6[i])) << i;
            }
        }
    }
    if (kinds_run == 0)
        GTEST_SKIP() << "no AVX2 here: a run's keys are hashed one at a time";
}

struct threshold_case {
    const char *name;
    std::int32_t threshold;
    unsigned flows;
    std::uint32_t records;
};

TEST_F(table_test, threshold_sends_new_flows_to_overflow)
{
    const threshold_case cases[] = {
        {"zero: no record ever", 0, 5, 0},
        {"reached exactly", 3, 3, 3},
        {"reached, then more flows", 3, 7, 3},
        {"negative is unsigned: no limit", -1, 5000, 5000},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        reset_acct_hash();
        settings.threshold = c.threshold;
        // Each round: one packet of 100 bytes from each flow.
        for (int round = 0; round < 2; round++)
            for (unsigned i = 0; i < c.flows; i++)
                account_packet(
                    ipv4_packet({10, 0, static_cast<std::uint8_t>(i >> 8), static_cast<std::uint8_t>(i)},
                                host_b, 17, 100));
        EXPECT_EQ(records_in_hash, c.records);
        std::uint32_t over = 2 * (c.flows - c.records);
        EXPECT_EQ(overflow_packets, over);
        EXPECT_EQ(overflow_bytes, 100 * over);
        std::uint64_t counted = 0;
        for (record_number head : acct_hash)
            for (const acct_record *r = ipv4_record(head); r != nullptr; r = ipv4_record(r->next))
                counted += r->packets;
        EXPECT_EQ(counted, 2 * c.records);  // recorded flows still count
        EXPECT_TRUE(logged().empty());
    }
}

struct flood_case {
    const char *name;
    bool ipv6;
    unsigned before;       // hosts with one flow each before the flood
    unsigned flood;        // one-packet flows of the flooding source
    unsigned after;        // hosts with one flow each after the download
    unsigned flood_after;  // more flows of the flooding source at the end
    // What the period shows: the flooding source's own flow records, the
    // packets of its record for all other destinations, the other hosts'
    // flows that found no room.
    unsigned flood_records;
    unsigned everyone_packets;
    unsigned unrecorded_hosts;
};

// One source floods the table with one-packet flows (verbose, a threshold
// of 20,000, whose last tenth starts at 18,000 records); then a download of
// 100 packets from another host and flows of other hosts. In the last tenth
// the flooding source, holding more than its share, gets no new flow
// records: its new flows go to its record for all other destinations, and
// the room left goes to the others, the download with its own record. What
// then still finds no room goes to the threshold line. Sources that hold
// no more than their share, and floods that end below the last tenth,
// change nothing. Every packet and byte is in the period once.
TEST_F(table_test, a_flooding_source_leaves_room_for_every_other_host)
{
    const flood_case cases[] = {
        {"a flood alone from the start", false, 0, 25000, 50, 0, 18000, 7000, 0},
        {"other hosts first", false, 10, 25000, 50, 0, 17990, 7010, 0},
        {"the table fills all the same", false, 0, 25000, 3000, 100, 18000, 7100, 1002},
        {"a flood that ends below the last tenth", false, 0, 17998, 50, 0, 17998, 0, 0},
        {"IPv6", true, 10, 25000, 50, 0, 17990, 7010, 0},
    };
    settings.verbose = true;
    settings.threshold = 20000;
    const ipv4 flooder{192, 0, 2, 66}, downloader{198, 51, 100, 80}, server{203, 0, 113, 5};
    const ipv6 flooder6 = ipv6_of({0x2001, 0xdb8, 0x66, 0, 0, 0, 0, 1});
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        reset_acct_hash();
        std::uint64_t sent_packets = 0, sent_bytes = 0;
        auto send = [&](const bytes &packet, bool ipv6, std::uint64_t length) {
            if (ipv6)
                account_ipv6_packet(packet, 0);
            else
                account_packet(packet);
            sent_packets++;
            sent_bytes += length;
        };
        auto host = [&](unsigned i) {
            auto n = static_cast<std::uint16_t>(i);
            if (c.ipv6)
                send(ipv6_packet(ipv6_of({0x2001, 0xdb8, 0x77, 0, 0, 0, 0, n}), host6_b, 17, 60,
                                 tcp_ports(53, 53)),
                     true, 100);
            else
                send(ipv4_packet({10, 1, static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)},
                                 host_b, 17, 100, tcp_ports(53, 53)),
                     false, 100);
        };
        auto flood = [&](unsigned i) {
            auto port = static_cast<std::uint16_t>(1024 + i % 60000);
            if (c.ipv6)
                send(ipv6_packet(flooder6,
                                 ipv6_of({0x2001, 0xdb8, 9, 0, 0, 0, 0, static_cast<std::uint16_t>(i >> 2)}),
                                 6, 20, tcp_ports(port, 80)),
                     true, 60);
            else
                send(ipv4_packet(flooder,
                                 {10, 9, static_cast<std::uint8_t>(i >> 8), static_cast<std::uint8_t>(i)}, 6,
                                 60, tcp_ports(port, 80)),
                     false, 60);
        };
        for (unsigned i = 0; i < c.before; i++)
            host(i);
        for (unsigned i = 0; i < c.flood; i++)
            flood(i);
        for (int i = 0; i < 100; i++) {
            if (c.ipv6)
                send(ipv6_packet(host6_a, host6_b, 6, 1360, tcp_ports(443, 50000)), true, 1400);
            else
                send(ipv4_packet(server, downloader, 6, 1400, tcp_ports(443, 50000)), false, 1400);
        }
        for (unsigned i = 0; i < c.after; i++)
            host(c.before + i);
        for (unsigned i = 0; i < c.flood_after; i++)
            flood(c.flood + i);

        unsigned flood_records = 0, download_packets = 0, host_records = 0;
        std::uint64_t everyone_packets = 0, counted_packets = 0, counted_bytes = 0;
        visit_records([&](const auto &r) {
            counted_packets += r.packets;
            counted_bytes += r.bytes;
            bool ipv6 = sizeof r.key.bytes == 40;
            ASSERT_EQ(ipv6, c.ipv6);
            std::size_t address = ipv6 ? 16 : 4;
            const std::uint8_t *from = ipv6 ? flooder6.data() : &flooder.a;
            bool all_zero = std::all_of(r.key.bytes.begin() + address, r.key.bytes.end(),
                                        [](std::uint8_t b) { return b == 0; });
            if (std::memcmp(r.key.bytes.data(), from, address) == 0) {
                if (all_zero)
                    everyone_packets += r.packets;
                else
                    flood_records++;
            } else if (r.packets == 100) {
                download_packets += 100;
            } else {
                ASSERT_EQ(r.packets, 1u);
                host_records++;
            }
        });
        EXPECT_EQ(flood_records, c.flood_records);
        EXPECT_EQ(everyone_packets, c.everyone_packets);
        EXPECT_EQ(download_packets, 100u) << "the download has a record of its own";
        EXPECT_EQ(host_records, c.before + c.after - c.unrecorded_hosts);
        EXPECT_EQ(overflow_packets, c.unrecorded_hosts);
        EXPECT_EQ(counted_packets + overflow_packets, sent_packets);
        EXPECT_EQ(counted_bytes + overflow_bytes, sent_bytes);
    }
}

// Sources that each hold their share, two flows each, keep the listing as
// it was: every record a flow's own until the threshold, then the
// threshold line.
TEST_F(table_test, sources_within_their_share_change_nothing)
{
    settings.verbose = true;
    settings.threshold = 20000;
    for (unsigned i = 0; i < 12000; i++)
        for (std::uint16_t port : {80, 443})
            account_packet(
                ipv4_packet({10, 1, static_cast<std::uint8_t>(i >> 8), static_cast<std::uint8_t>(i)}, host_b,
                            6, 60, tcp_ports(40000, port)));
    EXPECT_EQ(records_in_hash, 20000u);
    EXPECT_EQ(overflow_packets, 4000u);
    visit_records([](const auto &r) {
        ASSERT_EQ(r.packets, 1u);
        ASSERT_NE(r.key.bytes[4], 0) << "a record for all destinations";
    });
}

// A count that reaches an edge of 32 bits goes on past it: a record's
// packets and bytes, and both overflow counters.
TEST_F(table_test, counters_go_on_past_the_32_bit_edges)
{
    bytes recorded = ipv4_packet(host_a, host_b, 6, 1000);
    bytes overflowing = ipv4_packet(host_b, host_a, 6, 32);
    account_packet(recorded);
    settings.threshold = 1;
    for (std::uint64_t edge : {0x7fffffffull, 0x80000000ull, 0xffffffffull, 0x100000000ull}) {
        SCOPED_TRACE(edge);
        acct_record *r = ipv4_record(acct_hash[13062]);
        r->packets = edge - 1;
        r->bytes = edge - 1000;
        overflow_packets = edge - 1;
        overflow_bytes = edge - 32;
        account_packet(recorded);
        account_packet(overflowing);
        EXPECT_EQ(r->packets, edge);
        EXPECT_EQ(r->bytes, edge);
        EXPECT_EQ(overflow_packets, edge);
        EXPECT_EQ(overflow_bytes, edge);
        ASSERT_EQ(records_in_hash, 1u);
    }
}

TEST_F(table_test, reset_empties_everything_and_starts_a_new_period)
{
    start_time = 1700000000;
    for (unsigned i = 0; i < 5000; i++)
        account_packet(ipv4_packet({10, 2, static_cast<std::uint8_t>(i >> 8), static_cast<std::uint8_t>(i)},
                                   host_b, 6, 60));
    settings.threshold = 5000;
    account_packet(ipv4_packet(host_a, host_b, 6, 60));
    ASSERT_EQ(overflow_packets, 1u);

    reset_acct_hash();
    for (record_number head : acct_hash)
        ASSERT_EQ(head, no_record);
    EXPECT_EQ(records_in_hash, 0u);
    EXPECT_EQ(overflow_packets, 0u);
    EXPECT_EQ(overflow_bytes, 0u);
    EXPECT_EQ(start_time, 1700000000);

    // A flow of the old period starts again from one packet.
    account_packet(ipv4_packet({10, 2, 0, 7}, host_b, 6, 60));
    account_packet(ipv4_packet(host_a, host_b, 6, 60));
    EXPECT_EQ(records_in_hash, 2u);
    const acct_record *again = find(key_of({10, 2, 0, 7, 198, 51, 100, 7}));
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(again->packets, 1u);
    EXPECT_EQ(again->next, no_record);
}

TEST_F(table_test, first_seen_is_the_creation_time)
{
    std::time_t before = std::time(nullptr);
    account_packet(ipv4_packet(host_a, host_b, 6, 60));
    std::time_t after = std::time(nullptr);
    const acct_record *r = ipv4_record(acct_hash[13062]);
    EXPECT_GE(r->first_seen, before);
    EXPECT_LE(r->first_seen, after);
}

// Without memory a new flow's packet is counted nowhere; the next packet of
// the flow tries again.
// A packet whose record cannot be made counts in the overflow counters
// and in the period's failures, silently: the packet path never logs.
TEST_F(table_test, allocation_failure_counts_in_the_threshold_line_silently)
{
    allocations_until_failure = 0;
    for (int i = 0; i < 100; i++)
        account_packet(ipv4_packet(host_a, host_b, 6, 60));
    account_ipv6_packet(ipv6_packet(host6_a, host6_b, 17, 20), 0);
    allocations_until_failure = -1;

    EXPECT_EQ(records_in_hash, 0u);
    EXPECT_EQ(acct_hash[13062], no_record);
    EXPECT_EQ(overflow_packets, 101u);
    EXPECT_EQ(overflow_bytes, 100u * 60 + 60);
    EXPECT_EQ(record_failures, 101u);
    EXPECT_EQ(record_failure_errno, ENOMEM);
    EXPECT_EQ(period_packets, 101u);
    EXPECT_EQ(period_bytes, 100u * 60 + 60);
    EXPECT_TRUE(live_mappings().empty());
    EXPECT_TRUE(logged().empty());

    account_packet(ipv4_packet(host_a, host_b, 6, 60));
    ASSERT_NE(acct_hash[13062], no_record);
    EXPECT_EQ(ipv4_record(acct_hash[13062])->packets, 1u);
}

// Every record in listing order: buckets, then chains.
std::vector<const acct_record *>
listing()
{
    std::vector<const acct_record *> records;
    for (record_number head : acct_hash)
        for (const acct_record *r = ipv4_record(head); r != nullptr; r = ipv4_record(r->next))
            records.push_back(r);
    return records;
}

// The sizes of a chunk of records of either family, as records.cpp maps
// them; every other mapping is an index, or what is left of one.
constexpr std::size_t chunk_sizes[] = {16384 * sizeof(acct_record), 8192 * sizeof(acct_record6)};

bool
is_chunk(std::size_t size)
{
    return std::find(std::begin(chunk_sizes), std::end(chunk_sizes), size) != std::end(chunk_sizes);
}

std::size_t
index_mappings()
{
    return std::count_if(live_mappings().begin(), live_mappings().end(),
                         [](const auto &m) { return !is_chunk(m.second); });
}

std::size_t
live_chunks()
{
    return std::count_if(live_mappings().begin(), live_mappings().end(),
                         [](const auto &m) { return is_chunk(m.second); });
}

std::size_t
index_mapped_bytes()
{
    std::size_t total = 0;
    for (const auto &[start, size] : live_mappings())
        if (!is_chunk(size))
            total += size;
    return total;
}

// Flow i (below 2^18) comes from a.b.c.10, its number in a, b and c, to
// host_b; the low ten bits of i choose one of 1024 buckets.
bytes
numbered_flow(unsigned i)
{
    return ipv4_packet({static_cast<std::uint8_t>(i), static_cast<std::uint8_t>(i >> 8 & 3),
                        static_cast<std::uint8_t>(i >> 10), 10},
                       host_b, 6, static_cast<std::uint16_t>(40 + i % 1000));
}

unsigned
flow_number(const acct_record &r)
{
    return r.key.bytes[0] | (r.key.bytes[1] & 3u) << 8 | unsigned{r.key.bytes[2]} << 10;
}

// A growth copies a few index entries per packet and finishes: after every
// packet of a growth each chain holds the records of its bucket in creation
// order, every flow so far has its record with every packet counted, no
// record ever moved, and no more than two indexes are held; between growths
// one is.
TEST_F(table_test, growth_runs_in_small_steps_and_keeps_every_chain_whole)
{
    constexpr unsigned flows = 8000;
    std::vector<flow_key> keys(flows);
    for (unsigned i = 0; i < flows; i++)
        keys[i] = make_flow_key(numbered_flow(i));
    std::vector<std::uint64_t> packets(flows, 0);
    std::vector<const acct_record *> where(flows, nullptr);
    unsigned growth_packets = 0;

    for (unsigned i = 0; i < flows; i++) {
        // A new flow, then an older one, which must find its record.
        for (unsigned f : {i, i / 2}) {
            account_packet(numbered_flow(f));
            packets[f]++;
            // Every packet of a growth, a sample of the others.
            if (index_mappings() == 1 && i % 61 != 0)
                continue;

            std::vector<const acct_record *> records = listing();
            ASSERT_EQ(records.size(), i + 1) << "after flow " << i;
            ASSERT_EQ(records_in_hash, i + 1);
            unsigned previous_bucket = hash_buckets, previous = 0;
            for (const acct_record *r : records) {
                unsigned n = flow_number(*r), b = bucket_index(r->key);
                ASSERT_EQ(r->key, keys[n]);
                ASSERT_EQ(r->packets, packets[n]) << "flow " << n << " after flow " << i;
                ASSERT_EQ(r->bytes, packets[n] * (40 + n % 1000));
                if (b == previous_bucket) {
                    ASSERT_GT(n, previous) << "creation order in bucket " << b;
                }
                previous_bucket = b;
                previous = n;
                ASSERT_TRUE(where[n] == nullptr || where[n] == r) << "flow " << n << " moved";
                where[n] = r;
            }
            ASSERT_LE(index_mappings(), 2u);
            growth_packets += index_mappings() == 2;
        }
    }
    EXPECT_GT(growth_packets, 0u);
    EXPECT_EQ(index_mappings(), 1u);
}

struct memory_case {
    const char *name;
    bool during_growth;  // memory runs out while records move
};

// A growth of the table that fails leaves every record in its chain; the
// new flow's packet is counted nowhere, and once memory is back the flow
// gets its record and every flow counts on. A growth under way needs no
// memory: it finishes, and only the next growth fails.
TEST_F(table_test, failed_growth_keeps_every_record)
{
    const memory_case cases[] = {
        {"the first growth fails", false},
        {"memory runs out while records move", true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        reset_acct_hash();
        logged().clear();
        unsigned i = 0;
        account_packet(numbered_flow(i++));  // the first table
        if (c.during_growth) {
            // Two tables are held while records move from one to the other.
            while (index_mappings() < 2)
                account_packet(numbered_flow(i++));
            account_packet(numbered_flow(i++));  // the first step
        }
        ASSERT_EQ(records_in_hash, i);

        // Memory runs out from now on; flows that need none still get records.
        unsigned failed = 0;
        allocations_until_failure = 0;
        for (; i < 60000 && failed == 0; i++) {
            account_packet(numbered_flow(i));
            if (records_in_hash == i)
                failed = i;
        }
        allocations_until_failure = -1;
        ASSERT_NE(failed, 0u);
        EXPECT_TRUE(logged().empty());
        EXPECT_EQ(overflow_packets, 1u);
        EXPECT_EQ(record_failures, 1u);
        EXPECT_EQ(find(make_flow_key(numbered_flow(failed))), nullptr);
        EXPECT_EQ(index_mappings(), 1u);  // a growth under way finished
        std::uint64_t counted = 0;
        for (const acct_record *r : listing())
            counted += r->packets;
        EXPECT_EQ(counted, failed);

        for (unsigned j = 0; j <= failed; j++)
            account_packet(numbered_flow(j));
        ASSERT_EQ(records_in_hash, failed + 1);
        for (unsigned j = 0; j <= failed; j++) {
            const acct_record *r = find(make_flow_key(numbered_flow(j)));
            ASSERT_NE(r, nullptr) << "flow " << j;
            EXPECT_EQ(r->packets, j == failed ? 1u : 2u);
            EXPECT_EQ(r->bytes, r->packets * (40 + j % 1000));
        }
    }
}

struct reset_case {
    const char *name;
    // True once the table is where the reset is to come; peak is the most
    // bytes mapped while two tables were, 0 before any growth.
    bool (*reached)(std::size_t peak);
};

// Packets that find the table full until nothing is mapped any more; how
// many it took.
unsigned
packets_until_unmapped()
{
    std::int32_t threshold = settings.threshold;
    settings.threshold = 0;
    unsigned packets = 0;
    for (; packets < 1000 && !live_mappings().empty(); packets++)
        account_packet(ipv4_packet(host_a, host_b, 6, 60));
    settings.threshold = threshold;
    return packets;
}

// A reset gives back every mapping within a few packets, whatever a growth
// was doing, and the next period fills and grows as the first did.
TEST_F(table_test, reset_returns_all_memory_at_any_point_of_a_growth)
{
    const reset_case cases[] = {
        {"one table", [](std::size_t) { return records_in_hash == 100; }},
        {"entries moving", [](std::size_t) { return index_mappings() == 2; }},
        // From 196609 records on the old index spans more than one piece.
        {"old index partly unmapped",
         [](std::size_t peak) { return index_mappings() == 2 && index_mapped_bytes() < peak; }},
        {"growth over", [](std::size_t peak) { return peak > 0 && index_mappings() == 1; }},
    };
    settings.threshold = -1;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        for (int period = 0; period < 2; period++) {
            reset_acct_hash();
            ASSERT_LE(packets_until_unmapped(), 32u);
            ASSERT_TRUE(live_mappings().empty());
            std::size_t peak = 0;
            unsigned i = 0;
            for (; i < 250000 && !c.reached(peak); i++) {
                account_packet(numbered_flow(i));
                if (index_mappings() == 2)
                    peak = std::max(peak, index_mapped_bytes());
            }
            ASSERT_TRUE(c.reached(peak)) << "after " << i << " flows";
            std::vector<const acct_record *> records = listing();
            ASSERT_EQ(records.size(), i);
            for (const acct_record *r : records)
                ASSERT_EQ(r->packets, 1u);
        }
        reset_acct_hash();
        EXPECT_EQ(records_in_hash, 0u);
        EXPECT_TRUE(listing().empty());
        EXPECT_LE(packets_until_unmapped(), 32u);
        EXPECT_TRUE(live_mappings().empty());
    }
}

// What a listing shows of the table: every record of either family in
// order with its counts, the overflow counters, and the log.
struct table_snapshot {
    std::vector<bytes> records;  // family, key, packets, bytes
    std::uint32_t count;
    std::uint64_t overflow_packets, overflow_bytes, unknown_lengths, failures, period_packets, period_bytes;
    std::vector<std::string> log;
    friend bool operator==(const table_snapshot &, const table_snapshot &) = default;
};

template <typename Record>
bytes
record_line(std::uint8_t family, const Record &r)
{
    bytes line{family};
    line.insert(line.end(), r.key.bytes.begin(), r.key.bytes.end());
    for (std::uint64_t v : {r.packets, r.bytes})
        for (int i = 0; i < 8; i++)
            line.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
    return line;
}

table_snapshot
snapshot()
{
    table_snapshot s{{},
                     records_in_hash,
                     overflow_packets,
                     overflow_bytes,
                     unknown_length_packets,
                     record_failures,
                     period_packets,
                     period_bytes,
                     {}};
    visit_records([&](const auto &r) {
        s.records.push_back(record_line(std::is_same_v<std::decay_t<decltype(r)>, acct_record6> ? 6 : 4, r));
    });
    for (const log_line &l : logged())
        s.log.push_back(l.text);
    return s;
}

struct datagram {
    bytes packet;
    std::uint32_t length;  // the kernel's, for IPv6
    bool ipv6;
};

// Flows of both families, new ones among known ones, some of them sharing
// bucket 0, some cut short; enough new flows for two growths of the index.
std::vector<datagram>
mixed_traffic()
{
    std::vector<datagram> traffic;
    for (unsigned i = 0; i < 9000; i++) {
        traffic.push_back({numbered_flow(i), 0, false});
        traffic.push_back({numbered_flow(i / 3), 0, false});
        auto group = static_cast<std::uint16_t>(i % 700);
        traffic.push_back(
            {ipv6_packet(ipv6_of({0x2001, 0xdb8, 0, 0, 0, 0, 0, group}), ipv6_of({0x2001, 0xdb8}), 17,
                         static_cast<std::uint16_t>(8 + i % 50), tcp_ports(53, 1000 + i % 3)),
             i % 5 == 0 ? 70000u : 0u, true});
        if (i % 7 == 0) {
            // 10.1.x.y to 10.1.200.1: bucket 0.
            traffic.push_back(
                {ipv4_packet({10, 1, static_cast<std::uint8_t>(i >> 8), static_cast<std::uint8_t>(i)},
                             {10, 1, 200, 1}, 6, 60, tcp_ports(80, 9)),
                 0, false});
            bytes cut = numbered_flow(i / 2);
            cut.resize(i % 20);
            traffic.push_back({cut, 0, false});
            bytes cut6 = traffic[traffic.size() - 3].packet;
            cut6.resize(i % 44);
            traffic.push_back({cut6, 0, true});
            // A datagram's fragments, its first among them, and lengths
            // only the kernel knows, or nobody.
            auto id = static_cast<std::uint16_t>(i);
            bytes first = numbered_flow(i % 50);
            bytes ports = tcp_ports(static_cast<std::uint16_t>(i), 53);
            first.insert(first.end(), ports.begin(), ports.end());
            first = fragment4(first, 0, true, id);
            traffic.push_back({fragment4(numbered_flow(i % 50), 185, true, id), 0, false});
            traffic.push_back({first, 0, false});
            traffic.push_back({fragment4(numbered_flow(i % 50), 370, false, id), 0, false});
            bytes big = numbered_flow(i % 30);
            big[2] = big[3] = 0;
            traffic.push_back({big, i % 2 == 0 ? 100000u : 0u, false});
        }
    }
    return traffic;
}

struct run_case {
    const char *name;
    bool verbose;
    std::int32_t threshold;
    int allocations;  // let through before mappings fail; -1: none fail
    std::size_t run;
    int family = 0;  // 4 or 6: only that family's datagrams; 0: both
};

// A period held for its writer stays as it ended while the next ones
// count, in every slot at once; swapped in, it is the table the listings
// walk, and swapped back the table is as it was; released, its memory goes
// back in steps as a reset's does, and the table counting is untouched.
TEST_F(table_test, held_periods_stay_whole_while_the_next_ones_count)
{
    settings.threshold = 3;
    std::vector<table_snapshot> ended;
    for (unsigned slot = 0; slot < held_period_slots; slot++) {
        for (unsigned i = 0; i <= slot + 3; i++)  // slot + 1 past the threshold
            account_packet(numbered_flow(100 * slot + i));
        ended.push_back(snapshot());
        EXPECT_EQ(period_packets, slot + 4);
        hold_acct_hash(slot);
        EXPECT_EQ(records_in_hash, 0u);
        EXPECT_EQ(overflow_packets + period_packets + period_bytes, 0u);
    }
    account_packet(numbered_flow(9999));
    const table_snapshot counting = snapshot();
    for (unsigned slot = 0; slot < held_period_slots; slot++) {
        SCOPED_TRACE(slot);
        swap_held_period(slot);
        EXPECT_TRUE(snapshot() == ended[slot]);
        EXPECT_EQ(overflow_packets, slot + 1);
        swap_held_period(slot);
        EXPECT_TRUE(snapshot() == counting);
    }
    std::size_t chunks = live_chunks();
    EXPECT_EQ(chunks, held_period_slots + 1);
    for (unsigned slot = 0; slot < held_period_slots; slot++)
        release_held_period(slot);
    for (int i = 0; i < 100; i++)
        account_packet(numbered_flow(9999));
    EXPECT_EQ(live_chunks(), 1u);
    const acct_record *r = find(make_flow_key(numbered_flow(9999)));
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->packets, 101u);
    EXPECT_EQ(records_in_hash, 1u);
}

// A run handed to account_packets is accounted exactly as its packets one
// after the other: the same records in the same order with the same
// counts, the same overflow, the same failures, whatever the run's length
// and wherever a growth, the threshold or the period's first record falls.
TEST_F(table_test, runs_count_as_their_packets_one_by_one)
{
    const run_case cases[] = {
        {"runs of 32", true, -1, -1, 32},
        {"runs of 1", true, -1, -1, 1},
        {"runs of 7", true, -1, -1, 7},
        {"runs longer than 32", true, -1, -1, 100},
        {"normal statistic", false, -1, -1, 32},
        {"threshold reached inside a run", true, 5001, -1, 32},
        {"threshold 0", true, 0, -1, 32},
        {"memory runs out inside a run", true, -1, 3, 32},
        // Whole runs of one family: their keys are hashed in the widest
        // groups, where mixed runs leave each family a part.
        {"IPv4 only, runs of 32", true, -1, -1, 32, 4},
        {"IPv6 only, runs of 32", true, -1, -1, 32, 6},
        {"IPv4 only, runs of 13", true, -1, -1, 13, 4},
    };
    const std::vector<datagram> mixed = mixed_traffic();
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<datagram> traffic;
        for (const datagram &d : mixed)
            if (c.family == 0 || (c.family == 6) == d.ipv6)
                traffic.push_back(d);
        settings.verbose = c.verbose;
        settings.threshold = c.threshold;

        reset_acct_hash();
        logged().clear();
        allocations_until_failure = c.allocations;
        fragment_forget_all();
        for (const datagram &d : traffic) {
            if (d.ipv6)
                account_ipv6_packet(d.packet, d.length);
            else
                account_packet(d.packet, d.length);
        }
        allocations_until_failure = -1;
        table_snapshot one_by_one = snapshot();

        reset_acct_hash();
        fragment_forget_all();
        logged().clear();
        allocations_until_failure = c.allocations;
        std::vector<run_packet> run;
        for (std::size_t at = 0; at < traffic.size(); at += c.run) {
            run.clear();
            for (std::size_t i = at; i < std::min(traffic.size(), at + c.run); i++)
                run.push_back({traffic[i].packet, traffic[i].length, traffic[i].ipv6});
            account_packets(run);
        }
        allocations_until_failure = -1;
        table_snapshot in_runs = snapshot();

        EXPECT_EQ(one_by_one.records.empty(), c.threshold == 0);
        EXPECT_EQ(one_by_one.overflow_packets != 0, c.threshold >= 0 || c.allocations >= 0);
        EXPECT_EQ(one_by_one.failures != 0, c.allocations >= 0);
        EXPECT_EQ(one_by_one.period_packets + one_by_one.unknown_lengths, traffic.size());
        EXPECT_TRUE(one_by_one.log.empty());
        EXPECT_EQ(in_runs.count, one_by_one.count);
        EXPECT_EQ(in_runs.overflow_packets, one_by_one.overflow_packets);
        EXPECT_EQ(in_runs.overflow_bytes, one_by_one.overflow_bytes);
        EXPECT_EQ(in_runs.unknown_lengths, one_by_one.unknown_lengths);
        EXPECT_EQ(one_by_one.unknown_lengths != 0, c.family != 6);  // all of them IPv4 datagrams
        EXPECT_EQ(in_runs.log, one_by_one.log);
        EXPECT_TRUE(in_runs == one_by_one);
    }
}

// Packets of known flows until a growth that the last of filled flows
// started has copied every entry, handed over in runs of run (1: one by
// one with account_packet).
unsigned
packets_until_grown(unsigned filled, std::size_t run)
{
    reset_acct_hash();
    for (unsigned i = 0; i < filled; i++)
        account_packet(numbered_flow(i));
    EXPECT_EQ(index_mappings(), 2u);
    std::vector<bytes> packets;
    for (unsigned i = 0; i < run; i++)
        packets.push_back(numbered_flow(i * 37 % filled));
    std::vector<run_packet> runs;
    for (const bytes &p : packets)
        runs.push_back({p, 0, false});
    unsigned sent = 0;
    while (index_mappings() == 2 && sent < 100000) {
        if (run == 1)
            account_packet(packets[0]);
        else
            account_packets(runs);
        sent += static_cast<unsigned>(run);
    }
    return sent;
}

// Every packet of a run takes its step of a growth, as a packet on its own
// does: a growth ends after as many packets either way.
TEST_F(table_test, every_packet_of_a_run_takes_a_step)
{
    settings.threshold = -1;
    // The first growth starts with the 3073rd record.
    unsigned one_by_one = packets_until_grown(3073, 1);
    unsigned in_runs = packets_until_grown(3073, 32);
    EXPECT_GT(one_by_one, 300u);
    EXPECT_NEAR(in_runs, one_by_one, 32);
}

}  // namespace
