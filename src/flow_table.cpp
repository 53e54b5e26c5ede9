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
#include <sys/random.h>
#include <syslog.h>
#include <type_traits>

std::array<acct_record *, hash_buckets> acct_hash;
std::uint32_t records_in_hash;
std::uint32_t overflow_packets;
std::uint32_t overflow_bytes;

/*
 * The chains and the index hold the same records: every record of a chain
 * has exactly one slot in the index, and the index holds nothing else. Both
 * are changed together, by account_packet (append) and reset_acct_hash
 * (empty); a record that could not get a slot is never linked.
 */
namespace {

struct flow_index {
    acct_record **slots;  // linear probing; nullptr marks a free slot
    std::size_t capacity; // a power of two, or 0 before the first record
    std::uint64_t seed[2];
};

// A bound of 1/2 keeps probe sequences short; the index costs 16 to 32
// bytes per record on top of the record itself.
constexpr std::size_t index_initial_capacity = 4096;
// Past this size a reset gives the memory back instead of clearing it.
constexpr std::size_t index_kept_capacity = 65536;

}  // namespace

static flow_index lookup;
static std::array<acct_record *, hash_buckets> chain_tail;
static_assert(std::is_trivially_destructible_v<flow_index>);

// Copies packet bytes [offset, offset + out.size()) into out; bytes the
// packet does not have become 0, never leftovers of an earlier packet.
static void
read_bytes(std::span<const std::uint8_t> packet, std::size_t offset, std::span<std::uint8_t> out)
{
    std::size_t have = offset < packet.size() ? std::min(out.size(), packet.size() - offset) : 0;
    if (have > 0)
        std::memcpy(out.data(), packet.data() + offset, have);
    std::memset(out.data() + have, 0, out.size() - have);
}

static std::uint8_t
read_byte(std::span<const std::uint8_t> packet, std::size_t offset)
{
    return offset < packet.size() ? packet[offset] : 0;
}

flow_key
make_flow_key(std::span<const std::uint8_t> packet)
{
    flow_key key{};
    read_bytes(packet, 12, std::span(key.bytes).first(8));
    if (!settings.verbose)
        return key;

    std::uint8_t protocol = read_byte(packet, 9);
    std::size_t transport = 4 * (read_byte(packet, 0) & 0x0f);
    if (protocol == 6 || protocol == 17) {
        read_bytes(packet, transport, std::span(key.bytes).subspan(8, 4));
    } else if (protocol == 1) {
        key.bytes[9] = read_byte(packet, transport);       // type
        key.bytes[11] = read_byte(packet, transport + 1);  // code
    }
    key.bytes[12] = protocol;
    return key;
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

static acct_record **
index_slot(const flow_key &key)
{
    std::size_t mask = lookup.capacity - 1;
    std::size_t i = index_hash(key) & mask;
    while (lookup.slots[i] != nullptr && lookup.slots[i]->key != key)
        i = (i + 1) & mask;
    return &lookup.slots[i];
}

// Makes room for one more record; -1 with errno when memory runs out.
static int
index_reserve(std::size_t records)
{
    if (records + 1 <= lookup.capacity / 2)
        return 0;
    if (lookup.capacity == 0 && getrandom(lookup.seed, sizeof lookup.seed, GRND_NONBLOCK) != sizeof lookup.seed)
        lookup.seed[0] = static_cast<std::uint64_t>(std::time(nullptr)) ^ reinterpret_cast<std::uintptr_t>(&lookup);

    std::size_t capacity = lookup.capacity ? lookup.capacity * 2 : index_initial_capacity;
    auto **slots = static_cast<acct_record **>(std::calloc(capacity, sizeof(acct_record *)));
    if (slots == nullptr)
        return -1;
    flow_index old = lookup;
    lookup.slots = slots;
    lookup.capacity = capacity;
    for (std::size_t i = 0; i < old.capacity; i++)
        if (old.slots[i] != nullptr)
            *index_slot(old.slots[i]->key) = old.slots[i];
    std::free(old.slots);
    return 0;
}

void
account_packet(std::span<const std::uint8_t> packet)
{
    flow_key key = make_flow_key(packet);
    std::uint32_t length = std::uint32_t{read_byte(packet, 2)} << 8 | read_byte(packet, 3);

    acct_record **slot = lookup.capacity ? index_slot(key) : nullptr;
    if (slot != nullptr && *slot != nullptr) {
        (*slot)->packets++;
        (*slot)->bytes += length;
        return;
    }
    if (records_in_hash >= static_cast<std::uint32_t>(settings.threshold)) {
        overflow_packets++;
        overflow_bytes += length;
        return;
    }

    acct_record *record = nullptr;
    if (index_reserve(records_in_hash) == 0)
        record = static_cast<acct_record *>(std::malloc(sizeof *record));
    if (record == nullptr) {
        syslog(LOG_ERR, "(port %d) malloc: %m", settings.ipfw_port);
        return;
    }
    *record = acct_record{key, std::time(nullptr), 1, length, nullptr};
    *index_slot(key) = record;  // the reserve may have moved the slots

    unsigned bucket = bucket_index(key);
    if (acct_hash[bucket] == nullptr)
        acct_hash[bucket] = record;
    else
        chain_tail[bucket]->next = record;
    chain_tail[bucket] = record;
    records_in_hash++;
}

void
reset_acct_hash()
{
    for (acct_record *&head : acct_hash) {
        for (acct_record *record = head; record != nullptr;) {
            acct_record *next = record->next;
            std::free(record);
            record = next;
        }
        head = nullptr;
    }
    chain_tail.fill(nullptr);

    if (lookup.capacity > index_kept_capacity) {
        std::free(lookup.slots);
        lookup.slots = nullptr;
        lookup.capacity = 0;
    } else if (lookup.capacity > 0) {
        std::memset(lookup.slots, 0, lookup.capacity * sizeof *lookup.slots);
    }

    overflow_bytes = 0;
    overflow_packets = 0;
    records_in_hash = 0;
}
