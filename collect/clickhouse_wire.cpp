// ClickHouse's formats; see clickhouse_wire.h.
#include "clickhouse_wire.h"

#include <algorithm>
#include <ctime>
#include <sys/random.h>
#include <unistd.h>

std::string_view
address_bytes(const ip_address &a)
{
    // The view points into a, so it must not outlive that address.
    return {reinterpret_cast<const char *>(a.bytes.data()), a.family == 6 ? 16u : 4u};
}

std::string
hex_of(const std::uint8_t *bytes, std::size_t n)
{
    static const char digits[] = "0123456789ABCDEF";
    std::string s;
    for (std::size_t i = 0; i < n; i++) {
        s += digits[bytes[i] >> 4];
        s += digits[bytes[i] & 15];
    }
    return s;
}

std::string
quoted(const std::string &s)
{
    std::string q = "'";
    for (char c : s) {
        // Both must be escaped: a bare quote would end the literal, and a bare backslash would
        // alter the character after it. it's becomes 'it\'s'.
        if (c == '\\' || c == '\'')
            q += '\\';
        q += c;
    }
    return q + "'";
}

std::int64_t
next_id()
{
    static std::int64_t last = 0;
    std::uint32_t random = 0;
    if (getrandom(&random, sizeof random, 0) != sizeof random)
        random = std::uint32_t(getpid()) ^ std::uint32_t(clock());
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    std::int64_t ms = std::int64_t(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
    // The 20-bit mask matches the shift, so random bits never reach the time. Within one
    // millisecond, or after the clock steps back, last + 1 wins and ids still grow.
    last = std::max(last + 1, ms << 20 | std::int64_t(random & 0xfffff));
    return last;
}
