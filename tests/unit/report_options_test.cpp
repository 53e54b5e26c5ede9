// The reports' options read into their types: each report's words, the
// aliases, the values that depend on the report (--by), and the numbers
// every option of the collector reads alike. The refusals' texts are the
// system tests' (test_collect_report.py).
#include "report_options.h"

#include <gtest/gtest.h>
#include <string>
#include <utility>
#include <vector>

namespace {
// The options of `nettal-collect report ARGS...`; false when the report is
// not to run, with the exit status in status.
bool
parsed(std::vector<std::string> args, report_options &o, int &status)
{
    args.insert(args.begin(), "report");
    std::vector<char *> argv;
    for (std::string &a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    o = report_options{};
    o.database = "default.db";
    status = -1;
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    bool run = parse_report_options(int(args.size()), argv.data(), o, status);
    testing::internal::GetCapturedStderr();
    testing::internal::GetCapturedStdout();
    return run;
}

bool
parsed(std::vector<std::string> args, report_options &o)
{
    int status;
    return parsed(std::move(args), o, status);
}

TEST(report_options, words_into_their_types)
{
    struct options_case {
        std::vector<std::string> args;
        report_kind what;
        top_per per;
        top_by by;
        periods_by step;
        report_format format;
    };
    const options_case cases[] = {
        {{"top"}, report_kind::top, top_per::src, top_by::bytes, periods_by::period, report_format::table},
        {{"--per", "port", "top"},
         report_kind::top,
         top_per::service,
         top_by::bytes,
         periods_by::period,
         report_format::table},
        {{"top", "--per", "pair", "--by", "flows", "--csv"},
         report_kind::top,
         top_per::pair,
         top_by::flows,
         periods_by::period,
         report_format::csv},
        {{"periods", "--by", "month", "--format", "json"},
         report_kind::periods,
         top_per::src,
         top_by::bytes,
         periods_by::month,
         report_format::json},
        {{"chart", "--by", "packets", "--net", "10.0.0.0/8", "--out", "-"},
         report_kind::chart,
         top_per::src,
         top_by::packets,
         periods_by::period,
         report_format::table},
        {{"html", "--out", "-", "--limit", "3"},
         report_kind::html,
         top_per::src,
         top_by::bytes,
         periods_by::period,
         report_format::table},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.args[0] + " " + std::to_string(c.args.size()));
        report_options o;
        ASSERT_TRUE(parsed(c.args, o));
        EXPECT_EQ(o.what, c.what);
        EXPECT_EQ(o.per, c.per);
        EXPECT_EQ(o.by, c.by);
        EXPECT_EQ(o.step, c.step);
        EXPECT_EQ(o.look.format, c.format);
        EXPECT_EQ(o.database, "default.db");
    }
    report_options o;
    ASSERT_TRUE(parsed({"-D", "other.db", "top", "--limit", "7", "--port", "8000", "--bytes"}, o));
    EXPECT_EQ(o.database, "other.db");
    EXPECT_EQ(o.limit, 7);
    EXPECT_EQ(o.port, 8000);
    EXPECT_EQ(o.look.unit, units::raw);
}

// A word of one report is no word of another: --by's values depend on the
// report, and an option belongs to the reports that take it.
TEST(report_options, words_of_another_report_are_refused)
{
    const std::vector<std::vector<std::string>> refused = {
        {"periods", "--by", "bytes"},
        {"chart", "--by", "flows"},
        {"top", "--by", "hour"},
        {"top", "--per", "ports"},
        {"periods", "--per", "src"},
        {"top", "--format", "csv,json"},
        {"top", "--prefix", "33"},
        {"top", "--per", "proto", "--prefix", "24"},
        {"sideways"},
        {},
    };
    for (const auto &args : refused) {
        SCOPED_TRACE(args.empty() ? "(none)" : args.back());
        report_options o;
        int status;
        EXPECT_FALSE(parsed(args, o, status));
        EXPECT_EQ(status, 1);
    }
    // --help runs no report and is no failure.
    report_options o;
    int status;
    EXPECT_FALSE(parsed({"top", "--help"}, o, status));
    EXPECT_EQ(status, 0);
}

TEST(report_options, names_of_the_words)
{
    EXPECT_STREQ(report_name(report_kind::none), "");
    EXPECT_STREQ(report_name(report_kind::periods), "periods");
    EXPECT_STREQ(by_name(top_by::packets), "packets");
    EXPECT_STREQ(step_name(periods_by::day), "day");
}

// Every option's number is read alike, by the collector and its reports:
// decimal digits alone, nothing around them, within the option's range.
TEST(report_options, numbers)
{
    struct number_case {
        const char *text;
        bool read;
        int value;
    };
    const number_case cases[] = {
        {"0", true, 0},   {"65535", true, 65535}, {"007", true, 7},   {"65536", false, 0},
        {"", false, 0},   {"-1", false, 0},       {"+5", false, 0},   {" 5", false, 0},
        {"5 ", false, 0}, {"5s", false, 0},       {"0x10", false, 0}, {"99999999999999999999", false, 0},
    };
    for (const number_case &c : cases) {
        SCOPED_TRACE(c.text);
        int value = -7;
        EXPECT_EQ(parse_number(c.text, 0, 65535, value), c.read);
        EXPECT_EQ(value, c.read ? c.value : -7);
    }
    struct duration_case {
        const char *text;
        bool read;
        std::int64_t seconds;
    };
    const duration_case durations[] = {
        {"90", true, 90}, {"5m", true, 300}, {"14d", true, 14 * 86400}, {"2w", true, 14 * 86400},
        {"0s", false, 0}, {"s", false, 0},   {"5x", false, 0},          {"-1h", false, 0},
    };
    for (const duration_case &c : durations) {
        SCOPED_TRACE(c.text);
        std::int64_t seconds = -7;
        EXPECT_EQ(parse_duration(c.text, seconds), c.read);
        EXPECT_EQ(seconds, c.read ? c.seconds : -7);
    }
}
}  // namespace
