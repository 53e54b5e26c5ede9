// Cost of account_packet per packet for tables that are already filled:
// flows spread over the buckets, flows that all share bucket 0 (hosts of
// one /16), and a million flows without a threshold. Packets are drawn at
// random from the flows and built in one hot buffer, as the daemon's
// receive buffer is. Also reports the heap bytes that one record costs.
#include "flow_table.h"
#include "settings.h"

#include <benchmark/benchmark.h>
#include <malloc.h>
#include <random>
#include <vector>

namespace {

enum class spread { buckets, bucket_zero };

std::uint32_t
scramble(std::uint32_t x)
{
    x ^= x >> 16;
    x *= 0x7feb352dU;
    x ^= x >> 15;
    x *= 0x846ca68bU;
    return x ^ (x >> 16);
}

void
build_packet(std::array<std::uint8_t, 64> &packet, spread kind, std::uint32_t flow)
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
    for (int i = 0; i < 4; i++) {
        packet[12 + i] = static_cast<std::uint8_t>(src >> (24 - 8 * i));
        packet[16 + i] = static_cast<std::uint8_t>(dst >> (24 - 8 * i));
    }
}

void
bench_account(benchmark::State &state, spread kind, std::uint32_t flows, std::int32_t threshold)
{
    settings = nettald_settings{};
    settings.ipfw_port = 8000;
    settings.threshold = threshold;
    reset_acct_hash();

    std::array<std::uint8_t, 64> packet{};
    packet[0] = 0x45;
    packet[2] = 0x05;  // total length 1500
    packet[3] = 0xdc;
    packet[9] = 6;

    std::size_t heap_before = mallinfo2().uordblks;
    for (std::uint32_t flow = 0; flow < flows; flow++) {
        build_packet(packet, kind, flow);
        account_packet(packet);
    }
    std::size_t heap_after = mallinfo2().uordblks;
    if (records_in_hash != flows) {
        state.SkipWithError("flows were not all recorded");
        return;
    }
    if (kind == spread::bucket_zero && acct_hash[0] == nullptr) {
        state.SkipWithError("flows missed bucket 0");
        return;
    }

    std::vector<std::uint32_t> draws(1 << 20);
    std::mt19937 random(42);
    for (auto &d : draws)
        d = static_cast<std::uint32_t>(random() % flows);

    std::size_t next = 0;
    for (auto _ : state) {
        build_packet(packet, kind, draws[next]);
        next = (next + 1) & (draws.size() - 1);
        account_packet(packet);
    }
    state.SetItemsProcessed(state.iterations());
    state.counters["bytes_per_record"] = static_cast<double>(heap_after - heap_before) / flows;
    state.counters["ns_per_packet"] =
        benchmark::Counter(static_cast<double>(state.iterations()),
                           benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    reset_acct_hash();
}

}  // namespace

BENCHMARK_CAPTURE(bench_account, spread_30k, spread::buckets, 30000, 30000);
BENCHMARK_CAPTURE(bench_account, bucket0_30k, spread::bucket_zero, 30000, 30000);
BENCHMARK_CAPTURE(bench_account, spread_1m_no_threshold, spread::buckets, 1000000, -1);

BENCHMARK_MAIN();
