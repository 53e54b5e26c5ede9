// Fuzzes the packet path: arbitrary bytes go through account_packet, and
// the listing that follows must say exactly what a plain model of the table
// says (one entry per key in creation order, the threshold, the overflow
// counters), line for line. Reads outside a packet show up under ASan,
// since every packet is handed over in a buffer of exactly its size.
//
// Input: a settings byte, a threshold byte, then operations:
//   0x00 n        a packet of the next n bytes (n may exceed what is left)
//   0x01 c s      (c & 15) + 1 flows from seed s, to fill chains
//   0x04 s        4096 flows from seed s: past the table's first capacity,
//                 so that growth relinks chains under test; at most
//                 burst_limit generated packets per input, to keep runs short
//   0x02          list and compare now, without a reset
//   0x03          end of period: list, compare, reset_acct_hash
//   other         a 20-byte packet made from the next bytes (short at the end)
#include "flow_table.h"
#include "reports.h"
#include "settings.h"

#include <algorithm>
#include <array>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <netdb.h>
#include <string>
#include <sys/mman.h>
#include <unistd.h>
#include <vector>

namespace {

using key_bytes = std::array<std::uint8_t, 16>;

struct model_record {
    key_bytes key;
    std::uint64_t packets, bytes;
    std::uint64_t order;  // creation
};

struct model_table {
    std::map<key_bytes, model_record> records;
    std::uint64_t created = 0;
    std::uint64_t overflow_packets = 0, overflow_bytes = 0;
};

model_table model;
int listing_fd = -1;
constexpr unsigned burst_limit = 4096;

// A missing byte counts as 0.
std::uint8_t
byte_at(const std::vector<std::uint8_t> &p, std::size_t i)
{
    return i < p.size() ? p[i] : 0;
}

key_bytes
model_key(const std::vector<std::uint8_t> &p)
{
    key_bytes key{};
    for (int i = 0; i < 8; i++)
        key[i] = byte_at(p, 12 + i);
    if (!settings.verbose)
        return key;
    std::uint8_t protocol = byte_at(p, 9);
    std::size_t t = 4 * (byte_at(p, 0) & 0x0f);
    if (protocol == 6 || protocol == 17) {
        for (int i = 0; i < 4; i++)
            key[8 + i] = byte_at(p, t + i);
    } else if (protocol == 1) {
        key[9] = byte_at(p, t);
        key[11] = byte_at(p, t + 1);
    }
    key[12] = protocol;
    return key;
}

unsigned
model_bucket(const key_bytes &k)
{
    auto word = [&](int at, int n) {
        std::uint32_t v = 0;
        for (int i = 0; i < n; i++)
            v += std::uint32_t{k[at + i]} << (8 * i);
        return v;
    };
    return ((word(0, 4) ^ word(4, 4)) + word(8, 2) + word(10, 2)) % 16384;
}

void
account(const std::vector<std::uint8_t> &packet)
{
    // Exactly the packet's size on the heap: ASan sees any read past it.
    auto *copy = static_cast<std::uint8_t *>(std::malloc(packet.size() ? packet.size() : 1));
    if (!packet.empty())
        std::memcpy(copy, packet.data(), packet.size());
    account_packet(std::span<const std::uint8_t>(copy, packet.size()));
    std::free(copy);

    key_bytes key = model_key(packet);
    std::uint32_t length = std::uint32_t{byte_at(packet, 2)} << 8 | byte_at(packet, 3);
    auto found = model.records.find(key);
    if (found != model.records.end()) {
        found->second.packets++;
        found->second.bytes += length;
    } else if (model.records.size() >= static_cast<std::uint32_t>(settings.threshold)) {
        model.overflow_packets++;
        model.overflow_bytes += length;
    } else {
        model.records.emplace(key, model_record{key, 1, length, model.created++});
    }
}

std::string
address(const key_bytes &k, int at)
{
    char text[16];
    std::snprintf(text, sizeof text, "%u.%u.%u.%u", k[at], k[at + 1], k[at + 2], k[at + 3]);
    return text;
}

std::string
expected_listing()
{
    std::vector<const model_record *> order;
    for (const auto &[key, record] : model.records)
        order.push_back(&record);
    std::sort(order.begin(), order.end(), [](const model_record *a, const model_record *b) {
        unsigned x = model_bucket(a->key), y = model_bucket(b->key);
        return x != y ? x < y : a->order < b->order;
    });
    std::string text;
    char piece[128];
    for (const model_record *r : order) {
        const key_bytes &k = r->key;
        if (settings.packets_first)
            text += " ";
        text += address(k, 0) + "\t";
        if (settings.verbose) {
            std::snprintf(piece, sizeof piece, "%u\t", k[8] << 8 | k[9]);
            text += piece;
        }
        text += address(k, 4) + "\t";
        if (settings.verbose) {
            std::snprintf(piece, sizeof piece, "%u\t", k[10] << 8 | k[11]);
            text += piece;
            const protoent *entry = getprotobynumber(k[12]);
            text += entry ? std::string(entry->p_name) + "\t" : std::to_string(k[12]) + "\t";
        }
        std::snprintf(piece, sizeof piece, "%" PRIu64 "\t%" PRIu64 "\n",
                      settings.packets_first ? r->packets : r->bytes,
                      settings.packets_first ? r->bytes : r->packets);
        text += piece;
    }
    if (model.overflow_packets != 0) {
        std::snprintf(piece, sizeof piece,
                      "Accounting threshold exceeded for %" PRIu64 " packet(s) and %" PRIu64 " byte(s)\n",
                      model.overflow_packets, model.overflow_bytes);
        text += piece;
    }
    return text;
}

void
check_listing()
{
    ftruncate(listing_fd, 0);
    lseek(listing_fd, 0, SEEK_SET);
    std::uint64_t packets, bytes;
    print_records(listing_fd, dump_layout(), packets, bytes);
    off_t size = lseek(listing_fd, 0, SEEK_CUR);
    std::string listed(static_cast<std::size_t>(size), '\0');
    if (pread(listing_fd, listed.data(), listed.size(), 0) != size)
        std::abort();

    std::uint64_t model_packets = 0, model_bytes = 0;
    for (const auto &[key, record] : model.records) {
        model_packets += record.packets;
        model_bytes += record.bytes;
    }
    if (listed != expected_listing() || packets != model_packets || bytes != model_bytes ||
        records_in_hash != model.records.size() || overflow_packets != model.overflow_packets ||
        overflow_bytes != model.overflow_bytes) {
        std::fprintf(stderr, "listing differs from the model\n--- listed\n%s--- expected\n%s",
                     listed.c_str(), expected_listing().c_str());
        std::abort();
    }
}

void
end_period()
{
    check_listing();
    reset_acct_hash();
    model = model_table{};
}

}  // namespace

extern "C" int
LLVMFuzzerInitialize(int *, char ***)
{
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
    std::size_t at = 2;
    unsigned burst_left = burst_limit;
    while (at < size) {
        std::uint8_t op = data[at++];
        std::size_t left = size - at;
        if (op == 0x00 && left >= 1) {
            std::size_t n = std::min<std::size_t>(data[at++], left - 1);
            account(std::vector<std::uint8_t>(data + at, data + at + n));
            at += n;
        } else if ((op == 0x01 && left >= 2) || (op == 0x04 && left >= 1)) {
            unsigned wanted = op == 0x01 ? (data[at++] & 15u) + 1 : 4096;
            unsigned count = std::min(wanted, burst_left), seed = data[at++];
            burst_left -= count;
            for (unsigned i = 0; i < count; i++) {
                std::vector<std::uint8_t> p = {0x45, 0, 0, 40, 0, 0, 0, 0, 64, 17, 0, 0,
                                               10, static_cast<std::uint8_t>(seed), 0, 0,
                                               10, 0, 0, 1, 0, 53, 0, 53};
                p[14] = static_cast<std::uint8_t>(i >> 8);
                p[15] = static_cast<std::uint8_t>(i);
                p[20] = static_cast<std::uint8_t>(i * seed);
                account(p);
            }
        } else if (op == 0x02) {
            check_listing();
        } else if (op == 0x03) {
            end_period();
        } else {
            std::size_t n = std::min<std::size_t>(20, left);
            std::vector<std::uint8_t> p(data + at, data + at + n);
            if (!p.empty())
                p[0] = static_cast<std::uint8_t>(0x40 | (p[0] & 0x0f));
            account(p);
            at += n;
        }
    }
    end_period();
    return 0;
}
