// Fuzzes the packet path: arbitrary bytes go through account_packet and
// account_ipv6_packet, and the listing that follows must say exactly what a
// plain model of the table says (one entry per key of either family in
// creation order, the threshold with a source's record for all other
// destinations in its last tenth, the overflow counters, the datagrams of
// unknown length, and under -v the fragments billed to the first fragment
// seen of their datagram), line for line. Reads outside a packet show up under
// ASan, since every packet is handed over in a buffer of exactly its size.
//
// Input: a settings byte, a threshold byte, then operations:
//   0x00 n        a packet of the next n bytes (n may exceed what is left)
//   0x05 k n      an IPv6 datagram of the next n bytes, of which the
//                 kernel's length is k * 1000 (k 0: it did not say)
//   0x06 c s      (c & 15) + 1 IPv6 flows from seed s, with extension headers
//   0x07 c        a run of (c & 63) + 1 datagrams through account_packets,
//                 each f n and the next n bytes: IPv6 when f is odd, with
//                 the kernel's length (f >> 1) * 1000
//   0x01 c s      (c & 15) + 1 flows from seed s, to fill chains
//   0x04 s        growth_burst flows from seed s: four times the index's
//                 first capacity (small in fuzz builds), so that the index
//                 grows three times under test; at most burst_limit generated
//                 packets per input, to keep runs short
//   0x02          list and compare now, without a reset
//   0x03          end of period: list, compare, reset_acct_hash
//   other         a 20-byte packet made from the next bytes (short at the end)
#include "flow_table.h"
#include "fragments.h"
#include "listing.h"
#include "settings.h"

#include <algorithm>
#include <arpa/inet.h>
#include <array>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <netdb.h>
#include <span>
#include <string>
#include <string_view>
#include <sys/mman.h>
#include <unistd.h>
#include <unordered_map>
#include <utility>
#include <vector>

namespace {

// The family (4 or 6), then the key as the table lays it out.
using key_bytes = std::array<std::uint8_t, 41>;

struct model_record {
    key_bytes key;
    std::uint64_t packets, bytes;
    std::uint64_t order;  // creation
    unsigned bucket;      // model_bucket(key), the listing's first order
};

// Hashed, not ordered: a burst makes thousands of records per input, and
// the listing's order is the table's (chain, then creation), never the
// keys'.
struct key_hash {
    std::size_t operator()(const key_bytes &key) const
    {
        return std::hash<std::string_view>{}(
            std::string_view(reinterpret_cast<const char *>(key.data()), key.size()));
    }
};

struct model_table {
    std::unordered_map<key_bytes, model_record, key_hash> records;
    std::unordered_map<key_bytes, std::uint64_t, key_hash>
        sources;  // records of each source (its key with the rest 0)
    std::uint64_t created = 0;
    std::uint64_t overflow_packets = 0, overflow_bytes = 0;
    std::uint64_t unknown_lengths = 0;
};

model_table model;

// A length nobody gave.
constexpr std::uint64_t unknown = UINT64_MAX;

// The first fragments seen, by datagram: the family, both addresses as the
// key holds them, the identification and the fragment's protocol; the
// transport the key takes (protocol and ports, as the key holds them). The
// table forgets by time and by room; the model never does, so a packet
// that names a fifth datagram makes both forget all before it (a set of
// the table holds four: then none is ever evicted), and each input starts
// with both empty.
using datagram_name = std::array<std::uint8_t, 42>;
std::map<datagram_name, std::array<std::uint8_t, 5>> firsts;
bool forget_before_next;  // the model forgot; the table must, before this packet

void
note_datagram(const datagram_name &name)
{
    if (firsts.size() == 4 && firsts.find(name) == firsts.end()) {
        firsts.clear();
        forget_before_next = true;
    }
}

// The table forgets what the model forgot, before the packet whose key
// made it forget.
bool
table_must_forget()
{
    return std::exchange(forget_before_next, false);
}
// The protocols' names as getprotobynumber gives them, read once: it opens
// the protocols file at every call.
std::array<std::string, 256> protocol_names;
constexpr unsigned growth_burst = 4 * index_initial_capacity;
constexpr unsigned burst_limit = growth_burst;

using bytes = std::span<const std::uint8_t>;

// A missing byte counts as 0.
std::uint8_t
byte_at(bytes p, std::size_t i)
{
    return i < p.size() ? p[i] : 0;
}

key_bytes
model_key(bytes p)
{
    key_bytes key{};
    key[0] = 4;
    std::uint8_t *k = key.data() + 1;
    for (int i = 0; i < 8; i++)
        k[i] = byte_at(p, 12 + i);
    if (!settings.verbose)
        return key;
    std::uint8_t protocol = byte_at(p, 9);
    std::size_t t = 4 * (byte_at(p, 0) & 0x0f);
    unsigned offset = (byte_at(p, 6) & 0x1f) << 8 | byte_at(p, 7);
    bool more = (byte_at(p, 6) & 0x20) != 0;
    if (offset == 0 && (protocol == 6 || protocol == 17)) {
        for (int i = 0; i < 4; i++)
            k[8 + i] = byte_at(p, t + i);
    } else if (offset == 0 && protocol == 1) {
        k[9] = byte_at(p, t);
        k[11] = byte_at(p, t + 1);
    }
    k[12] = protocol;
    if (offset == 0 && !more)
        return key;
    datagram_name name{};
    name[0] = 4;
    for (int i = 0; i < 8; i++)
        name[1 + i] = k[i];
    name[33] = byte_at(p, 4);
    name[34] = byte_at(p, 5);
    name[37] = protocol;
    if (offset == 0) {
        note_datagram(name);
        firsts[name] = {protocol, k[8], k[9], k[10], k[11]};
    } else if (auto found = firsts.find(name); found != firsts.end()) {
        std::copy(found->second.begin() + 1, found->second.end(), k + 8);
    }
    return key;
}

// The walk over the extension headers, as the manual describes it.
key_bytes
model_key6(bytes p)
{
    key_bytes key{};
    key[0] = 6;
    std::uint8_t *k = key.data() + 1;
    for (int i = 0; i < 32; i++)
        k[i] = byte_at(p, 8 + i);
    if (!settings.verbose)
        return key;
    std::uint8_t type = byte_at(p, 6);
    std::size_t at = 40;
    bool later_fragment = false;
    std::size_t fragment_at = 0;
    for (; at < p.size();) {
        if (type == 0 || type == 43 || type == 60) {
            std::size_t size = 8 * (byte_at(p, at + 1) + 1u);
            type = p[at];
            at += size;
        } else if (type == 51) {
            std::size_t size = 4 * (byte_at(p, at + 1) + 2u);
            type = p[at];
            at += size;
        } else if (type == 44) {
            fragment_at = at;
            later_fragment = (byte_at(p, at + 2) << 5 | byte_at(p, at + 3) >> 3) != 0;
            type = p[at];
            at += 8;
            if (later_fragment)
                break;
        } else {
            break;
        }
    }
    k[36] = type;
    if (!later_fragment && at < p.size()) {
        if (type == 6 || type == 17) {
            for (int i = 0; i < 4; i++)
                k[32 + i] = byte_at(p, at + i);
        } else if (type == 58) {
            k[33] = byte_at(p, at);
            k[35] = byte_at(p, at + 1);
        }
    }
    // The last fragment header walked names the datagram; one of offset 0
    // and no more to come is none.
    if (fragment_at == 0 || (byte_at(p, fragment_at + 2) | byte_at(p, fragment_at + 3)) == 0)
        return key;
    datagram_name name{};
    name[0] = 6;
    for (int i = 0; i < 32; i++)
        name[1 + i] = k[i];
    for (int i = 0; i < 4; i++)
        name[33 + i] = byte_at(p, fragment_at + 4 + i);
    name[37] = p[fragment_at];
    if (!later_fragment) {
        note_datagram(name);
        firsts[name] = {k[36], k[32], k[33], k[34], k[35]};
    } else if (auto found = firsts.find(name); found != firsts.end()) {
        k[36] = found->second[0];
        std::copy(found->second.begin() + 1, found->second.end(), k + 32);
    }
    return key;
}

std::uint64_t
model_length6(bytes p, std::uint32_t kernel_length)
{
    std::uint32_t payload = byte_at(p, 4) << 8 | byte_at(p, 5);
    if (payload != 0 || p.size() < 6)
        return 40 + payload;
    if (kernel_length != 0)
        return kernel_length;
    if (byte_at(p, 6) != 0)
        return unknown;
    // The jumbo payload option, type 0xC2 of length 4, among the hop-by-hop
    // options that the copy holds.
    std::size_t end = std::min<std::size_t>(p.size(), 40 + 8 * (byte_at(p, 41) + 1u));
    std::size_t at = 42;
    while (at + 1 < end) {
        if (p[at] == 0) {
            at += 1;
        } else if (p[at] == 0xc2 && p[at + 1] == 4 && at + 6 <= end) {
            return 40 + (std::uint64_t{p[at + 2]} << 24 | std::uint64_t{p[at + 3]} << 16 |
                         std::uint64_t{p[at + 4]} << 8 | p[at + 5]);
        } else {
            at += 2u + p[at + 1];
        }
    }
    return unknown;
}

unsigned
model_bucket(const key_bytes &key)
{
    const std::uint8_t *k = key.data() + 1;
    auto word = [&](int at, int n) {
        std::uint32_t v = 0;
        for (int i = 0; i < n; i++)
            v += std::uint32_t{k[at + i]} << (8 * i);
        return v;
    };
    if (key[0] == 4)
        return ((word(0, 4) ^ word(4, 4)) + word(8, 2) + word(10, 2)) % 16384;
    std::uint32_t a = 0, b = 0;
    for (int i = 0; i < 16; i += 4) {
        a ^= word(i, 4);
        b ^= word(16 + i, 4);
    }
    return ((a ^ b) + word(32, 2) + word(34, 2)) % 16384;
}

// An IPv4 datagram's length: its total length, where that is 0 the
// kernel's, unless the copy lacks the field.
std::uint64_t
model_length(bytes p, std::uint32_t kernel_length)
{
    std::uint32_t total = std::uint32_t{byte_at(p, 2)} << 8 | byte_at(p, 3);
    if (total != 0 || p.size() < 4)
        return total;
    return kernel_length != 0 ? kernel_length : unknown;
}

// The key of a source alone, every other byte 0: its record for all other
// destinations.
key_bytes
source_of(const key_bytes &key)
{
    key_bytes source{};
    std::size_t size = key[0] == 6 ? 16 : 4;
    std::copy(key.begin(), key.begin() + 1 + static_cast<std::ptrdiff_t>(size), source.begin());
    return source;
}

// In the threshold's last tenth: more records than the mean of the
// sources, or than half of them while the source is the only one.
bool
over_share(const key_bytes &key)
{
    std::int32_t threshold = settings.threshold;
    if (threshold < 10 || model.records.size() < static_cast<std::uint32_t>(threshold - threshold / 10))
        return false;
    auto held = model.sources.find(source_of(key));
    return held != model.sources.end() &&
           held->second * std::max<std::uint64_t>(model.sources.size(), 2) > model.records.size();
}

void
count(const key_bytes &flow, std::uint64_t length)
{
    key_bytes key = flow;
    if (model.records.find(key) == model.records.end() && over_share(key))
        key = source_of(key);
    auto found = model.records.find(key);
    if (length == unknown) {
        model.unknown_lengths++;
    } else if (found != model.records.end()) {
        found->second.packets++;
        found->second.bytes += length;
    } else if (model.records.size() >= static_cast<std::uint32_t>(settings.threshold)) {
        model.overflow_packets++;
        model.overflow_bytes += length;
    } else {
        model.records.emplace(key, model_record{key, 1, length, model.created++, model_bucket(key)});
        model.sources[source_of(key)]++;
    }
}

// Exactly the packet's size on the heap: ASan sees any read past it.
template <typename Account>
void
hand_over(bytes packet, Account account)
{
    auto *copy = static_cast<std::uint8_t *>(std::malloc(packet.size() ? packet.size() : 1));
    if (!packet.empty())
        std::memcpy(copy, packet.data(), packet.size());
    account(std::span<const std::uint8_t>(copy, packet.size()));
    std::free(copy);
}

void
account(bytes packet)
{
    key_bytes key = model_key(packet);
    if (table_must_forget())
        fragment_forget_all();
    hand_over(packet, [](std::span<const std::uint8_t> p) { account_packet(p); });
    count(key, model_length(packet, 0));
}

void
account6(bytes packet, std::uint32_t kernel_length)
{
    key_bytes key = model_key6(packet);
    if (table_must_forget())
        fragment_forget_all();
    hand_over(packet, [&](std::span<const std::uint8_t> p) { account_ipv6_packet(p, kernel_length); });
    count(key, model_length6(packet, kernel_length));
}

// A run of datagrams, each in a buffer of exactly its size, accounted at
// once; the model counts them one by one.
std::size_t
account_run(const std::uint8_t *data, std::size_t size, std::size_t at)
{
    unsigned wanted = (data[at++] & 63u) + 1;
    std::vector<bytes> packets;
    std::vector<run_packet> run;
    for (unsigned i = 0; i < wanted && at + 2 <= size; i++) {
        std::uint8_t f = data[at];
        std::size_t n = std::min<std::size_t>(data[at + 1], size - at - 2);
        packets.emplace_back(data + at + 2, n);
        run.push_back({{}, (f >> 1) * 1000u, (f & 1) != 0});
        at += 2 + n;
    }
    std::vector<std::uint8_t *> copies;
    for (std::size_t i = 0; i < run.size(); i++) {
        auto *copy = static_cast<std::uint8_t *>(std::malloc(packets[i].size() ? packets[i].size() : 1));
        if (!packets[i].empty())
            std::memcpy(copy, packets[i].data(), packets[i].size());
        copies.push_back(copy);
        run[i].bytes = std::span<const std::uint8_t>(copy, packets[i].size());
    }
    // The model's keys first; where a packet made the model forget, the
    // run is cut there, and the table forgets between the two parts.
    std::vector<key_bytes> keys;
    std::size_t start = 0;
    for (std::size_t i = 0; i < run.size(); i++) {
        keys.push_back(run[i].ipv6 ? model_key6(packets[i]) : model_key(packets[i]));
        if (table_must_forget()) {
            account_packets(std::span(run).subspan(start, i - start));
            fragment_forget_all();
            start = i;
        }
    }
    account_packets(std::span(run).subspan(start));
    for (std::size_t i = 0; i < run.size(); i++) {
        std::free(copies[i]);
        count(keys[i], run[i].ipv6 ? model_length6(packets[i], run[i].length)
                                   : model_length(packets[i], run[i].length));
    }
    return at;
}

// A line of the listing, built in place: no allocation per line. Each
// piece leaves room for the character after it.
struct line_text {
    char text[256];
    std::size_t size = 0;

    std::size_t room() const { return size < sizeof text ? sizeof text - 1 - size : 0; }
    void add(std::string_view piece)
    {
        if (piece.size() > room())
            std::abort();
        std::memcpy(text + size, piece.data(), piece.size());
        size += piece.size();
    }
    void add(std::uint64_t n, char after)
    {
        auto [end, error] = std::to_chars(text + size, text + size + room(), n);
        if (error != std::errc{})
            std::abort();
        size = static_cast<std::size_t>(end - text);
        text[size++] = after;
    }
    void add_address(const key_bytes &key, int at)
    {
        // inet_ntop's room counts the terminating 0, which the tab replaces.
        if (inet_ntop(key[0] == 6 ? AF_INET6 : AF_INET, key.data() + 1 + at, text + size,
                      static_cast<socklen_t>(room() + 1)) == nullptr)
            std::abort();
        size += std::strlen(text + size);
        text[size++] = '\t';
    }
    std::string_view view() const { return {text, size}; }
};

line_text
expected_line(const model_record &r)
{
    line_text line;
    const std::uint8_t *k = r.key.data() + 1;
    int size = r.key[0] == 6 ? 16 : 4;
    if (settings.packets_first)
        line.add(" ");
    line.add_address(r.key, 0);
    if (settings.verbose)
        line.add(std::uint64_t{k[2 * size]} << 8 | k[2 * size + 1], '\t');
    line.add_address(r.key, size);
    if (settings.verbose) {
        line.add(std::uint64_t{k[2 * size + 2]} << 8 | k[2 * size + 3], '\t');
        line.add(protocol_names[k[2 * size + 4]]);
        line.add("\t");
    }
    line.add(settings.packets_first ? r.packets : r.bytes, '\t');
    line.add(settings.packets_first ? r.bytes : r.packets, '\n');
    return line;
}

line_text
threshold_line()
{
    line_text line;
    line.add("Accounting threshold exceeded for ");
    line.add(model.overflow_packets, ' ');
    line.add("packet(s) and ");
    line.add(model.overflow_bytes, ' ');
    line.add("byte(s)\n");
    return line;
}

// The model's records in the listing's order: by chain, then by creation,
// one integer each, the chain above. Kept between listings for its room.
std::vector<std::pair<std::uint64_t, const model_record *>> listing_order;

void
order_records()
{
    listing_order.clear();
    for (const auto &[key, record] : model.records)
        listing_order.emplace_back(std::uint64_t{record.bucket} << 40 | record.order, &record);
    std::sort(listing_order.begin(), listing_order.end(),
              [](const auto &a, const auto &b) { return a.first < b.first; });
}

// Whether the listing is the model's, line by line.
bool
listing_is_expected(std::string_view listed)
{
    std::size_t at = 0;
    auto next_is = [&](const line_text &line) {
        if (listed.substr(at, line.size) != line.view())
            return false;
        at += line.size;
        return true;
    };
    for (const auto &[place, r] : listing_order)
        if (!next_is(expected_line(*r)))
            return false;
    if (model.overflow_packets != 0 && !next_is(threshold_line()))
        return false;
    return at == listed.size();
}

std::string
expected_listing()
{
    std::string text;
    for (const auto &[place, r] : listing_order)
        text += expected_line(*r).view();
    if (model.overflow_packets != 0)
        text += threshold_line().view();
    return text;
}

// The listing goes into a memory file and is read through a mapping of it,
// which grows with the longest listing yet.
int listing_fd = -1;
const char *listing_map = nullptr;
std::size_t listing_mapped = 0;

std::string_view
listed_text(std::size_t size)
{
    if (size > listing_mapped) {
        if (listing_map != nullptr)
            munmap(const_cast<char *>(listing_map), listing_mapped);
        listing_mapped = (size + 0xffff) & ~std::size_t{0xffff};
        void *map = mmap(nullptr, listing_mapped, PROT_READ, MAP_SHARED, listing_fd, 0);
        if (map == MAP_FAILED)
            std::abort();
        listing_map = static_cast<const char *>(map);
    }
    return {listing_map, size};
}

void
check_listing()
{
    // Written from the start; what an earlier, longer listing left past
    // its end is never read.
    lseek(listing_fd, 0, SEEK_SET);
    std::uint64_t packets, bytes;
    print_records(listing_fd, dump_layout(), packets, bytes);
    std::string_view listed = listed_text(static_cast<std::size_t>(lseek(listing_fd, 0, SEEK_CUR)));

    std::uint64_t model_packets = 0, model_bytes = 0;
    for (const auto &[key, record] : model.records) {
        model_packets += record.packets;
        model_bytes += record.bytes;
    }
    order_records();
    if (!listing_is_expected(listed) || packets != model_packets || bytes != model_bytes ||
        records_in_hash != model.records.size() || overflow_packets != model.overflow_packets ||
        overflow_bytes != model.overflow_bytes || unknown_length_packets != model.unknown_lengths) {
        std::fprintf(stderr, "listing differs from the model\n--- listed\n%.*s--- expected\n%s",
                     static_cast<int>(listed.size()), listed.data(), expected_listing().c_str());
        std::abort();
    }
}

void
end_period()
{
    check_listing();
    reset_acct_hash();
    // Cleared, not made anew: the maps keep their buckets for the next
    // period.
    model.records.clear();
    model.sources.clear();
    model.created = model.overflow_packets = model.overflow_bytes = model.unknown_lengths = 0;
}

}  // namespace

extern "C" int
LLVMFuzzerInitialize(int *, char ***)
{
    for (unsigned protocol = 0; protocol < protocol_names.size(); protocol++) {
        const protoent *entry = getprotobynumber(static_cast<int>(protocol));
        protocol_names[protocol] = entry ? std::string(entry->p_name) : std::to_string(protocol);
    }
    listing_fd = memfd_create("listing", 0);
    return listing_fd == -1 ? 1 : 0;
}

extern "C" int
LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    if (size < 2)
        return -1;
    settings = nettald_settings{};
    settings.verbose = data[0] & 1;
    settings.packets_first = (data[0] >> 1) & 1;
    // Small thresholds reach the overflow path; 255 stands for "no limit".
    settings.threshold = data[1] == 255 ? -1 : data[1] * 32;
    firsts.clear();
    forget_before_next = false;
    fragment_forget_all();
    std::size_t at = 2;
    unsigned burst_left = burst_limit;
    while (at < size) {
        std::uint8_t op = data[at++];
        std::size_t left = size - at;
        if (op == 0x00 && left >= 1) {
            std::size_t n = std::min<std::size_t>(data[at++], left - 1);
            account(bytes(data + at, n));
            at += n;
        } else if ((op == 0x01 && left >= 2) || (op == 0x04 && left >= 1)) {
            unsigned wanted = op == 0x01 ? (data[at++] & 15u) + 1 : growth_burst;
            unsigned count = std::min(wanted, burst_left), seed = data[at++];
            burst_left -= count;
            std::vector<std::uint8_t> p = {
                0x45, 0, 0,  40, 0, 0, 0, 0,  64, 17, 0, 0, 10, static_cast<std::uint8_t>(seed),
                0,    0, 10, 0,  0, 1, 0, 53, 0,  53};
            for (unsigned i = 0; i < count; i++) {
                p[14] = static_cast<std::uint8_t>(i >> 8);
                p[15] = static_cast<std::uint8_t>(i);
                p[20] = static_cast<std::uint8_t>(i * seed);
                account(p);
            }
        } else if (op == 0x05 && left >= 2) {
            std::uint32_t kernel_length = data[at++] * 1000u;
            std::size_t n = std::min<std::size_t>(data[at++], left - 2);
            account6(bytes(data + at, n), kernel_length);
            at += n;
        } else if (op == 0x06 && left >= 2) {
            unsigned wanted = (data[at++] & 15u) + 1;
            unsigned count = std::min(wanted, burst_left), seed = data[at++];
            burst_left -= count;
            for (unsigned i = 0; i < count; i++) {
                // A hop-by-hop header, then UDP; the seed picks the source.
                std::array<std::uint8_t, 40 + 8 + 8> p{};
                p[0] = 0x60;
                p[5] = 16;
                p[6] = 0;
                p[8] = 0x20;
                p[9] = 0x01;
                p[22] = static_cast<std::uint8_t>(seed);
                p[23] = static_cast<std::uint8_t>(i);
                p[39] = 1;
                p[40] = 17;
                p[48] = static_cast<std::uint8_t>(i * seed);
                p[51] = 53;
                account6(p, 0);
            }
        } else if (op == 0x07 && left >= 1) {
            at = account_run(data, size, at);
        } else if (op == 0x02) {
            check_listing();
        } else if (op == 0x03) {
            end_period();
        } else {
            std::size_t n = std::min<std::size_t>(20, left);
            std::array<std::uint8_t, 20> p;
            std::copy(data + at, data + at + n, p.begin());
            if (n != 0)
                p[0] = static_cast<std::uint8_t>(0x40 | (p[0] & 0x0f));
            account(bytes(p.data(), n));
            at += n;
        }
    }
    end_period();
    return 0;
}
