// Where the flow table stops making records and what it counts then: the
// threshold, a source's share, counters past 32 bits, the reset, records
// and growths that find no memory, memory given back, and periods held
// for their writers.
#include "held_periods.h"
#include "table_fixture.h"
#include "test_support.h"

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <vector>

namespace {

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

}  // namespace
