// ClickHouse's formats as the collector writes them: RowBinary rows for
// inserts, string literals for statements, an address as the bytes SQLite
// keeps, and the id that tags a write's rows. Pure functions of their
// input but next_id, which reads the clock and random bits; nothing here
// speaks to a server.
#pragma once

#include "dump_lines.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

// An address as its bytes, 4 of IPv4 or 16 of IPv6, as SQLite keeps it:
// the family is the length, so that no IPv6 address (an IPv4-mapped one
// included) reads as IPv4.
std::string_view address_bytes(const ip_address &a);
std::string hex_of(const std::uint8_t *bytes, std::size_t n);

// RowBinary, the insert format: little-endian integers, strings with a
// LEB128 length, a Nullable's flag byte before its value.
struct row_binary {
    std::string out;
    template <typename T>
    void number(T v)
    {
        for (std::size_t i = 0; i < sizeof v; i++)
            out += char((std::uint64_t(v) >> (8 * i)) & 0xff);
    }
    void text(std::string_view s)
    {
        std::uint64_t n = s.size();
        do {
            std::uint8_t b = n & 0x7f;
            n >>= 7;
            out += char(n ? b | 0x80 : b);
        } while (n);
        out += s;
    }
    void address(const ip_address &a) { text(address_bytes(a)); }
    template <typename T>
    void nullable(bool known, T v)
    {
        out += char(known ? 0 : 1);
        if (known)
            number(v);
    }
};

// A string literal: ClickHouse reads backslash escapes inside quotes.
std::string quoted(const std::string &s);
// A write's id: its time in milliseconds in the high bits, so that ids grow
// as the other engines' do (and, from one process, always grow), and 20
// random low bits, so that no two writers share one.
std::int64_t next_id();
