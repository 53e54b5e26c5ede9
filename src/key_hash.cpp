// The flow index's keyed hash: the period's key, SipHash-c-d as its authors
// define it for the tests, and a run's keys hashed side by side in vector
// lanes, in versions built for AVX-512 and AVX2 and chosen by the
// processor's features; one key at a time is inline in key_hash.h.
#include "key_hash.h"

#include <cerrno>
#include <ctime>
#include <sys/random.h>
#include <type_traits>

std::array<std::uint64_t, 2> hash_key;
sip_state hash_start;

void
draw_hash_key()
{
    if (getrandom(hash_key.data(), sizeof hash_key, GRND_NONBLOCK) != sizeof hash_key) {
        timespec now{};
        clock_gettime(CLOCK_MONOTONIC, &now);
        hash_key[0] ^=
            static_cast<std::uint64_t>(std::time(nullptr)) ^ reinterpret_cast<std::uintptr_t>(&hash_key);
        hash_key[1] ^= static_cast<std::uint64_t>(now.tv_sec) << 32 ^ static_cast<std::uint64_t>(now.tv_nsec);
    }
    hash_start = sip_start(hash_key);
}

// the vectors show the mask at work.
std::uint64_t
siphash(unsigned c, unsigned d, const std::array<std::uint64_t, 2> &key, std::span<const std::uint8_t> data)
{
    std::array<std::uint8_t, 72> padded;
    if (data.size() > 64) {
        errno = EINVAL;
        return 0;
    }
    padded.fill(0xff);
    if (!data.empty())
        std::memcpy(padded.data(), data.data(), data.size());
    if (c == 1 && d == 3)
        return sip<1, 3>(sip_start(key), padded.data(), data.size());
    if (c == 2 && d == 4)
        return sip<2, 4>(sip_start(key), padded.data(), data.size());
    errno = EINVAL;
    return 0;
}

std::uint64_t
flow_hash(const flow_key &key)
{
    return key_hash(key);
}

std::uint64_t
flow_hash(const flow_key6 &key)
{
    return key_hash(key);
}

/*
 * The run's hashes are SipHash-1-3 as key_hash gives them, several keys at
 * a time in the lanes of a vector: the rounds of one key wait on one
 * another, those of different keys do not. With AVX-512 the keys go eight
 * to a 512-bit vector, up to four vectors side by side; with AVX2 four to
 * a 256-bit one, as many side by side; without AVX2 one key at a time
 * (pairs of SSE2 vectors, which rotate in three instructions, were slower
 * than that: bench/README.md). The lanes take the keys' words straight from the arrays
 * they were made in: IPv4 keys, two words each, by two vector loads and a
 * shuffle into the first words and the second; IPv6 keys a word at a time.
 */
// Vectors pass only between inlined functions, so the ABI that GCC warns
// about (at the end of the file, hence for all of it) never applies.
#pragma GCC diagnostic ignored "-Wpsabi"
// The lanes read a key's words as they lie in memory, as le64 does on
// little-endian hosts; the versions below are of x86-64 anyway.
static_assert(std::endian::native == std::endian::little);
namespace {
using sip_lanes = std::uint64_t __attribute__((vector_size(32)));
using sip_lanes8 = std::uint64_t __attribute__((vector_size(64)));

template <typename Lanes>
constexpr std::size_t lane_count = sizeof(Lanes) / sizeof(std::uint64_t);

template <typename Lanes>
[[gnu::always_inline]] inline Lanes
lanes_of(std::uint64_t v)
{
    return Lanes{} + v;
}

template <unsigned n, typename Lanes>
[[gnu::always_inline]] inline Lanes
rotl_lanes(Lanes x)
{
    return (x << n) | (x >> (64 - n));
}

// The words of as many IPv4 keys as Lanes has lanes, one key a lane: the
// first words, then the last ones.
template <typename Lanes>
[[gnu::always_inline]] inline std::array<Lanes, 2>
key_words(const flow_key *keys)
{
    static_assert(sizeof(flow_key) == 16);
    Lanes a, b;  // the first half of the keys and the second, both words of each
    std::memcpy(&a, keys, sizeof a);
    std::memcpy(&b, keys + lane_count<Lanes> / 2, sizeof b);
    if constexpr (lane_count<Lanes> == 8)
        return {__builtin_shufflevector(a, b, 0, 2, 4, 6, 8, 10, 12, 14),
                __builtin_shufflevector(a, b, 1, 3, 5, 7, 9, 11, 13, 15)};
    else
        return {__builtin_shufflevector(a, b, 0, 2, 4, 6), __builtin_shufflevector(a, b, 1, 3, 5, 7)};
}

template <typename Lanes>
[[gnu::always_inline]] inline std::array<Lanes, 5>
key_words(const flow_key6 *keys)
{
    std::array<Lanes, 5> w;
#pragma GCC unroll 5
    for (std::size_t at = 0; at < 5; at++)
#pragma GCC unroll 8
        for (std::size_t i = 0; i < lane_count<Lanes>; i++)
            w[at][i] = le64(keys[i].bytes.data() + 8 * at);
    return w;
}

// The bytes of a key that the hash reads: those a packet can set.
template <typename Key>
constexpr std::size_t hashed_bytes = std::is_same_v<Key, flow_key> ? 13 : 37;

// The states of groups vectors of keys side by side: each step is done
// for every group before the next, so that the groups' chains of
// dependent operations run at once.
template <typename Lanes, std::size_t groups>
struct sip_state_lanes {
    std::array<Lanes, groups> v0, v1, v2, v3;

    [[gnu::always_inline]] void round()
    {
#pragma GCC unroll 4
        for (std::size_t g = 0; g < groups; g++) {
            v0[g] += v1[g];
            v1[g] = rotl_lanes<13>(v1[g]) ^ v0[g];
            v0[g] = rotl_lanes<32>(v0[g]);
            v2[g] += v3[g];
            v3[g] = rotl_lanes<16>(v3[g]) ^ v2[g];
            v0[g] += v3[g];
            v3[g] = rotl_lanes<21>(v3[g]) ^ v0[g];
            v2[g] += v1[g];
            v1[g] = rotl_lanes<17>(v1[g]) ^ v2[g];
            v2[g] = rotl_lanes<32>(v2[g]);
        }
    }
    [[gnu::always_inline]] void compress(const std::array<Lanes, groups> &m)
    {
#pragma GCC unroll 4
        for (std::size_t g = 0; g < groups; g++)
            v3[g] ^= m[g];
        round();
#pragma GCC unroll 4
        for (std::size_t g = 0; g < groups; g++)
            v0[g] ^= m[g];
    }
};

// sip<1, 3> of groups times as many keys as Lanes has lanes, into out in
// order; inlined into hash_avx512 and hash_avx2, built for their
// instructions.
template <typename Lanes, std::size_t groups, typename Key>
[[gnu::always_inline]] inline void
sip_lanes_of(const Key *keys, std::uint64_t *out)
{
    constexpr std::size_t lanes = lane_count<Lanes>;
    constexpr std::size_t size = hashed_bytes<Key>, whole = size / 8;
    sip_state_lanes<Lanes, groups> s;
    s.v0.fill(lanes_of<Lanes>(hash_start.v0));
    s.v1.fill(lanes_of<Lanes>(hash_start.v1));
    s.v2.fill(lanes_of<Lanes>(hash_start.v2));
    s.v3.fill(lanes_of<Lanes>(hash_start.v3));
    decltype(key_words<Lanes>(keys)) w[groups];
#pragma GCC unroll 4
    for (std::size_t g = 0; g < groups; g++)
        w[g] = key_words<Lanes>(keys + g * lanes);
    std::array<Lanes, groups> m;
#pragma GCC unroll 5
    for (std::size_t at = 0; at < whole; at++) {
#pragma GCC unroll 4
        for (std::size_t g = 0; g < groups; g++)
            m[g] = w[g][at];
        s.compress(m);
    }
    Lanes mask = lanes_of<Lanes>(~std::uint64_t{0} >> (64 - 8 * (size - 8 * whole))),
          length = lanes_of<Lanes>(std::uint64_t{size} << 56);
#pragma GCC unroll 4
    for (std::size_t g = 0; g < groups; g++)
        m[g] = (w[g][whole] & mask) | length;
    s.compress(m);
#pragma GCC unroll 4
    for (std::size_t g = 0; g < groups; g++)
        s.v2[g] ^= lanes_of<Lanes>(0xff);
    s.round();
    s.round();
    s.round();
#pragma GCC unroll 4
    for (std::size_t g = 0; g < groups; g++) {
        Lanes h = s.v0[g] ^ s.v1[g] ^ s.v2[g] ^ s.v3[g];
        std::memcpy(out + g * lanes, &h, sizeof h);
    }
}
}  // namespace

// The hashes of groups vectors of keys, called only where the processor
// has AVX-512 (for eight keys to a 512-bit vector, or four to a 256-bit
// one, rotated in one instruction) or AVX2 (four to a 256-bit vector,
// rotated in three). One vector of keys is one chain of dependent
// operations, which leaves vector units idle; the chains of several
// vectors overlap.
template <typename Lanes, std::size_t groups, typename Key>
[[gnu::target("arch=x86-64-v4")]] static void
hash_avx512(const Key *keys, std::uint64_t *out)
{
    sip_lanes_of<Lanes, groups>(keys, out);
}

template <std::size_t groups, typename Key>
[[gnu::target("arch=x86-64-v3")]] static void
hash_avx2(const Key *keys, std::uint64_t *out)
{
    sip_lanes_of<sip_lanes, groups>(keys, out);
}

// The widest kind the processor has: x86-64-v4 and x86-64-v3 by their
// features, the only way Clang takes them (leaving out MOVBE, which it
// does not name). Initialized before main, maybe before the runtime's own
// look at the processor.
static const flow_hash_lanes widest_lanes = [] {
    __builtin_cpu_init();
    bool v3 =
        __builtin_cpu_supports("avx2") && __builtin_cpu_supports("bmi2") && __builtin_cpu_supports("fma");
    bool v4 = v3 && __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512vl") &&
              __builtin_cpu_supports("avx512bw") && __builtin_cpu_supports("avx512dq") &&
              __builtin_cpu_supports("avx512cd");
    return v4 ? flow_hash_lanes::avx512 : v3 ? flow_hash_lanes::avx2 : flow_hash_lanes::scalar;
}();

static bool
cpu_has(flow_hash_lanes lanes)
{
    return lanes <= widest_lanes;
}

// The hashes of count keys into out in order, in the lanes given, which the
// processor has.
template <typename Key>
static void
hash_in_lanes(const Key *keys, std::uint64_t *out, std::size_t count, flow_hash_lanes lanes)
{
    std::size_t i = 0;
    if constexpr (multiply_hash)
        lanes = flow_hash_lanes::scalar;
    if (lanes == flow_hash_lanes::avx512) {
        for (; i + 32 <= count; i += 32)
            hash_avx512<sip_lanes8, 4>(keys + i, out + i);
        for (; i + 8 <= count; i += 8)
            hash_avx512<sip_lanes8, 1>(keys + i, out + i);
        for (; i + 4 <= count; i += 4)
            hash_avx512<sip_lanes, 1>(keys + i, out + i);
    } else if (lanes == flow_hash_lanes::avx2) {
        for (; i + 16 <= count; i += 16)
            hash_avx2<4>(keys + i, out + i);
        for (; i + 8 <= count; i += 8)
            hash_avx2<2>(keys + i, out + i);
        for (; i + 4 <= count; i += 4)
            hash_avx2<1>(keys + i, out + i);
    }
    for (; i < count; i++)
        out[i] = key_hash(keys[i]);
}

int
flow_hashes(std::span<const flow_key> keys, std::uint64_t *out, flow_hash_lanes lanes)
{
    if (!cpu_has(lanes))
        return -1;
    hash_in_lanes(keys.data(), out, keys.size(), lanes);
    return 0;
}

int
flow_hashes(std::span<const flow_key6> keys, std::uint64_t *out, flow_hash_lanes lanes)
{
    if (!cpu_has(lanes))
        return -1;
    hash_in_lanes(keys.data(), out, keys.size(), lanes);
    return 0;
}

void
hash_keys(const flow_key *keys, std::uint64_t *out, std::size_t count)
{
    hash_in_lanes(keys, out, count, widest_lanes);
}

void
hash_keys(const flow_key6 *keys, std::uint64_t *out, std::size_t count)
{
    hash_in_lanes(keys, out, count, widest_lanes);
}
