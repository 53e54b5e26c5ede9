// The HTML report: one page holding everything it shows (style and chart
// inline, nothing fetched), so that it can be mailed or opened from a file.
// Tables scroll sideways on a narrow screen; every cell of a number keeps
// the exact value in data-value for scripts and tests.
#include "report.h"

#include <cstdio>

namespace {
// The class names here are the ones the functions below write into the page; rename them in both
// places.
constexpr char style[] = R"(
:root { color-scheme: light; }
body { font-family: system-ui, sans-serif; margin: 0 auto; padding: 1rem; max-width: 64rem; color: #222; }
h1 { font-size: 1.5rem; margin: 0 0 .25rem; }
h2 { font-size: 1.15rem; margin: 1.5rem 0 .5rem; }
.range { color: #555; margin: 0 0 1rem; }
.covers, .note { color: #333; margin: 0 0 1rem; }
.totals { display: flex; flex-wrap: wrap; gap: .75rem; }
.total { background: #eef3f8; border-radius: .5rem; padding: .5rem .9rem; min-width: 7rem; }
.total .label { display: block; font-size: .8rem; color: #555; }
.total .value { font-size: 1.25rem; font-weight: 600; }
.scroll { overflow-x: auto; }
table { border-collapse: collapse; width: 100%; font-variant-numeric: tabular-nums; }
th, td { padding: .3rem .6rem; border-bottom: 1px solid #ddd; white-space: nowrap; }
th { text-align: left; background: #f4f4f4; }
td.number, th.number { text-align: right; }
.chart { overflow-x: auto; }
.chart svg { width: 100%; min-width: 600px; height: auto; }
)";

// For cells that are not text: table_html sends text cells another way. The result goes into the
// attribute without xml_escaped, so a kind that can hold text from the database must not be
// returned from here.
std::string
attribute_value(const cell &c, const presentation &p)
{
    if (!c.known)
        return "";
    // Time needs its own branch: its number would otherwise be printed as a bare count of seconds
    // by the format below.
    if (c.kind == cell_kind::time)
        return time_iso(std::int64_t(c.number), p.local);
    char text[32];
    std::snprintf(text, sizeof text, c.kind == cell_kind::share ? "%.4f" : "%.0f", c.number);
    return text;
}

// Only shown is escaped. id, label and exact go in as they are, so they must be fixed words or
// digits, as html_page passes them.
std::string
total(const std::string &id, const std::string &label, const std::string &shown, const std::string &exact)
{
    return "<div class=\"total\"><span class=\"label\">" + label + "</span><span class=\"value\" id=\"" + id +
           "\" data-value=\"" + exact + "\">" + xml_escaped(shown) + "</span></div>\n";
}

std::string
table_html(const std::string &id, const report_table &t, const presentation &p)
{
    std::vector<std::size_t> order = t.shown_order();
    std::string html = "<div class=\"scroll\"><table id=\"" + id + "\">\n<thead><tr>";
    for (std::size_t i : order) {
        std::string name = t.columns[i] == "bits_per_second" ? "rate" : t.columns[i];
        // The first row stands for the whole column. Time counts as a number here, matching the
        // cells below, and a table without rows has its headings to the left.
        bool numeric = !t.rows.empty() && t.rows[0][i].kind != cell_kind::text;
        html += std::string("<th") + (numeric ? " class=\"number\"" : "") + ">" + xml_escaped(name) + "</th>";
    }
    html += "</tr></thead>\n<tbody>\n";
    for (const auto &row : t.rows) {
        html += "<tr>";
        for (std::size_t i : order) {
            const cell &c = row[i];
            // Text has no data-value, since the cell itself already holds all of it; the other
            // kinds may be rounded for display.
            if (c.kind == cell_kind::text)
                html += "<td>" + xml_escaped(cell_text(c, p)) + "</td>";
            else
                html += "<td class=\"number\" data-value=\"" + attribute_value(c, p) + "\">" +
                        xml_escaped(cell_text(c, p)) + "</td>";
        }
        html += "</tr>\n";
    }
    return html + "</tbody></table></div>\n";
}
// Time without a period: when, how long, and whether the daemon restarted.
std::string
gaps_html(const std::vector<timeline_gap> &gaps, const presentation &p)
{
    std::string html =
        "<div class=\"scroll\"><table id=\"gaps\">\n<thead><tr><th>host</th><th>port</th>"
        "<th>from</th><th>to</th><th class=\"number\">duration</th><th>what</th><th>lost</th></tr></thead>\n"
        "<tbody>\n";
    // The attributes for lost packets and bytes are written only when the loss is known, so a
    // script can tell a missing value from a zero. The host is the one field of free text, and it
    // is escaped.
    for (const auto &g : gaps)
        html += "<tr><td>" + xml_escaped(g.host) + "</td><td class=\"number\">" + std::to_string(g.port) +
                "</td><td data-value=\"" + time_iso(g.start, p.local) + "\">" + time_text(g.start, p.local) +
                "</td><td data-value=\"" + time_iso(g.end, p.local) + "\">" + time_text(g.end, p.local) +
                "</td><td class=\"number\" data-value=\"" + std::to_string(g.end - g.start) + "\">" +
                duration_text(g.end - g.start) + "</td><td>" +
                (g.restart ? "the daemon restarted" : "no period stored") + "</td><td" +
                (g.loss_known ? " data-packets=\"" + std::to_string(g.lost_packets) + "\" data-bytes=\"" +
                                    std::to_string(g.lost_bytes) + "\""
                              : std::string()) +
                ">" + xml_escaped(lost_text(g, p.unit)) + "</td></tr>\n";
    return html + "</tbody></table></div>\n";
}
}  // namespace

// Builds the page from top to bottom in one string: range, what is covered, totals, chart, gaps,
// then one table for each section. totals supplies only the summary figures; its rows are not
// shown. The order of sections is the order on the page.
std::string
html_page(const report_table &totals, const std::string &covers, const std::vector<html_section> &sections,
          const std::vector<timeline_gap> &gaps, const std::string &chart, const presentation &p)
{
    std::string html = "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
                       "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n"
                       "<title>Traffic report</title>\n<style>" +
                       std::string(style) + "</style>\n</head>\n<body>\n<h1>Traffic report</h1>\n";
    // first and last are printed without asking have_range, so totals must cover some period.
    html += "<p class=\"range\" id=\"range\" data-from=\"" + time_iso(totals.first, p.local) +
            "\" data-to=\"" + time_iso(totals.last, p.local) + "\">" +
            xml_escaped(covered_text(totals, p.local)) + "</p>\n";
    // Compared word for word: a caller that spells it differently gets the wording for chosen
    // addresses. Any other text is named in the sentence, and a comma in it makes "it" into "one
    // of them".
    bool all = covers == "all traffic";
    html += "<p class=\"covers\" id=\"covers\">" +
            xml_escaped(all ? "All traffic: every flow, and the traffic beyond the daemon's flow threshold, "
                              "which has no addresses."
                            : "The traffic of " + covers + ": every flow with either end in " +
                                  (covers.find(',') == std::string::npos ? "it" : "one of them") +
                                  ", in the totals, the chart and every table. Traffic beyond the daemon's "
                                  "flow threshold has no addresses and is not in them.") +
            " Shares are of the total bytes; in the table of hosts each flow counts for both of its hosts" +
            (all ? "" : " that lie inside") + ", so its shares add up to as much as 200%.</p>\n";
    html += "<div class=\"totals\">\n";
    html += total("total-bytes", "bytes", bytes_text(totals.total_bytes(), p.unit),
                  std::to_string(totals.total_bytes()));
    html += total("total-packets", "packets", std::to_string(totals.total_packets()),
                  std::to_string(totals.total_packets()));
    html += total("total-flows", "flow records", std::to_string(totals.flows), std::to_string(totals.flows));
    // Shown only if there was such traffic. The label follows all, because this traffic is part of
    // the total for the whole network but stands outside a total chosen by address.
    if (totals.beyond_packets > 0)
        html += total("total-beyond",
                      all ? "of it beyond the flow threshold" : "beyond the flow threshold, not in it",
                      bytes_text(totals.beyond_bytes, p.unit), std::to_string(totals.beyond_bytes));
    // Without a span of time there is no average, and the box is left out rather than shown as
    // zero.
    if (totals.seconds() > 0) {
        double rate = totals.rate_of(totals.total_bytes());
        char exact[32];
        std::snprintf(exact, sizeof exact, "%.0f", rate);
        html += total("total-rate", "average rate", rate_text(rate, p.unit), exact);
    }
    html += "</div>\n";
    // The chart goes in as markup, unescaped, so it must arrive as finished SVG with its own text
    // already escaped.
    if (!chart.empty())
        html += "<h2>Traffic over time</h2>\n<div class=\"chart\">\n" + chart + "</div>\n";
    if (!gaps.empty())
        html += "<h2>Gaps and restarts</h2>\n<p class=\"note\">Times no stored period covers. What the "
                "daemon counted there, if anything, is not in the database: a period lost with a daemon that "
                "was killed, or one that never reached the collector. Where the daemon's stop knew what it "
                "lost, the restart says so; after a kill nobody can know (\"not known\")."
                "</p>\n" +
                gaps_html(gaps, p);
    for (const auto &s : sections) {
        // Takes the second word of the title, counting on a first word of three letters and a
        // space: "Top hosts by bytes" gives "top-hosts". Without a later space the rest of the
        // title is taken. A title shorter than four characters makes substr throw. The word goes
        // into the id unescaped, and two sections with the same word would share an id.
        std::string id = "top-" + s.table.title.substr(4, s.table.title.find(' ', 4) - 4);
        html += "<h2>" + xml_escaped(s.heading) + "</h2>\n" + table_html(id, s.table, p);
    }
    return html + "</body>\n</html>\n";
}
