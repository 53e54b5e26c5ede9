// The collector's reading of dump lines: every layout the daemon writes,
// the threshold line in both of its number forms, and the lines that must
// be refused rather than guessed at.
#include "dump_lines.h"
#include "golden_layouts.h"
#include "period.h"

#include <gtest/gtest.h>
#include <string>
#include <string_view>
#include <vector>

namespace {
// Feeds fixed text to the collector's parsers and checks what comes back. parse_line sorts one
// dump line into a flow, a threshold line or a bad one, guided by a line_layout; parse_layout
// builds a layout from an option string, while the default-constructed by_shape leaves the choice
// to the line itself. Addresses are tested on their own through parse_address, and parse_period
// then runs whole dumps, where line results add up to totals, bad-line counts and messages on
// stderr.
constexpr line_layout by_shape{};

// The golden file that the daemon's listing tests read too: in each
// family, 12 packets and 5400 bytes of TCP from port 1025 to port 80,
// first seen at 1700000000; IPv4 from 192.0.2.1 to 198.51.100.7, IPv6 from
// 2001:db8::1 to 2001:db8:0:1::7.
ip_address
address_of(const std::string &text)
{
    ip_address a;
    // EXPECT rather than ASSERT, because an ASSERT macro returns without a value and so compiles
    // only in void functions. A failure is recorded and the caller goes on with whatever the
    // address holds.
    EXPECT_TRUE(parse_address(text, a)) << text;
    return a;
}

TEST(dump_lines, every_layout_of_both_families_by_shape_and_by_option)
{
    const std::vector<golden_layout> layouts = golden_layouts();
    // Three layout flags give 8 layouts, times two families. A short or empty list would otherwise
    // let the loop pass while testing little or nothing.
    ASSERT_EQ(layouts.size(), 16u);
    for (const auto &c : layouts) {
        SCOPED_TRACE(std::to_string(c.family) + " " + c.options);
        ip_address src = address_of(c.family == 4 ? "192.0.2.1" : "2001:db8::1");
        ip_address dst = address_of(c.family == 4 ? "198.51.100.7" : "2001:db8:0:1::7");
        line_layout fixed;
        ASSERT_EQ(parse_layout(c.options.c_str(), fixed), 0);
        // The same line goes through twice: once with the layout worked out from its shape, once
        // with it pinned. Both must give the same fields.
        for (const line_layout &layout : {by_shape, fixed}) {
            flow_line f;
            std::uint64_t op = 0, ob = 0;
            ASSERT_EQ(parse_line(c.line.c_str(), layout, f, op, ob), line_kind::flow);
            EXPECT_EQ(f.src.family, c.family);
            EXPECT_EQ(f.src, src);
            EXPECT_EQ(f.dst, dst);
            // 12 and 5400 differ, so counts read in the wrong order fail here in every layout.
            EXPECT_EQ(f.packets, 12u);
            EXPECT_EQ(f.bytes, 5400u);
            EXPECT_EQ(f.packets_first, c.packets_first);
            EXPECT_EQ(f.verbose, c.verbose);
            EXPECT_EQ(f.timestamps, c.timestamps);
            if (c.verbose) {
                EXPECT_EQ(f.sport, 1025);
                EXPECT_EQ(f.dport, 80);
                EXPECT_EQ(f.proto, 6);
                EXPECT_STREQ(f.proto_name, "tcp");
            }
            if (c.timestamps) {
                EXPECT_EQ(f.first_seen, 1700000000);
            }
        }
        // Pinned to any other layout, the same line is refused.
        for (const auto &other : layouts) {
            // Compares options, not families: the entry with the same options in the other family
            // has the same layout, which would rightly accept this line.
            if (other.options == c.options)
                continue;
            line_layout wrong;
            ASSERT_EQ(parse_layout(other.options.c_str(), wrong), 0);
            flow_line f;
            std::uint64_t op, ob;
            EXPECT_EQ(parse_line(c.line.c_str(), wrong, f, op, ob), line_kind::bad) << other.options;
        }
    }
}

// One text and its expected reading. A null canonical means parse_address must return false, and
// the row's family is then not looked at.
struct address_case {
    const char *text;
    std::uint8_t family;
    const char *canonical;  // nullptr: refused
};

TEST(dump_lines, addresses_of_both_families)
{
    // The longest address text is 45 characters, six groups of "ffff:" and a dotted quad of 15.
    // The last row adds ":0" to it, so a parser that cut its input at 45 would wrongly accept it.
    constexpr address_case cases[] = {
        {"192.0.2.1", 4, "192.0.2.1"},
        {"0.0.0.0", 4, "0.0.0.0"},
        {"255.255.255.255", 4, "255.255.255.255"},
        {"2001:db8::1", 6, "2001:db8::1"},
        {"::", 6, "::"},
        {"::1", 6, "::1"},
        // Any text inet_pton reads, not only the daemon's own spelling.
        {"2001:0DB8:0000:0000:0000:0000:0000:0001", 6, "2001:db8::1"},
        {"::ffff:192.0.2.1", 6, "::ffff:192.0.2.1"},
        {"ffff:ffff:ffff:ffff:ffff:ffff:255.255.255.255", 6, "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff"},
        {"", 4, nullptr},
        {"192.0.2.01", 4, nullptr},
        {"2001:db8:::1", 6, nullptr},
        {"2001:db8::1::2", 6, nullptr},
        {"2001:db8::10000", 6, nullptr},
        {"[2001:db8::1]", 6, nullptr},
        {"fe80::1%lo", 6, nullptr},
        {"2001:db8::1/64", 6, nullptr},
        {"2001:db8::1 ", 6, nullptr},
        {"1:2:3:4:5:6:7:8:9", 6, nullptr},
        {"ffff:ffff:ffff:ffff:ffff:ffff:255.255.255.255:0", 6, nullptr},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        ip_address a;
        ASSERT_EQ(parse_address(c.text, a), c.canonical != nullptr);
        if (c.canonical) {
            EXPECT_EQ(a.family, c.family);
            // Compares the address written back as text, so 2001:0DB8:0000:... must come out
            // shortened and an IPv4-mapped address must stay IPv6.
            EXPECT_EQ(address_text(a), c.canonical);
        }
    }
    // A field must parse whole: a NUL inside it must not end it early.
    ip_address a;
    // The explicit lengths carry the NUL in: 11 characters, the NUL and "junk" make 16. Built from
    // a plain C string, the view would end at the NUL and the address would parse.
    EXPECT_FALSE(parse_address(std::string_view("2001:db8::1\0junk", 16), a));
    EXPECT_FALSE(parse_address(std::string_view("10.0.0.1\0", 9), a));
    EXPECT_EQ(address_of("10.1.2.3").ipv4(), 0x0a010203u);
}

TEST(dump_lines, protocol_as_number_or_unknown_name)
{
    flow_line f;
    std::uint64_t op, ob;
    // Seven fields make a verbose line: source, its port, destination, its port, protocol, bytes,
    // packets. A numeric protocol gives both the number and its text.
    ASSERT_EQ(parse_line("10.0.0.1\t0\t10.0.0.2\t0\t253\t40\t1", by_shape, f, op, ob), line_kind::flow);
    EXPECT_EQ(f.proto, 253);
    EXPECT_STREQ(f.proto_name, "253");
    // A name this host's protocol database lacks is kept as written.
    ASSERT_EQ(parse_line("10.0.0.1\t0\t10.0.0.2\t0\tnot-here\t40\t1", by_shape, f, op, ob), line_kind::flow);
    // -1 stands for a name without a number; the line is still a flow, and proto_name is then the
    // only record of its protocol.
    EXPECT_EQ(f.proto, -1);
    EXPECT_STREQ(f.proto_name, "not-here");
    // For ICMP the two port fields carry type and code, here 8 and 0, an echo request.
    ASSERT_EQ(parse_line("10.0.0.1\t8\t10.0.0.2\t0\ticmp\t84\t1", by_shape, f, op, ob), line_kind::flow);
    EXPECT_EQ(f.proto, 1);
}

TEST(dump_lines, counts_are_64_bit)
{
    flow_line f;
    std::uint64_t op, ob;
    // Bytes are 2^63 - 1, the largest count accepted, and packets 2^32, the first value that 32
    // bits can't hold.
    ASSERT_EQ(parse_line("10.0.0.1\t10.0.0.2\t9223372036854775807\t4294967296", by_shape, f, op, ob),
              line_kind::flow);
    EXPECT_EQ(f.bytes, 9223372036854775807u);
    EXPECT_EQ(f.packets, 4294967296u);
    // Above 2^63 - 1 no engine's integer holds it.
    EXPECT_EQ(parse_line("10.0.0.1\t10.0.0.2\t9223372036854775808\t1", by_shape, f, op, ob), line_kind::bad);
}

// The counts expected once the printed number is undone. A negative one is a wrapped 32-bit value,
// so 2^32 is added: -1 gives 4294967295 and -2147483648 gives 2147483648. A positive one is taken
// as it stands, even above 2^32.
struct threshold_case {
    const char *line;
    std::uint64_t packets, bytes;
};

TEST(dump_lines, threshold_line)
{
    constexpr threshold_case cases[] = {
        {"Accounting threshold exceeded for 3 packet(s) and 300 byte(s)", 3, 300},
        // A 32-bit count printed with %d past 2^31.
        {"Accounting threshold exceeded for 1 packet(s) and -2147483648 byte(s)", 1, 2147483648u},
        {"Accounting threshold exceeded for 5 packet(s) and -1 byte(s)", 5, 4294967295u},
        {"Accounting threshold exceeded for 1 packet(s) and 6000000000 byte(s)", 1, 6000000000u},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.line);
        flow_line f;
        // Zeroed first, and no row expects 0, so a parser that left the counts untouched would
        // fail.
        std::uint64_t op = 0, ob = 0;
        ASSERT_EQ(parse_line(c.line, by_shape, f, op, ob), line_kind::threshold);
        EXPECT_EQ(op, c.packets);
        EXPECT_EQ(ob, c.bytes);
    }
}

TEST(dump_lines, lines_that_fit_no_layout)
{
    // One case a line, as written.
    // clang-format off
    constexpr const char *bad[] = {
        "",
        " ",
        "192.0.2.1\t198.51.100.7\t5400",                         // three fields
        "192.0.2.1\t198.51.100.7\t5400\t12\t1\t2",               // six
        "192.0.2.1\t1025\t198.51.100.7\t80\ttcp\t5400\t12\t1\t2", // nine
        "192.0.2.1\t198.51.100.7\t5400\t12\t",                   // empty last field
        "192.0.2.256\t198.51.100.7\t5400\t12",
        "192.0.2.01\t198.51.100.7\t5400\t12",
        "192.0.2\t198.51.100.7\t5400\t12",
        "192.0.2.1\t198.51.100.7\t-5400\t12",
        "192.0.2.1\t198.51.100.7\t+5400\t12",
        "192.0.2.1\t198.51.100.7\t054\t12",
        "192.0.2.1\t198.51.100.7\t5400 \t12",
        "192.0.2.1 198.51.100.7\t5400\t12\t1",
        "\t192.0.2.1\t198.51.100.7\t5400\t12",                    // tab, not blank
        "  192.0.2.1\t198.51.100.7\t12\t5400",                    // two blanks
        "192.0.2.1\t65536\t198.51.100.7\t80\ttcp\t5400\t12",
        "192.0.2.1\t1025\t198.51.100.7\t80\t256\t5400\t12",
        "192.0.2.1\t1025\t198.51.100.7\t80\tt c p\t5400\t12",
        "192.0.2.1\t1025\t198.51.100.7\t80\t\t5400\t12",
        // A packet has one family: a line with both is no line of the daemon's.
        "192.0.2.1\t2001:db8::7\t5400\t12",
        "2001:db8::1\t1025\t198.51.100.7\t80\ttcp\t5400\t12",
        "2001:db8::1\t2001:db8::zz\t5400\t12",
        " 2001:db8::1\t1025\t2001:db8::7\t65536\ttcp\t12\t5400",
        "Accounting threshold exceeded for 3 packet(s)",
        "Accounting threshold exceeded for x packet(s) and 300 byte(s)",
        "Accounting threshold exceeded for -0 packet(s) and 300 byte(s)",
        "Accounting threshold exceeded for -2147483649 packet(s) and 300 byte(s)",
        "Accounting threshold exceeded for 3 packet(s) and 300 byte(s) ",
        "Accounting threshold exceeded for byte(s)",  // head and tail overlap
    };
    // clang-format on
    for (const char *line : bad) {
        // The wrong field counts 3, 6 and 9 lie around the 4 of a plain line and the 7 of a
        // verbose one. The other rows mostly spoil a single thing in a line that would otherwise
        // parse, so a new row should do the same to show which rule refused it.
        SCOPED_TRACE(line);
        flow_line f;
        std::uint64_t op, ob;
        EXPECT_EQ(parse_line(line, by_shape, f, op, ob), line_kind::bad);
    }
}

TEST(dump_lines, a_field_with_a_nul_is_bad)
{
    using namespace std::literals;
    // The sv suffix keeps the length past each NUL; as a C string the line would end there. Cut at
    // its NUL, every field would be valid, so the NUL alone makes the line bad. A digit straight
    // after \0 would be taken into the octal escape.
    const std::string_view nul[] = {
        "192.0.2.1\0junk\t198.51.100.7\t5400\t12"sv,
        "192.0.2.1\t198.51.100.7\0\t5400\t12"sv,
        "192.0.2.1\t198.51.100.7\t5400\0\t12"sv,
        "192.0.2.1\t1025\t198.51.100.7\t80\ttcp\0\t5400\t12"sv,
    };
    for (std::string_view line : nul) {
        flow_line f;
        std::uint64_t op, ob;
        EXPECT_EQ(parse_line(line, by_shape, f, op, ob), line_kind::bad) << line.find('\0');
    }
}

TEST(dump_lines, layout_option)
{
    line_layout l;
    EXPECT_EQ(parse_layout("wvc", l), 0);
    // The three flags add up to 3 only when each is set, whatever the order of the letters.
    EXPECT_EQ(l.packets_first + l.verbose + l.timestamps, 3);
    for (const char *wrong : {"", "x", "cc", "-c", "c-"})
        EXPECT_EQ(parse_layout(wrong, l), -1) << wrong;
}

TEST(period, totals_bad_lines_and_an_unfinished_last_line)
{
    period p;
    p.key = "k";
    p.data = "10.0.0.1\t10.0.0.2\t100\t1\n"
             "what is this\n"
             "10.0.0.1\t10.0.0.3\t200\t2\n"
             "Accounting threshold exceeded for 7 packet(s) and 700 byte(s)\n"
             "10.0.0.1\t10.0.0.4\t30";
    period_rows rows;
    testing::internal::CaptureStderr();
    parse_period(p, by_shape, rows);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(rows.flows.size(), 2u);
    EXPECT_EQ(rows.bytes, 300u);
    EXPECT_EQ(rows.packets, 3u);
    EXPECT_EQ(rows.overflow_packets, 7u);
    EXPECT_EQ(rows.overflow_bytes, 700u);
    EXPECT_EQ(rows.bad_lines, 2u);
    EXPECT_NE(err.find("line 2: fits no layout"), std::string::npos) << err;
    EXPECT_NE(err.find("line 5: unfinished"), std::string::npos) << err;
}

// Totals past what the databases' integers hold refuse the period whole;
// every count alone fits.
TEST(period, totals_that_do_not_fit_refuse_the_period)
{
    // In each row the second line takes one sum from 2^63 - 1 to 2^63: the flows' bytes, the
    // flows' packets, then the threshold lines' packets.
    const char *refused[] = {
        "10.0.0.1\t10.0.0.2\t9223372036854775807\t1\n10.0.0.1\t10.0.0.3\t1\t1\n",
        "10.0.0.1\t10.0.0.2\t1\t9223372036854775807\n10.0.0.1\t10.0.0.3\t1\t1\n",
        "Accounting threshold exceeded for 9223372036854775807 packet(s) and 1 byte(s)\n"
        "Accounting threshold exceeded for 1 packet(s) and 1 byte(s)\n",
    };
    for (const char *data : refused) {
        period p;
        p.key = "k";
        p.data = data;
        period_rows rows;
        testing::internal::CaptureStderr();
        // EXPECT, so that a failure still reaches GetCapturedStderr below; googletest allows one
        // stderr capture at a time, and the next round starts another.
        EXPECT_EQ(parse_period(p, by_shape, rows), -1) << data;
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_NE(err.find("period k: line 2: totals past 2^63 - 1, period refused"), std::string::npos)
            << err;
    }
    period p;
    // The edge from below: 2^63 - 2 plus 1 is 2^63 - 1, which still fits, so the period is taken.
    p.data = "10.0.0.1\t10.0.0.2\t9223372036854775806\t1\n10.0.0.1\t10.0.0.3\t1\t1\n";
    period_rows rows;
    ASSERT_EQ(parse_period(p, by_shape, rows), 0);
    EXPECT_EQ(rows.bytes, 9223372036854775807u);
}
}  // namespace
