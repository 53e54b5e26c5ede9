// How reports look: numbers with units for people and exact for scripts,
// and one report table rendered as an aligned table, CSV or JSON. Tables
// round; CSV and JSON never do (bytes and counts are whole numbers there).
// Text that came from the database is shown so that it cannot act on the
// reader: control characters escaped in tables and CSV, and a CSV cell
// that a spreadsheet would take for a formula made plain text.
#include "report.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string_view>

namespace {
// Three significant digits: 1.23, 12.3, 123.
std::string
significant(double v, const std::string &unit)
{
    char text[48];
    // The limits sit where rounding would add a digit, not at 10 and 100: 9.996 would print as
    // "10.00" with two decimals, so it takes one and prints "10.0"; 99.96 likewise prints "100".
    std::snprintf(text, sizeof text,
                  v < 9.995   ? "%.2f %s"
                  : v < 99.95 ? "%.1f %s"
                              : "%.0f %s",
                  v, unit.c_str());
    return text;
}

// Divides v by base until it is below base or the prefixes run out, with i counting the steps and
// choosing the prefix. 1536 with base 1024 takes one step to 1.5 and prints "1.50 KiB". count must
// be the length of prefixes.
std::string
scaled(double v, double base, const char *const *prefixes, int count, const char *unit)
{
    int i = 0;
    // The test on i + 1 keeps i inside prefixes: a value too large for the last prefix stays there
    // with more digits.
    while (v >= base && i + 1 < count) {
        v /= base;
        i++;
    }
    // 999.6 would print as "1000": one step further then.
    if (i > 0 && v >= 999.5 && i + 1 < count) {
        // With base 1000, 999600 has become 999.6 k here and goes on to 0.9996 M, printed "1.00
        // M". With base 1024, 1000 Ki becomes "0.98 Mi", so no prefixed number has four digits
        // before the last prefix.
        v /= base;
        i++;
    }
    if (i > 0)
        return significant(v, std::string(prefixes[i]) + unit);
    // A value that took no step is printed whole, since a count of bytes has no fraction to show:
    // 512 gives "512 B", not "512.00 B".
    char text[48];
    std::snprintf(text, sizeof text, "%.0f %s", v, unit);
    return text;
}

// Both lists have seven entries, and the callers pass 7 by hand: change them together. The largest
// 64-bit count is about 18.4 E, so a count of bytes never runs past the end.
constexpr const char *si_prefixes[] = {"", "k", "M", "G", "T", "P", "E"};
constexpr const char *iec_prefixes[] = {"", "Ki", "Mi", "Gi", "Ti", "Pi", "Ei"};

std::string
whole(double v)
{
    char text[32];
    std::snprintf(text, sizeof text, "%.0f", v);
    return text;
}

// Headings for people, whose cells carry their own units. CSV and JSON keep the column names as
// they are, because the bare numbers there need the unit in the name.
std::string
table_head(const std::string &column)
{
    if (column == "bits_per_second")
        return "rate";
    if (column == "seconds")
        return "duration";
    return column;
}

// Quotes a field only if it holds a comma, a quote or a line break, and doubles the quotes inside:
// a"b becomes "a""b".
std::string
csv_field(const std::string &s)
{
    if (s.find_first_of(",\"\n\r") == std::string::npos)
        return s;
    std::string q = "\"";
    for (char c : s)
        q += c == '"' ? std::string("\"\"") : std::string(1, c);
    return q + "\"";
}

// What a spreadsheet takes for the start of a formula: = + - @, a tab or a
// carriage return, and their fullwidth forms, which some take as well.
bool
formula_start(const std::string &s)
{
    if (!s.empty() && std::string_view("=+-@\t\r").find(s[0]) != std::string_view::npos)
        return true;
    // These are several bytes each in UTF-8, so they are compared as prefixes and not by the first
    // character as above.
    for (const char *wide : {"\uff1d", "\uff0b", "\uff0d", "\uff20"})
        if (s.starts_with(wide))
            return true;
    return false;
}

// A text cell of CSV: shown_text, and behind a ' when a spreadsheet would
// run it (OWASP's advice). Numbers are the report's own and never get one:
// only text can come from whoever wrote into the database, so text that
// looks like a negative number gets it too.
std::string
csv_text(const std::string &s)
{
    // The order matters: escape, then look for a formula in what will really be written, then
    // quote. =A1,B1 becomes '=A1,B1 and then "'=A1,B1", with the ' inside the quotes, where the
    // spreadsheet sees it as part of the cell.
    std::string shown = shown_text(s);
    return csv_field(formula_start(shown) ? "'" + shown : shown);
}

// A cell as CSV or JSON have it: exact, "" (CSV) or null (JSON) if unknown.
std::string
exact_text(const cell &c, const presentation &p, bool json)
{
    // Tested before the kind, because an unknown cell may still carry a number, which must not
    // reach the output as if it were measured.
    if (!c.known)
        return json ? "null" : "";
    char text[32];
    switch (c.kind) {
    case cell_kind::text: return json ? json_string(c.text) : csv_text(c.text);
    case cell_kind::count:
    case cell_kind::bytes:
    case cell_kind::seconds: return whole(c.number);
    case cell_kind::rate: return whole(c.number);
    // A share is written as a fraction, not a percentage: a quarter is 0.2500 here and 25.0% in a
    // table.
    case cell_kind::share: std::snprintf(text, sizeof text, "%.4f", c.number); return text;
    case cell_kind::packet_rate: std::snprintf(text, sizeof text, "%.3f", c.number); return text;
    case cell_kind::time: {
        std::string t = time_iso(std::int64_t(c.number), p.local);
        return json ? json_string(t) : t;
    }
    }
    // Reached only by a kind the switch does not list; a new kind needs its own case above and in
    // cell_text.
    return "";
}

std::string
range_text(const report_table &t, const presentation &p)
{
    return t.have_range ? covered_text(t, p.local) : "no periods";
}

std::string
totals_text(const report_table &t, const presentation &p)
{
    // bytes_text gives bare digits for raw units, so the word is added here: "1500 bytes", but
    // "1.50 kB" without it.
    auto amount = [&](std::uint64_t bytes) {
        return bytes_text(bytes, p.unit) + (p.unit == units::raw ? " bytes" : "");
    };
    std::string text =
        "total " + amount(t.total_bytes()) + ", " + std::to_string(t.total_packets()) + " packets";
    if (t.flows_counted)
        text += ", " + std::to_string(t.flows) + " flow records";
    // A rate needs a span of time. With none the part is left out, as render_json writes null for
    // it.
    if (t.seconds() > 0)
        text += ", " + rate_text(t.rate_of(t.total_bytes()), p.unit);
    // The threshold line's traffic has no addresses: part of the total,
    // unless rows are chosen by address, and shown apart either way.
    if (t.beyond_packets > 0)
        text += std::string(t.by_address ? "; not in it, of any address: " : "; of it ") +
                amount(t.beyond_bytes) + ", " + std::to_string(t.beyond_packets) +
                " packets beyond the daemon's flow threshold";
    return text;
}

// Works in two passes: every cell is first turned into its final text, then the widest text of
// each column sets the padding. The heading is the first of the lines, so it counts for the width
// and is aligned like its column.
std::string
render_table(const report_table &t, const presentation &p)
{
    std::string out = t.title + ", " + range_text(t, p) + "\n" + totals_text(t, p) + "\n\n";
    std::vector<std::size_t> order = t.shown_order();
    std::vector<std::vector<std::string>> lines;
    std::vector<std::string> head;
    for (std::size_t i : order)
        head.push_back(table_head(t.columns[i]));
    lines.push_back(head);
    std::vector<bool> right(order.size(), false);
    for (const auto &row : t.rows) {
        std::vector<std::string> line;
        for (std::size_t i = 0; i < order.size(); i++) {
            const cell &c = row[order[i]];
            // Escaped before the widths are measured, since an escape makes the text longer; a
            // line break in a name becomes \x0a and cannot split the row.
            line.push_back(shown_text(cell_text(c, p)));
            // Each row overwrites the alignment, so the last one decides: a column is expected to
            // hold one kind throughout. A table without rows keeps its headings to the left.
            right[i] = c.kind != cell_kind::text && c.kind != cell_kind::time;
        }
        lines.push_back(line);
    }
    std::vector<std::size_t> width(head.size());
    for (const auto &line : lines)
        for (std::size_t i = 0; i < line.size(); i++)
            width[i] = std::max(width[i], line[i].size());
    for (const auto &line : lines) {
        std::string text;
        for (std::size_t i = 0; i < line.size(); i++) {
            std::string pad(width[i] - line[i].size(), ' ');
            text += i ? "  " : "";
            // Numbers are padded in front, text behind, except in the last column, where padding
            // would only leave spaces at the end of the line. The subtraction for pad cannot go
            // below zero, as width is the maximum over these same lines.
            text += right[i] ? pad + line[i] : line[i] + (i + 1 < line.size() ? pad : "");
        }
        out += text + "\n";
    }
    return out;
}

// Writes every column in stored order, ignoring shown_order, and neither title nor totals, so that
// the first line is the header and each later one a record.
std::string
render_csv(const report_table &t, const presentation &p)
{
    std::string out;
    for (std::size_t i = 0; i < t.columns.size(); i++)
        out += (i ? "," : "") + csv_field(t.columns[i]);
    out += "\n";
    for (const auto &row : t.rows) {
        for (std::size_t i = 0; i < row.size(); i++)
            out += (i ? "," : "") + exact_text(row[i], p, false);
        out += "\n";
    }
    return out;
}

std::string
render_json(const report_table &t, const presentation &p)
{
    // Without a range, first and last mean nothing, so null is written instead of a time.
    auto time_or_null = [&](std::int64_t v) {
        return t.have_range ? json_string(time_iso(v, p.local)) : "null";
    };
    // A null keeps "not counted" or "no span to divide by" apart from a true zero. Strings go
    // through json_string; the numbers are written bare.
    std::string out =
        "{\"report\": " + json_string(t.report) + ", \"title\": " + json_string(t.title) +
        ", \"from\": " + time_or_null(t.first) + ", \"to\": " + time_or_null(t.last) +
        ", \"seconds\": " + std::to_string(t.seconds()) + ", \"periods\": " + std::to_string(t.periods) +
        ",\n \"totals\": {\"bytes\": " + std::to_string(t.total_bytes()) +
        ", \"packets\": " + std::to_string(t.total_packets()) +
        ", \"flows\": " + (t.flows_counted ? std::to_string(t.flows) : "null") +
        ", \"bits_per_second\": " + (t.seconds() > 0 ? whole(t.rate_of(t.total_bytes())) : "null") +
        ", \"beyond_threshold_bytes\": " + std::to_string(t.beyond_bytes) +
        ", \"beyond_threshold_packets\": " + std::to_string(t.beyond_packets) +
        ", \"gaps\": " + std::to_string(t.gaps) + ", \"gap_seconds\": " + std::to_string(t.gap_seconds) +
        ", \"restarts\": " + std::to_string(t.restarts) + "},\n \"rows\": [";
    for (std::size_t r = 0; r < t.rows.size(); r++) {
        out += r ? ",\n  {" : "\n  {";
        // The column name is the key of each cell, so a row must not have more cells than there
        // are columns.
        for (std::size_t i = 0; i < t.rows[r].size(); i++)
            out += (i ? ", " : "") + json_string(t.columns[i]) + ": " + exact_text(t.rows[r][i], p, true);
        out += "}";
    }
    return out + (t.rows.empty() ? "]}\n" : "\n ]}\n");
}
}  // namespace

// For raw units the result is digits alone, and the caller adds a word where one is needed. 1536
// gives "1536", "1.50 KiB" or "1.54 kB".
std::string
bytes_text(std::uint64_t bytes, units u)
{
    if (u == units::raw)
        return std::to_string(bytes);
    if (u == units::iec)
        return scaled(double(bytes), 1024, iec_prefixes, 7, "B");
    return scaled(double(bytes), 1000, si_prefixes, 7, "B");
}

std::string
rate_text(double bits_per_second, units u)
{
    if (u == units::raw)
        return whole(bits_per_second) + " bit/s";
    // Bits per second go up in thousands for iec units too; only amounts of bytes use 1024.
    return scaled(bits_per_second, 1000, si_prefixes, 7, "bit/s");
}

std::string
packet_rate_text(double packets_per_second)
{
    // Zero goes through scaled to print as "0 packets/s" instead of "0.00 packets/s". Other rates
    // below 1000 keep three significant digits, because scaled would round 0.25 to "0".
    if (packets_per_second >= 1000 || packets_per_second == 0)
        return scaled(packets_per_second, 1000, si_prefixes, 7, "packets/s");
    return significant(packets_per_second, "packets/s");
}

std::string
share_text(double share)
{
    char text[16];
    std::snprintf(text, sizeof text, "%.1f%%", share * 100);
    return text;
}

std::string
lost_text(const timeline_gap &g, units u)
{
    // Not knowing the loss is told apart from a loss of zero, so loss_known is tested before the
    // counts are read.
    if (!g.loss_known)
        return "loss not known";
    if (g.lost_packets == 0 && g.lost_bytes == 0)
        return "nothing lost";
    return "lost " + std::to_string(g.lost_packets) + " packets, " + bytes_text(g.lost_bytes, u) +
           (u == units::raw ? " bytes" : "");
}

// Shows at most days, hours and minutes, or hours, minutes and seconds. 59 gives "59s", 3605 "1h
// 0m 5s" and 90061 "1d 1h 1m": from a day on the seconds are dropped. Hours follow days even when
// zero, so that no unit is skipped in the middle.
std::string
duration_text(std::int64_t seconds)
{
    if (seconds < 60)
        return std::to_string(seconds) + "s";
    std::int64_t d = seconds / 86400, h = seconds / 3600 % 24, m = seconds / 60 % 60, s = seconds % 60;
    std::string text;
    if (d)
        text += std::to_string(d) + "d ";
    if (d || h)
        text += std::to_string(h) + "h ";
    text += std::to_string(m) + "m";
    if (s && !d)
        text += " " + std::to_string(s) + "s";
    return text;
}

// Sets only the text and leaves the kind and known at the defaults of cell, which therefore must
// stay those of a known text.
cell
text_cell(std::string s)
{
    cell c;
    c.text = std::move(s);
    return c;
}

// Fills cell by position: kind, text, number, known. Reordering its fields would break this and
// the builders below.
cell
count_cell(std::uint64_t n, bool known)
{
    return {cell_kind::count, "", double(n), known};
}

cell
bytes_cell(std::uint64_t n, bool known)
{
    return {cell_kind::bytes, "", double(n), known};
}

cell
rate_cell(double bits_per_second, bool known)
{
    return {cell_kind::rate, "", bits_per_second, known};
}

cell
packet_rate_cell(double packets_per_second)
{
    return {cell_kind::packet_rate, "", packets_per_second, true};
}

// Takes a fraction, 1 for the whole; share_text multiplies by 100.
cell
share_cell(double share)
{
    return {cell_kind::share, "", share, true};
}

cell
time_cell(std::int64_t t, bool known)
{
    return {cell_kind::time, "", double(t), known};
}

cell
seconds_cell(std::int64_t s, bool known)
{
    return {cell_kind::seconds, "", double(s), known};
}

// Returns text cells as they came, unescaped. The caller escapes for its own output: render_table
// with shown_text, table_html with xml_escaped.
std::string
cell_text(const cell &c, const presentation &p)
{
    if (!c.known)
        return "-";
    switch (c.kind) {
    case cell_kind::text: return c.text;
    case cell_kind::count: return whole(c.number);
    case cell_kind::bytes: return bytes_text(std::uint64_t(c.number), p.unit);
    case cell_kind::rate: return rate_text(c.number, p.unit);
    case cell_kind::packet_rate: return packet_rate_text(c.number);
    case cell_kind::share: return share_text(c.number);
    case cell_kind::time: return time_text(std::int64_t(c.number), p.local);
    case cell_kind::seconds:
        return p.unit == units::raw ? whole(c.number) : duration_text(std::int64_t(c.number));
    }
    return "";
}

// Indexes into columns and into each row. A table_order that is set may leave columns out or move
// them; the CSV and JSON output still has them all.
std::vector<std::size_t>
report_table::shown_order() const
{
    if (!table_order.empty())
        return table_order;
    std::vector<std::size_t> order;
    for (std::size_t i = 0; i < columns.size(); i++)
        order.push_back(i);
    return order;
}

// Leaves a parenthesis open until the last line, so that gaps fall inside it, as in "(1h 0m, 11
// periods; 5m in 1 gap without a period, 1 restart of the daemon)". Reads first and last
// unchecked: range_text asks have_range before calling.
std::string
covered_text(const report_table &t, bool local)
{
    std::string text = span_text(t.first, t.last, local) + " (" + duration_text(t.seconds()) + ", " +
                       std::to_string(t.periods) + (t.periods == 1 ? " period" : " periods");
    if (t.gaps > 0) {
        text += "; " + duration_text(t.gap_seconds) + " in " + std::to_string(t.gaps) +
                (t.gaps == 1 ? " gap" : " gaps") + " without a period";
        if (t.restarts > 0)
            text += ", " + std::to_string(t.restarts) + (t.restarts == 1 ? " restart" : " restarts") +
                    " of the daemon";
    }
    return text + ")";
}

std::string
render(const report_table &t, const presentation &p)
{
    switch (p.format) {
    case report_format::csv: return render_csv(t, p);
    case report_format::json: return render_json(t, p);
    case report_format::table: break;
    }
    return render_table(t, p);
}

std::string
json_string(const std::string &s)
{
    std::string out = "\"";
    // Unsigned, because a signed char would make bytes from 0x80 up negative, and the test against
    // 0x20 would escape them. As it is, UTF-8 passes unchanged.
    for (unsigned char c : s) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += char(c);
        } else if (c < 0x20) {
            char text[8];
            std::snprintf(text, sizeof text, "\\u%04x", c);
            out += text;
        } else {
            out += char(c);
        }
    }
    return out + "\"";
}

// The length of the UTF-8 sequence that starts s[at], 0 if none does: no
// overlong form, no surrogate, nothing past U+10FFFF.
static std::size_t
utf8_length(const std::string &s, std::size_t at)
{
    // Past the end this gives 0, which no range below accepts, so a sequence cut off by the end of
    // the string is refused without reading beyond it.
    auto byte = [&](std::size_t i) { return i < s.size() ? static_cast<unsigned char>(s[i]) : 0u; };
    // These bound the second byte only. Narrowing them for four lead bytes is what keeps out the
    // forms named above: ED A0 80 would be the surrogate U+D800, but after ED the second byte may
    // go no higher than 9F.
    unsigned lead = byte(at), low = 0x80, high = 0xbf;
    std::size_t length;
    if (lead >= 0xc2 && lead <= 0xdf) {
        length = 2;
    } else if (lead >= 0xe0 && lead <= 0xef) {
        length = 3;
        low = lead == 0xe0 ? 0xa0 : 0x80;
        high = lead == 0xed ? 0x9f : 0xbf;
    } else if (lead >= 0xf0 && lead <= 0xf4) {
        length = 4;
        low = lead == 0xf0 ? 0x90 : 0x80;
        high = lead == 0xf4 ? 0x8f : 0xbf;
    } else {
        return 0;
    }
    if (byte(at + 1) < low || byte(at + 1) > high)
        return 0;
    for (std::size_t i = 2; i < length; i++)
        if (byte(at + i) < 0x80 || byte(at + i) > 0xbf)
            return 0;
    return length;
}

// Doubling the backslash keeps the result unambiguous: a real line break shows as \x0a, while
// those four characters typed as text show as \\x0a. Valid UTF-8 beyond the controls is copied
// unchanged.
std::string
shown_text(const std::string &s)
{
    std::string out;
    auto escape = [&](unsigned char c) {
        char text[8];
        std::snprintf(text, sizeof text, "\\x%02x", c);
        out += text;
    };
    for (std::size_t at = 0; at < s.size();) {
        auto c = static_cast<unsigned char>(s[at]);
        if (c == '\\') {
            out += "\\\\";
            at++;
        } else if (c < 0x20 || c == 0x7f) {
            escape(c);
            at++;
        } else if (c < 0x80) {
            out += char(c);
            at++;
        } else if (std::size_t length = utf8_length(s, at); length == 0) {
            // Only this one byte is given up, and the scan resumes at the next: C3 28 becomes \xc3
            // followed by an ordinary parenthesis.
            escape(c);
            at++;
        } else if (c == 0xc2 && static_cast<unsigned char>(s[at + 1]) < 0xa0) {
            // U+0080 to U+009F: the C1 controls, CSI among them.
            escape(c);
            escape(static_cast<unsigned char>(s[at + 1]));
            at += 2;
        } else {
            out.append(s, at, length);
            at += length;
        }
    }
    return out;
}

// A backslash grows by one character, an escaped byte by three.
bool
needs_escapes(const std::string &s)
{
    // Compares with the size the text would have if only its backslashes had grown. a\b goes from
    // 3 to 4 bytes, as expected, so false; a letter and a line break go from 2 to 5, so true.
    return shown_text(s).size() != s.size() + static_cast<std::size_t>(std::count(s.begin(), s.end(), '\\'));
}

// Works on single characters, so the & of an entity just written is not escaped again. Both kinds
// of quote are covered, which lets the result stand inside an attribute as well as between tags.
std::string
xml_escaped(const std::string &s)
{
    std::string out;
    for (char c : s) {
        switch (c) {
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '&': out += "&amp;"; break;
        case '"': out += "&quot;"; break;
        case '\'': out += "&#39;"; break;
        default: out += c;
        }
    }
    return out;
}
