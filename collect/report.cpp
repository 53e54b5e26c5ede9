// Reports from the database: top talkers, totals per period, and a chart
// of a network's traffic over time. Each report is one query written once
// for both engines through the store's few dialect helpers; addresses of
// both families are grouped, ranged and labelled by the store.
#include "collect.h"

#include "store.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <getopt.h>
#include <string>
#include <vector>

namespace {
struct report_options {
    std::string by = "bytes";  // or packets
    std::string per = "src";   // src, dst, pair, proto, port
    int prefix = 32;    // IPv4 hosts counted by their network of this length
    int prefix6 = 128;  // and IPv6 hosts: 64 outlasts their rotating privacy addresses
    int limit = 10;
    bool csv = false;
    std::string host;
    int port = -1;
    std::int64_t from = 0, to = INT64_MAX;
    ip_net src, dst, any;
    bool src_given = false, dst_given = false, any_given = false;
    std::string out;
};

// An address of either family, alone or with "/length"; host bits set are
// refused, not masked away.
bool
parse_net(const char *text, ip_net &n)
{
    std::string_view s = text;
    std::size_t slash = s.find('/');
    ip_address address;
    if (!parse_address(s.substr(0, slash), address))
        return false;
    int length = address_bits(address);
    if (slash != std::string_view::npos) {
        std::string digits(s.substr(slash + 1));
        char *end;
        long l = std::strtol(digits.c_str(), &end, 10);
        if (digits.empty() || *end != '\0' || digits[0] == '-' || digits[0] == '+' || l < 0 ||
            l > length)
            return false;
        length = int(l);
    }
    if (with_host_bits(address, length, false) != address)
        return false;
    n = {address, length};
    return true;
}

// Seconds since the epoch, "@seconds", or local "YYYY-MM-DD[ HH:MM[:SS]]"
// (a "T" may stand for the blank).
bool
parse_time(const char *text, std::int64_t &t)
{
    const char *digits = text[0] == '@' ? text + 1 : text;
    if (*digits != '\0' && std::strspn(digits, "0123456789") == std::strlen(digits)) {
        t = std::strtoll(digits, nullptr, 10);
        return true;
    }
    for (const char *format : {"%Y-%m-%d %H:%M:%S", "%Y-%m-%dT%H:%M:%S", "%Y-%m-%d %H:%M",
                               "%Y-%m-%dT%H:%M", "%Y-%m-%d"}) {
        std::tm tm{};
        const char *rest = strptime(text, format, &tm);
        if (rest != nullptr && *rest == '\0') {
            tm.tm_isdst = -1;
            t = std::mktime(&tm);
            return true;
        }
    }
    return false;
}

std::string
time_text(std::int64_t t)
{
    std::time_t seconds = t;
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", std::localtime(&seconds));
    return text;
}

bool
numeric(const std::string &s)
{
    return !s.empty() && s.find_first_not_of("0123456789") == std::string::npos;
}

// An aligned table (numbers to the right) or CSV, on standard output.
void
print_table(const std::vector<std::string> &head, const result_rows &rows, bool csv)
{
    if (csv) {
        auto field = [](const std::string &s) {
            if (s.find_first_of(",\"\n") == std::string::npos)
                return s;
            std::string q = "\"";
            for (char c : s)
                q += c == '"' ? std::string("\"\"") : std::string(1, c);
            return q + "\"";
        };
        for (std::size_t i = 0; i < head.size(); i++)
            std::printf("%s%s", i ? "," : "", field(head[i]).c_str());
        std::printf("\n");
        for (const auto &row : rows) {
            for (std::size_t i = 0; i < row.size(); i++)
                std::printf("%s%s", i ? "," : "", field(row[i]).c_str());
            std::printf("\n");
        }
        return;
    }
    std::vector<std::size_t> width(head.size());
    std::vector<bool> right(head.size(), true);
    for (std::size_t i = 0; i < head.size(); i++)
        width[i] = head[i].size();
    for (const auto &row : rows)
        for (std::size_t i = 0; i < row.size(); i++) {
            width[i] = std::max(width[i], row[i].size());
            if (!numeric(row[i]))
                right[i] = false;
        }
    auto line = [&](const std::vector<std::string> &cells) {
        std::string out;
        for (std::size_t i = 0; i < cells.size(); i++) {
            std::string pad(width[i] - cells[i].size(), ' ');
            out += i ? "  " : "";
            out += right[i] ? pad + cells[i] : cells[i] + (i + 1 < cells.size() ? pad : "");
        }
        std::printf("%s\n", out.c_str());
    };
    line(head);
    for (const auto &row : rows)
        line(row);
}

// The conditions on periods and flows that every report shares, with their
// parameters.
std::string
where(const store &db, const report_options &o, std::vector<std::string> &params, bool flows)
{
    std::string sql = " WHERE p.ended >= " + std::to_string(o.from) + " AND p.ended < " + std::to_string(o.to);
    if (!o.host.empty()) {
        params.push_back(o.host);
        sql += " AND p.host = " + db.placeholder(int(params.size()));
    }
    if (o.port >= 0)
        sql += " AND p.port = " + std::to_string(o.port);
    if (flows && o.src_given)
        sql += " AND " + db.address_in("f.src", o.src);
    if (flows && o.dst_given)
        sql += " AND " + db.address_in("f.dst", o.dst);
    if (flows && o.any_given)
        sql += " AND (" + db.address_in("f.src", o.any) + " OR " + db.address_in("f.dst", o.any) + ")";
    return sql;
}

int
run(store &db, const std::string &sql, const std::vector<std::string> &params, result_rows &rows)
{
    std::string error;
    if (db.query(sql, params, rows, error) == -1) {
        std::fprintf(stderr, "nettal-collect: report: %s\n", error.c_str());
        return -1;
    }
    return 0;
}

int
report_top(store &db, const report_options &o)
{
    // Each key grouped and sorted by its value, shown by its label.
    std::vector<std::string> keys, labels, head;
    std::string extra;
    auto address = [&](const char *column, const char *name) {
        keys.push_back(db.address_key(column, o.prefix, o.prefix6));
        labels.push_back(db.address_label(keys.back(), o.prefix, o.prefix6));
        head.push_back(name);
    };
    if (o.per == "src" || o.per == "pair")
        address("f.src", "source");
    if (o.per == "dst" || o.per == "pair")
        address("f.dst", "destination");
    if (o.per == "proto" || o.per == "port") {
        keys.push_back("f.proto_name");
        labels.push_back(keys.back());
        head.push_back("protocol");
        extra = " AND f.proto_name IS NOT NULL";
    }
    if (o.per == "port") {
        keys.push_back("f.dport");
        labels.push_back(keys.back());
        head.push_back("port");
    }
    if (keys.empty()) {
        std::fprintf(stderr, "nettal-collect: report: --per src, dst, pair, proto or port\n");
        return 1;
    }
    std::string key_list, label_list;
    for (std::size_t i = 0; i < keys.size(); i++) {
        key_list += (i ? ", " : "") + keys[i];
        label_list += (i ? ", " : "") + labels[i];
    }
    std::vector<std::string> params;
    // Sorted by the chosen sum (its position follows the keys), then by the keys.
    std::size_t sum_column = keys.size() + (o.by == "packets" ? 2 : 1);
    std::string sql = "SELECT " + label_list + ", SUM(f.bytes), SUM(f.packets), COUNT(*) FROM flows f"
                      " JOIN periods p ON p.id = f.period_id" + where(db, o, params, true) + extra +
                      " GROUP BY " + key_list + " ORDER BY " + std::to_string(sum_column) + " DESC, " +
                      key_list + " LIMIT " + std::to_string(o.limit);
    result_rows rows;
    if (run(db, sql, params, rows) == -1)
        return 1;
    for (const char *h : {"bytes", "packets", "flows"})
        head.push_back(h);
    print_table(head, rows, o.csv);
    return 0;
}

int
report_periods(store &db, const report_options &o)
{
    std::vector<std::string> params;
    std::string sql = "SELECT p.host, p.port, p.ended, p.whole, p.flows, p.packets, p.bytes,"
                      " p.overflow_packets, p.overflow_bytes, p.bad_lines FROM periods p" +
                      where(db, o, params, false) + " ORDER BY p.ended, p.host, p.port";
    result_rows rows;
    if (run(db, sql, params, rows) == -1)
        return 1;
    for (auto &row : rows) {
        row[2] = time_text(std::strtoll(row[2].c_str(), nullptr, 10));
        row[3] = row[3] == "1" || row[3] == "t" ? "whole" : "short";
    }
    print_table({"host", "port", "ended", "dump", "flows", "packets", "bytes", "over_packets",
                 "over_bytes", "bad_lines"},
                rows, o.csv);
    return 0;
}

// Bytes (or packets) with a unit, for the chart's scale.
std::string
scaled(double v)
{
    const char *units[] = {"", "k", "M", "G", "T", "P"};
    int u = 0;
    while (v >= 1000 && u < 5) {
        v /= 1000;
        u++;
    }
    char text[32];
    std::snprintf(text, sizeof text, v < 10 && u ? "%.1f%s" : "%.0f%s", v, units[u]);
    return text;
}

// An SVG line chart of traffic from and to the network, one point per
// period; drawn here so that no plotting program is needed.
int
write_chart(const std::string &name, const std::string &title, const std::string &unit,
            const result_rows &rows)
{
    std::FILE *f = std::fopen(name.c_str(), "w");
    if (f == nullptr) {
        std::perror(name.c_str());
        return 1;
    }
    constexpr double w = 800, h = 400, left = 70, right = 50, top = 40, bottom = 50;
    double t0 = 0, t1 = 1, max = 1;
    if (!rows.empty()) {
        t0 = std::strtod(rows.front()[0].c_str(), nullptr);
        t1 = std::max(t0 + 1, std::strtod(rows.back()[0].c_str(), nullptr));
    }
    for (const auto &row : rows)
        max = std::max({max, std::strtod(row[1].c_str(), nullptr), std::strtod(row[2].c_str(), nullptr)});
    auto x = [&](double t) { return left + (t - t0) / (t1 - t0) * (w - left - right); };
    auto y = [&](double v) { return h - bottom - v / max * (h - top - bottom); };
    std::fprintf(f, "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"%g\" height=\"%g\" "
                    "font-family=\"sans-serif\" font-size=\"12\">\n", w, h);
    std::fprintf(f, "<rect width=\"100%%\" height=\"100%%\" fill=\"white\"/>\n");
    std::fprintf(f, "<text x=\"%g\" y=\"24\" font-size=\"15\">%s</text>\n", left, title.c_str());
    for (int i = 0; i <= 4; i++) {
        double v = max * i / 4;
        std::fprintf(f, "<line x1=\"%g\" y1=\"%g\" x2=\"%g\" y2=\"%g\" stroke=\"#ddd\"/>\n", left, y(v),
                     w - right, y(v));
        std::fprintf(f, "<text x=\"%g\" y=\"%g\" text-anchor=\"end\">%s</text>\n", left - 6, y(v) + 4,
                     scaled(v).c_str());
        double t = t0 + (t1 - t0) * i / 4;
        std::fprintf(f, "<text x=\"%g\" y=\"%g\" text-anchor=\"middle\">%s</text>\n", x(t), h - bottom + 18,
                     time_text(std::int64_t(t)).substr(5, 11).c_str());
    }
    std::fprintf(f, "<text x=\"%g\" y=\"%g\" text-anchor=\"middle\">%s per period</text>\n",
                 (w + left) / 2, h - 10, unit.c_str());
    const char *colours[] = {"#1f77b4", "#ff7f0e"}, *names[] = {"from the network", "to the network"};
    for (int s = 0; s < 2; s++) {
        std::fprintf(f, "<polyline fill=\"none\" stroke=\"%s\" stroke-width=\"2\" points=\"", colours[s]);
        for (const auto &row : rows)
            std::fprintf(f, "%.1f,%.1f ", x(std::strtod(row[0].c_str(), nullptr)),
                         y(std::strtod(row[s + 1].c_str(), nullptr)));
        std::fprintf(f, "\"/>\n");
        std::fprintf(f, "<text x=\"%g\" y=\"24\" fill=\"%s\">%s</text>\n", w - right - 260 + s * 130,
                     colours[s], names[s]);
    }
    std::fprintf(f, "</svg>\n");
    if (std::fclose(f) != 0) {
        std::perror(name.c_str());
        return 1;
    }
    return 0;
}

int
report_chart(store &db, const report_options &o)
{
    if (!o.any_given || o.out.empty()) {
        std::fprintf(stderr, "nettal-collect: report chart: --net and --out are needed\n");
        return 1;
    }
    std::string column = o.by == "packets" ? "f.packets" : "f.bytes";
    std::string from = db.address_in("f.src", o.any);
    std::string to = db.address_in("f.dst", o.any);
    report_options periods_only = o;
    periods_only.any_given = false;
    std::vector<std::string> params;
    std::string sql = "SELECT p.ended, COALESCE(SUM(CASE WHEN " + from + " THEN " + column +
                      " ELSE 0 END), 0), COALESCE(SUM(CASE WHEN " + to + " THEN " + column +
                      " ELSE 0 END), 0) FROM periods p LEFT JOIN flows f ON f.period_id = p.id AND (" +
                      from + " OR " + to + ")" + where(db, periods_only, params, false) +
                      " GROUP BY p.id, p.ended ORDER BY p.ended";
    result_rows rows;
    if (run(db, sql, params, rows) == -1)
        return 1;
    std::string title = address_text(o.any.address) + "/" + std::to_string(o.any.length);
    if (!o.host.empty())
        title += " seen by " + o.host;
    if (write_chart(o.out, title, o.by, rows) != 0)
        return 1;
    if (o.csv) {
        for (auto &row : rows)
            row[0] = time_text(std::strtoll(row[0].c_str(), nullptr, 10));
        print_table({"ended", "from", "to"}, rows, true);
    }
    return 0;
}
}  // namespace

int
report_main(const std::string &database, int argc, char **argv)
{
    if (argc < 1) {
        std::fprintf(stderr, "nettal-collect: report: top, periods or chart\n");
        return 1;
    }
    std::string what = argv[0];
    enum { opt_by = 256, opt_per, opt_prefix, opt_prefix6, opt_limit, opt_csv, opt_host, opt_port, opt_from, opt_to,
           opt_src, opt_dst, opt_net, opt_out };
    static const option long_options[] = {
        {"by", required_argument, nullptr, opt_by},       {"per", required_argument, nullptr, opt_per},
        {"prefix", required_argument, nullptr, opt_prefix}, {"prefix6", required_argument, nullptr, opt_prefix6},
        {"limit", required_argument, nullptr, opt_limit},
        {"csv", no_argument, nullptr, opt_csv},           {"host", required_argument, nullptr, opt_host},
        {"port", required_argument, nullptr, opt_port},   {"from", required_argument, nullptr, opt_from},
        {"to", required_argument, nullptr, opt_to},       {"src", required_argument, nullptr, opt_src},
        {"dst", required_argument, nullptr, opt_dst},     {"net", required_argument, nullptr, opt_net},
        {"out", required_argument, nullptr, opt_out},     {nullptr, 0, nullptr, 0},
    };
    report_options o;
    optind = 1;
    int c;
    bool ok = true;
    while (ok && (c = getopt_long(argc, argv, "", long_options, nullptr)) != -1) {
        switch (c) {
        case opt_by: o.by = optarg; ok = o.by == "bytes" || o.by == "packets"; break;
        case opt_per: o.per = optarg; break;
        case opt_prefix: o.prefix = std::atoi(optarg); ok = o.prefix >= 0 && o.prefix <= 32; break;
        case opt_prefix6: o.prefix6 = std::atoi(optarg); ok = o.prefix6 >= 0 && o.prefix6 <= 128; break;
        case opt_limit: o.limit = std::atoi(optarg); ok = o.limit > 0; break;
        case opt_csv: o.csv = true; break;
        case opt_host: o.host = optarg; break;
        case opt_port: o.port = std::atoi(optarg); break;
        case opt_from: ok = parse_time(optarg, o.from); break;
        case opt_to: ok = parse_time(optarg, o.to); break;
        case opt_src: ok = o.src_given = parse_net(optarg, o.src); break;
        case opt_dst: ok = o.dst_given = parse_net(optarg, o.dst); break;
        case opt_net: ok = o.any_given = parse_net(optarg, o.any); break;
        case opt_out: o.out = optarg; break;
        default: ok = false;
        }
        if (!ok)
            std::fprintf(stderr, "nettal-collect: report: bad option or value\n");
    }
    if (!ok || optind != argc)
        return 1;
    std::string error;
    std::unique_ptr<store> db = store_open(database, error);
    if (!db) {
        std::fprintf(stderr, "nettal-collect: database %s: %s\n", database.c_str(), error.c_str());
        return 1;
    }
    if (what == "top")
        return report_top(*db, o);
    if (what == "periods")
        return report_periods(*db, o);
    if (what == "chart")
        return report_chart(*db, o);
    std::fprintf(stderr, "nettal-collect: report: top, periods or chart\n");
    return 1;
}
