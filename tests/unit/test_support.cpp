#include "test_support.h"

#include "fragments.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <sys/mman.h>

int allocations_until_failure = -1;
bool log_to_stderr = false;

static bool
allocation_fails()
{
    if (allocations_until_failure < 0)
        return false;
    if (allocations_until_failure == 0) {
        errno = ENOMEM;
        return true;
    }
    allocations_until_failure--;
    return false;
}

static std::map<std::uintptr_t, std::size_t> &
mappings()
{
    static std::map<std::uintptr_t, std::size_t> live;
    return live;
}

const std::map<std::uintptr_t, std::size_t> &
live_mappings()
{
    return mappings();
}

// Takes [start, start + length) out of the mapping that holds start; what
// lies around it stays. A range no mapping holds is left for the test to
// see: it stays out of the ledger.
static void
forget_mapping(std::uintptr_t start, std::size_t length)
{
    auto &live = mappings();
    auto it = live.upper_bound(start);
    if (it == live.begin())
        return;
    --it;
    auto [begin, size] = *it;
    std::uintptr_t end = begin + size, cut_end = std::min(end, start + length);
    if (start >= end)
        return;
    live.erase(it);
    if (begin < start)
        live[begin] = start - begin;
    if (cut_end < end)
        live[cut_end] = end - cut_end;
}

extern "C" {
void *__real_mmap(void *, std::size_t, int, int, int, off_t);
int __real_munmap(void *, std::size_t);

void *
__wrap_mmap(void *address, std::size_t length, int protection, int flags, int fd, off_t offset)
{
    if (allocation_fails())
        return MAP_FAILED;
    void *mapped = __real_mmap(address, length, protection, flags, fd, offset);
    if (mapped != MAP_FAILED)
        mappings()[reinterpret_cast<std::uintptr_t>(mapped)] = (length + 4095) / 4096 * 4096;
    return mapped;
}

int
__wrap_munmap(void *address, std::size_t length)
{
    forget_mapping(reinterpret_cast<std::uintptr_t>(address), (length + 4095) / 4096 * 4096);
    return __real_munmap(address, length);
}

void
__wrap_vsyslog(int priority, const char *format, va_list ap)
{
    char text[2048];
    std::vsnprintf(text, sizeof text, format, ap);  // glibc expands %m
    if (log_to_stderr)
        std::fprintf(stderr, "%s\n", text);
    logged().push_back({priority, text});
}

void
__wrap_syslog(int priority, const char *format, ...)
{
    va_list ap;
    va_start(ap, format);
    __wrap_vsyslog(priority, format, ap);
    va_end(ap);
}
}

std::vector<log_line> &
logged()
{
    static std::vector<log_line> lines;
    return lines;
}

bytes
ipv4_packet(ipv4 src, ipv4 dst, std::uint8_t protocol, std::uint16_t total_length, const bytes &transport,
            std::uint8_t ihl)
{
    bytes p(4u * ihl, 0);
    p.resize(std::max<std::size_t>(p.size(), 20));
    p[0] = static_cast<std::uint8_t>(0x40 | ihl);
    p[2] = static_cast<std::uint8_t>(total_length >> 8);
    p[3] = static_cast<std::uint8_t>(total_length);
    p[8] = 64;
    p[9] = protocol;
    std::uint8_t addresses[] = {src.a, src.b, src.c, src.d, dst.a, dst.b, dst.c, dst.d};
    std::copy(std::begin(addresses), std::end(addresses), p.begin() + 12);
    p.resize(4u * ihl);
    p.insert(p.end(), transport.begin(), transport.end());
    return p;
}

bytes
tcp_ports(std::uint16_t src, std::uint16_t dst)
{
    return {static_cast<std::uint8_t>(src >> 8),
            static_cast<std::uint8_t>(src),
            static_cast<std::uint8_t>(dst >> 8),
            static_cast<std::uint8_t>(dst),
            0,
            0,
            0,
            0};
}

flow_key
key_of(std::initializer_list<std::uint8_t> first_bytes)
{
    flow_key key{};
    std::copy(first_bytes.begin(), first_bytes.end(), key.bytes.begin());
    return key;
}

ipv6
ipv6_of(std::array<std::uint16_t, 8> groups)
{
    ipv6 address;
    for (std::size_t i = 0; i < 8; i++) {
        address[2 * i] = static_cast<std::uint8_t>(groups[i] >> 8);
        address[2 * i + 1] = static_cast<std::uint8_t>(groups[i]);
    }
    return address;
}

bytes
ipv6_packet(const ipv6 &src, const ipv6 &dst, std::uint8_t next_header, std::uint16_t payload_length,
            const bytes &after)
{
    bytes p(40, 0);
    p[0] = 0x60;
    p[4] = static_cast<std::uint8_t>(payload_length >> 8);
    p[5] = static_cast<std::uint8_t>(payload_length);
    p[6] = next_header;
    p[7] = 64;
    std::copy(src.begin(), src.end(), p.begin() + 8);
    std::copy(dst.begin(), dst.end(), p.begin() + 24);
    p.insert(p.end(), after.begin(), after.end());
    return p;
}

flow_key6
key6_of(const ipv6 &src, const ipv6 &dst, std::uint16_t sport, std::uint16_t dport, std::uint8_t protocol)
{
    flow_key6 key{};
    std::copy(src.begin(), src.end(), key.bytes.begin());
    std::copy(dst.begin(), dst.end(), key.bytes.begin() + 16);
    key.bytes[32] = static_cast<std::uint8_t>(sport >> 8);
    key.bytes[33] = static_cast<std::uint8_t>(sport);
    key.bytes[34] = static_cast<std::uint8_t>(dport >> 8);
    key.bytes[35] = static_cast<std::uint8_t>(dport);
    key.bytes[36] = protocol;
    return key;
}

void
table_test::SetUp()
{
    settings = nettald_settings{};
    settings.ipfw_port = 8000;
    reset_acct_hash();
    fragment_forget_all();
    logged().clear();
    allocations_until_failure = -1;
}

void
table_test::TearDown()
{
    allocations_until_failure = -1;
    reset_acct_hash();
}

// The record after `n` in its bucket's chain, of either family.
static record_number
next_in_chain(record_number n)
{
    return is_ipv6_record(n) ? ipv6_record(n)->next : ipv4_record(n)->next;
}

const acct_record *
table_test::find(const flow_key &key) const
{
    for (record_number n = acct_hash[bucket_index(key)]; n != no_record; n = next_in_chain(n)) {
        if (!is_ipv6_record(n) && ipv4_record(n)->key == key)
            return ipv4_record(n);
    }
    return nullptr;
}

const acct_record6 *
table_test::find(const flow_key6 &key) const
{
    for (record_number n = acct_hash[bucket_index(key)]; n != no_record; n = next_in_chain(n)) {
        if (is_ipv6_record(n) && ipv6_record(n)->key == key)
            return ipv6_record(n);
    }
    return nullptr;
}

// Records of both families.
std::size_t
table_test::chain_length(unsigned bucket) const
{
    std::size_t length = 0;
    for (record_number n = acct_hash[bucket]; n != no_record; n = next_in_chain(n))
        length++;
    return length;
}

bytes
fragment4(bytes p, std::uint16_t offset, bool more, std::uint16_t id)
{
    p[4] = static_cast<std::uint8_t>(id >> 8);
    p[5] = static_cast<std::uint8_t>(id);
    p[6] = static_cast<std::uint8_t>((more ? 0x20 : 0) | offset >> 8);
    p[7] = static_cast<std::uint8_t>(offset);
    return p;
}

bytes
extension(std::uint8_t next, std::uint8_t units)
{
    bytes h(8u * (units + 1), 0);
    h[0] = next;
    h[1] = units;
    h[2] = 1;  // PadN over the rest
    h[3] = static_cast<std::uint8_t>(h.size() - 4);
    return h;
}

bytes
first_bytes(bytes b, std::size_t n)
{
    b.resize(n);
    return b;
}

bytes
joined(std::initializer_list<bytes> parts)
{
    bytes all;
    for (const bytes &p : parts)
        all.insert(all.end(), p.begin(), p.end());
    return all;
}
