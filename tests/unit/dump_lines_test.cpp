// The collector's reading of dump lines: every layout the daemon writes,
// the threshold line in both of its number forms, and the lines that must
// be refused rather than guessed at.
#include "dump_lines.h"
#include "period.h"

#include <fstream>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {
constexpr line_layout by_shape{};

// One flow of the shared layout file and its line in each layout.
struct golden_flow {
    std::string src, dst;
    unsigned sport, dport;
    int proto;
    std::uint64_t packets, bytes;
    std::int64_t first_seen;
    std::vector<std::pair<std::string, std::string>> lines;  // layout, line
};

std::vector<std::string>
split_tabs(const std::string &text)
{
    std::vector<std::string> fields;
    std::size_t at = 0;
    for (std::size_t tab; (tab = text.find('\t', at)) != std::string::npos; at = tab + 1)
        fields.push_back(text.substr(at, tab - at));
    fields.push_back(text.substr(at));
    return fields;
}

std::vector<golden_flow>
read_layouts()
{
    std::ifstream in(DUMP_LAYOUTS);
    EXPECT_TRUE(in) << DUMP_LAYOUTS;
    std::vector<golden_flow> flows;
    for (std::string text; std::getline(in, text);) {
        if (text.empty() || text[0] == '#')
            continue;
        std::size_t tab = text.find('\t');
        std::string head = text.substr(0, tab), rest = text.substr(tab + 1);
        if (head == "flow") {
            std::vector<std::string> f = split_tabs(rest);
            EXPECT_EQ(f.size(), 8u) << text;
            f.resize(8, "0");
            flows.push_back({f[0], f[2], unsigned(std::stoul(f[1])), unsigned(std::stoul(f[3])),
                             std::stoi(f[4]), std::stoull(f[5]), std::stoull(f[6]), std::stoll(f[7]), {}});
        } else {
            EXPECT_FALSE(flows.empty()) << text;
            if (!flows.empty())
                flows.back().lines.emplace_back(head, rest);
        }
    }
    return flows;
}

ip_address
address_of(const std::string &text)
{
    ip_address a;
    EXPECT_TRUE(parse_address(text, a)) << text;
    return a;
}

TEST(dump_lines, every_layout_of_the_shared_file_by_shape_and_by_option)
{
    std::vector<golden_flow> flows = read_layouts();
    bool families[2] = {};
    for (const golden_flow &g : flows) {
        SCOPED_TRACE(g.src);
        ip_address src = address_of(g.src), dst = address_of(g.dst);
        families[src.family == 6] = true;
        // Each flow in all eight layouts, and only once in each.
        ASSERT_EQ(g.lines.size(), 8u);
        for (const auto &[name, line] : g.lines) {
            SCOPED_TRACE(name);
            line_layout fixed;
            ASSERT_EQ(parse_layout(name, fixed), 0);
            for (const line_layout &layout : {by_shape, fixed}) {
                flow_line f;
                std::uint64_t op = 0, ob = 0;
                ASSERT_EQ(parse_line(line, layout, f, op, ob), line_kind::flow);
                EXPECT_EQ(f.src, src);
                EXPECT_EQ(f.dst, dst);
                EXPECT_EQ(address_text(f.src), g.src);
                EXPECT_EQ(address_text(f.dst), g.dst);
                EXPECT_EQ(f.packets, g.packets);
                EXPECT_EQ(f.bytes, g.bytes);
                EXPECT_EQ(f.packets_first, fixed.packets_first == 1);
                EXPECT_EQ(f.verbose, fixed.verbose == 1);
                EXPECT_EQ(f.timestamps, fixed.timestamps == 1);
                if (f.verbose) {
                    EXPECT_EQ(f.sport, g.sport);
                    EXPECT_EQ(f.dport, g.dport);
                    EXPECT_EQ(f.proto, g.proto);
                }
                if (f.timestamps) {
                    EXPECT_EQ(f.first_seen, g.first_seen);
                }
            }
            // Pinned to any other layout, the same line is refused.
            for (const auto &other : g.lines) {
                if (other.first == name)
                    continue;
                line_layout wrong;
                ASSERT_EQ(parse_layout(other.first, wrong), 0);
                flow_line f;
                std::uint64_t op, ob;
                EXPECT_EQ(parse_line(line, wrong, f, op, ob), line_kind::bad) << other.first;
            }
        }
    }
    EXPECT_TRUE(families[0] && families[1]) << "the file has lines of both families";
}

struct address_case {
    const char *text;
    std::uint8_t family;
    const char *canonical;  // nullptr: refused
};

TEST(dump_lines, addresses_of_both_families)
{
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
            EXPECT_EQ(address_text(a), c.canonical);
        }
    }
    // A field must parse whole: a NUL inside it must not end it early.
    ip_address a;
    EXPECT_FALSE(parse_address(std::string_view("2001:db8::1\0junk", 16), a));
    EXPECT_FALSE(parse_address(std::string_view("10.0.0.1\0", 9), a));
    EXPECT_EQ(address_of("10.1.2.3").ipv4(), 0x0a010203u);
}

TEST(dump_lines, protocol_as_number_or_unknown_name)
{
    flow_line f;
    std::uint64_t op, ob;
    ASSERT_EQ(parse_line("10.0.0.1\t0\t10.0.0.2\t0\t253\t40\t1", by_shape, f, op, ob), line_kind::flow);
    EXPECT_EQ(f.proto, 253);
    EXPECT_STREQ(f.proto_name, "253");
    // A name this host's protocol database lacks is kept as written.
    ASSERT_EQ(parse_line("10.0.0.1\t0\t10.0.0.2\t0\tnot-here\t40\t1", by_shape, f, op, ob), line_kind::flow);
    EXPECT_EQ(f.proto, -1);
    EXPECT_STREQ(f.proto_name, "not-here");
    ASSERT_EQ(parse_line("10.0.0.1\t8\t10.0.0.2\t0\ticmp\t84\t1", by_shape, f, op, ob), line_kind::flow);
    EXPECT_EQ(f.proto, 1);
}

TEST(dump_lines, counts_are_64_bit)
{
    flow_line f;
    std::uint64_t op, ob;
    ASSERT_EQ(parse_line("10.0.0.1\t10.0.0.2\t9223372036854775807\t4294967296", by_shape, f, op, ob),
              line_kind::flow);
    EXPECT_EQ(f.bytes, 9223372036854775807u);
    EXPECT_EQ(f.packets, 4294967296u);
    // Above 2^63 - 1 no engine's integer holds it.
    EXPECT_EQ(parse_line("10.0.0.1\t10.0.0.2\t9223372036854775808\t1", by_shape, f, op, ob), line_kind::bad);
}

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
        std::uint64_t op = 0, ob = 0;
        ASSERT_EQ(parse_line(c.line, by_shape, f, op, ob), line_kind::threshold);
        EXPECT_EQ(op, c.packets);
        EXPECT_EQ(ob, c.bytes);
    }
}

TEST(dump_lines, lines_that_fit_no_layout)
{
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
    };
    for (const char *line : bad) {
        SCOPED_TRACE(line);
        flow_line f;
        std::uint64_t op, ob;
        EXPECT_EQ(parse_line(line, by_shape, f, op, ob), line_kind::bad);
    }
}

TEST(dump_lines, layout_option)
{
    line_layout l;
    EXPECT_EQ(parse_layout("wvc", l), 0);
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
}  // namespace
