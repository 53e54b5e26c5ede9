#include "test_support.h"

#include <cstring>
#include <syslog.h>

namespace {

constexpr ipv4 host_a{192, 0, 2, 1};
constexpr ipv4 host_b{198, 51, 100, 7};

struct bucket_case {
    const char *name;
    flow_key key;
    unsigned bucket;
};

TEST(flow_table, bucket_index_examples)
{
    const bucket_case cases[] = {
        {"normal", key_of({0xc0, 0x00, 0x02, 0x01, 0xc6, 0x33, 0x64, 0x07}), 13062},
        {"verbose tcp 1025 -> 80",
         key_of({0xc0, 0x00, 0x02, 0x01, 0xc6, 0x33, 0x64, 0x07, 0x04, 0x01, 0x00, 0x50, 0x06}), 1034},
        {"verbose icmp echo request",
         key_of({0xc0, 0x00, 0x02, 0x01, 0xc6, 0x33, 0x64, 0x07, 0x00, 0x08, 0x00, 0x00, 0x01}), 15110},
        {"same first two bytes", key_of({10, 1, 2, 3, 10, 1, 200, 7}), 0},
        {"carry out of bit 13 is lost", key_of({0xff, 0x3f, 0, 0, 0, 0, 0, 0, 0x01, 0x00}), 0},
        {"protocol byte does not count", key_of({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff}), 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(bucket_index(c.key), c.bucket);
    }
}

struct key_case {
    const char *name;
    bool verbose;
    bytes packet;
    flow_key key;
};

TEST(flow_table, key_forms)
{
    bytes header6 = ipv4_packet(host_a, host_b, 17, 100, tcp_ports(53, 5353), 6);
    const key_case cases[] = {
        {"normal tcp: ports and protocol left 0", false, ipv4_packet(host_a, host_b, 6, 40, tcp_ports(1025, 80)),
         key_of({192, 0, 2, 1, 198, 51, 100, 7})},
        {"verbose tcp", true, ipv4_packet(host_a, host_b, 6, 40, tcp_ports(1025, 80)),
         key_of({192, 0, 2, 1, 198, 51, 100, 7, 0x04, 0x01, 0x00, 0x50, 6})},
        {"verbose udp", true, ipv4_packet(host_a, host_b, 17, 40, tcp_ports(4000, 9)),
         key_of({192, 0, 2, 1, 198, 51, 100, 7, 0x0f, 0xa0, 0x00, 0x09, 17})},
        {"verbose icmp: type and code as ports", true, ipv4_packet(host_a, host_b, 1, 84, {3, 13, 0xaa, 0xbb}),
         key_of({192, 0, 2, 1, 198, 51, 100, 7, 0, 3, 0, 13, 1})},
        {"verbose gre: no ports", true, ipv4_packet(host_a, host_b, 47, 60, {1, 2, 3, 4}),
         key_of({192, 0, 2, 1, 198, 51, 100, 7, 0, 0, 0, 0, 47})},
        {"header with one option word", true, header6,
         key_of({192, 0, 2, 1, 198, 51, 100, 7, 0x00, 0x35, 0x14, 0xe9, 17})},
        {"header length 0: ports from the first bytes", true,
         [] {
             bytes p = ipv4_packet(host_a, host_b, 6, 40, tcp_ports(1, 2));
             p[0] = 0x40;
             return p;
         }(),
         key_of({192, 0, 2, 1, 198, 51, 100, 7, 0x40, 0x00, 0x00, 0x28, 6})},
        {"verbose tcp cut after the header: ports 0", true, ipv4_packet(host_a, host_b, 6, 40),
         key_of({192, 0, 2, 1, 198, 51, 100, 7, 0, 0, 0, 0, 6})},
        {"cut inside the destination address", false, bytes{0x45, 0, 0, 40, 0, 0, 0, 0, 64, 6, 0, 0, 192, 0, 2, 1, 198, 51},
         key_of({192, 0, 2, 1, 198, 51, 0, 0})},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        settings.verbose = c.verbose;
        // Garbage past the received bytes must never reach the key.
        bytes buffer = c.packet;
        buffer.resize(128, 0xee);
        EXPECT_EQ(make_flow_key(std::span(buffer).first(c.packet.size())), c.key);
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
    const acct_record *forward = acct_hash[13062];
    EXPECT_EQ(forward->key, key_of({192, 0, 2, 1, 198, 51, 100, 7}));
    EXPECT_EQ(forward->packets, 3u);
    EXPECT_EQ(forward->bytes, 1684u);  // total lengths, not bytes received
    EXPECT_EQ(forward->next->key, key_of({198, 51, 100, 7, 192, 0, 2, 1}));
    EXPECT_EQ(forward->next->packets, 1u);
    EXPECT_EQ(forward->next->bytes, 40u);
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
    auto host = [](unsigned i) { return ipv4{10, 1, static_cast<std::uint8_t>(i >> 8), static_cast<std::uint8_t>(i)}; };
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
    for (const acct_record *r = acct_hash[0]; r != nullptr; r = r->next, i++) {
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
        std::uint32_t previous = 0;
        for (const acct_record *r = acct_hash[b]; r != nullptr; r = r->next, counted++) {
            ASSERT_EQ(bucket_index(r->key), b);
            ASSERT_EQ(r->packets, 2u);
            ASSERT_GT(r->bytes, previous) << "bucket " << b;
            previous = r->bytes;
        }
    }
    EXPECT_EQ(counted, flows);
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
                account_packet(ipv4_packet({10, 0, static_cast<std::uint8_t>(i >> 8), static_cast<std::uint8_t>(i)},
                                           host_b, 17, 100));
        EXPECT_EQ(records_in_hash, c.records);
        std::uint32_t over = 2 * (c.flows - c.records);
        EXPECT_EQ(overflow_packets, over);
        EXPECT_EQ(overflow_bytes, 100 * over);
        std::uint32_t counted = 0;
        for (const acct_record *head : acct_hash)
            for (const acct_record *r = head; r != nullptr; r = r->next)
                counted += r->packets;
        EXPECT_EQ(counted, 2 * c.records);  // recorded flows still count
        EXPECT_TRUE(logged().empty());
    }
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
        acct_record *r = acct_hash[13062];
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
        account_packet(ipv4_packet({10, 2, static_cast<std::uint8_t>(i >> 8), static_cast<std::uint8_t>(i)}, host_b, 6, 60));
    settings.threshold = 5000;
    account_packet(ipv4_packet(host_a, host_b, 6, 60));
    ASSERT_EQ(overflow_packets, 1u);

    reset_acct_hash();
    for (const acct_record *head : acct_hash)
        ASSERT_EQ(head, nullptr);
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
    EXPECT_EQ(again->next, nullptr);
}

TEST_F(table_test, first_seen_is_the_creation_time)
{
    std::time_t before = std::time(nullptr);
    account_packet(ipv4_packet(host_a, host_b, 6, 60));
    std::time_t after = std::time(nullptr);
    const acct_record *r = acct_hash[13062];
    EXPECT_GE(r->first_seen, before);
    EXPECT_LE(r->first_seen, after);
}

// Without memory a new flow's packet is counted nowhere; the next packet of
// the flow tries again. Both the record and the index's growth can fail.
TEST_F(table_test, allocation_failure_counts_nowhere_and_logs)
{
    for (int allowed : {0, 1}) {
        SCOPED_TRACE(allowed ? "the record fails" : "the index fails");
        reset_acct_hash();
        logged().clear();
        std::uint32_t records = records_in_hash;
        allocations_until_failure = allowed;
        account_packet(ipv4_packet(host_a, host_b, 6, 60));
        allocations_until_failure = -1;

        EXPECT_EQ(records_in_hash, records);
        EXPECT_EQ(acct_hash[13062], nullptr);
        EXPECT_EQ(overflow_packets, 0u);
        ASSERT_EQ(logged().size(), 1u);
        EXPECT_EQ(logged()[0].priority, LOG_ERR);
        EXPECT_EQ(logged()[0].text, "(port 8000) malloc: Cannot allocate memory");

        account_packet(ipv4_packet(host_a, host_b, 6, 60));
        ASSERT_NE(acct_hash[13062], nullptr);
        EXPECT_EQ(acct_hash[13062]->packets, 1u);
    }
}

// A growth of the table that fails leaves every record in its chain; the
// new flow's packet is counted nowhere, and once memory is back the flow
// gets its record and every flow counts on.
TEST_F(table_test, failed_growth_keeps_every_record)
{
    auto flow = [](unsigned i) {
        return ipv4_packet({10, 3, static_cast<std::uint8_t>(i >> 8), static_cast<std::uint8_t>(i)}, host_b, 6,
                           static_cast<std::uint16_t>(40 + i % 1000));
    };
    for (int allowed : {0, 1}) {
        SCOPED_TRACE(allowed ? "the second allocation fails" : "the first allocation fails");
        reset_acct_hash();
        logged().clear();
        account_packet(flow(0));
        ASSERT_EQ(records_in_hash, 1u);

        // Memory runs out from now on; flows that need none still get records.
        unsigned failed = 0;
        for (unsigned i = 1; i < 60000 && failed == 0; i++) {
            allocations_until_failure = allowed;
            account_packet(flow(i));
            allocations_until_failure = -1;
            if (records_in_hash == i)
                failed = i;
        }
        ASSERT_NE(failed, 0u);
        ASSERT_EQ(logged().size(), 1u);
        EXPECT_EQ(logged()[0].text, "(port 8000) malloc: Cannot allocate memory");
        EXPECT_EQ(overflow_packets, 0u);
        EXPECT_EQ(find(make_flow_key(flow(failed))), nullptr);
        std::uint32_t counted = 0;
        for (const acct_record *head : acct_hash)
            for (const acct_record *r = head; r != nullptr; r = r->next)
                counted += r->packets;
        EXPECT_EQ(counted, failed);

        for (unsigned i = 0; i <= failed; i++)
            account_packet(flow(i));
        ASSERT_EQ(records_in_hash, failed + 1);
        for (unsigned i = 0; i <= failed; i++) {
            const acct_record *r = find(make_flow_key(flow(i)));
            ASSERT_NE(r, nullptr) << "flow " << i;
            EXPECT_EQ(r->packets, i == failed ? 1u : 2u);
            EXPECT_EQ(r->bytes, r->packets * (40 + i % 1000));
        }
    }
}

}  // namespace
