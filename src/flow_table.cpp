// Flow accounting. Records live in 16384 chains whose bucket function and
// creation order fix what every listing shows; beside them an open-addressing
// index over the whole key finds a record in O(1) expected however the
// bucket function clusters (on a LAN every flow lands in bucket 0). Touches
// no descriptor; reads only the settings.
#include "flow_table.h"

#include "settings.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sys/mman.h>
#include <sys/random.h>
#include <syslog.h>
#include <type_traits>

std::array<acct_record *, hash_buckets> acct_hash;
std::uint32_t records_in_hash;
std::uint32_t overflow_packets;
std::uint32_t overflow_bytes;

/*
 * Records are numbered in creation order and kept in fixed chunks, so they
 * never move and a 4-byte number names one; the index maps whole keys to
 * those numbers. Chains, pool and index hold the same records: number n
 * exists exactly when n < records_in_hash, it stands in the chain of its
 * bucket and has one slot in the index. account_packet changes all three
 * together and reset_acct_hash empties all three; a record that could not
 * get its memory is never numbered or linked.
 */
namespace {

// One chunk fills a 2 MiB huge page where the system has them.
constexpr std::size_t chunk_bytes = std::size_t{2} << 20;
constexpr std::uint32_t records_per_chunk = chunk_bytes / sizeof(acct_record);
constexpr std::size_t max_chunks = (std::size_t{1} << 32) / records_per_chunk + 1;

struct record_pool {
    std::array<acct_record *, max_chunks> chunks;
    std::uint32_t chunk_count;
};

struct flow_index {
    std::uint32_t *slots;  // record number + 1; 0 marks a free slot
    std::size_t capacity;  // a power of two, or 0 before the first record
    std::uint64_t seed[2];
};

// Below half full the probe sequences stay short: 8 to 16 bytes of index
// per record.
constexpr std::size_t index_initial_capacity = 4096;

}  // namespace

static record_pool pool;
static flow_index lookup;
static std::array<acct_record *, hash_buckets> chain_tail;
static_assert(std::is_trivially_destructible_v<record_pool> && std::is_trivially_destructible_v<flow_index>);

static acct_record *
record_number(std::uint32_t n)
{
    return &pool.chunks[n / records_per_chunk][n % records_per_chunk];
}

// Memory for record number n; nullptr with errno when there is none.
static acct_record *
pool_take(std::uint32_t n)
{
    if (n % records_per_chunk == 0 && n / records_per_chunk == pool.chunk_count) {
        void *chunk = std::aligned_alloc(chunk_bytes, chunk_bytes);
        if (chunk == nullptr)
            return nullptr;
        madvise(chunk, chunk_bytes, MADV_HUGEPAGE);  // fewer TLB misses; advice only
        pool.chunks[pool.chunk_count++] = static_cast<acct_record *>(chunk);
    }
    return record_number(n);
}

// Offsets 0 to 63 hold every byte that a key and a length are made of.
using header_bytes = std::array<std::uint8_t, 64>;

// The packet itself when it covers the bytes read, else a copy in padded
// with the missing bytes 0: never bytes that an earlier packet left.
static const std::uint8_t *
covered_header(std::span<const std::uint8_t> packet, header_bytes &padded)
{
    std::size_t needed = 20;
    if (settings.verbose && !packet.empty())
        needed = std::max<std::size_t>(needed, 4 * (packet[0] & 0x0f) + 4);
    if (packet.size() >= needed)
        return packet.data();
    padded.fill(0);
    std::memcpy(padded.data(), packet.data(), packet.size());
    return padded.data();
}

static flow_key
key_from_header(const std::uint8_t *p)
{
    flow_key key{};
    std::memcpy(key.bytes.data(), p + 12, 8);
    if (!settings.verbose)
        return key;

    std::uint8_t protocol = p[9];
    const std::uint8_t *transport = p + 4 * (p[0] & 0x0f);
    if (protocol == 6 || protocol == 17) {
        std::memcpy(key.bytes.data() + 8, transport, 4);
    } else if (protocol == 1) {
        key.bytes[9] = transport[0];   // type
        key.bytes[11] = transport[1];  // code
    }
    key.bytes[12] = protocol;
    return key;
}

flow_key
make_flow_key(std::span<const std::uint8_t> packet)
{
    header_bytes padded;
    return key_from_header(covered_header(packet, padded));
}

// Assembled byte by byte, first byte least significant, so that every host
// puts a flow into the same bucket; on little-endian hosts this is a load.
static std::uint32_t
le_bytes(const flow_key &key, std::size_t at, std::size_t count)
{
    std::uint32_t value = 0;
    for (std::size_t i = 0; i < count; i++)
        value |= std::uint32_t{key.bytes[at + i]} << (8 * i);
    return value;
}

unsigned
bucket_index(const flow_key &key)
{
    std::uint32_t a = le_bytes(key, 0, 4), b = le_bytes(key, 4, 4);
    std::uint32_t p = le_bytes(key, 8, 2), q = le_bytes(key, 10, 2);
    return ((a ^ b) + p + q) & (hash_buckets - 1);
}

// Seeded so that nobody who crafts addresses and ports can aim at one probe
// sequence.
static std::size_t
index_hash(const flow_key &key)
{
    std::uint64_t lo, hi;
    std::memcpy(&lo, key.bytes.data(), 8);
    std::memcpy(&hi, key.bytes.data() + 8, 8);
    std::uint64_t h = (lo ^ lookup.seed[0]) * 0x9e3779b97f4a7c15ULL;
    h = (std::rotl(h, 29) ^ hi ^ lookup.seed[1]) * 0xbf58476d1ce4e5b9ULL;
    return static_cast<std::size_t>(h ^ (h >> 31));
}

[[gnu::always_inline]] static inline std::uint32_t *
index_slot(const flow_key &key)
{
    std::size_t mask = lookup.capacity - 1;
    std::size_t i = index_hash(key) & mask;
    while (lookup.slots[i] != 0 && record_number(lookup.slots[i] - 1)->key != key)
        i = (i + 1) & mask;
    return &lookup.slots[i];
}

// Makes room for one more record; -1 with errno when memory runs out.
static int
index_reserve(std::uint32_t records)
{
    if (records + std::size_t{1} <= lookup.capacity / 2)
        return 0;
    if (lookup.capacity == 0 && getrandom(lookup.seed, sizeof lookup.seed, GRND_NONBLOCK) != sizeof lookup.seed)
        lookup.seed[0] = static_cast<std::uint64_t>(std::time(nullptr)) ^ reinterpret_cast<std::uintptr_t>(&lookup);

    std::size_t capacity = lookup.capacity ? lookup.capacity * 2 : index_initial_capacity;
    auto *slots = static_cast<std::uint32_t *>(std::calloc(capacity, sizeof(std::uint32_t)));
    if (slots == nullptr)
        return -1;
    std::free(lookup.slots);
    lookup.slots = slots;
    lookup.capacity = capacity;
    for (std::uint32_t n = 0; n < records; n++)
        *index_slot(record_number(n)->key) = n + 1;
    return 0;
}

void
account_packet(std::span<const std::uint8_t> packet)
{
    header_bytes padded;
    const std::uint8_t *header = covered_header(packet, padded);
    flow_key key = key_from_header(header);
    std::uint32_t length = std::uint32_t{header[2]} << 8 | header[3];

    std::uint32_t *slot = lookup.capacity ? index_slot(key) : nullptr;
    if (slot != nullptr && *slot != 0) {
        acct_record *record = record_number(*slot - 1);
        record->packets++;
        record->bytes += length;
        return;
    }
    if (records_in_hash >= static_cast<std::uint32_t>(settings.threshold)) {
        overflow_packets++;
        overflow_bytes += length;
        return;
    }

    std::uint32_t n = records_in_hash;
    acct_record *record = index_reserve(n) == 0 ? pool_take(n) : nullptr;
    if (record == nullptr) {
        syslog(LOG_ERR, "(port %d) malloc: %m", settings.ipfw_port);
        return;
    }
    *record = acct_record{key, std::time(nullptr), 1, length, nullptr};
    *index_slot(key) = n + 1;  // the reserve may have moved the slots

    unsigned bucket = bucket_index(key);
    if (acct_hash[bucket] == nullptr)
        acct_hash[bucket] = record;
    else
        chain_tail[bucket]->next = record;
    chain_tail[bucket] = record;
    records_in_hash = n + 1;
}

// Every period starts with no memory of the last: a burst of flows in one
// period holds nothing in the next.
void
reset_acct_hash()
{
    for (std::uint32_t i = 0; i < pool.chunk_count; i++)
        std::free(pool.chunks[i]);
    pool.chunk_count = 0;
    std::free(lookup.slots);
    lookup.slots = nullptr;
    lookup.capacity = 0;
    acct_hash.fill(nullptr);
    chain_tail.fill(nullptr);

    overflow_bytes = 0;
    overflow_packets = 0;
    records_in_hash = 0;
}
