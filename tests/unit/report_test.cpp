// The reports' presentation: units at their edges, times read and refused,
// calendar roll-ups across a change of summer time, the escaping of JSON
// and XML, and report files put in place of whatever was planted at their
// names.
#include "report.h"
#include "report_file.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fcntl.h>
#include <filesystem>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {
constexpr std::int64_t t0 = 1767225600;  // 2026-01-01 00:00:00 UTC

// Local time for one test, back to UTC after it.
struct zone {
    explicit zone(const char *tz)
    {
        setenv("TZ", tz, 1);
        tzset();
    }
    ~zone()
    {
        setenv("TZ", "UTC", 1);
        tzset();
    }
};

struct bytes_case {
    std::uint64_t bytes;
    const char *si, *iec;
};

constexpr bytes_case bytes_cases[] = {
    {0, "0 B", "0 B"},
    {999, "999 B", "999 B"},
    {1000, "1.00 kB", "1000 B"},
    {1024, "1.02 kB", "1.00 KiB"},
    {99949, "99.9 kB", "97.6 KiB"},
    {999499, "999 kB", "976 KiB"},
    {999500, "1.00 MB", "976 KiB"},  // not "1000 kB"
    {13933500000, "13.9 GB", "13.0 GiB"},
    {18446744073709551615u, "18.4 EB", "16.0 EiB"},
};

TEST(report, bytes_in_units)
{
    for (const auto &c : bytes_cases) {
        SCOPED_TRACE(c.bytes);
        EXPECT_EQ(bytes_text(c.bytes, units::si), c.si);
        EXPECT_EQ(bytes_text(c.bytes, units::iec), c.iec);
        EXPECT_EQ(bytes_text(c.bytes, units::raw), std::to_string(c.bytes));
    }
    EXPECT_EQ(rate_text(0, units::si), "0 bit/s");
    EXPECT_EQ(rate_text(1389.3, units::si), "1.39 kbit/s");
    EXPECT_EQ(rate_text(371560000, units::iec), "372 Mbit/s");  // rates stay SI
    EXPECT_EQ(rate_text(1389.6, units::raw), "1390 bit/s");
    EXPECT_EQ(packet_rate_text(0), "0 packets/s");
    EXPECT_EQ(packet_rate_text(0.043), "0.04 packets/s");
    EXPECT_EQ(packet_rate_text(123.4), "123 packets/s");
    EXPECT_EQ(packet_rate_text(1234567), "1.23 Mpackets/s");
    EXPECT_EQ(share_text(0.8642), "86.4%");
    EXPECT_EQ(duration_text(59), "59s");
    EXPECT_EQ(duration_text(3725), "1h 2m 5s");
    EXPECT_EQ(duration_text(2 * 86400 + 3600 + 5), "2d 1h 0m");
}

struct time_case {
    const char *text;
    bool local;
    std::int64_t t;  // -1: refused
};

// "now" is t0 + 12 h 34 m 56 s; the local zone is Berlin (UTC+1 in winter).
constexpr std::int64_t now = t0 + 12 * 3600 + 34 * 60 + 56;
constexpr time_case time_cases[] = {
    {"2026-01-01", false, t0},
    {"2026-01-01", true, t0 - 3600},
    {"2026-01-01T10:00", false, t0 + 36000},
    {"2026-01-01 10:00:30", false, t0 + 36030},
    {"2026-01-01T10:00:30Z", true, t0 + 36030},
    {"2026-01-01T10:00+02:00", false, t0 + 28800},
    {"2026-01-01T10:00-0130", false, t0 + 36000 + 5400},
    {"1767225600", false, t0},
    {"@1767225600", true, t0},
    {"now", false, now},
    {"today", false, t0},
    {"today", true, t0 - 3600},
    {"yesterday", false, t0 - 86400},
    {"-1h", false, now - 3600},
    {"-90m", false, now - 5400},
    {"-7d", false, now - 7 * 86400},
    {"-2w", false, now - 14 * 86400},
    {"-30s", false, now - 30},
    // Refused: no such day, month, hour or zone, a day that does not exist,
    // the hour skipped by summer time, and words and units unknown.
    {"2026-13-45", false, -1},
    {"2026-02-30", false, -1},
    {"2026-01-01T24:00", false, -1},
    {"2026-01-01T10:61", false, -1},
    {"2026-03-29T02:30", true, -1},
    {"2026-01-01T10:00+25:00", false, -1},
    {"2026-01-01T10", false, -1},
    {"2026-1-1", false, -1},
    {"tomorrow", false, -1},
    {"-1y", false, -1},
    {"-h", false, -1},
    {"--1h", false, -1},
    {"", false, -1},
    {"@", false, -1},
};

TEST(report, times_read_and_refused)
{
    zone berlin("Europe/Berlin");
    for (const auto &c : time_cases) {
        SCOPED_TRACE(std::string(c.text) + (c.local ? " local" : " UTC"));
        std::int64_t t = -1;
        bool ok = parse_time(c.text, now, c.local, t);
        EXPECT_EQ(ok, c.t != -1);
        if (c.t != -1) {
            EXPECT_EQ(t, c.t);
        }
    }
}

TEST(report, times_shown_with_their_zone)
{
    zone berlin("Europe/Berlin");
    EXPECT_EQ(time_text(t0, false), "2026-01-01 00:00:00");
    EXPECT_EQ(time_iso(t0, false), "2026-01-01T00:00:00Z");
    EXPECT_EQ(time_iso(t0, true), "2026-01-01T01:00:00+01:00");
    EXPECT_EQ(zone_name(t0, false), "UTC");
    EXPECT_EQ(zone_name(t0, true), "CET");
    EXPECT_EQ(zone_name(t0 + 180 * 86400, true), "CEST");
}

TEST(report, calendar_roll_ups)
{
    std::vector<std::int64_t> edges;
    ASSERT_TRUE(calendar_edges("month", t0 + 10 * 86400, t0 + 40 * 86400, false, edges));
    EXPECT_EQ(edges, (std::vector<std::int64_t>{t0, t0 + 31 * 86400, t0 + 59 * 86400}));
    ASSERT_TRUE(calendar_edges("hour", t0 + 60, t0 + 3600, false, edges));
    EXPECT_EQ(edges, (std::vector<std::int64_t>{t0, t0 + 3600, t0 + 7200}));
    EXPECT_FALSE(calendar_edges("week", t0, t0, false, edges));
    // Berlin's local days around the change to summer time on 2026-03-29:
    // that day has 23 hours.
    zone berlin("Europe/Berlin");
    std::int64_t march_28 = 1774652400;  // 2026-03-28 00:00 CET
    ASSERT_TRUE(calendar_edges("day", march_28 + 3600, march_28 + 2 * 86400, true, edges));
    EXPECT_EQ(edges, (std::vector<std::int64_t>{march_28, march_28 + 86400, march_28 + 2 * 86400 - 3600,
                                                march_28 + 3 * 86400 - 3600}));
}

TEST(report, axis_steps_are_whole)
{
    EXPECT_EQ(axis_step(10, 6), 2);
    EXPECT_EQ(axis_step(600, 6), 120);
    EXPECT_EQ(axis_step(2 * 3600, 6), 1800);
    EXPECT_EQ(axis_step(86400, 6), 6 * 3600);
    EXPECT_EQ(axis_step(30 * 86400, 6), 7 * 86400);
    // Ticks at whole hours of the zone: Kolkata is UTC+05:30.
    zone kolkata("Asia/Kolkata");
    auto ticks = axis_ticks(t0 + 60, t0 + 3 * 3600, 3600, true);
    ASSERT_FALSE(ticks.empty());
    EXPECT_EQ(ticks[0], t0 + 1800);
    EXPECT_EQ(axis_ticks(t0 + 60, t0 + 3 * 3600, 3600, false)[0], t0 + 3600);
}

TEST(report, escaping)
{
    EXPECT_EQ(json_string("a\"b\\c\n\x01"), "\"a\\\"b\\\\c\\u000a\\u0001\"");
    EXPECT_EQ(xml_escaped("<a href=\"x\">&'"), "&lt;a href=&quot;x&quot;&gt;&amp;&#39;");
}

struct hostile_text_case {
    const char *name;
    std::string text;   // a host name as the database holds it
    std::string table;  // its cell in an aligned table
    std::string csv;    // and in CSV
};

// Text a writer of the database chose, as the reports show it: nothing
// reaches a terminal as a control sequence or a spreadsheet as a formula,
// and what is harmless stays as it was. Numbers the report wrote get no
// quote, whatever their sign.
TEST(report, text_from_the_database_cannot_act_on_the_reader)
{
    const hostile_text_case cases[] = {
        {"a plain name", "gw-1.example", "gw-1.example", "gw-1.example"},
        {"UTF-8 stays", "caf\xc3\xa9", "caf\xc3\xa9", "caf\xc3\xa9"},
        {"a formula", "=HYPERLINK(\"http://x/\",\"y\")", "=HYPERLINK(\"http://x/\",\"y\")",
         "\"'=HYPERLINK(\"\"http://x/\"\",\"\"y\"\")\""},
        {"a DDE call", "+cmd|' /C calc'!A0", "+cmd|' /C calc'!A0", "'+cmd|' /C calc'!A0"},
        {"text that looks like a negative number", "-5", "-5", "'-5"},
        {"an at sign", "@SUM(A1:A9)", "@SUM(A1:A9)", "'@SUM(A1:A9)"},
        {"a fullwidth equals sign",
         "\xef\xbc\x9d"
         "1+1",
         "\xef\xbc\x9d"
         "1+1",
         "'\xef\xbc\x9d"
         "1+1"},
        {"a leading tab", "\t=1+1", "\\x09=1+1", "\\x09=1+1"},
        {"a leading carriage return", "\r=1+1", "\\x0d=1+1", "\\x0d=1+1"},
        {"a title set by OSC", "h\x1b]0;owned\x07", "h\\x1b]0;owned\\x07", "h\\x1b]0;owned\\x07"},
        {"colours by CSI", "\x1b[31mred", "\\x1b[31mred", "\\x1b[31mred"},
        {"a C1 CSI in UTF-8",
         "\xc2\x9b"
         "2J",
         "\\xc2\\x9b2J", "\\xc2\\x9b2J"},
        {"bytes that are not UTF-8",
         "a\xff\x9b"
         "b\xc3",
         "a\\xff\\x9bb\\xc3", "a\\xff\\x9bb\\xc3"},
        {"a new line", "a\nb", "a\\x0ab", "a\\x0ab"},
        {"DEL", "a\x7f", "a\\x7f", "a\\x7f"},
        {"a backslash", "a\\x1b", "a\\\\x1b", "a\\\\x1b"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        report_table t;
        t.report = "periods";
        t.title = "periods";
        t.columns = {"host", "bytes"};
        t.rows.push_back({text_cell(c.text), bytes_cell(1000)});
        presentation p;
        p.unit = units::raw;
        std::string table = render(t, p);
        std::string row = table.substr(table.rfind('\n', table.size() - 2) + 1);
        EXPECT_EQ(row.substr(0, c.table.size()), c.table);
        for (char ch : table)
            EXPECT_TRUE(static_cast<unsigned char>(ch) >= 0x20 || ch == '\n') << int(ch);
        p.format = report_format::csv;
        EXPECT_EQ(render(t, p), "host,bytes\n" + c.csv + ",1000\n");
        EXPECT_EQ(needs_escapes(c.text), c.table != c.text && c.text.find('\\') == std::string::npos);
    }
}

TEST(report, json_rows_are_exact)
{
    report_table t;
    t.report = "top";
    t.title = "top \"sources\"";
    t.have_range = true;
    t.first = t0;
    t.last = t0 + 600;
    t.periods = 2;
    t.bytes = 13933500000;
    t.packets = 7;
    t.flows = 1;
    t.columns = {"source", "bytes", "started", "bits_per_second"};
    t.rows.push_back({text_cell("10.0.0.1"), bytes_cell(13933500000), time_cell(0, false), rate_cell(1.5e8)});
    presentation p;
    p.format = report_format::json;
    EXPECT_EQ(render(t, p),
              "{\"report\": \"top\", \"title\": \"top \\\"sources\\\"\", \"from\": \"2026-01-01T00:00:00Z\", "
              "\"to\": \"2026-01-01T00:10:00Z\", \"seconds\": 600, \"periods\": 2,\n"
              " \"totals\": {\"bytes\": 13933500000, \"packets\": 7, \"flows\": 1, \"bits_per_second\": "
              "185780000, \"beyond_threshold_bytes\": 0, \"beyond_threshold_packets\": 0, \"gaps\": 0, "
              "\"gap_seconds\": 0, \"restarts\": 0},\n"
              " \"rows\": [\n  {\"source\": \"10.0.0.1\", \"bytes\": 13933500000, \"started\": null, "
              "\"bits_per_second\": 150000000}\n ]}\n");
    p.format = report_format::csv;
    EXPECT_EQ(render(t, p), "source,bytes,started,bits_per_second\n10.0.0.1,13933500000,,150000000\n");
}

// The total is all the traffic the firewall saw, the threshold line's
// included, which is also shown apart; rows chosen by address cannot hold
// it, so there it is beside the total, not in it.
TEST(report, the_total_holds_the_threshold_line)
{
    struct totals_case {
        const char *name;
        bool by_address;
        const char *line, *json;
    };
    const totals_case cases[] = {
        {"all traffic", false,
         "total 1.34 kB, 16 packets, 1 flow records, 1.34 kbit/s; of it 1.01 kB, 12 packets beyond the daemon's "
         "flow threshold",
         "\"totals\": {\"bytes\": 1344, \"packets\": 16,"},
        {"by address", true,
         "total 336 B, 4 packets, 1 flow records, 336 bit/s; not in it, of any address: 1.01 kB, 12 packets beyond "
         "the daemon's flow threshold",
         "\"totals\": {\"bytes\": 336, \"packets\": 4,"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        report_table t;
        t.report = "top";
        t.title = "top sources by bytes";
        t.have_range = true;
        t.first = t0;
        t.last = t0 + 8;
        t.periods = 1;
        t.bytes = 336;
        t.packets = 4;
        t.flows = 1;
        t.beyond_bytes = 1008;
        t.beyond_packets = 12;
        t.by_address = c.by_address;
        presentation p;
        std::string table = render(t, p);
        EXPECT_NE(table.find("\n" + std::string(c.line) + "\n"), std::string::npos) << table;
        p.format = report_format::json;
        std::string json = render(t, p);
        EXPECT_NE(json.find(c.json), std::string::npos) << json;
        EXPECT_NE(json.find("\"beyond_threshold_bytes\": 1008"), std::string::npos) << json;
    }
}

// Time no period covers is said in the head, and drawn as a gap: the line
// breaks there instead of falling to zero.
TEST(report, gaps_are_said_and_drawn)
{
    report_table t;
    t.have_range = true;
    t.first = t0;
    t.last = t0 + 900;
    t.periods = 2;
    t.gaps = 1;
    t.restarts = 1;
    t.gap_seconds = 300;
    EXPECT_EQ(covered_text(t, false), "2026-01-01 00:00:00 to 2026-01-01 00:15:00 UTC (15m, 2 periods; 5m in "
                                      "1 gap without a period, 1 restart of the daemon)");
    std::vector<chart_period> periods{{t0, t0 + 300, 3000, 0}, {t0 + 600, t0 + 900, 3000, 0}};
    std::vector<timeline_gap> gaps{{"vm", 8000, t0 + 300, t0 + 600, true}};
    std::string svg = chart_svg("10.0.0.0/8", "", periods, gaps, false, presentation{});
    EXPECT_NE(svg.find("class=\"gap\" data-start=\"" + std::to_string(t0 + 300) + "\" data-end=\"" +
                       std::to_string(t0 + 600) + "\" data-restart=\"1\""),
              std::string::npos);
    // Each series is two pieces, one a side of the gap: two moves, and no
    // step drawn at zero inside the gap.
    std::size_t at = svg.find("data-name=\"sent\" d=\"");
    ASSERT_NE(at, std::string::npos);
    std::string d = svg.substr(at, svg.find('"', at + 20) - at);
    EXPECT_EQ(std::count(d.begin(), d.end(), 'M'), 2) << d;
}
// What may be found at a report's name: each is replaced by the report,
// nothing is written through it, and no temporary file stays behind.
struct planted_case {
    const char *name;
    void (*plant)(const std::string &path, const std::string &victim);
};

const planted_case planted_cases[] = {
    {"nothing", [](const std::string &, const std::string &) {}},
    {"a link to a file",
     [](const std::string &path, const std::string &victim) {
         ASSERT_EQ(symlink(victim.c_str(), path.c_str()), 0);
     }},
    {"a dangling link",
     [](const std::string &path, const std::string &victim) {
         ASSERT_EQ(symlink((victim + ".made").c_str(), path.c_str()), 0);
     }},
    {"a hard link", [](const std::string &path,
                       const std::string &victim) { ASSERT_EQ(link(victim.c_str(), path.c_str()), 0); }},
    {"a FIFO",
     [](const std::string &path, const std::string &) { ASSERT_EQ(mkfifo(path.c_str(), 0666), 0); }},
    {"an old report",
     [](const std::string &path, const std::string &) {
         std::FILE *f = std::fopen(path.c_str(), "w");
         std::fputs("an older and longer report\n", f);
         std::fclose(f);
     }},
};

std::string
read_file(const std::string &path)
{
    std::string text;
    if (std::FILE *f = std::fopen(path.c_str(), "r")) {
        char buffer[256];
        while (std::size_t n = std::fread(buffer, 1, sizeof buffer, f))
            text.append(buffer, n);
        std::fclose(f);
    }
    return text;
}

std::vector<std::string>
names_in(const std::string &dir)
{
    std::vector<std::string> names;
    for (const auto &e : std::filesystem::directory_iterator(dir))
        names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    return names;
}

TEST(report, files_replace_what_is_planted)
{
    for (const auto &c : planted_cases) {
        SCOPED_TRACE(c.name);
        char dir[] = "/tmp/report-test.XXXXXX";
        ASSERT_NE(mkdtemp(dir), nullptr);
        std::string victim = std::string(dir) + "/victim", path = std::string(dir) + "/x.svg";
        std::FILE *f = std::fopen(victim.c_str(), "w");
        std::fputs("keep\n", f);
        std::fclose(f);
        c.plant(path, victim);
        ASSERT_EQ(write_report_file(path, "<svg/>\n"), 0);
        struct stat st;
        ASSERT_EQ(lstat(path.c_str(), &st), 0);
        EXPECT_TRUE(S_ISREG(st.st_mode));
        EXPECT_EQ(st.st_nlink, 1u);
        EXPECT_EQ(read_file(path), "<svg/>\n");
        EXPECT_EQ(read_file(victim), "keep\n");
        EXPECT_EQ(names_in(dir), (std::vector<std::string>{"victim", "x.svg"}));
        std::filesystem::remove_all(dir);
    }
}

// A name that leads to the collector's own standard output is written
// there, and a device is left as it is: renamed over, /dev/stdout or
// /dev/null would be gone.
TEST(report, names_of_standard_output_and_devices_stay)
{
    char dir[] = "/tmp/report-test.XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    std::string out = std::string(dir) + "/out", captured = std::string(dir) + "/captured",
                null = std::string(dir) + "/null";
    ASSERT_EQ(symlink("/proc/self/fd/1", out.c_str()), 0);
    ASSERT_EQ(symlink("/dev/null", null.c_str()), 0);
    std::fflush(stdout);
    int saved = dup(STDOUT_FILENO);
    int file = open(captured.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
    ASSERT_GE(file, 0);
    ASSERT_EQ(dup2(file, STDOUT_FILENO), STDOUT_FILENO);
    close(file);
    int written = write_report_file(out, "<svg/>\n");
    dup2(saved, STDOUT_FILENO);
    close(saved);
    EXPECT_EQ(written, 0);
    EXPECT_EQ(read_file(captured), "<svg/>\n");
    testing::internal::CaptureStderr();
    EXPECT_EQ(write_report_file(null, "<svg/>\n"), -1);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("a device, not a file"), std::string::npos);
    struct stat st;
    ASSERT_EQ(lstat(out.c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    ASSERT_EQ(lstat(null.c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    EXPECT_EQ(names_in(dir), (std::vector<std::string>{"captured", "null", "out"}));
    std::filesystem::remove_all(dir);
}

TEST(report, a_file_that_cannot_be_put_in_place_leaves_nothing)
{
    char dir[] = "/tmp/report-test.XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    std::string taken = std::string(dir) + "/x.svg";
    ASSERT_EQ(mkdir(taken.c_str(), 0755), 0);
    ASSERT_EQ(mkdir((taken + "/inside").c_str(), 0755), 0);
    EXPECT_EQ(write_report_file(taken, "<svg/>\n"), -1);  // a directory that is not empty
    EXPECT_EQ(write_report_file(std::string(dir) + "/missing/x.svg", "<svg/>\n"), -1);
    EXPECT_EQ(write_report_file(std::string(dir) + "/", "<svg/>\n"), -1);
    EXPECT_EQ(names_in(dir), std::vector<std::string>{"x.svg"});
    std::filesystem::remove_all(dir);
}

}  // namespace
