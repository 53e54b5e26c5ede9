// Cost of account_packet per packet for tables that are already filled:
// flows spread over the buckets, flows that all share bucket 0 (hosts of
// one /16), and a million flows without a threshold; IPv6 flows spread,
// 30,000 and a million; and 65,536 verbose flows, drawn at random or from
// the class of keys an attacker chose against the index's old hash. Packets are drawn at
// random from the flows and built in one hot buffer, as the daemon's
// receive buffer was; the `_runs` cases hand account_packets runs of 32
// instead, each datagram in a buffer of its own, as the daemon's loop does
// (their ns_per_packet is a run's time over 32). Also reports the resident bytes that one record costs
// and the longest single call while the table filled (the worst growth
// pause). The `hash_` cases time a run's hashing alone, in each kind of
// vector. flow_table_bench_multiply is this program over the table with
// the index's old hash; bench/hash_cost.py runs the two in turn.
//
// Run from the repository root with `make bench`, or after a build with
//   build/bench/flow_table_bench
// Without options of its own it reports the mean, median and spread of five
// repetitions; read the medians, since single runs on a shared machine vary
// by a third. Any --benchmark_* option given overrides these defaults.
#include "bench_support.h"
#include "flow_table.h"
#include "key_hash.h"
#include "settings.h"

#include <algorithm>
#include <benchmark/benchmark.h>
#include <chrono>
#include <cstring>
#include <random>
#include <vector>

namespace {

enum class spread { buckets, bucket_zero };

// Source and destination address of a flow, as they stand in the packet.
using addresses = std::array<std::uint8_t, 8>;

addresses
flow_addresses(spread kind, std::uint32_t flow)
{
    std::uint32_t src, dst;
    if (kind == spread::buckets) {
        src = scramble(flow);
        dst = scramble(flow ^ 0x5bd1e995U);
    } else {
        // 10.1.x.y to 10.1.200.1: the same first two bytes, so bucket 0.
        src = 0x0a010000U | (flow & 0xffff);
        dst = 0x0a01c801U ^ ((flow >> 16) << 8);
    }
    addresses a;
    for (int i = 0; i < 4; i++) {
        a[i] = static_cast<std::uint8_t>(src >> (24 - 8 * i));
        a[4 + i] = static_cast<std::uint8_t>(dst >> (24 - 8 * i));
    }
    return a;
}

// The addresses are worked out before the timed loop: two scrambles per
// packet cost as much as the accounting and are none of the daemon's work.
void
put_addresses(std::array<std::uint8_t, 64> &packet, const addresses &a)
{
    std::memcpy(packet.data() + 12, a.data(), a.size());
}

using clock = std::chrono::steady_clock;

// An empty table under the settings of a run.
void
start_table(std::int32_t threshold)
{
    settings = nettald_settings{};
    settings.ipfw_port = 8000;
    settings.threshold = threshold;
    reset_acct_hash();
    // A reset leaves the old tables to later packets to unmap, a piece per
    // packet: let an earlier run's go first, so that what becomes resident
    // in this run is its own table's alone.
    std::array<std::uint8_t, 64> packet = ipv4_packet();
    for (int i = 0; i < 4096; i++)
        account_packet(packet);
    reset_acct_hash();
}

// What a run reports beside its rate, then the table let go; per_iteration
// packets are accounted in each iteration.
void
finish_run(benchmark::State &state, std::size_t resident, std::uint32_t flows, clock::duration worst_call,
           std::size_t per_iteration)
{
    auto packets = static_cast<double>(state.iterations()) * static_cast<double>(per_iteration);
    state.SetItemsProcessed(static_cast<std::int64_t>(packets));
    state.counters["bytes_per_record"] = static_cast<double>(resident) / flows;
    state.counters["worst_insert_ms"] = std::chrono::duration<double, std::milli>(worst_call).count();
    state.counters["ns_per_packet"] =
        benchmark::Counter(packets, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    reset_acct_hash();
}

constexpr std::size_t run_length = 32;
using run_buffers = std::array<std::array<std::uint8_t, 64>, run_length>;

void
account_run(const run_buffers &buffers, bool ipv6)
{
    std::array<run_packet, run_length> run;
    for (std::size_t i = 0; i < run_length; i++)
        run[i] = {buffers[i], 0, ipv6};
    account_packets(run);
}

// The timed loop of a filled table: packets of known flows drawn at random
// from draws, written into the packet by put, one at a time in one buffer
// or in runs of buffers of their own; then the run's report.
template <bool ipv6, typename Draw, typename Put>
void
time_known_flows(benchmark::State &state, std::array<std::uint8_t, 64> packet, const std::vector<Draw> &draws,
                 Put put, bool runs, std::size_t resident, std::uint32_t flows, clock::duration worst_call)
{
    std::size_t next = 0;
    auto draw_into = [&](std::array<std::uint8_t, 64> &p) {
        put(p, draws[next]);
        next = (next + 1) & (draws.size() - 1);
    };
    if (runs) {
        run_buffers buffers;
        buffers.fill(packet);
        for (auto _ : state) {
            for (auto &b : buffers)
                draw_into(b);
            account_run(buffers, ipv6);
        }
    } else {
        for (auto _ : state) {
            draw_into(packet);
            if constexpr (ipv6)
                account_ipv6_packet(packet, 0);
            else
                account_packet(packet);
        }
    }
    finish_run(state, resident, flows, worst_call, runs ? run_length : 1);
}

void
bench_account(benchmark::State &state, spread kind, std::uint32_t flows, std::int32_t threshold,
              bool runs = false)
{
    start_table(threshold);
    std::array<std::uint8_t, 64> packet = ipv4_packet();

    clock::duration worst_call{};
    std::size_t resident_before = resident_bytes();
    for (std::uint32_t flow = 0; flow < flows; flow++) {
        put_addresses(packet, flow_addresses(kind, flow));
        clock::time_point start = clock::now();
        account_packet(packet);
        worst_call = std::max(worst_call, clock::now() - start);
    }
    std::size_t resident_after = resident_bytes();
    if (records_in_hash != flows) {
        state.SkipWithError("flows were not all recorded");
        return;
    }
    if (kind == spread::bucket_zero && acct_hash[0] == no_record) {
        state.SkipWithError("flows missed bucket 0");
        return;
    }

    std::vector<addresses> draws(1 << 20);
    std::mt19937 random(42);
    for (auto &d : draws)
        d = flow_addresses(kind, static_cast<std::uint32_t>(random() % flows));

    time_known_flows<false>(state, packet, draws, put_addresses, runs, resident_after - resident_before,
                            flows, worst_call);
}

// The same for IPv6 datagrams (TCP, no extension headers) between
// 2001:db8::/32 hosts whose last 32 bits are spread; those are worked out
// before the timed loop too.
void
bench_account6(benchmark::State &state, std::uint32_t flows, std::int32_t threshold, bool runs = false)
{
    start_table(threshold);

    std::array<std::uint8_t, 64> packet{};
    packet[0] = 0x60;
    packet[4] = 0x05;  // payload length 1460
    packet[5] = 0xb4;
    packet[6] = 6;
    packet[8] = packet[24] = 0x20;
    packet[9] = packet[25] = 0x01;
    packet[10] = packet[26] = 0x0d;
    packet[11] = packet[27] = 0xb8;
    using tails = std::array<std::uint32_t, 2>;
    auto tails_of = [](std::uint32_t flow) { return tails{scramble(flow), scramble(flow ^ 0x5bd1e995U)}; };
    auto put_in = [](std::array<std::uint8_t, 64> &p, const tails &t) {
        std::memcpy(p.data() + 20, &t[0], 4);
        std::memcpy(p.data() + 36, &t[1], 4);
    };
    auto put = [&](const tails &t) { put_in(packet, t); };
    clock::duration worst_call{};
    std::size_t resident_before = resident_bytes();
    for (std::uint32_t flow = 0; flow < flows; flow++) {
        put(tails_of(flow));
        clock::time_point start = clock::now();
        account_ipv6_packet(packet, 0);
        worst_call = std::max(worst_call, clock::now() - start);
    }
    std::size_t resident_after = resident_bytes();
    if (records_in_hash != flows) {
        state.SkipWithError("flows were not all recorded");
        return;
    }
    std::vector<tails> draws(1 << 20);
    std::mt19937 random(42);
    for (auto &d : draws)
        d = tails_of(static_cast<std::uint32_t>(random() % flows));
    time_known_flows<true>(state, packet, draws, put_in, runs, resident_after - resident_before, flows,
                           worst_call);
}

// Verbose keys of 65,536 TCP flows, the bytes 12 to 23 of a packet:
// addresses and ports. The attacker's class, from one source to one /24,
// varies the destination's last byte and 8 bits of the destination port
// (its bits 0 to 4 and 13 to 15): under the multiply-and-xor hash the
// index had before, these 65,536 keys fell into 256 hashes whatever the
// seed. The random class draws every field.
using verbose_fields = std::array<std::uint8_t, 12>;

verbose_fields
verbose_flow(bool attack, std::uint32_t flow)
{
    verbose_fields f{};
    if (attack) {
        const std::uint8_t fixed[] = {10, 0, 0, 1, 10, 9, 8, 0, 0x9c, 0x40};
        std::memcpy(f.data(), fixed, sizeof fixed);
        f[7] = static_cast<std::uint8_t>(flow);
        std::uint32_t port_bits = flow >> 8;
        f[10] = static_cast<std::uint8_t>((port_bits & 7) << 5);
        f[11] = static_cast<std::uint8_t>(port_bits >> 3);
    } else {
        std::uint32_t words[3] = {scramble(flow), scramble(flow ^ 0x5bd1e995U), scramble(flow ^ 0x1b873593U)};
        std::memcpy(f.data(), words, sizeof words);
    }
    return f;
}

void
put_verbose(std::array<std::uint8_t, 64> &packet, const verbose_fields &f)
{
    std::memcpy(packet.data() + 12, f.data(), f.size());
}

void
bench_verbose(benchmark::State &state, bool attack, bool runs)
{
    constexpr std::uint32_t flows = 65536;
    start_table(1000000);
    settings.verbose = true;
    std::array<std::uint8_t, 64> packet = ipv4_packet();

    clock::duration worst_call{};
    std::size_t resident_before = resident_bytes();
    for (std::uint32_t flow = 0; flow < flows; flow++) {
        put_verbose(packet, verbose_flow(attack, flow));
        clock::time_point start = clock::now();
        account_packet(packet);
        worst_call = std::max(worst_call, clock::now() - start);
    }
    std::size_t resident_after = resident_bytes();
    if (records_in_hash != flows) {
        state.SkipWithError("flows were not all recorded");
        return;
    }
    std::vector<verbose_fields> draws(1 << 20);
    std::mt19937 random(42);
    for (auto &d : draws)
        d = verbose_flow(attack, static_cast<std::uint32_t>(random() % flows));
    time_known_flows<false>(state, packet, draws, put_verbose, runs, resident_after - resident_before, flows,
                            worst_call);
}

// The run's hashing alone: flow_hashes of 32 keys of the family at a time
// in vectors of one kind, ns_per_packet being the time of a key. The keys
// are the verbose ones of 65,536 random flows, IPv4 or IPv6.
template <typename Key>
void
time_hashes(benchmark::State &state, flow_hash_lanes lanes)
{
    start_table(1000000);
    account_packet(ipv4_packet());  // draws the period's hash key
    std::vector<Key> keys(65536);
    for (std::uint32_t flow = 0; flow < keys.size(); flow++) {
        verbose_fields f = verbose_flow(false, flow);
        Key &key = keys[flow];
        key = Key{};
        if constexpr (std::is_same_v<Key, flow_key>) {
            std::memcpy(key.bytes.data(), f.data(), f.size());
            key.bytes[12] = 6;
        } else {
            std::memcpy(key.bytes.data() + 12, f.data(), 4);
            std::memcpy(key.bytes.data() + 28, f.data() + 4, 4);
            std::memcpy(key.bytes.data() + 32, f.data() + 8, 4);
            key.bytes[36] = 6;
        }
    }
    std::array<std::uint64_t, run_length> out;
    if (flow_hashes(std::span(keys).first(run_length), out.data(), lanes) == -1) {
        state.SkipWithError("not on this processor");
        return;
    }
    std::size_t next = 0;
    for (auto _ : state) {
        flow_hashes(std::span(keys).subspan(next, run_length), out.data(), lanes);
        benchmark::DoNotOptimize(out);
        next = (next + run_length) & (keys.size() - 1);
    }
    finish_run(state, 0, 1, {}, run_length);
}

void
bench_hashes(benchmark::State &state, flow_hash_lanes lanes)
{
    time_hashes<flow_key>(state, lanes);
}

void
bench_hashes6(benchmark::State &state, flow_hash_lanes lanes)
{
    time_hashes<flow_key6>(state, lanes);
}

}  // namespace

BENCHMARK_CAPTURE(bench_account, spread_30k, spread::buckets, 30000, 30000);
BENCHMARK_CAPTURE(bench_account, spread_30k_runs, spread::buckets, 30000, 30000, true);
BENCHMARK_CAPTURE(bench_account, bucket0_30k, spread::bucket_zero, 30000, 30000);
BENCHMARK_CAPTURE(bench_account, spread_1m_no_threshold, spread::buckets, 1000000, -1);
BENCHMARK_CAPTURE(bench_account, spread_1m_no_threshold_runs, spread::buckets, 1000000, -1, true);
BENCHMARK_CAPTURE(bench_account6, ipv6_spread_30k, 30000, 30000);
BENCHMARK_CAPTURE(bench_account6, ipv6_spread_30k_runs, 30000, 30000, true);
BENCHMARK_CAPTURE(bench_account6, ipv6_spread_1m_no_threshold, 1000000, -1);
BENCHMARK_CAPTURE(bench_account6, ipv6_spread_1m_no_threshold_runs, 1000000, -1, true);
BENCHMARK_CAPTURE(bench_verbose, random_keys_65k_v, false, false);
BENCHMARK_CAPTURE(bench_verbose, attack_keys_65k_v, true, false);
BENCHMARK_CAPTURE(bench_verbose, random_keys_65k_v_runs, false, true);
BENCHMARK_CAPTURE(bench_verbose, attack_keys_65k_v_runs, true, true);
BENCHMARK_CAPTURE(bench_hashes, hash_ipv4_scalar, flow_hash_lanes::scalar);
BENCHMARK_CAPTURE(bench_hashes, hash_ipv4_avx2, flow_hash_lanes::avx2);
BENCHMARK_CAPTURE(bench_hashes, hash_ipv4_avx512, flow_hash_lanes::avx512);
BENCHMARK_CAPTURE(bench_hashes6, hash_ipv6_scalar, flow_hash_lanes::scalar);
BENCHMARK_CAPTURE(bench_hashes6, hash_ipv6_avx2, flow_hash_lanes::avx2);
BENCHMARK_CAPTURE(bench_hashes6, hash_ipv6_avx512, flow_hash_lanes::avx512);

int
main(int argc, char **argv)
{
    // Defaults first, so that options on the command line override them.
    char repetitions[] = "--benchmark_repetitions=5";
    char aggregates_only[] = "--benchmark_report_aggregates_only=true";
    std::vector<char *> args{argv[0], repetitions, aggregates_only};
    args.insert(args.end(), argv + 1, argv + argc);
    int count = static_cast<int>(args.size());
    args.push_back(nullptr);
    benchmark::Initialize(&count, args.data());
    if (benchmark::ReportUnrecognizedArguments(count, args.data()))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
