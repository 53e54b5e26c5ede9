// The flow table's records: both families in one index and its chains,
// one record per flow in either statistic, chains kept in creation order
// and records that never move while the index grows in small steps, the
// attacker's key classes spread by the keyed hash, and runs of packets
// accounted as their packets one by one.
#include "fragments.h"
#include "key_hash.h"
#include "table_fixture.h"
#include "test_support.h"

#include <algorithm>
#include <vector>

namespace {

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
