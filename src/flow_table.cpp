// Flow accounting. Records of both families live in 16384 chains whose
// bucket function and creation order fix what every listing shows; the
// records themselves sit in chunks where they stay, and an open-addressing
// index over the whole key finds one in O(1) expected however the bucket
// function clusters (on a LAN every flow lands in bucket 0). Touches no
// descriptor; reads only the settings, and asks the fragments room which
// flow a later fragment belongs to.
#include "flow_table.h"

#include "fragments.h"
#include "settings.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <sys/mman.h>
#include <sys/random.h>
#include <type_traits>
#include <utility>

std::array<record_number, hash_buckets> acct_hash;
std::uint32_t records_in_hash;
std::uint64_t overflow_packets;
std::uint64_t overflow_bytes;
std::uint64_t period_packets;
std::uint64_t period_bytes;
std::uint64_t record_failures;
int record_failure_errno;
std::uint64_t unknown_length_packets;

/*
 * Records are made in chunks, a mapping each, and never move: a record's
 * number (one more than the count of its family's records before it) names
 * its chunk and its place there, and the chains link records by number.
 * Every record of a chain is in a chunk of its family, and records_in_hash
 * counts the records of the chains. A record that could not get its memory
 * is never made or linked.
 *
 * The index is an open-addressing table (linear probing, power-of-two
 * capacity, at most three quarters full) of record numbers, with a byte per
 * entry beside them: 0 for a free entry, else 0x80 and 7 bits of the key's
 * hash. A probe reads a number and its record only where that tag
 * matches; the tags of a probe share a cache line, and the number's place
 * is known as soon as the tag's is, so a known flow costs about one wait
 * for memory more than its record. Every record has an entry in the index
 * or, while a growth copies entries, in the old index.
 *
 * A growth maps an index of twice the capacity, which takes the new
 * entries from then on, and copies the old entries over in steps, one at
 * the start of every account_packet, so that no packet waits while a
 * million entries move. A key is looked up in the new index, then in the
 * old one; an entry in either names the same record, so nothing is fixed
 * up and a fork may come between any two packets. Once every old entry is
 * copied the old index is retired. Steps allocate nothing. A growth ends
 * long before the new index is three quarters full, so that two never
 * overlap.
 *
 * Every mapping goes back to the system when its period ends instead of
 * staying with an allocator. A retired mapping is unmapped a piece per step
 * while no entries move: unmapping a large table at once takes some
 * milliseconds, which after a reset would add to the fork's
 * (bench/README.md). The chunks of a period wait in a directory of their
 * own, so that the reset writes into none of them (after a fork every page
 * written is a page copied).
 *
 * Mappings are made on 4 KiB pages: in a virtual machine a huge page's
 * first fault can hold a packet up for milliseconds. An index is offered
 * to huge pages once a growth has copied every entry into it: the entries
 * are spread over all of its pages by then, so that no packet faults in it
 * any more, and the kernel's khugepaged collapses it in the background; a
 * known flow's probe and a fork's copy of the page tables get cheaper. A
 * chunk is smaller than a huge page and a mapping of its own, so it stays
 * on 4 KiB pages (bench/README.md).
 */
namespace {

// A source address of the period: the first record it made, which holds
// the address, and how many records it has made; first 0: a free entry.
struct source_entry {
    record_number first;
    std::uint32_t records;
};

// tags[capacity] first, then numbers[capacity], then sources[capacity], in
// one mapping.
struct record_index {
    std::uint8_t *tags;
    record_number *numbers;
    source_entry *sources;
    std::size_t capacity;  // a power of two, or 0: no index
};

struct growth_state {
    record_index old;  // the index whose entries are copied; capacity 0: none
    std::size_t next;  // its next entry to copy
};

// What is left of a retired index's mapping.
struct retired_mapping {
    std::uint8_t *start;
    std::size_t size;
};

// The chunks of one family's records, in number order; count records made.
template <typename Record, unsigned shift>
struct record_chunks {
    using record_type = Record;
    static constexpr unsigned chunk_shift = shift;
    static constexpr std::uint32_t per_chunk = std::uint32_t{1} << shift;
    // Numbers have 31 bits.
    static constexpr std::uint32_t most = 0x7fffffff;
    static constexpr std::size_t chunk_bytes = std::size_t{per_chunk} * sizeof(Record);
    std::array<Record *, (std::size_t{most} + per_chunk) / per_chunk> chunks;
    std::uint32_t count;
};

using chunks4 = record_chunks<acct_record, 14>;
using chunks6 = record_chunks<acct_record6, 13>;

constexpr std::size_t index_initial_capacity = 4096;
// What one step may cost: a few page faults at worst; bench/README.md has
// what one takes here.
constexpr unsigned move_batch = 8;
constexpr unsigned scan_batch = 64;  // entries looked at per step at most
constexpr std::size_t release_piece = std::size_t{1} << 20;
// A chunk goes in one step.
static_assert(chunks4::chunk_bytes <= release_piece && chunks6::chunk_bytes <= release_piece);

}  // namespace

static record_index table;
static growth_state growth;
static std::array<retired_mapping, 4> retired;  // the indexes of two resets
static unsigned retired_count;
// The live chunks of each family, those of the period before, which steps
// unmap, and those of the held periods; the rest of the sets are empty.
static chunks4 chunk_sets4[2 + held_period_slots];
static chunks6 chunk_sets6[2 + held_period_slots];
static chunks4 *live4 = &chunk_sets4[0], *old4 = &chunk_sets4[1];
static chunks6 *live6 = &chunk_sets6[0], *old6 = &chunk_sets6[1];
static std::array<std::uint64_t, 2> hash_key;  // the period's, for SipHash
// Whether the period counts the records of each source, and how many
// sources have records.
static bool counting_sources;
static std::uint32_t sources_in_hash;
static std::array<record_number, hash_buckets> chain_tail;
static_assert(std::is_trivially_destructible_v<record_index>);
static_assert(std::is_trivially_destructible_v<growth_state>);
static_assert(std::is_trivially_destructible_v<chunks4>);
static_assert(std::is_trivially_destructible_v<chunks6>);

template <typename Chunks>
[[gnu::always_inline]] static inline typename Chunks::record_type *
record_in(const Chunks &set, record_number number)
{
    std::uint32_t i = (number & ~ipv6_record_bit) - 1;
    return &set.chunks[i >> Chunks::chunk_shift][i & (Chunks::per_chunk - 1)];
}

// The record of a number, of the key's family.
[[gnu::always_inline]] static inline acct_record *
record_at(const flow_key &, record_number number)
{
    return record_in(*live4, number);
}

[[gnu::always_inline]] static inline acct_record6 *
record_at(const flow_key6 &, record_number number)
{
    return record_in(*live6, number);
}

acct_record *
ipv4_record(record_number number)
{
    return number == no_record ? nullptr : record_in(*live4, number);
}

acct_record6 *
ipv6_record(record_number number)
{
    return number == no_record ? nullptr : record_in(*live6, number);
}

static record_number &
next_link(record_number number)
{
    return is_ipv6_record(number) ? ipv6_record(number)->next : ipv4_record(number)->next;
}

// --- keys ------------------------------------------------------------------

// A datagram whose length neither its header nor the kernel gives: counted
// in unknown_length_packets and in no record.
constexpr std::uint64_t unknown_length = UINT64_MAX;

// Offsets 0 to 63 hold every byte that an IPv4 key and length are made of.
using header_bytes = std::array<std::uint8_t, 64>;

// The packet itself when it covers the bytes read, else a copy in padded
// with the missing bytes 0: never bytes that an earlier packet left.
[[gnu::always_inline]] static inline const std::uint8_t *
covered_header(std::span<const std::uint8_t> packet, header_bytes &padded)
{
    std::size_t needed = 20;
    if (settings.verbose && !packet.empty())
        needed = std::max<std::size_t>(needed, 4 * (packet[0] & 0x0f) + 4);
    if (packet.size() >= needed)
        return packet.data();
    padded.fill(0);
    // An empty span may have no data at all.
    if (!packet.empty())
        std::memcpy(padded.data(), packet.data(), packet.size());
    return padded.data();
}

// The fragment offset of an IPv4 header, in 8-byte units, and whether more
// fragments follow.
[[gnu::always_inline]] static inline unsigned
fragment_offset(const std::uint8_t *p)
{
    return (unsigned{p[6]} << 8 | p[7]) & 0x1fff;
}

[[gnu::always_inline]] static inline bool
more_fragments(const std::uint8_t *p)
{
    return (p[6] & 0x20) != 0;
}

[[gnu::always_inline]] static inline flow_key
key_from_header(const std::uint8_t *p)
{
    flow_key key{};
    std::memcpy(key.bytes.data(), p + 12, 8);
    if (!settings.verbose)
        return key;

    std::uint8_t protocol = p[9];
    key.bytes[12] = protocol;
    // Past a fragment other than the first the ports are not in the packet.
    if (fragment_offset(p) != 0)
        return key;
    const std::uint8_t *transport = p + 4 * (p[0] & 0x0f);
    if (protocol == 6 || protocol == 17) {
        std::memcpy(key.bytes.data() + 8, transport, 4);
    } else if (protocol == 1) {
        key.bytes[9] = transport[0];   // type
        key.bytes[11] = transport[1];  // code
    }
    return key;
}

flow_key
make_flow_key(std::span<const std::uint8_t> packet)
{
    header_bytes padded;
    return key_from_header(covered_header(packet, padded));
}

// A byte of the packet, 0 past what was copied.
static std::uint8_t
byte_at(std::span<const std::uint8_t> packet, std::size_t at)
{
    return at < packet.size() ? packet[at] : 0;
}

namespace {
enum : std::uint8_t {
    hop_by_hop = 0,
    tcp = 6,
    udp = 17,
    routing = 43,
    fragment = 44,
    ah = 51,
    icmpv6 = 58,
    destination_options = 60,
};
}  // namespace

/*
 * The upper-layer protocol is found by walking the extension headers, in
 * whatever order they come. Each gives the next header's type in its first
 * byte and its length in the second: in 8-byte units beyond the first 8,
 * or for AH in 4-byte units beyond the first 8. A fragment header is 8
 * bytes; past a fragment other than the first the ports are not in the
 * packet. ESP (50) hides what follows it and "no next header" (59) says
 * nothing does: like any other protocol without ports they end the walk
 * with ports 0. The walk ends at the first header that starts past the
 * copy, whose type is then the protocol; bytes of a header that the copy
 * cut count as 0, as for IPv4. Each header is at least 8 bytes, so the
 * walk ends within the copy's length.
 */
static flow_key6
walk_key6(std::span<const std::uint8_t> packet, std::size_t &fragment_at)
{
    fragment_at = 0;
    flow_key6 key{};
    std::size_t have = std::min<std::size_t>(packet.size(), 40);
    if (have > 8)
        std::memcpy(key.bytes.data(), packet.data() + 8, have - 8);
    if (!settings.verbose)
        return key;

    std::uint8_t next = byte_at(packet, 6);
    std::size_t at = 40;
    bool ports = true;
    while (at < packet.size()) {
        if (next == hop_by_hop || next == routing || next == destination_options) {
            next = packet[at];
            at += 8 * (std::size_t{byte_at(packet, at + 1)} + 1);
        } else if (next == ah) {
            next = packet[at];
            at += 4 * (std::size_t{byte_at(packet, at + 1)} + 2);
        } else if (next == fragment) {
            fragment_at = at;
            next = packet[at];
            ports = ((byte_at(packet, at + 2) << 8 | byte_at(packet, at + 3)) & 0xfff8) == 0;
            at += 8;
            if (!ports)
                break;
        } else {
            break;
        }
    }
    key.bytes[36] = next;
    if (!ports || at >= packet.size())
        return key;
    if (next == tcp || next == udp) {
        for (std::size_t i = 0; i < 4; i++)
            key.bytes[32 + i] = byte_at(packet, at + i);
    } else if (next == icmpv6) {
        key.bytes[33] = packet[at];               // type
        key.bytes[35] = byte_at(packet, at + 1);  // code
    }
    return key;
}

flow_key6
make_flow_key6(std::span<const std::uint8_t> packet)
{
    std::size_t fragment_at;
    return walk_key6(packet, fragment_at);
}

/*
 * The bytes of an IPv6 datagram: 40 and its payload length. The kernel has
 * checked that length against the packet, except where it is 0: a BIG TCP
 * packet of more than 64 KiB, a jumbogram, or a sender's forgery (a
 * hop-by-hop header of padding alone is delivered all the same). Then the
 * kernel's length counts, else a jumbo payload option (which the kernel
 * checked), else the length is unknown. A copy too short to hold the length
 * field counts its missing bytes as 0, as ever.
 */
[[gnu::always_inline]] static inline std::uint64_t
ipv6_length(std::span<const std::uint8_t> packet, std::uint32_t kernel_length)
{
    std::uint32_t payload = std::uint32_t{byte_at(packet, 4)} << 8 | byte_at(packet, 5);
    if (payload != 0 || packet.size() < 6) [[likely]]
        return 40 + payload;
    if (kernel_length != 0)
        return kernel_length;
    if (byte_at(packet, 6) != hop_by_hop)
        return unknown_length;
    std::size_t end = std::min(packet.size(), 40 + 8 * (std::size_t{byte_at(packet, 41)} + 1));
    for (std::size_t at = 42; at + 1 < end;) {
        std::uint8_t option = packet[at];
        if (option == 0) {  // Pad1
            at++;
            continue;
        }
        std::size_t size = packet[at + 1];
        if (option == 0xc2 && size == 4 && at + 6 <= end)
            return 40 + (std::uint64_t{packet[at + 2]} << 24 | std::uint64_t{packet[at + 3]} << 16 |
                         std::uint64_t{packet[at + 4]} << 8 | packet[at + 5]);
        at += 2 + size;
    }
    return unknown_length;
}

// Assembled byte by byte, first byte least significant, so that every host
// puts a flow into the same bucket; on little-endian hosts this is a load.
static std::uint32_t
le_bytes(const std::uint8_t *bytes, std::size_t count)
{
    std::uint32_t value = 0;
    for (std::size_t i = 0; i < count; i++)
        value |= std::uint32_t{bytes[i]} << (8 * i);
    return value;
}

unsigned
bucket_index(const flow_key &key)
{
    const std::uint8_t *k = key.bytes.data();
    std::uint32_t a = le_bytes(k, 4), b = le_bytes(k + 4, 4);
    std::uint32_t p = le_bytes(k + 8, 2), q = le_bytes(k + 10, 2);
    return ((a ^ b) + p + q) & (hash_buckets - 1);
}

// As for IPv4, each address folded to 32 bits by the xor of its words.
unsigned
bucket_index(const flow_key6 &key)
{
    const std::uint8_t *k = key.bytes.data();
    std::uint32_t a = 0, b = 0;
    for (std::size_t i = 0; i < 16; i += 4) {
        a ^= le_bytes(k + i, 4);
        b ^= le_bytes(k + 16 + i, 4);
    }
    std::uint32_t p = le_bytes(k + 32, 2), q = le_bytes(k + 34, 2);
    return ((a ^ b) + p + q) & (hash_buckets - 1);
}

/*
 * The index's hash is SipHash-1-3, keyed with 128 bits from getrandom drawn
 * anew with each period's first record: a keyed function made for inputs
 * an attacker chooses, so that nobody who sends packets can know a set of
 * keys that collide. (The multiply-and-xor hash before it let 8 bits of a
 * destination address and 8 of its port fall into 256 hashes whatever the
 * seed.) It reads only the bytes a packet can set: 13 of an IPv4 key, 37
 * of an IPv6 one; the rest are always 0.
 */
static std::uint64_t
le64(const std::uint8_t *bytes)
{
    std::uint64_t word;
    std::memcpy(&word, bytes, 8);
    if constexpr (std::endian::native == std::endian::big)
        word = __builtin_bswap64(word);
    return word;
}

namespace {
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
}  // namespace

static sip_state
sip_start(const std::array<std::uint64_t, 2> &key)
{
    return {key[0] ^ 0x736f6d6570736575ULL, key[1] ^ 0x646f72616e646f6dULL, key[0] ^ 0x6c7967656e657261ULL,
            key[1] ^ 0x7465646279746573ULL};
}

static sip_state hash_start;  // sip_start of the period's hash key

// SipHash-c-d from the state of a key over size bytes of data, which may
// be read up to the end of the word that holds its last byte (a flow
// key's bytes are): the last word is read whole and the bytes past the
// data masked off.
template <unsigned c, unsigned d>
[[gnu::always_inline]] static inline std::uint64_t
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

// The data goes into a buffer whose bytes past it are all ones, so that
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

#ifndef NETTALD_BENCH_MULTIPLY_HASH
constexpr bool multiply_hash = false;

[[gnu::always_inline]] static inline std::uint64_t
key_hash(const flow_key &key)
{
    return sip<1, 3>(hash_start, key.bytes.data(), 13);
}

[[gnu::always_inline]] static inline std::uint64_t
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

[[gnu::always_inline]] static inline std::uint64_t
key_hash(const flow_key &key)
{
    std::uint64_t lo, hi;
    std::memcpy(&lo, key.bytes.data(), 8);
    std::memcpy(&hi, key.bytes.data() + 8, 8);
    std::uint64_t h = (lo ^ hash_key[0]) * 0x9e3779b97f4a7c15ULL;
    h = (std::rotl(h, 29) ^ hi ^ hash_key[1]) * 0xbf58476d1ce4e5b9ULL;
    return h ^ (h >> 31);
}

[[gnu::always_inline]] static inline std::uint64_t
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

// The hash of a record's key, found by its number.
static std::uint64_t
record_hash(record_number number)
{
    return is_ipv6_record(number) ? key_hash(ipv6_record(number)->key) : key_hash(ipv4_record(number)->key);
}

constexpr record_number
family_bit(const flow_key &)
{
    return 0;
}

constexpr record_number
family_bit(const flow_key6 &)
{
    return ipv6_record_bit;
}

// The index slot comes from the low bits of the hash, the tag from the top.
static std::uint8_t
hash_tag(std::uint64_t h)
{
    return static_cast<std::uint8_t>(h >> 57 | 0x80);
}

// --- mappings --------------------------------------------------------------

// Zeroed pages of a mapping of their own; nullptr with errno when memory
// runs out.
static void *
map_pages(std::size_t size)
{
    void *mapped = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mapped == MAP_FAILED)
        return nullptr;
    madvise(mapped, size, MADV_NOHUGEPAGE);  // advice only
    return mapped;
}

// A mapping that no packet faults in any more.
static void
offer_huge_pages(void *start, std::size_t size)
{
    madvise(start, size, MADV_HUGEPAGE);  // advice only
}

static std::size_t
index_size(std::size_t capacity)
{
    return capacity * (1 + sizeof(record_number) + sizeof(source_entry));
}

static record_index
map_index(std::size_t capacity)
{
    void *mapped = map_pages(index_size(capacity));
    if (mapped == nullptr)
        return {};
    auto *tags = static_cast<std::uint8_t *>(mapped);
    auto *numbers = reinterpret_cast<record_number *>(tags + capacity);
    return {tags, numbers, reinterpret_cast<source_entry *>(numbers + capacity), capacity};
}

// Hands an index's mapping to the steps that unmap it, or unmaps it now
// when it is one piece.
static void
retire(const record_index &t)
{
    if (t.capacity == 0)
        return;
    retired_mapping m{t.tags, index_size(t.capacity)};
    if (m.size <= release_piece) {
        munmap(m.start, m.size);
        return;
    }
    if (retired_count == retired.size()) {
        munmap(retired[0].start, retired[0].size);
        std::copy(retired.begin() + 1, retired.end(), retired.begin());
        retired_count--;
    }
    retired[retired_count++] = m;
}

// Unmaps the last chunk of set; false when it has none.
template <typename Chunks>
static bool
unmap_last_chunk(Chunks &set)
{
    if (set.count == 0)
        return false;
    std::size_t last = (set.count - 1) / Chunks::per_chunk;
    munmap(set.chunks[last], Chunks::chunk_bytes);
    set.chunks[last] = nullptr;
    set.count = static_cast<std::uint32_t>(last * Chunks::per_chunk);
    return true;
}

// The live chunks become the retired ones; any that steps have not
// unmapped yet go at once (only a period shorter than that leaves any).
template <typename Chunks>
static void
retire_chunks(Chunks *&live, Chunks *&old)
{
    while (unmap_last_chunk(*old))
        ;
    std::swap(live, old);
}

// The next record of a family; nullptr with errno when memory runs out.
template <typename Chunks>
static typename Chunks::record_type *
new_record(Chunks &set)
{
    std::uint32_t i = set.count;
    if (i == Chunks::most) {
        errno = ENOMEM;
        return nullptr;
    }
    auto &chunk = set.chunks[i / Chunks::per_chunk];
    if (chunk == nullptr) {
        chunk = static_cast<typename Chunks::record_type *>(map_pages(Chunks::chunk_bytes));
        if (chunk == nullptr)
            return nullptr;
    }
    set.count++;
    return &chunk[i % Chunks::per_chunk];
}

// --- the index -------------------------------------------------------------

static void
insert_entry(record_index &t, std::uint64_t h, record_number number)
{
    std::size_t mask = t.capacity - 1;
    std::size_t i = h & mask;
    while (t.tags[i] != 0)
        i = (i + 1) & mask;
    t.numbers[i] = number;
    t.tags[i] = hash_tag(h);
}

// --- sources ----------------------------------------------------------------

/*
 * Near the threshold (its last tenth) a source that holds more than its
 * share of the records gets no new record of a flow of its own: its new
 * flows go to one record of its own for all other destinations (the key
 * of the source alone, every other byte 0), so that the room left goes to
 * other hosts. A source's share is the mean of the sources that have
 * records, and half of the records while it is the only one: a sender
 * alone from a period's start would otherwise fill the table before anyone
 * else came. Below that point, and while no source holds more than its
 * share, nothing differs; what finds no room still goes to the threshold
 * line.
 *
 * Each source is counted in the index's third array: the number of the
 * first record it made, which holds its address, and how many it has
 * made. Sources are at most as many as records, so the array, of the
 * index's capacity, is never fuller than the index; it grows with it, its
 * entries copied by the same steps and found in the new index first, as
 * the records' entries are. Only a period whose threshold has a last tenth
 * counts them, and only at new records: a known flow's packet never looks.
 */
static std::uint64_t
source_hash(const flow_key &key)
{
    return sip<1, 3>(hash_start, key.bytes.data(), 4);
}

static std::uint64_t
source_hash(const flow_key6 &key)
{
    return sip<1, 3>(hash_start, key.bytes.data(), 16);
}

static bool
same_source(const flow_key &a, const flow_key &b)
{
    return std::memcmp(a.bytes.data(), b.bytes.data(), 4) == 0;
}

static bool
same_source(const flow_key6 &a, const flow_key6 &b)
{
    return std::memcmp(a.bytes.data(), b.bytes.data(), 16) == 0;
}

// The key of a source's record for all other destinations.
static flow_key
all_destinations(const flow_key &key)
{
    flow_key all{};
    std::memcpy(all.bytes.data(), key.bytes.data(), 4);
    return all;
}

static flow_key6
all_destinations(const flow_key6 &key)
{
    flow_key6 all{};
    std::memcpy(all.bytes.data(), key.bytes.data(), 16);
    return all;
}

static void
insert_source(record_index &t, std::uint64_t h, source_entry entry)
{
    std::size_t mask = t.capacity - 1;
    std::size_t i = h & mask;
    while (t.sources[i].first != no_record)
        i = (i + 1) & mask;
    t.sources[i] = entry;
}

template <typename Key>
static source_entry *
find_source_in(const record_index &t, const Key &key, std::uint64_t h)
{
    std::size_t mask = t.capacity - 1;
    for (std::size_t i = h & mask; t.sources[i].first != no_record; i = (i + 1) & mask) {
        record_number first = t.sources[i].first;
        if ((first & ipv6_record_bit) == family_bit(key) && same_source(record_at(key, first)->key, key))
            return &t.sources[i];
    }
    return nullptr;
}

// The entry of key's source, or nullptr; the period has an index.
template <typename Key>
static source_entry *
find_source(const Key &key, std::uint64_t h)
{
    if (source_entry *entry = find_source_in(table, key, h))
        return entry;
    if (growth.old.capacity == 0)
        return nullptr;
    return find_source_in(growth.old, key, h);
}

// Counts record number, just made for key, to its source.
template <typename Key>
static void
count_source(const Key &key, record_number number)
{
    std::uint64_t h = source_hash(key);
    if (source_entry *entry = find_source(key, h)) {
        entry->records++;
        return;
    }
    insert_source(table, h, {number, 1});
    sources_in_hash++;
}

// Where the threshold's last tenth begins; none below a threshold of 10.
static std::uint32_t
share_point()
{
    std::int32_t threshold = settings.threshold;
    return threshold < 10 ? UINT32_MAX : static_cast<std::uint32_t>(threshold - threshold / 10);
}

template <typename Key>
[[gnu::noinline]] static bool
holds_more_than_share(const Key &key)
{
    if (!counting_sources || table.capacity == 0)
        return false;
    const source_entry *entry = find_source(key, source_hash(key));
    return entry != nullptr &&
           std::uint64_t{entry->records} * std::max(sources_in_hash, 2u) > records_in_hash;
}

// The hash of the source of a record, found by its number.
static std::uint64_t
record_source_hash(record_number number)
{
    return is_ipv6_record(number) ? source_hash(ipv6_record(number)->key)
                                  : source_hash(ipv4_record(number)->key);
}

// Copies up to move_batch entries of the old index, records' and sources'
// alike; after its last entry it is retired.
static void
copy_step()
{
    for (unsigned moved = 0, looked = 0; moved < move_batch && looked < scan_batch; looked++) {
        std::size_t i = growth.next++;
        if (growth.old.tags[i] != 0) {
            record_number number = growth.old.numbers[i];
            insert_entry(table, record_hash(number), number);
            moved++;
        }
        if (growth.old.sources[i].first != no_record) {
            source_entry entry = growth.old.sources[i];
            insert_source(table, record_source_hash(entry.first), entry);
            moved++;
        }
        if (growth.next == growth.old.capacity) {
            offer_huge_pages(table.tags, index_size(table.capacity));
            retire(growth.old);
            growth = growth_state{};
            return;
        }
    }
}

static void
release_step()
{
    if (unmap_last_chunk(*old4) || unmap_last_chunk(*old6))
        return;
    retired_mapping &m = retired[retired_count - 1];
    std::size_t piece = std::min(release_piece, m.size);
    munmap(m.start + m.size - piece, piece);
    m.size -= piece;
    if (m.size == 0)
        retired_count--;
}

static bool
steps_pending()
{
    return growth.old.capacity != 0 || retired_count != 0 || old4->count != 0 || old6->count != 0;
}

[[gnu::noinline]] static void
table_step()
{
    if (growth.old.capacity != 0)
        copy_step();
    else
        release_step();
}

// Maps the index of twice the capacity, which takes new entries from now
// on while the steps copy the old ones over; -1 with errno when memory runs
// out, and then the index is as it was.
static int
growth_start()
{
    record_index grown = map_index(2 * table.capacity);
    if (grown.capacity == 0)
        return -1;
    growth = growth_state{table, 0};
    table = grown;
    return 0;
}

// The first index of a period, with a new hash key. Before the system's
// random pool is ready (early boot) the clock and the address stand in.
static int
table_start()
{
    table = map_index(index_initial_capacity);
    if (table.capacity == 0)
        return -1;
    counting_sources = settings.threshold >= 10;
    if (getrandom(hash_key.data(), sizeof hash_key, GRND_NONBLOCK) != sizeof hash_key) {
        timespec now{};
        clock_gettime(CLOCK_MONOTONIC, &now);
        hash_key[0] ^=
            static_cast<std::uint64_t>(std::time(nullptr)) ^ reinterpret_cast<std::uintptr_t>(&table);
        hash_key[1] ^= static_cast<std::uint64_t>(now.tv_sec) << 32 ^ static_cast<std::uint64_t>(now.tv_nsec);
    }
    hash_start = sip_start(hash_key);
    return 0;
}

template <typename Key>
[[gnu::always_inline]] static inline auto *
find_in(const record_index &t, const Key &key, std::uint64_t h)
{
    using record_type = std::remove_pointer_t<decltype(record_at(key, 1))>;
    std::size_t mask = t.capacity - 1;
    std::uint8_t tag = hash_tag(h);
    for (std::size_t i = h & mask; t.tags[i] != 0; i = (i + 1) & mask) {
        if (t.tags[i] != tag)
            continue;
        record_number number = t.numbers[i];
        if ((number & ipv6_record_bit) != family_bit(key))
            continue;
        record_type *record = record_at(key, number);
        if (record->key == key)
            return record;
    }
    return static_cast<record_type *>(nullptr);
}

// The record of key, whose hash under the period's hash key is h, or nullptr;
// the period has an index.
template <typename Key>
[[gnu::always_inline]] static inline auto *
find_hashed(const Key &key, std::uint64_t h)
{
    using record_type = std::remove_pointer_t<decltype(record_at(key, 1))>;
    if (record_type *record = find_in(table, key, h))
        return record;
    if (growth.old.capacity == 0)
        return static_cast<record_type *>(nullptr);
    return find_in(growth.old, key, h);
}

// The record of key, or nullptr.
template <typename Key>
[[gnu::always_inline]] static inline auto *
find_record(const Key &key)
{
    using record_type = std::remove_pointer_t<decltype(record_at(key, 1))>;
    if (table.capacity == 0)
        return static_cast<record_type *>(nullptr);
    return find_hashed(key, key_hash(key));
}

// Makes the record of a new flow and links it at the end of its chain; -1
// with errno when memory runs out. Out of line, so that the path of known
// flows stays short.
template <typename Key>
[[gnu::noinline]] static int
add_record(const Key &key, std::uint64_t length)
{
    // Up to three quarters full, a probe reaches an entry in 2.5 slots on
    // average and a free one in 8.5, most of their tags on one cache line.
    if (table.capacity == 0) {
        if (table_start() == -1)
            return -1;
    } else if (records_in_hash + std::size_t{1} > table.capacity / 4 * 3 && growth.old.capacity == 0) {
        if (growth_start() == -1)
            return -1;
    }
    // Never taken with the step sizes above; it keeps a probe from ever
    // meeting a full index.
    while (records_in_hash + std::size_t{1} > table.capacity / 8 * 7 && growth.old.capacity != 0)
        copy_step();

    record_number number;
    if constexpr (std::is_same_v<Key, flow_key>) {
        acct_record *record = new_record(*live4);
        if (record == nullptr)
            return -1;
        *record = acct_record{key, std::time(nullptr), 1, length, no_record};
        number = live4->count;
    } else {
        acct_record6 *record = new_record(*live6);
        if (record == nullptr)
            return -1;
        *record = acct_record6{key, 1, length, static_cast<std::uint32_t>(std::time(nullptr)), no_record};
        number = live6->count | ipv6_record_bit;
    }
    insert_entry(table, key_hash(key), number);
    unsigned bucket = bucket_index(key);
    if (acct_hash[bucket] == no_record)
        acct_hash[bucket] = number;
    else
        next_link(chain_tail[bucket]) = number;
    chain_tail[bucket] = number;
    records_in_hash++;
    if (counting_sources)
        count_source(key, number);
    return 0;
}

// record is key's, or nullptr when it has none.
template <typename Key, typename Record>
[[gnu::always_inline]] static inline void
account_in(Record *record, const Key &key, std::uint64_t length)
{
    if (length == unknown_length) [[unlikely]] {
        unknown_length_packets++;
        return;  // in no record, nor in the period's totals
    }
    if (record != nullptr) {
        record->packets++;
        record->bytes += length;
    } else if (records_in_hash >= static_cast<std::uint32_t>(settings.threshold) ||
               add_record(key, length) == -1) {
        overflow_packets++;
        overflow_bytes += length;
        if (records_in_hash < static_cast<std::uint32_t>(settings.threshold)) {
            record_failures++;
            record_failure_errno = errno;
        }
    }
    period_packets++;
    period_bytes += length;
}

// As account_in, but near the threshold a new flow of a source that holds
// more than its share goes to the source's record for all other
// destinations.
template <typename Key, typename Record>
[[gnu::always_inline]] static inline void
account_shared(Record *record, const Key &key, std::uint64_t length)
{
    if (record == nullptr && records_in_hash >= share_point() && holds_more_than_share(key)) [[unlikely]] {
        Key all = all_destinations(key);
        account_in(find_record(all), all, length);
        return;
    }
    account_in(record, key, length);
}

template <typename Key>
[[gnu::always_inline]] static inline void
account(const Key &key, std::uint64_t length)
{
    account_shared(find_record(key), key, length);
}

/*
 * In verbose statistic each fragment is billed to its datagram's flow: a
 * first fragment's transport is remembered under the datagram's name, and
 * a later one takes it from there. A later fragment whose first was not
 * seen (it comes last, or was evicted) keeps ports 0 and the protocol its
 * own header names; its payload is never read. An atomic fragment (offset
 * 0, no more to come) is a whole datagram.
 */
// The key by value both ways: a key whose address escaped into this call
// would live in memory on the path of every packet, which cost the known
// flows' path two thirds of its rate (bench/README.md).
[[gnu::noinline]] static flow_key
attribute_fragment(const std::uint8_t *header, flow_key key)
{
    fragment_name name{};
    std::memcpy(name.bytes.data(), header + 12, 4);
    std::memcpy(name.bytes.data() + 16, header + 16, 4);
    std::memcpy(name.bytes.data() + 32, header + 4, 2);
    name.bytes[36] = header[9];
    name.bytes[37] = 4;
    fragment_transport transport;
    if (fragment_offset(header) == 0) {
        transport.protocol = key.bytes[12];
        std::memcpy(transport.ports.data(), key.bytes.data() + 8, 4);
        fragment_remember(name, transport, std::time(nullptr));
    } else if (fragment_recall(name, transport, std::time(nullptr))) {
        std::memcpy(key.bytes.data() + 8, transport.ports.data(), 4);
    }
    return key;
}

[[gnu::noinline]] static void
attribute_fragment6(std::span<const std::uint8_t> packet, std::size_t at, flow_key6 &key)
{
    std::uint16_t field = static_cast<std::uint16_t>(byte_at(packet, at + 2) << 8 | byte_at(packet, at + 3));
    if (field == 0)
        return;  // atomic
    fragment_name name{};
    std::memcpy(name.bytes.data(), key.bytes.data(), 32);
    for (std::size_t i = 0; i < 4; i++)
        name.bytes[32 + i] = byte_at(packet, at + 4 + i);
    name.bytes[36] = packet[at];
    name.bytes[37] = 6;
    fragment_transport transport;
    if ((field & 0xfff8) == 0) {
        transport.protocol = key.bytes[36];
        std::memcpy(transport.ports.data(), key.bytes.data() + 32, 4);
        fragment_remember(name, transport, std::time(nullptr));
    } else if (fragment_recall(name, transport, std::time(nullptr))) {
        key.bytes[36] = transport.protocol;
        std::memcpy(key.bytes.data() + 32, transport.ports.data(), 4);
    }
}

// The key and length of an IPv4 datagram: its total length, or where that
// is 0 (a BIG TCP packet of more than 64 KiB) the kernel's; a copy too
// short to hold the field counts its missing bytes as 0, as ever.
[[gnu::always_inline]] static inline flow_key
ipv4_key(std::span<const std::uint8_t> packet, std::uint32_t kernel_length, std::uint64_t &length)
{
    header_bytes padded;
    const std::uint8_t *header = covered_header(packet, padded);
    length = std::uint32_t{header[2]} << 8 | header[3];
    if (length == 0 && packet.size() >= 4) [[unlikely]]
        length = kernel_length != 0 ? kernel_length : unknown_length;
    flow_key key = key_from_header(header);
    if (settings.verbose && (fragment_offset(header) != 0 || more_fragments(header))) [[unlikely]]
        key = attribute_fragment(header, key);
    return key;
}

[[gnu::always_inline]] static inline flow_key6
ipv6_key(std::span<const std::uint8_t> packet)
{
    std::size_t fragment_at;
    flow_key6 key = walk_key6(packet, fragment_at);
    if (fragment_at != 0 && settings.verbose) [[unlikely]]
        attribute_fragment6(packet, fragment_at, key);
    return key;
}

void
account_packet(std::span<const std::uint8_t> packet, std::uint32_t length)
{
    if (steps_pending()) [[unlikely]]
        table_step();

    std::uint64_t bytes;
    flow_key key = ipv4_key(packet, length, bytes);
    account(key, bytes);
}

void
account_ipv6_packet(std::span<const std::uint8_t> packet, std::uint32_t length)
{
    if (steps_pending()) [[unlikely]]
        table_step();

    account(ipv6_key(packet), ipv6_length(packet, length));
}

/*
 * A run is accounted in three passes over up to run_batch packets: the
 * first makes each key, hashes them and prefetches the index lines their
 * probes start on; the second, once those lines are likely in, reads the
 * first entry whose tag matches and prefetches the record it names; the
 * third accounts the packets in order as account_packet does, steps and
 * all. The first two only read the index and prefetch, so a growth or a
 * new record in the third leaves at worst a useless prefetch. The keys
 * wait in arrays of each family, in the run's order, rather than being
 * made twice; the hash is kept only while the hash key cannot change, that
 * is while the period has an index.
 */
constexpr std::size_t run_batch = 32;

namespace {
// A run's keys and hashes by family, in the order of the run; each packet's
// place there, and its length.
struct run_keys {
    std::array<flow_key, run_batch> keys4;
    std::array<flow_key6, run_batch> keys6;
    std::array<std::uint64_t, run_batch> hashes4, hashes6;
    std::array<std::uint8_t, run_batch> place;
    std::array<std::uint64_t, run_batch> lengths;
};
}  // namespace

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
hash_keys(const Key *keys, std::uint64_t *out, std::size_t count, flow_hash_lanes lanes)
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
    hash_keys(keys.data(), out, keys.size(), lanes);
    return 0;
}

int
flow_hashes(std::span<const flow_key6> keys, std::uint64_t *out, flow_hash_lanes lanes)
{
    if (!cpu_has(lanes))
        return -1;
    hash_keys(keys.data(), out, keys.size(), lanes);
    return 0;
}

static void
prefetch_probe(const record_index &t, std::uint64_t h)
{
    std::size_t i = h & (t.capacity - 1);
    __builtin_prefetch(&t.tags[i]);
    __builtin_prefetch(&t.numbers[i]);
}

// The record of the first entry of the probe whose tag matches; it is the
// key's record in all but one case in 128 per entry passed.
template <typename Key>
static void
prefetch_record(const record_index &t, const Key &key, std::uint64_t h)
{
    std::size_t mask = t.capacity - 1;
    std::uint8_t tag = hash_tag(h);
    for (std::size_t i = h & mask; t.tags[i] != 0; i = (i + 1) & mask) {
        record_number number = t.numbers[i];
        if (t.tags[i] == tag && (number & ipv6_record_bit) == family_bit(key)) {
            // Half of the IPv4 records straddle two lines.
            auto *record = record_at(key, number);
            __builtin_prefetch(record, 1);
            __builtin_prefetch(reinterpret_cast<const char *>(record + 1) - 1, 1);
            return;
        }
    }
}

// The index lines that count keys' probes start on.
static void
prefetch_probes(const std::uint64_t *hashes, std::size_t count)
{
    for (std::size_t i = 0; i < count; i++) {
        prefetch_probe(table, hashes[i]);
        if (growth.old.capacity != 0)
            prefetch_probe(growth.old, hashes[i]);
    }
}

template <typename Key>
static void
prefetch_records(const Key *keys, const std::uint64_t *hashes, std::size_t count)
{
    for (std::size_t i = 0; i < count; i++)
        prefetch_record(table, keys[i], hashes[i]);
}

static void
account_batch(std::span<const run_packet> run, run_keys &k)
{
    std::size_t count4 = 0, count6 = 0;
    for (std::size_t i = 0; i < run.size(); i++) {
        const run_packet &p = run[i];
        if (p.ipv6) {
            k.keys6[count6] = ipv6_key(p.bytes);
            k.lengths[i] = ipv6_length(p.bytes, p.length);
            if constexpr (multiply_hash)
                k.hashes6[count6] = key_hash(k.keys6[count6]);
            k.place[i] = static_cast<std::uint8_t>(count6++);
        } else {
            k.keys4[count4] = ipv4_key(p.bytes, p.length, k.lengths[i]);
            if constexpr (multiply_hash)
                k.hashes4[count4] = key_hash(k.keys4[count4]);
            k.place[i] = static_cast<std::uint8_t>(count4++);
        }
    }
    if constexpr (!multiply_hash) {
        hash_keys(k.keys4.data(), k.hashes4.data(), count4, widest_lanes);
        hash_keys(k.keys6.data(), k.hashes6.data(), count6, widest_lanes);
    }
    prefetch_probes(k.hashes4.data(), count4);
    prefetch_probes(k.hashes6.data(), count6);
    prefetch_records(k.keys4.data(), k.hashes4.data(), count4);
    prefetch_records(k.keys6.data(), k.hashes6.data(), count6);
    for (std::size_t i = 0; i < run.size(); i++) {
        if (steps_pending()) [[unlikely]]
            table_step();
        std::size_t at = k.place[i];
        if (run[i].ipv6)
            account_shared(find_hashed(k.keys6[at], k.hashes6[at]), k.keys6[at], k.lengths[i]);
        else
            account_shared(find_hashed(k.keys4[at], k.hashes4[at]), k.keys4[at], k.lengths[i]);
    }
}

void
account_packets(std::span<const run_packet> run)
{
    run_keys k;
    while (!run.empty()) {
        // Without an index the first new flow draws the hash key; a packet on
        // its own has nothing to overlap with.
        if (table.capacity == 0 || run.size() == 1) {
            const run_packet &p = run.front();
            if (p.ipv6)
                account_ipv6_packet(p.bytes, p.length);
            else
                account_packet(p.bytes, p.length);
            run = run.subspan(1);
            continue;
        }
        std::size_t n = std::min(run.size(), run_batch);
        account_batch(run.first(n), k);
        run = run.subspan(n);
    }
}

// Every period starts with no memory of the last: a burst of flows in one
// period holds nothing in the next.
void
reset_acct_hash()
{
    retire(growth.old);
    retire(table);
    table = record_index{};
    growth = growth_state{};
    retire_chunks(live4, old4);
    retire_chunks(live6, old6);
    acct_hash.fill(no_record);
    chain_tail.fill(no_record);

    overflow_bytes = 0;
    overflow_packets = 0;
    unknown_length_packets = 0;
    records_in_hash = 0;
    period_packets = period_bytes = record_failures = 0;
    sources_in_hash = 0;
}

// --- held periods ------------------------------------------------------------

namespace {

struct held_period {
    chunks4 *set4;  // nullptr: the slot is free
    chunks6 *set6;
    std::array<record_number, hash_buckets> heads;
    std::uint32_t records;
    std::uint64_t overflow_packets, overflow_bytes, packets, bytes, failures;
};

}  // namespace

static std::array<held_period, held_period_slots> held;
static_assert(std::is_trivially_destructible_v<held_period>);

// A set that no period uses: there is always one, for the sets outnumber
// the live, the old and the held ones but the slot being filled.
template <typename Chunks, std::size_t n>
static Chunks *
free_set(Chunks (&sets)[n], const Chunks *live, const Chunks *old, Chunks *held_period::*member)
{
    for (Chunks &set : sets) {
        bool used = &set == live || &set == old;
        for (const held_period &h : held)
            used = used || h.*member == &set;
        if (!used)
            return &set;
    }
    return nullptr;  // not reached
}

void
hold_acct_hash(unsigned slot)
{
    held_period &h = held[slot];
    h.set4 = live4;
    h.set6 = live6;
    live4 = free_set(chunk_sets4, h.set4, old4, &held_period::set4);
    live6 = free_set(chunk_sets6, h.set6, old6, &held_period::set6);
    h.heads = acct_hash;
    h.records = records_in_hash;
    h.overflow_packets = overflow_packets;
    h.overflow_bytes = overflow_bytes;
    h.packets = period_packets;
    h.bytes = period_bytes;
    h.failures = record_failures;
    // The live chunks are new and empty: the reset retires none of the
    // held period's.
    reset_acct_hash();
}

void
swap_held_period(unsigned slot)
{
    held_period &h = held[slot];
    std::swap(h.set4, live4);
    std::swap(h.set6, live6);
    std::swap(h.heads, acct_hash);
    std::swap(h.records, records_in_hash);
    std::swap(h.overflow_packets, overflow_packets);
    std::swap(h.overflow_bytes, overflow_bytes);
    std::swap(h.packets, period_packets);
    std::swap(h.bytes, period_bytes);
    std::swap(h.failures, record_failures);
}

void
release_held_period(unsigned slot)
{
    held_period &h = held[slot];
    if (h.set4 == nullptr)
        return;
    // The held chunks go to the steps that unmap them; the sets the slot
    // gets back in exchange are empty, and free once it lets them go.
    retire_chunks(h.set4, old4);
    retire_chunks(h.set6, old6);
    h = held_period{};
}
