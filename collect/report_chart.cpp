// The traffic chart: what a network sent and received, in bits (or
// packets) per second over time, drawn as SVG here so that no plotting
// program is needed. Time is cut into equal columns and each period's
// traffic spread evenly over the time it covered, so that periods of any
// length, and periods of several hosts that overlap, add up to the rate of
// each moment; a single period is a bar. A column's rate is over the time
// periods cover in it; time no period covers is a gap in the line, and
// the gaps between periods (a restart of the daemon among them) are drawn
// as such, never as a time without traffic. Every text from outside is
// escaped.
#include "report.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <ctime>

namespace {
// The left margin grows past min_left to hold the widest label of the y axis.
constexpr double width = 800, height = 420, min_left = 90, right = 24, top = 64, bottom = 64;
// A character of the 12-pixel font is at most 0.6 em wide.
constexpr double char_width = 0.6 * 12;
constexpr const char *colours[] = {"#1f77b4", "#e8710a"};

// The smallest of 1, 2, 2.5, 5 times a power of ten at or above v.
double
nice_step(double v)
{
    double power = std::pow(10, std::floor(std::log10(v)));
    for (double m : {1.0, 2.0, 2.5, 5.0, 10.0})
        if (m * power >= v * (1 - 1e-9))
            return m * power;
    return 10 * power;
}

std::string
number(double v)
{
    char text[32];
    std::snprintf(text, sizeof text, "%.1f", v);
    return text;
}

std::string
exact(double v)
{
    char text[32];
    std::snprintf(text, sizeof text, "%.6g", v);
    return text;
}

std::string
tick_label(std::int64_t t, std::int64_t step, bool local, bool with_date)
{
    std::tm tm = broken_down(t, local);
    char text[32];
    if (step >= 86400)
        std::strftime(text, sizeof text, "%Y-%m-%d", &tm);
    else
        std::strftime(text, sizeof text, step < 60 ? "%H:%M:%S" : "%H:%M", &tm);
    std::string s = text;
    if (with_date && step < 86400) {
        std::strftime(text, sizeof text, "%Y-%m-%d", &tm);
        s += std::string("|") + text;
    }
    return s;
}
}  // namespace

std::string
chart_svg(const std::string &network, const std::string &subtitle, const std::vector<chart_period> &periods,
          const std::vector<timeline_gap> &gaps, bool packets, const presentation &p)
{
    if (periods.empty())
        return "";
    std::int64_t t0 = periods.front().start, t1 = periods.front().end;
    for (const auto &c : periods) {
        t0 = std::min(t0, c.start);
        t1 = std::max(t1, c.end);
    }
    t1 = std::max(t1, t0 + 1);
    std::int64_t span = t1 - t0;
    std::size_t columns = std::size_t(std::min<std::int64_t>(240, span));
    double column_length = double(span) / double(columns);
    std::vector<double> sent(columns), received(columns), covered(columns);
    for (const auto &c : periods) {
        double s = double(c.start - t0), e = double(std::max(c.end, c.start + 1) - t0);
        std::size_t first = std::size_t(s / column_length), last = std::size_t(e / column_length);
        for (std::size_t i = first; i <= last && i < columns; i++) {
            double overlap =
                std::min(e, double(i + 1) * column_length) - std::max(s, double(i) * column_length);
            if (overlap <= 0)
                continue;
            double part = overlap / (e - s);
            sent[i] += double(c.sent) * part;
            received[i] += double(c.received) * part;
            covered[i] = std::min(column_length, covered[i] + overlap);
        }
    }
    double most = 0;
    for (std::size_t i = 0; i < columns; i++) {
        double scale = covered[i] > 0 ? (packets ? 1.0 : 8.0) / covered[i] : 0;
        sent[i] *= scale;
        received[i] *= scale;
        most = std::max({most, sent[i], received[i]});
    }
    if (most <= 0)
        return "";
    double step = nice_step(most / 4), y_top = std::ceil(most / step * (1 - 1e-9)) * step;
    auto label = [&](double v) {
        return v == 0 ? std::string("0") : packets ? packet_rate_text(v) : rate_text(v, units::si);
    };
    std::size_t widest = 0;
    for (double v = 0; v <= y_top * (1 + 1e-9); v += step)
        widest = std::max(widest, label(v).size());
    const double left = std::max(min_left, 12 + char_width * double(widest));
    auto x = [&](double t) { return left + t / double(span) * (width - left - right); };
    auto y = [&](double v) { return height - bottom - v / y_top * (height - top - bottom); };

    std::string svg =
        "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"800\" height=\"420\" viewBox=\"0 0 800 420\""
        " font-family=\"sans-serif\" font-size=\"12\" role=\"img\">\n"
        "<rect width=\"800\" height=\"420\" fill=\"white\"/>\n";
    svg += "<text x=\"" + number(left) + "\" y=\"22\" font-size=\"16\" class=\"title\">Traffic of " +
           xml_escaped(network) + "</text>\n";
    svg += "<text x=\"" + number(left) + "\" y=\"40\" fill=\"#555\" class=\"subtitle\">" +
           xml_escaped(subtitle) + "</text>\n";
    // The legend: a mark of each series' colour beside its name.
    bool all = network.empty();
    const std::string names[] = {all ? std::string("all traffic") : "sent by " + network,
                                 "received by " + network};
    int drawn = all ? 1 : 2;
    double lx = left;
    for (int s = 0; s < drawn; s++) {
        svg += "<rect x=\"" + number(lx) + "\" y=\"48\" width=\"14\" height=\"10\" fill=\"" + colours[s] +
               "\" class=\"legend-mark\"/>\n";
        svg += "<text x=\"" + number(lx + 20) + "\" y=\"57\" class=\"legend\">" + xml_escaped(names[s]) +
               "</text>\n";
        lx += 40 + 7.0 * double(names[s].size());
    }
    if (!gaps.empty())
        svg += "<rect x=\"" + number(lx) +
               "\" y=\"48\" width=\"14\" height=\"10\" fill=\"#bbb\""
               " class=\"legend-mark\"/>\n<text x=\"" +
               number(lx + 20) +
               "\" y=\"57\" class=\"legend\">no period (a gap; red: the daemon restarted)</text>\n";
    // Gaps first, under the lines: at least two pixels wide, so that a
    // short outage in a long chart is still seen.
    for (const auto &g : gaps) {
        double gx = x(double(std::max(g.start, t0) - t0)),
               gw = std::max(2.0, x(double(std::min(g.end, t1) - t0)) - gx);
        svg += "<rect class=\"gap\" data-start=\"" + std::to_string(g.start) + "\" data-end=\"" +
               std::to_string(g.end) + "\" data-restart=\"" + (g.restart ? "1" : "0") + "\"" +
               (g.loss_known ? " data-lost-packets=\"" + std::to_string(g.lost_packets) +
                                   "\" data-lost-bytes=\"" + std::to_string(g.lost_bytes) + "\""
                             : std::string()) +
               " x=\"" + number(gx) + "\" y=\"" + number(top) + "\" width=\"" + number(gw) + "\" height=\"" +
               number(height - top - bottom) + "\" fill=\"" + (g.restart ? "#f3c6c6" : "#ddd") +
               "\"><title>" +
               xml_escaped(g.host + ":" + std::to_string(g.port) +
                           (g.restart ? " restarted, " : " no period, ") + duration_text(g.end - g.start) +
                           ", " + lost_text(g, p.unit)) +
               "</title></rect>\n";
    }
    for (double v = 0; v <= y_top * (1 + 1e-9); v += step) {
        svg += "<line x1=\"" + number(left) + "\" y1=\"" + number(y(v)) + "\" x2=\"" + number(width - right) +
               "\" y2=\"" + number(y(v)) + "\" stroke=\"#ddd\"/>\n";
        svg += "<text x=\"" + number(left - 6) + "\" y=\"" + number(y(v) + 4) +
               "\" text-anchor=\"end\" class=\"y-tick\" data-value=\"" + exact(v) + "\">" + label(v) +
               "</text>\n";
    }
    std::int64_t time_step = axis_step(span, 6);
    std::string last_date;
    // A label centred on a tick near the right end may run past the
    // picture's edge (a date does): such a label ends at its tick.
    auto anchor = [](double at, const std::string &piece) {
        return at + char_width / 2 * double(piece.size()) > width ? "end" : "middle";
    };
    for (std::int64_t t : axis_ticks(t0, t1, time_step, p.local)) {
        std::string text = tick_label(t, time_step, p.local, true), date;
        if (std::size_t bar = text.find('|'); bar != std::string::npos) {
            date = text.substr(bar + 1);
            text.resize(bar);
        }
        double tx = x(double(t - t0));
        svg += "<line x1=\"" + number(tx) + "\" y1=\"" + number(height - bottom) + "\" x2=\"" + number(tx) +
               "\" y2=\"" + number(height - bottom + 5) + "\" stroke=\"#888\"/>\n";
        svg += "<text x=\"" + number(tx) + "\" y=\"" + number(height - bottom + 18) + "\" text-anchor=\"" +
               anchor(tx, text) + "\" class=\"x-tick\" data-time=\"" + std::to_string(t) + "\">" + text +
               "</text>\n";
        if (!date.empty() && date != last_date)
            svg += "<text x=\"" + number(tx) + "\" y=\"" + number(height - bottom + 32) +
                   "\" text-anchor=\"" + anchor(tx, date) + "\" fill=\"#555\" class=\"x-date\">" + date +
                   "</text>\n";
        last_date = date;
    }
    svg += "<text x=\"" + number((width + left - right) / 2) + "\" y=\"" + number(height - 8) +
           "\" text-anchor=\"middle\" fill=\"#555\">time (" + xml_escaped(zone_name(t1, p.local)) + "), " +
           (packets ? "packets" : "bits") + " per second</text>\n";
    // Each series as steps, from and back to the axis, broken where no
    // period covers a column.
    const std::vector<double> *series[] = {&sent, &received};
    for (int s = 0; s < drawn; s++) {
        std::string d;
        bool open = false;
        for (std::size_t i = 0; i < columns; i++) {
            double x0 = x(double(i) * column_length), x1 = x(double(i + 1) * column_length);
            if (covered[i] <= 0) {
                if (open)
                    d += " L" + number(x0) + "," + number(y(0));
                open = false;
                continue;
            }
            double v = (*series[s])[i];
            if (!open)
                d += (d.empty() ? "M" : " M") + number(x0) + "," + number(y(0));
            open = true;
            d += " L" + number(x0) + "," + number(y(v)) + " L" + number(x1) + "," + number(y(v));
        }
        if (open)
            d += " L" + number(x(double(span))) + "," + number(y(0));
        svg += "<path class=\"series\" data-name=\"" + std::string(s ? "received" : "sent") + "\" d=\"" + d +
               "\" fill=\"" + colours[s] + "\" fill-opacity=\"0.15\" stroke=\"" + colours[s] +
               "\" stroke-width=\"2\"/>\n";
    }
    svg += "<line x1=\"" + number(left) + "\" y1=\"" + number(height - bottom) + "\" x2=\"" +
           number(width - right) + "\" y2=\"" + number(height - bottom) + "\" stroke=\"#333\"/>\n";
    return svg + "</svg>\n";
}
