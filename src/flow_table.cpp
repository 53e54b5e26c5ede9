// Flow accounting. Records live in 16384 chains whose bucket function and
// creation order fix what every listing shows; the records themselves sit in
// an open-addressing table over the whole key, which finds one in O(1)
// expected however the bucket function clusters (on a LAN every flow lands
// in bucket 0). Touches no descriptor; reads only the settings.
#include "flow_table.h"

#include "settings.h"

#include <algorithm>
#include <cerrno>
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
 * probe reads a record only where that tag matches. Chains and tables hold
 * the same records: every record of a chain sits in a tagged slot of the
 * table or, while a growth moves records, of the old table, and
 * records_in_hash counts the records of the chains. A record that could
 * not get its memory is never stored or linked.
 *
 * A growth maps a table of twice the capacity, which takes the new records
 * from then on, and moves the old ones over in steps, one at the start of
 * every account_packet, so that no packet waits while a million records
 * move. Each step walks the chains on from where the last one stopped,
 * copies up to move_batch records of the old table into the new one and
 * points the link that named each (head, next link, chain_tail) at its
 * copy. A chain is then its moved records, the old ones not yet reached and
 * the records made since, in that order, each part in creation order: the
 * chains stay whole between any two packets, and a fork may come between
 * any two. A key is looked up in the new table first, so that the stale
 * slot a moved record left behind (its tag kept, so that probes pass it)
 * is never found.
 * Once no link names the old table, it is retired. Steps allocate nothing.
 * A growth ends long before the new table is three quarters full, so that
 * two never overlap.
 *
 * Every table is a mapping of its own, so that the memory of a period goes
 * back to the system instead of staying with the allocator. A retired
 * table is unmapped a piece per step while no records move: unmapping 100
 * MB at once takes some milliseconds, which after a reset would add to the
 * fork's. The reset retires every table; one of a single piece it unmaps
 * at once.
 *
 * The mappings keep to 4 KiB pages. A huge page is cleared in one fault,
 * which in a virtual machine whose host backs fresh memory took 1.5 to 5
 * ms. The price, measured at a million records: a fork copies a page-table
 * entry per 4 KiB (3 to 7 ms), and a probe that misses the TLB walks the
 * page tables (110 ns a known flow instead of 73; bench/README.md).
 */
namespace {

// tags[capacity] first, then slots[capacity], in one mapping.
struct record_table {
    std::uint8_t *tags;
    acct_record *slots;
    std::size_t capacity;  // a power of two, or 0: no table
};

struct growth_state {
    record_table old;    // the table the records leave; capacity 0: none
    unsigned bucket;     // the chain being walked
    acct_record **link;  // the link to the next record to look at
};

// What is left of a retired table's mapping.
struct retired_mapping {
    std::uint8_t *start;
    std::size_t size;
};

constexpr std::size_t table_initial_capacity = 4096;
// What one step may cost, measured in a virtual machine: moving 8 records
// some microseconds and two page faults each at worst (one of them, when
// the host backs fresh memory, up to 0.4 ms), unmapping 1 MiB about 0.2 ms.
constexpr unsigned move_batch = 8;
constexpr std::size_t release_piece = std::size_t{1} << 20;
constexpr unsigned bucket_batch = 64;  // chains looked at per step at most

}  // namespace

static record_table table;
static growth_state growth;
static std::array<retired_mapping, 4> retired;  // the tables of two resets
static unsigned retired_count;
static std::uint64_t hash_seed[2];
static std::array<acct_record *, hash_buckets> chain_tail;
static_assert(std::is_trivially_destructible_v<record_table>);
static_assert(std::is_trivially_destructible_v<growth_state>);
static_assert(std::is_trivially_destructible_v<retired_mapping>);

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
    std::uint64_t h = (lo ^ hash_seed[0]) * 0x9e3779b97f4a7c15ULL;
    h = (std::rotl(h, 29) ^ hi ^ hash_seed[1]) * 0xbf58476d1ce4e5b9ULL;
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

static std::size_t
mapping_size(std::size_t capacity)
{
    return capacity * (1 + sizeof(acct_record));
}

// A table of zeroed slots, in a mapping of its own; capacity 0 with errno
// when memory runs out.
static record_table
map_table(std::size_t capacity)
{
    std::size_t size = mapping_size(capacity);
    void *mapped = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mapped == MAP_FAILED)
        return {};
    madvise(mapped, size, MADV_NOHUGEPAGE);  // advice only
    auto *tags = static_cast<std::uint8_t *>(mapped);
    return {tags, reinterpret_cast<acct_record *>(tags + capacity), capacity};
}

// Hands t's mapping to the steps that unmap it, or unmaps it now when it
// is one piece or no room is left.
static void
retire(const record_table &t)
{
    if (t.capacity == 0)
        return;
    retired_mapping m{t.tags, mapping_size(t.capacity)};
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

static bool
in_table(const record_table &t, const acct_record *record)
{
    auto offset = reinterpret_cast<std::uintptr_t>(record) - reinterpret_cast<std::uintptr_t>(t.slots);
    return offset < t.capacity * sizeof(acct_record);
}

// Puts record into a free slot of t; the stored record.
static acct_record *
store(record_table &t, const acct_record &record, std::uint64_t h)
{
    std::size_t i = free_slot(t, h);
    t.slots[i] = record;
    t.tags[i] = hash_tag(h);
    return &t.slots[i];
}

// Moves up to move_batch records, chain by chain from where the last step
// stopped; after the last chain the old table is retired.
static void
move_step()
{
    unsigned moved = 0, chains = 0;
    while (moved < move_batch && chains < bucket_batch) {
        acct_record *record = *growth.link;
        if (record != nullptr && in_table(growth.old, record)) {
            acct_record *copy = store(table, *record, key_hash(record->key));
            *growth.link = copy;
            if (chain_tail[growth.bucket] == record)
                chain_tail[growth.bucket] = copy;
            growth.link = &copy->next;
            moved++;
            continue;
        }
        // The end of the chain, or the first of the records made since.
        chains++;
        if (++growth.bucket == hash_buckets) {
            retire(growth.old);
            growth = growth_state{};
            return;
        }
        growth.link = &acct_hash[growth.bucket];
    }
}

static void
release_step()
{
    retired_mapping &m = retired[retired_count - 1];
    std::size_t piece = std::min(release_piece, m.size);
    munmap(m.start, piece);
    m.start += piece;
    m.size -= piece;
    if (m.size == 0)
        retired_count--;
}

static bool
steps_pending()
{
    return growth.old.capacity != 0 || retired_count != 0;
}

[[gnu::noinline]] static void
table_step()
{
    if (growth.old.capacity != 0)
        move_step();
    else if (retired_count != 0)
        release_step();
}

// Maps the table of twice the capacity, which takes new records from now
// on while the steps move the old ones over; -1 with errno when memory runs
// out, and then the table is as it was.
static int
growth_start()
{
    record_table grown = map_table(2 * table.capacity);
    if (grown.capacity == 0)
        return -1;
    growth = growth_state{table, 0, &acct_hash[0]};
    table = grown;
    return 0;
}

// The first table of a period, with a new seed.
static int
table_start()
{
    table = map_table(table_initial_capacity);
    if (table.capacity == 0)
        return -1;
    if (getrandom(hash_seed, sizeof hash_seed, GRND_NONBLOCK) != sizeof hash_seed)
        hash_seed[0] = static_cast<std::uint64_t>(std::time(nullptr)) ^ reinterpret_cast<std::uintptr_t>(&table);
    return 0;
}

[[gnu::always_inline]] static inline acct_record *
find_in(const record_table &t, const flow_key &key, std::uint64_t h)
{
    std::size_t mask = t.capacity - 1;
    std::uint8_t tag = hash_tag(h);
    for (std::size_t i = h & mask; t.tags[i] != 0; i = (i + 1) & mask)
        if (t.tags[i] == tag && t.slots[i].key == key)
            return &t.slots[i];
    return nullptr;
}

// The record of key, or nullptr.
[[gnu::always_inline]] static inline acct_record *
find_record(const flow_key &key)
{
    if (table.capacity == 0)
        return nullptr;
    std::uint64_t h = key_hash(key);
    if (acct_record *record = find_in(table, key, h))
        return record;
    if (growth.old.capacity == 0)
        return nullptr;
    return find_in(growth.old, key, h);
}

// Stores a record for a new flow at the end of its chain; -1 with errno
// when memory runs out. Out of line, so that the path of known flows stays
// short.
[[gnu::noinline]] static int
add_record(const flow_key &key, std::uint32_t length)
{
    // Up to three quarters full, a probe reaches a record in 2.5 slots on
    // average and a free slot in 8.5, most of them tags on one cache line.
    if (table.capacity == 0) {
        if (table_start() == -1)
            return -1;
    } else if (records_in_hash + std::size_t{1} > table.capacity / 4 * 3 && growth.old.capacity == 0) {
        if (growth_start() == -1)
            return -1;
    }
    // Never taken with the step sizes above; it keeps a probe from ever
    // meeting a full table.
    while (records_in_hash + std::size_t{1} > table.capacity / 8 * 7 && growth.old.capacity != 0)
        move_step();

    std::uint64_t h = key_hash(key);
    acct_record *record = store(table, acct_record{key, std::time(nullptr), 1, length, nullptr}, h);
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
    if (steps_pending()) [[unlikely]]
        table_step();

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
    retire(growth.old);
    retire(table);
    table = record_table{};
    growth = growth_state{};
    acct_hash.fill(nullptr);
    chain_tail.fill(nullptr);

    overflow_bytes = 0;
    overflow_packets = 0;
    records_in_hash = 0;
}
