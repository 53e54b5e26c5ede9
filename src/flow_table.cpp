// Flow accounting. Records of both families live in 16384 chains whose
// bucket function and creation order fix what every listing shows; the
// records themselves sit in chunks where they stay (records.cpp), and an
// open-addressing index over the whole key finds one in O(1) expected
// however the bucket function clusters (on a LAN every flow lands in
// bucket 0). Keys and lengths come from packet.h, their hash from
// key_hash.h. Touches no descriptor; reads only the settings.
#include "flow_table.h"

#include "key_hash.h"
#include "packet.h"
#include "settings.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <type_traits>

std::array<record_number, hash_buckets> acct_hash;
std::array<std::uint64_t, hash_buckets / 64> used_chains;
std::uint32_t records_in_hash;
std::uint64_t overflow_packets;
std::uint64_t overflow_bytes;
std::uint64_t period_packets;
std::uint64_t period_bytes;
std::uint64_t record_failures;
int record_failure_errno;
std::uint64_t unknown_length_packets;

/*
 * Records live in chunks where they never move (records.h); the chains link
 * them by number. Every record of a chain is in a chunk of its family, and
 * records_in_hash counts the records of the chains. A record that could not
 * get its memory is never made or linked.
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

// What one step may cost: a few page faults at worst; bench/README.md has
// what one takes here.
constexpr unsigned move_batch = 8;
constexpr unsigned scan_batch = 64;  // entries looked at per step at most

}  // namespace

static record_index table;
static growth_state growth;
// Whether the period counts the records of each source, and how many
// sources have records.
static bool counting_sources;
static std::uint32_t sources_in_hash;
static std::array<record_number, hash_buckets> chain_tail;
static_assert(std::is_trivially_destructible_v<record_index>);
static_assert(std::is_trivially_destructible_v<growth_state>);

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

static record_number &
next_link(record_number number)
{
    return is_ipv6_record(number) ? ipv6_record(number)->next : ipv4_record(number)->next;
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

// --- the index -------------------------------------------------------------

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

static void
retire(const record_index &t)
{
    if (t.capacity != 0)
        retire_mapping(t.tags, index_size(t.capacity));
}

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

static bool
steps_pending()
{
    return growth.old.capacity != 0 || release_pending();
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

// The first index of a period, with a new hash key.
static int
table_start()
{
    table = map_index(index_initial_capacity);
    if (table.capacity == 0)
        return -1;
    counting_sources = settings.threshold >= 10;
    draw_hash_key();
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
        acct_record *record = new_ipv4_record();
        if (record == nullptr)
            return -1;
        *record = acct_record{key, std::time(nullptr), 1, length, no_record};
        number = live4->count;
    } else {
        acct_record6 *record = new_ipv6_record();
        if (record == nullptr)
            return -1;
        *record = acct_record6{key, 1, length, static_cast<std::uint32_t>(std::time(nullptr)), no_record};
        number = live6->count | ipv6_record_bit;
    }
    insert_entry(table, key_hash(key), number);
    unsigned bucket = bucket_index(key);
    if (acct_hash[bucket] == no_record) {
        acct_hash[bucket] = number;
        used_chains[bucket / 64] |= std::uint64_t{1} << (bucket % 64);
    } else {
        next_link(chain_tail[bucket]) = number;
    }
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
        hash_keys(k.keys4.data(), k.hashes4.data(), count4);
        hash_keys(k.keys6.data(), k.hashes6.data(), count6);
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
    retire_records();
    // Only the chains in use have a head to clear; a tail is read only
    // beside a head.
    for (std::size_t word = 0; word < used_chains.size(); word++)
        for (std::uint64_t bits = used_chains[word]; bits != 0; bits &= bits - 1)
            acct_hash[word * 64 + static_cast<unsigned>(std::countr_zero(bits))] = no_record;
    used_chains.fill(0);

    overflow_bytes = 0;
    overflow_packets = 0;
    unknown_length_packets = 0;
    records_in_hash = 0;
    period_packets = period_bytes = record_failures = 0;
    sources_in_hash = 0;
}
