// Flow accounting. Records live in 16384 chains whose bucket function and
// creation order fix what every listing shows; the records themselves sit in
// an open-addressing table over the whole key, which finds one in O(1)
// expected however the bucket function clusters (on a LAN every flow lands
// in bucket 0). Touches no descriptor; reads only the settings.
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
std::uint64_t overflow_packets;
std::uint64_t overflow_bytes;

/*
 * The records are the slots of an open-addressing table (linear probing,
 * power-of-two capacity, at most three quarters full), so that the probe
 * for a packet lands on its record: one cache miss. A byte per slot beside
 * them says 0 for a free slot, else 0x80 and 7 bits of the key's hash; a
 * probe reads a record only where that tag matches. Chains and table hold
 * the same records: a slot's tag is non-zero exactly when its record stands
 * in the chain of its bucket, and records_in_hash counts them. Growth moves
 * every record, so before it returns it rewrites every pointer into the
 * table (heads, tails, next links): between calls the chains are whole. A
 * record that could not get its memory is never stored or linked.
 */
namespace {

struct record_table {
    acct_record *slots;
    std::uint8_t *tags;
    std::size_t capacity;  // a power of two, or 0 before the first record
    std::uint64_t seed[2];
};

constexpr std::size_t table_initial_capacity = 4096;
// Tables of whole 2 MiB pages (from 2^18 slots on) ask for huge pages:
// filling a grown table then faults once per 2 MiB, not per 4 KiB.
constexpr std::size_t huge_page = std::size_t{2} << 20;

}  // namespace

static record_table table;
static std::array<acct_record *, hash_buckets> chain_tail;
static_assert(std::is_trivially_destructible_v<record_table>);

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
static std::uint64_t
key_hash(const flow_key &key)
{
    std::uint64_t lo, hi;
    std::memcpy(&lo, key.bytes.data(), 8);
    std::memcpy(&hi, key.bytes.data() + 8, 8);
    std::uint64_t h = (lo ^ table.seed[0]) * 0x9e3779b97f4a7c15ULL;
    h = (std::rotl(h, 29) ^ hi ^ table.seed[1]) * 0xbf58476d1ce4e5b9ULL;
    return h ^ (h >> 31);
}

// The slot index comes from the low bits of the hash, the tag from the top.
static std::uint8_t
hash_tag(std::uint64_t h)
{
    return static_cast<std::uint8_t>(h >> 57 | 0x80);
}

// The first free slot on the probe sequence of h.
static std::size_t
free_slot(const record_table &t, std::uint64_t h)
{
    std::size_t mask = t.capacity - 1;
    std::size_t i = h & mask;
    while (t.tags[i] != 0)
        i = (i + 1) & mask;
    return i;
}

// Doubles the table, moving every record; -1 with errno when memory runs
// out, and then the table is as it was. O(n) in passes over whole arrays:
// no chain is walked.
static int
table_grow()
{
    record_table old = table;
    record_table grown = old;
    grown.capacity = old.capacity ? 2 * old.capacity : table_initial_capacity;
    std::size_t slot_bytes = grown.capacity * sizeof(acct_record);
    bool huge = slot_bytes % huge_page == 0;
    grown.slots = static_cast<acct_record *>(std::aligned_alloc(huge ? huge_page : 64, slot_bytes));
    grown.tags = grown.slots ? static_cast<std::uint8_t *>(std::calloc(grown.capacity, 1)) : nullptr;
    if (grown.tags == nullptr) {
        std::free(grown.slots);
        return -1;
    }
    if (huge)
        madvise(grown.slots, slot_bytes, MADV_HUGEPAGE);  // advice only
    if (old.capacity == 0 && getrandom(grown.seed, sizeof grown.seed, GRND_NONBLOCK) != sizeof grown.seed)
        grown.seed[0] = static_cast<std::uint64_t>(std::time(nullptr)) ^ reinterpret_cast<std::uintptr_t>(&table);
    table = grown;

    // Copy in slot order; each old record's next keeps its new address.
    for (std::size_t i = 0; i < old.capacity; i++) {
        if (old.tags[i] == 0)
            continue;
        std::size_t j = free_slot(grown, key_hash(old.slots[i].key));
        grown.slots[j] = old.slots[i];
        grown.tags[j] = old.tags[i];
        old.slots[i].next = &grown.slots[j];
    }
    // Every pointer still names an old record, which forwards it.
    for (std::size_t j = 0; j < grown.capacity; j++)
        if (grown.tags[j] != 0 && grown.slots[j].next != nullptr)
            grown.slots[j].next = grown.slots[j].next->next;
    for (std::size_t b = 0; b < hash_buckets; b++) {
        if (acct_hash[b] != nullptr) {
            acct_hash[b] = acct_hash[b]->next;
            chain_tail[b] = chain_tail[b]->next;
        }
    }
    std::free(old.slots);
    std::free(old.tags);
    return 0;
}

// The record of key, or nullptr.
[[gnu::always_inline]] static inline acct_record *
find_record(const flow_key &key)
{
    if (table.capacity == 0)
        return nullptr;
    std::uint64_t h = key_hash(key);
    std::size_t mask = table.capacity - 1;
    std::uint8_t tag = hash_tag(h);
    for (std::size_t i = h & mask; table.tags[i] != 0; i = (i + 1) & mask)
        if (table.tags[i] == tag && table.slots[i].key == key)
            return &table.slots[i];
    return nullptr;
}

// Stores a record for a new flow at the end of its chain; -1 with errno
// when memory runs out. Out of line, so that the path of known flows stays
// short.
[[gnu::noinline]] static int
add_record(const flow_key &key, std::uint32_t length)
{
    // Up to three quarters full, a probe reaches a record in 2.5 slots on
    // average and a free slot in 8.5, most of them tags on one cache line.
    if (records_in_hash + std::size_t{1} > table.capacity / 4 * 3 && table_grow() == -1)
        return -1;
    std::uint64_t h = key_hash(key);
    std::size_t i = free_slot(table, h);
    acct_record *record = &table.slots[i];
    *record = acct_record{key, std::time(nullptr), 1, length, nullptr};
    table.tags[i] = hash_tag(h);

    unsigned bucket = bucket_index(key);
    if (acct_hash[bucket] == nullptr)
        acct_hash[bucket] = record;
    else
        chain_tail[bucket]->next = record;
    chain_tail[bucket] = record;
    records_in_hash++;
    return 0;
}

void
account_packet(std::span<const std::uint8_t> packet)
{
    header_bytes padded;
    const std::uint8_t *header = covered_header(packet, padded);
    flow_key key = key_from_header(header);
    std::uint32_t length = std::uint32_t{header[2]} << 8 | header[3];

    if (acct_record *record = find_record(key)) {
        record->packets++;
        record->bytes += length;
    } else if (records_in_hash >= static_cast<std::uint32_t>(settings.threshold)) {
        overflow_packets++;
        overflow_bytes += length;
    } else if (add_record(key, length) == -1) {
        syslog(LOG_ERR, "(port %d) malloc: %m", settings.ipfw_port);
    }
}

// Every period starts with no memory of the last: a burst of flows in one
// period holds nothing in the next.
void
reset_acct_hash()
{
    std::free(table.slots);
    std::free(table.tags);
    table = record_table{};
    acct_hash.fill(nullptr);
    chain_tail.fill(nullptr);

    overflow_bytes = 0;
    overflow_packets = 0;
    records_in_hash = 0;
}
