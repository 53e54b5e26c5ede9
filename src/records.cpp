// Records: chunks of mapped pages, a family's records numbered in them in
// the order they are made, the live, the old and the held sets of chunks,
// and every mapping's way back to the system a piece per step. Knows
// nothing of keys' meaning, chains, the index or accounting; touches no
// descriptor.
#include "records.h"

#include <algorithm>
#include <cerrno>
#include <sys/mman.h>
#include <type_traits>
#include <utility>

/*
 * Records are made in chunks, a mapping each, and never move: a record's
 * number (one more than the count of its family's records before it) names
 * its chunk and its place there, and the chains link records by number.
 * A record that could not get its memory is never made.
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

// What is left of a retired index's mapping.
struct retired_mapping {
    std::uint8_t *start;
    std::size_t size;
};

// The chunks of a held period; set4 nullptr: the slot is free.
struct held_records {
    chunks4 *set4;
    chunks6 *set6;
};

// What one step may unmap: a few page faults' worth at worst;
// bench/README.md has what one takes here.
constexpr std::size_t release_piece = std::size_t{1} << 20;
// A chunk goes in one step.
static_assert(chunks4::chunk_bytes <= release_piece && chunks6::chunk_bytes <= release_piece);

}  // namespace

static std::array<retired_mapping, 4> retired;  // the indexes of two resets
unsigned retired_count;
// The live chunks of each family, those of the period before, which steps
// unmap, and those of the held periods; the rest of the sets are empty.
static chunks4 chunk_sets4[2 + held_period_slots];
static chunks6 chunk_sets6[2 + held_period_slots];
chunks4 *live4 = &chunk_sets4[0], *old4 = &chunk_sets4[1];
chunks6 *live6 = &chunk_sets6[0], *old6 = &chunk_sets6[1];
static std::array<held_records, held_period_slots> held;
static_assert(std::is_trivially_destructible_v<chunks4>);
static_assert(std::is_trivially_destructible_v<chunks6>);
static_assert(std::is_trivially_destructible_v<held_records>);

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

void *
map_pages(std::size_t size)
{
    void *mapped = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mapped == MAP_FAILED)
        return nullptr;
    madvise(mapped, size, MADV_NOHUGEPAGE);  // advice only
    return mapped;
}

void
offer_huge_pages(void *start, std::size_t size)
{
    madvise(start, size, MADV_HUGEPAGE);  // advice only
}

void
retire_mapping(void *start, std::size_t size)
{
    retired_mapping m{static_cast<std::uint8_t *>(start), size};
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

template <typename Chunks>
static void
retire_chunks(Chunks *&live, Chunks *&old)
{
    while (unmap_last_chunk(*old))
        ;
    std::swap(live, old);
}

void
retire_records()
{
    retire_chunks(live4, old4);
    retire_chunks(live6, old6);
}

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

acct_record *
new_ipv4_record()
{
    return new_record(*live4);
}

acct_record6 *
new_ipv6_record()
{
    return new_record(*live6);
}

void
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

// A set that no period uses: there is always one, for the sets outnumber
// the live, the old and the held ones but the slot being filled.
template <typename Chunks, std::size_t n>
static Chunks *
free_set(Chunks (&sets)[n], const Chunks *live, const Chunks *old, Chunks *held_records::*member)
{
    for (Chunks &set : sets) {
        bool used = &set == live || &set == old;
        for (const held_records &h : held)
            used = used || h.*member == &set;
        if (!used)
            return &set;
    }
    return nullptr;  // not reached
}

void
hold_records(unsigned slot)
{
    held_records &h = held[slot];
    h.set4 = live4;
    h.set6 = live6;
    live4 = free_set(chunk_sets4, h.set4, old4, &held_records::set4);
    live6 = free_set(chunk_sets6, h.set6, old6, &held_records::set6);
}

void
swap_held_records(unsigned slot)
{
    held_records &h = held[slot];
    std::swap(h.set4, live4);
    std::swap(h.set6, live6);
}

bool
release_held_records(unsigned slot)
{
    held_records &h = held[slot];
    if (h.set4 == nullptr)
        return false;
    // The held chunks go to the steps that unmap them; the sets the slot
    // gets back in exchange are empty, and free once it lets them go.
    retire_chunks(h.set4, old4);
    retire_chunks(h.set6, old6);
    h = held_records{};
    return true;
}
