// The collector's reading of a framed period: the first line that names
// it, the last line checked against the lines between, and what counts as
// cut or mismatched.
#include "frame.h"
#include "golden_frames.h"
#include "period.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// The first line of tests/golden/frames.txt, as the daemon sends it.
const std::string head = golden_frames()["period"];
const std::string records = "192.0.2.1\t198.51.100.7\t5400\t12\n"
                            "192.0.2.2\t198.51.100.7\t100\t1\n"
                            "Accounting threshold exceeded for 3 packet(s) and 120 byte(s)\n";

frame_state
state_of(const std::string &data)
{
    period p;
    p.data = data;
    period_rows rows;
    parse_period(p, line_layout{}, rows);
    return check_frame(data, rows);
}

TEST(frame, the_first_line_names_the_period)
{
    frame_head h;
    ASSERT_TRUE(parse_frame_head(head + records, h));
    EXPECT_EQ(h.port, 8000);
    EXPECT_EQ(h.run, "1798718400.123456789");
    EXPECT_EQ(h.sequence, 7u);
    EXPECT_EQ(h.started, 1798718100);
    EXPECT_EQ(h.ended, 1798718400);
    EXPECT_EQ(frame_name(h), "1798718400.123456789-7");
    EXPECT_EQ(frame_key("gw", h), "gw:8000:1798718400.123456789-7");
    EXPECT_EQ(frame_ack(h), "nettald-ack\t1798718400.123456789\t7\n");
}

TEST(frame, lines_that_are_not_a_first_line)
{
    for (const char *line : {
             "192.0.2.1\t198.51.100.7\t5400\t12\n",               // a record
             "nettald-period\t8000\t1798718400.1\t7\t1\n",        // a field missing
             "nettald-period\t8000\t1798718400.1\t7\t1\t2\t3\n",  // one too many
             "nettald-period\t8000\t../../x\t7\t1\t2\n",          // a run that is no time
             "nettald-period\t8000\t1798718400.1\t-7\t1\t2\n",    // a negative number
             "nettald-period\t8000\t1798718400.1\t7\t1\t2",       // no newline yet
             "nettald-period\t\t1798718400.1\t7\t1\t2\n",         // an empty field
         }) {
        SCOPED_TRACE(line);
        frame_head h;
        EXPECT_FALSE(parse_frame_head(line, h));
    }
}

TEST(frame, the_last_line_must_count_what_came_before)
{
    struct state_case {
        const char *name;
        std::string data;
        frame_state state;
    };
    const state_case cases[] = {
        {"whole", head + records + "nettald-end\t2\t16\t5620\n", frame_state::whole},
        {"empty period", head + "nettald-end\t0\t0\t0\n", frame_state::whole},
        {"no last line", head + records, frame_state::cut},
        {"last line unfinished", head + records + "nettald-end\t2\t16\t56", frame_state::cut},
        {"a record missing", head + records.substr(records.find('\n') + 1) + "nettald-end\t2\t16\t5620\n",
         frame_state::mismatch},
        {"threshold line missing",
         head + records.substr(0, records.rfind("Acc")) + "nettald-end\t2\t16\t5620\n",
         frame_state::mismatch},
        {"a line that fits no layout", head + records + "junk\n" + "nettald-end\t2\t16\t5620\n",
         frame_state::mismatch},
        {"counts that are no numbers", head + records + "nettald-end\t2\tx\t5620\n", frame_state::mismatch},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(state_of(c.data), c.state);
        EXPECT_EQ(frame_complete(c.data), c.state != frame_state::cut);
    }
}

// The frame's lines are not records: a spooled framed period parses to its
// records alone, and a plain dump is never taken for a framed one.
TEST(frame, frame_lines_are_left_out_of_the_rows)
{
    period p;
    p.data = head + records + "nettald-end\t2\t16\t5620\n";
    period_rows rows;
    parse_period(p, line_layout{}, rows);
    EXPECT_EQ(rows.flows.size(), 2u);
    EXPECT_EQ(rows.bad_lines, 0u);
    EXPECT_EQ(rows.packets, 13u);
    EXPECT_EQ(rows.overflow_packets, 3u);
    // The frame's start and run are the period's own.
    EXPECT_TRUE(rows.start_known);
    EXPECT_EQ(rows.started, 1798718100);
    EXPECT_EQ(rows.run, "1798718400.123456789");
    p.data = records;
    parse_period(p, line_layout{}, rows);
    EXPECT_FALSE(rows.start_known);
    EXPECT_TRUE(may_be_framed(""));
    EXPECT_TRUE(may_be_framed("nettald-per"));
    EXPECT_TRUE(may_be_framed(head));
    EXPECT_FALSE(may_be_framed(records));
}

// The stop of the run before: known only from a line whose run is a time
// and whose counts fit the databases; the first such line is the one, and
// none of them is a record or spoils the frame's check.
TEST(frame, what_the_run_before_lost)
{
    struct lost_case {
        const char *name;
        std::string lines;
        bool known;
        std::uint64_t packets, bytes;
    };
    const std::string before = "1798700000.000000001";
    const lost_case cases[] = {
        {"none said", "", false, 0, 0},
        {"a loss", "nettald-lost\t" + before + "\t24\t1344\n", true, 24, 1344},
        {"nothing lost", "nettald-lost\t" + before + "\t0\t0\n", true, 0, 0},
        {"the first line is the one",
         "nettald-lost\t" + before + "\t1\t2\nnettald-lost\t" + before + "\t3\t4\n", true, 1, 2},
        {"a run that is no time", "nettald-lost\t../x\t1\t2\n", false, 0, 0},
        {"a negative count", "nettald-lost\t" + before + "\t-1\t2\n", false, 0, 0},
        {"past 2^63 - 1", "nettald-lost\t" + before + "\t9223372036854775808\t2\n", false, 0, 0},
        {"a field missing", "nettald-lost\t" + before + "\t1\n", false, 0, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        period p;
        p.data = head + c.lines + records + "nettald-end\t2\t16\t5620\n";
        period_rows rows;
        parse_period(p, line_layout{}, rows);
        EXPECT_EQ(check_frame(p.data, rows), frame_state::whole);
        EXPECT_EQ(rows.flows.size(), 2u);
        EXPECT_EQ(rows.loss_known, c.known);
        EXPECT_EQ(rows.lost_packets, c.packets);
        EXPECT_EQ(rows.lost_bytes, c.bytes);
        EXPECT_EQ(rows.lost_run, c.known ? before : "");
        EXPECT_EQ(rows.run, "1798718400.123456789");
    }
}

// The exchange of tests/golden/frames.txt, as the daemon sends and takes
// it: the collector's hello and acknowledgement are those bytes, and it
// reads the daemon's frame there to its period, whole.
TEST(frame, the_golden_exchange)
{
    auto lines = golden_frames();
    ASSERT_EQ(lines.size(), 7u) << "tests/golden/frames.txt unread or changed";
    EXPECT_EQ(lines["hello"], frame_hello_line);
    const std::string frame = golden_frame(lines);
    frame_head h;  // its fields: the_first_line_names_the_period
    ASSERT_TRUE(parse_frame_head(frame, h));
    EXPECT_EQ(frame_ack(h), lines["ack"]);
    EXPECT_TRUE(may_be_framed(frame));
    EXPECT_TRUE(frame_complete(frame));
    for (const char *name : {"period", "lost", "end"}) {
        SCOPED_TRACE(name);
        EXPECT_TRUE(is_frame_line(std::string_view(lines[name]).substr(0, lines[name].size() - 1)));
    }
    for (const char *name : {"record", "threshold"}) {
        SCOPED_TRACE(name);
        EXPECT_FALSE(is_frame_line(std::string_view(lines[name]).substr(0, lines[name].size() - 1)));
    }
    period p;
    p.data = frame;
    period_rows rows;
    parse_period(p, line_layout{}, rows);
    EXPECT_EQ(check_frame(frame, rows), frame_state::whole);
    ASSERT_EQ(rows.flows.size(), 1u);
    EXPECT_EQ(rows.packets, 12u);
    EXPECT_EQ(rows.bytes, 5400u);
    EXPECT_EQ(rows.overflow_packets, 3u);
    EXPECT_EQ(rows.overflow_bytes, 120u);
    EXPECT_EQ(rows.bad_lines, 0u);
    EXPECT_TRUE(rows.loss_known);
    EXPECT_EQ(rows.lost_run, "1798700000.000000001");
    EXPECT_EQ(rows.lost_packets, 24u);
    EXPECT_EQ(rows.lost_bytes, 1344u);
}

}  // namespace
