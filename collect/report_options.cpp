// The reports' options: getopt's words checked against the report they
// are given to, then each value read into its type. Options and the
// report's name come in any order, so the values wait until the name is
// known; the first refusal is the one said.
#include "report_options.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <getopt.h>
#include <initializer_list>
#include <string_view>
#include <utility>

bool
parse_number(const char *text, long low, long high, int &value)
{
    // strtol would skip leading blanks and take a sign, so the first character must be a digit: "
    // 5", "+5" and "-5" are refused, and so is an empty text, whose first character is the
    // terminator.
    if (*text < '0' || *text > '9')
        return false;
    char *end;
    // strtol reports a number too large for long only through errno and never clears it, so an
    // older error would otherwise refuse a good number.
    errno = 0;
    long v = std::strtol(text, &end, 10);
    if (errno != 0 || *end != '\0' || v < low || v > high)
        return false;
    // Written only on success, so a refused text leaves the caller's value as it was. The cast
    // loses nothing as long as low and high lie within int, as they do for the calls in this file.
    value = int(v);
    return true;
}

// Splits off a unit letter and leaves the digits to parse_number. "5m" becomes 5 * 60 = 300 and
// "90" stays 90 seconds; "m" alone leaves no digits and is refused, as is "0s", the least count
// being 1.
bool
parse_duration(const char *text, std::int64_t &seconds)
{
    int n;
    std::string digits = text;
    std::int64_t unit = 1;
    if (!digits.empty()) {
        switch (digits.back()) {
        case 's': unit = 1; break;
        case 'm': unit = 60; break;
        case 'h': unit = 3600; break;
        case 'd': unit = 86400; break;
        case 'w': unit = 7 * 86400; break;
        // Zero marks a last character that is no unit. It stays in the text: a digit belongs to
        // the number, and anything else, as in "5x", makes parse_number refuse the whole.
        default: unit = 0;
        }
        if (unit)
            digits.pop_back();
        else
            unit = 1;
    }
    if (!parse_number(digits.c_str(), 1, 1000000000, n))
        return false;
    // Widened before multiplying: the largest count in weeks, 1000000000 * 604800, is about 6 *
    // 10^14, far beyond a 32-bit int but well within 64 bits.
    seconds = std::int64_t(n) * unit;
    return true;
}

namespace {
// One row of a table that pairs a word of the command line with its enum value.
template <typename value_type>
struct word {
    const char *name;
    value_type value;
};

constexpr word<report_kind> report_words[] = {
    {"top", report_kind::top},
    {"periods", report_kind::periods},
    {"chart", report_kind::chart},
    {"html", report_kind::html},
};
// "port" is a second word for service. It comes after "service", so a search by value, which stops
// at the first match, would find "service".
constexpr word<top_per> per_words[] = {
    {"src", top_per::src},      {"dst", top_per::dst},     {"pair", top_per::pair},
    {"host", top_per::host},    {"proto", top_per::proto}, {"service", top_per::service},
    {"port", top_per::service},
};
constexpr word<top_by> by_words[] = {
    {"bytes", top_by::bytes},
    {"packets", top_by::packets},
    {"flows", top_by::flows},
};
// step_name hands these same words out, so renaming one changes more than what --by accepts.
constexpr word<periods_by> step_words[] = {
    {"period", periods_by::period},
    {"hour", periods_by::hour},
    {"day", periods_by::day},
    {"month", periods_by::month},
};
constexpr word<report_format> format_words[] = {
    {"table", report_format::table},
    {"csv", report_format::csv},
    {"json", report_format::json},
};

// The match is exact, case included. On a miss value keeps what it had, so a default survives
// until the caller refuses. The table's length is deduced from the array.
template <typename value_type, std::size_t n>
bool
read_word(const std::string &text, const word<value_type> (&words)[n], value_type &value)
{
    for (const auto &w : words)
        if (text == w.name) {
            value = w.value;
            return true;
        }
    return false;
}

template <typename value_type, std::size_t n>
const char *
name_of(value_type value, const word<value_type> (&words)[n])
{
    for (const auto &w : words)
        if (w.value == value)
            return w.name;
    // Reached for a value without a row, such as report_kind::none; refuse_report relies on the
    // empty text to leave the name out.
    return "";
}

// Printed on standard output for --help and on standard error when no report is named. It is
// written by hand, so a change to the word tables, option_rules or the limits in take_option needs
// one here too.
constexpr char usage_text[] =
    "usage: nettal-collect report [-D database] top|periods|chart|html [options]\n"
    "  every report: --from TIME --to TIME --host NAME --port N --local\n"
    "                --format table|csv|json (--csv) --bytes | --iec --out FILE|-\n"
    "  top:     --per src|dst|pair|host|proto|service|port --by bytes|packets|flows\n"
    "           --prefix N --prefix6 N --limit N --src NET --dst NET --net NET\n"
    "  periods: --by period|hour|day|month\n"
    "  chart:   --net NET... --out FILE.svg|- [--by bytes|packets]\n"
    "           (--format: its data on standard output; with --out -, alone)\n"
    "  html:    --out DIR|- [--net NET...] [--limit N]\n"
    "  TIME: YYYY-MM-DD[THH:MM[:SS]][Z|+HH:MM], seconds, @seconds, now, today, yesterday, -N[smhdw]\n"
    "  NET: an IPv4 or IPv6 address, or a network address/length\n";

// Which reports take an option; none: every one.
constexpr unsigned
taken_by(std::initializer_list<report_kind> kinds)
{
    unsigned mask = 0;
    for (report_kind k : kinds)
        mask |= 1u << unsigned(k);
    return mask;
}
struct option_rule {
    const char *name;
    unsigned reports;
};
constexpr option_rule option_rules[] = {
    {"by", taken_by({report_kind::top, report_kind::periods, report_kind::chart})},
    {"per", taken_by({report_kind::top})},
    {"prefix", taken_by({report_kind::top})},
    {"prefix6", taken_by({report_kind::top})},
    {"limit", taken_by({report_kind::top, report_kind::html})},
    {"src", taken_by({report_kind::top})},
    {"dst", taken_by({report_kind::top})},
    {"net", taken_by({report_kind::top, report_kind::chart, report_kind::html})},
    {"out", 0},
    {"from", 0},
    {"to", 0},
    {"host", 0},
    {"port", 0},
    {"local", 0},
    {"format", 0},
    {"csv", 0},
    {"bytes", 0},
    {"iec", 0},
};

// Zero comes back both for an option every report takes and for a name not in the table; applies
// walks the table itself because it must tell these two apart.
unsigned
reports_taking(const std::string &option)
{
    for (const auto &r : option_rules)
        if (option == r.name)
            return r.reports;
    return 0;
}

bool
applies(const std::string &option, report_kind what)
{
    for (const auto &r : option_rules)
        if (option == r.name)
            return r.reports == 0 || (r.reports & taken_by({what})) != 0;
    return false;
}

// The reports that take an option, as "top periods chart".
std::string
takers(const std::string &option)
{
    std::string text;
    for (const auto &w : report_words)
        if (reports_taking(option) & taken_by({w.value}))
            text += (text.empty() ? "" : " ") + std::string(w.name);
    return text;
}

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
        // The order of the tests matters: only one to three digits reach std::stoi, which would
        // throw on an empty text or one too large for int. A length beyond the address's own bits
        // is refused last.
        if (digits.empty() || digits.size() > 3 ||
            digits.find_first_not_of("0123456789") != std::string::npos || std::stoi(digits) > length)
            return false;
        length = std::stoi(digits);
    }
    if (with_host_bits(address, length, false) != address)
        return false;
    n = {address, length};
    return true;
}

// One option's value into o; false when it is refused (said).
bool
take_option(report_options &o, const std::string &name, const std::string &value, std::int64_t now)
{
    // The option as refusals quote it, "--limit 0" with a value and "--csv" without one.
    std::string option = "--" + name, shown = option + (value.empty() ? "" : " " + value);
    auto refused = [&](const std::string &text) {
        refuse_report(o, text);
        return false;
    };
    if (!applies(name, o.what))
        return refused(option + " does not apply here (it does to " + takers(name) + ")");
    const char *v = value.c_str();
    if (name == "by") {
        // --by fills a different field depending on the report: o.step for periods, o.by for top
        // and chart. Chart shares top's words, so "flows" is read first and then turned down for
        // it.
        bool ok = o.what == report_kind::periods ? read_word(value, step_words, o.step)
                                                 : read_word(value, by_words, o.by) &&
                                                       (o.what == report_kind::top || o.by != top_by::flows);
        if (!ok)
            return refused(shown + ": give " +
                           (o.what == report_kind::periods ? "period, hour, day or month"
                            : o.what == report_kind::top   ? "bytes, packets or flows"
                                                           : "bytes or packets"));
    } else if (name == "per") {
        if (!read_word(value, per_words, o.per))
            return refused(shown + ": give src, dst, pair, host, proto or service");
    } else if (name == "prefix") {
        if (!parse_number(v, 0, 32, o.prefix))
            return refused(shown + ": give a prefix length from 0 to 32");
    } else if (name == "prefix6") {
        if (!parse_number(v, 0, 128, o.prefix6))
            return refused(shown + ": give a prefix length from 0 to 128");
    } else if (name == "limit") {
        if (!parse_number(v, 1, 100000, o.limit))
            return refused(shown + ": give a number of rows from 1 to 100000");
    } else if (name == "src" || name == "dst" || name == "net") {
        ip_net n;
        if (!parse_net(v, n))
            return refused(shown + ": give an address (a.b.c.d or IPv6) or a network address/length "
                                   "(up to 32 or 128, the host bits zero)");
        // --net may be repeated and each one is added, while a second --src or --dst replaces the
        // first.
        if (name == "net")
            o.nets.push_back(n);
        else
            (name == "src" ? o.src : o.dst) = {true, n};
    } else if (name == "out") {
        // An empty o.out means no --out was given, which options_agree tests for, so an empty name
        // cannot be let through.
        if (value.empty())
            return refused("--out: give a file name, or - for standard output");
        o.out = value;
    } else if (name == "from" || name == "to") {
        if (!parse_time(value, now, o.look.local, name == "from" ? o.from : o.to))
            return refused(shown +
                           ": give YYYY-MM-DD[THH:MM[:SS]] (UTC, or with Z or +HH:MM; local time with "
                           "--local), seconds since the epoch, @seconds, now, today, yesterday or "
                           "-N with s, m, h, d or w");
    } else if (name == "host") {
        // An empty o.host means every host to the queries, so an empty name would silently widen
        // the report.
        if (value.empty())
            return refused("--host: give the name of a host that collected periods");
        o.host = value;
    } else if (name == "port") {
        // Port 0 is a real choice here: not given is -1, and the queries filter on any port from 0
        // up.
        if (!parse_number(v, 0, 65535, o.port))
            return refused(shown + ": give the daemon's port, from 0 to 65535");
    } else if (name == "format" || name == "csv") {
        // --csv carries no value and stands for --format csv; of several, the last one given
        // decides.
        if (!read_word(name == "csv" ? "csv" : value, format_words, o.look.format))
            return refused(shown + ": give table, csv or json");
        // Tells a format asked for from the default, which look.format alone cannot show.
        o.format_given = true;
    } else if (name == "bytes" || name == "iec") {
        o.look.unit = name == "bytes" ? units::raw : units::iec;
    }
    return true;
}

// What the options ask for together; false when it cannot be (said).
bool
options_agree(const report_options &o)
{
    // Only these keys are addresses that a prefix can shorten.
    bool by_address =
        o.per == top_per::src || o.per == top_per::dst || o.per == top_per::pair || o.per == top_per::host;
    // The range includes from and excludes to, so equal times would select nothing and are refused
    // too. With neither given, 0 and INT64_MAX pass.
    if (o.from >= o.to)
        refuse_report(o, "--from must come before --to");
    else if (o.what == report_kind::chart && (o.nets.empty() || o.out.empty()))
        refuse_report(o, "give --net NET and --out FILE.svg (or - for standard output)");
    else if (o.what == report_kind::html && o.out.empty())
        refuse_report(o, "give --out DIR (or - for standard output)");
    else if (o.what == report_kind::top && o.per == top_per::host && (o.src.given || o.dst.given))
        refuse_report(o, "--per host takes --net (its hosts inside), not --src or --dst");
    else if ((o.prefix != 32 || o.prefix6 != 128) && !by_address)
        refuse_report(o, "--prefix and --prefix6 apply to --per src, dst, pair or host");
    else
        return true;
    return false;
}
}  // namespace

const char *
report_name(report_kind what)
{
    return name_of(what, report_words);
}

const char *
by_name(top_by by)
{
    return name_of(by, by_words);
}

const char *
step_name(periods_by step)
{
    return name_of(step, step_words);
}

int
refuse_report(const report_options &o, const std::string &text)
{
    const char *what = report_name(o.what);
    // With a report known the line starts "nettal-collect: report top: "; before that the name and
    // its space both drop out.
    std::fprintf(stderr, "nettal-collect: report%s%s: %s\n", *what ? " " : "", what, text.c_str());
    return 1;
}

bool
parse_report_options(int argc, char **argv, report_options &o, int &status)
{
    // Starts above every character code, so these values cannot be mistaken for 'D', 'h', ':', '?'
    // or the 1 that marks a plain word.
    enum { opt_help = 256, opt_first };
    // All but --help share one code, as the index tells them apart. A new option needs a row here,
    // one in option_rules and a branch in take_option: without the rule it is refused for every
    // report, and without the branch it is accepted and ignored.
    static const option long_options[] = {
        {"by", required_argument, nullptr, opt_first},     {"per", required_argument, nullptr, opt_first},
        {"prefix", required_argument, nullptr, opt_first}, {"prefix6", required_argument, nullptr, opt_first},
        {"limit", required_argument, nullptr, opt_first},  {"src", required_argument, nullptr, opt_first},
        {"dst", required_argument, nullptr, opt_first},    {"net", required_argument, nullptr, opt_first},
        {"out", required_argument, nullptr, opt_first},    {"from", required_argument, nullptr, opt_first},
        {"to", required_argument, nullptr, opt_first},     {"host", required_argument, nullptr, opt_first},
        {"port", required_argument, nullptr, opt_first},   {"local", no_argument, nullptr, opt_first},
        {"format", required_argument, nullptr, opt_first}, {"csv", no_argument, nullptr, opt_first},
        {"bytes", no_argument, nullptr, opt_first},        {"iec", no_argument, nullptr, opt_first},
        {"help", no_argument, nullptr, opt_help},          {nullptr, 0, nullptr, 0},
    };
    std::vector<std::pair<std::string, std::string>> given;
    std::vector<std::string> words;
    std::string pending;
    // Set ahead, so that each return of false below means failure unless --help changes it.
    status = 1;
    optind = 1;
    // Keeps getopt_long from printing its own messages; the refusals are worded here.
    opterr = 0;
    for (;;) {
        int index = -1;
        // The leading '-' makes getopt_long return plain words in place, as code 1, so the
        // report's name may stand among the options. The ':' after it makes a missing value come
        // back as ':' instead of '?'.
        int c = getopt_long(argc, argv, "-:D:h", long_options, &index);
        if (c == -1)
            break;
        if (c == 1) {
            words.push_back(optarg);
        } else if (c == 'D') {
            o.database = optarg;
        } else if (c == opt_help || c == 'h') {
            std::fputs(usage_text, stdout);
            status = 0;
            return false;
        } else if (c == opt_first) {
            // The name is taken from the table, not from argv, so a shortened option still reaches
            // the rules under its full name.
            given.emplace_back(long_options[index].name, optarg ? optarg : "");
        } else if (pending.empty()) {
            // ':' a value missing, '?' an option unknown; told once the
            // report is known.
            std::string what = argv[optind - 1];
            pending = c == ':' ? what + " needs a value"
                               : "unknown option " + what + " (see nettal-collect report --help)";
        }
    }
    // No report will be known, so the bad option is told without one.
    if (words.empty() && !pending.empty()) {
        refuse_report(o, pending);
        return false;
    }
    if (words.empty()) {
        std::fputs(usage_text, stderr);
        return false;
    }
    // Sets o.what, which the refusals from here on name.
    if (!read_word(words[0], report_words, o.what)) {
        refuse_report(o, "no report " + words[0] + "; give top, periods, chart or html");
        return false;
    }
    if (!pending.empty() || words.size() > 1) {
        refuse_report(o, !pending.empty() ? pending : "unexpected " + words[1]);
        return false;
    }
    // --local first: it decides how the times given are read.
    for (const auto &[name, value] : given)
        if (name == "local")
            o.look.local = true;
    // Read once, so that --from and --to given relative to now are measured from the same moment.
    std::int64_t now = std::time(nullptr);
    for (const auto &[name, value] : given)
        if (!take_option(o, name, value, now))
            return false;
    return options_agree(o);
}
