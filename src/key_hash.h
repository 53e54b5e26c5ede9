// The flow index's keyed hash: SipHash-1-3 under the period's 128-bit key,
// one key at a time (inline here, for the lookup of every packet) or a
// run's keys side by side in the lanes of AVX-512 or AVX2 vectors, the kind
// chosen once from the processor's features. Knows keys, not records, the
// index or the table.
#pragma once

#include "packet.h"

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>

/*
 * The index's hash is SipHash-1-3, keyed with 128 bits from getrandom drawn
 * anew with each period's first record: a keyed function made for inputs
 * an attacker chooses, so that nobody who sends packets can know a set of
 * keys that collide. (The multiply-and-xor hash before it let 8 bits of a
 * destination address and 8 of its port fall into 256 hashes whatever the
 * seed.) It reads only the bytes a packet can set: 13 of an IPv4 key, 37
 * of an IPv6 one; the rest are always 0.
 */
inline std::uint64_t
le64(const std::uint8_t *bytes)
{
    std::uint64_t word;
    std::memcpy(&word, bytes, 8);
    if constexpr (std::endian::native == std::endian::big)
        word = __builtin_bswap64(word);
    return word;
}

struct sip_state {
    std::uint64_t v0, v1, v2, v3;

    [[gnu::always_inline]] void round()
    {
        v0 += v1;
        v1 = std::rotl(v1, 13) ^ v0;
        v0 = std::rotl(v0, 32);
        v2 += v3;
        v3 = std::rotl(v3, 16) ^ v2;
        v0 += v3;
        v3 = std::rotl(v3, 21) ^ v0;
        v2 += v1;
        v1 = std::rotl(v1, 17) ^ v2;
        v2 = std::rotl(v2, 32);
    }
    template <unsigned rounds>
    [[gnu::always_inline]] void compress(std::uint64_t m)
    {
        v3 ^= m;
#pragma GCC unroll 4
        for (unsigned i = 0; i < rounds; i++)
            round();
        v0 ^= m;
    }
};

inline sip_state
sip_start(const std::array<std::uint64_t, 2> &key)
{
    return {key[0] ^ 0x736f6d6570736575ULL, key[1] ^ 0x646f72616e646f6dULL, key[0] ^ 0x6c7967656e657261ULL,
            key[1] ^ 0x7465646279746573ULL};
}

// The period's hash key, drawn with its first record, and sip_start of it.
extern std::array<std::uint64_t, 2> hash_key;
extern sip_state hash_start;
// Draws a new hash key: 128 bits from getrandom. Before the system's random
// pool is ready (early boot) the clock and an address stand in.
void draw_hash_key();

// SipHash-c-d from the state of a key over size bytes of data, which may
// be read up to the end of the word that holds its last byte (a flow
// key's bytes are): the last word is read whole and the bytes past the
// data masked off.
template <unsigned c, unsigned d>
[[gnu::always_inline]] inline std::uint64_t
sip(sip_state s, const std::uint8_t *data, std::size_t size)
{
    std::size_t whole = size / 8 * 8;
#pragma GCC unroll 8
    for (std::size_t at = 0; at < whole; at += 8)
        s.compress<c>(le64(data + at));
    std::uint64_t last = std::uint64_t{size} << 56;
    if (size > whole)
        last |= le64(data + whole) & (~std::uint64_t{0} >> (64 - 8 * (size - whole)));
    s.compress<c>(last);
    s.v2 ^= 0xff;
#pragma GCC unroll 4
    for (unsigned i = 0; i < d; i++)
        s.round();
    return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}

// The index's hash of a flow key.
#ifndef NETTALD_BENCH_MULTIPLY_HASH
constexpr bool multiply_hash = false;

[[gnu::always_inline]] inline std::uint64_t
key_hash(const flow_key &key)
{
    return sip<1, 3>(hash_start, key.bytes.data(), 13);
}

[[gnu::always_inline]] inline std::uint64_t
key_hash(const flow_key6 &key)
{
    return sip<1, 3>(hash_start, key.bytes.data(), 37);
}
#else
/*
 * Only in build/bench/flow_table_bench_multiply, never in the daemon: the
 * multiply-and-xor hash the index had before SipHash, which an attacker
 * makes collide, so that bench/hash_cost.py can tell what the keyed hash
 * itself costs in the code as it stands. Hashed one key at a time as the
 * run's keys are made.
 */
constexpr bool multiply_hash = true;

[[gnu::always_inline]] inline std::uint64_t
key_hash(const flow_key &key)
{
    std::uint64_t lo, hi;
    std::memcpy(&lo, key.bytes.data(), 8);
    std::memcpy(&hi, key.bytes.data() + 8, 8);
    std::uint64_t h = (lo ^ hash_key[0]) * 0x9e3779b97f4a7c15ULL;
    h = (std::rotl(h, 29) ^ hi ^ hash_key[1]) * 0xbf58476d1ce4e5b9ULL;
    return h ^ (h >> 31);
}

[[gnu::always_inline]] inline std::uint64_t
key_hash(const flow_key6 &key)
{
    std::uint64_t w[5];
    std::memcpy(w, key.bytes.data(), sizeof w);
    std::uint64_t h = (w[0] ^ hash_key[0]) * 0x9e3779b97f4a7c15ULL;
    h = (std::rotl(h, 29) ^ w[1] ^ hash_key[1]) * 0xbf58476d1ce4e5b9ULL;
    h = (std::rotl(h, 29) ^ w[2]) * 0x9e3779b97f4a7c15ULL;
    h = (std::rotl(h, 29) ^ w[3]) * 0xbf58476d1ce4e5b9ULL;
    h = (std::rotl(h, 29) ^ w[4]) * 0x9e3779b97f4a7c15ULL;
    return h ^ (h >> 31);
}
#endif

// The hash of a key's source address alone, under the period's key, by
// which the flow table counts each source's records.
inline std::uint64_t
source_hash(const flow_key &key)
{
    return sip<1, 3>(hash_start, key.bytes.data(), 4);
}

inline std::uint64_t
source_hash(const flow_key6 &key)
{
    return sip<1, 3>(hash_start, key.bytes.data(), 16);
}

// SipHash-c-d of data under a 128-bit key (its two halves read
// little-endian from the key's bytes), as its authors define it; and the
// index's hash of a flow key, SipHash-1-3 under the period's hash key.
// Declared for the tests.
std::uint64_t siphash(unsigned c, unsigned d, const std::array<std::uint64_t, 2> &key,
                      std::span<const std::uint8_t> data);
std::uint64_t flow_hash(const flow_key &key);
std::uint64_t flow_hash(const flow_key6 &key);
// The vectors a run's keys are hashed in: the widest the processor has,
// unless a test or a benchmark asks for a narrower kind (scalar: none).
enum class flow_hash_lanes { scalar, avx2, avx512 };
// flow_hash of every key into out, in vectors of the kind given; -1 when
// the processor lacks it.
int flow_hashes(std::span<const flow_key> keys, std::uint64_t *out, flow_hash_lanes lanes);
int flow_hashes(std::span<const flow_key6> keys, std::uint64_t *out, flow_hash_lanes lanes);
// A run's hashes: key_hash of count keys into out in order, in the widest
// vectors the processor has.
void hash_keys(const flow_key *keys, std::uint64_t *out, std::size_t count);
void hash_keys(const flow_key6 *keys, std::uint64_t *out, std::size_t count);
