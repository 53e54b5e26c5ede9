// Fragments: a set-associative table of the first fragments seen, in
// static storage, so that the packet path never allocates for them. An
// entry lives until its datagram's lifetime is over or a newer datagram of
// its set needs the room; a datagram whose first fragment was never seen,
// or was evicted, is simply not found. Touches no descriptor and no record.
#include "fragments.h"

#include <cstring>
#include <sys/random.h>
#include <type_traits>

namespace {

struct fragment_entry {
    fragment_name name;
    std::uint32_t expires;  // in seconds of std::time; 0: free
    fragment_transport transport;
};

constexpr std::size_t ways = 4;
constexpr std::size_t set_count = fragment_entries / ways;
static_assert(set_count * ways == fragment_entries && (set_count & (set_count - 1)) == 0);

struct fragment_table {
    std::array<std::array<fragment_entry, ways>, set_count> sets;
    std::uint64_t seed;
    bool seeded;
};

}  // namespace

static fragment_table fragments;
static_assert(std::is_trivially_destructible_v<fragment_table>);

// Seeded once, so that a sender cannot aim its datagrams at one set.
static std::size_t
set_of(const fragment_name &name)
{
    if (!fragments.seeded) {
        if (getrandom(&fragments.seed, sizeof fragments.seed, GRND_NONBLOCK) != sizeof fragments.seed)
            fragments.seed =
                static_cast<std::uint64_t>(std::time(nullptr)) ^ reinterpret_cast<std::uintptr_t>(&fragments);
        fragments.seeded = true;
    }
    std::uint64_t w[5];
    std::memcpy(w, name.bytes.data(), sizeof w);
    std::uint64_t h = fragments.seed;
    for (std::uint64_t word : w)
        h = (h ^ word) * 0x9e3779b97f4a7c15ULL, h ^= h >> 29;
    return static_cast<std::size_t>(h >> 32) & (set_count - 1);
}

static std::time_t
life(const fragment_name &name)
{
    return name.bytes[37] == 6 ? fragment_life_ipv6 : fragment_life_ipv4;
}

static bool
live(const fragment_entry &e, std::time_t now)
{
    return e.expires != 0 && static_cast<std::time_t>(e.expires) > now;
}

void
fragment_remember(const fragment_name &name, const fragment_transport &transport, std::time_t now)
{
    auto &set = fragments.sets[set_of(name)];
    fragment_entry *room = nullptr;
    for (fragment_entry &e : set)
        if (live(e, now) && e.name.bytes == name.bytes)
            room = &e;
    for (std::size_t i = 0; room == nullptr && i < ways; i++)
        if (!live(set[i], now))
            room = &set[i];
    if (room == nullptr) {
        room = &set[0];
        for (fragment_entry &e : set)
            if (e.expires < room->expires)
                room = &e;
    }
    *room = fragment_entry{name, static_cast<std::uint32_t>(now + life(name)), transport};
}

bool
fragment_recall(const fragment_name &name, fragment_transport &transport, std::time_t now)
{
    for (const fragment_entry &e : fragments.sets[set_of(name)]) {
        if (live(e, now) && e.name.bytes == name.bytes) {
            transport = e.transport;
            return true;
        }
    }
    return false;
}

void
fragment_forget_all()
{
    // One clearing of the whole array: entry by entry, a sanitized build
    // (the fuzzer's, at every input) spends far longer on it.
    fragments.sets = {};
}
