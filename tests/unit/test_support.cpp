#include "test_support.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>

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

extern "C" {
void *__real_aligned_alloc(std::size_t, std::size_t);
void *__real_calloc(std::size_t, std::size_t);

void *
__wrap_aligned_alloc(std::size_t alignment, std::size_t size)
{
    return allocation_fails() ? nullptr : __real_aligned_alloc(alignment, size);
}

void *
__wrap_calloc(std::size_t count, std::size_t size)
{
    return allocation_fails() ? nullptr : __real_calloc(count, size);
}

void
__wrap_syslog(int priority, const char *format, ...)
{
    char text[2048];
    va_list ap;
    va_start(ap, format);
    std::vsnprintf(text, sizeof text, format, ap);  // glibc expands %m
    va_end(ap);
    if (log_to_stderr)
        std::fprintf(stderr, "%s\n", text);
    logged().push_back({priority, text});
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
    return {static_cast<std::uint8_t>(src >> 8), static_cast<std::uint8_t>(src),
            static_cast<std::uint8_t>(dst >> 8), static_cast<std::uint8_t>(dst), 0, 0, 0, 0};
}

flow_key
key_of(std::initializer_list<std::uint8_t> first_bytes)
{
    flow_key key{};
    std::copy(first_bytes.begin(), first_bytes.end(), key.bytes.begin());
    return key;
}

void
table_test::SetUp()
{
    settings = nettald_settings{};
    settings.ipfw_port = 8000;
    reset_acct_hash();
    logged().clear();
    allocations_until_failure = -1;
}

void
table_test::TearDown()
{
    allocations_until_failure = -1;
    reset_acct_hash();
}

const acct_record *
table_test::find(const flow_key &key) const
{
    for (const acct_record *r = acct_hash[bucket_index(key)]; r != nullptr; r = r->next)
        if (r->key == key)
            return r;
    return nullptr;
}

std::size_t
table_test::chain_length(unsigned bucket) const
{
    std::size_t n = 0;
    for (const acct_record *r = acct_hash[bucket]; r != nullptr; r = r->next)
        n++;
    return n;
}
