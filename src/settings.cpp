// The settings' storage and the command-line parser, kept apart from the
// core's main so that the tests, the fuzzer and the benchmarks link them
// without the daemon. Numbers are whole decimal numbers within their range;
// anything else is refused by name rather than read as something else.
#include "settings.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <err.h>
#include <iterator>
#include <limits>
#include <unistd.h>

nettald_settings settings;
std::time_t start_time;

// A path longer than the settings hold is refused, not cut: the file made
// would be another's.
static bool
copy_path(int option, char (&to)[path_max_chars + 1], const char *from)
{
    if (std::strlen(from) > path_max_chars) {
        warnx("-%c %s: longer than %zu characters", option, from, path_max_chars);
        return false;
    }
    std::strncpy(to, from, sizeof to);  // the rest zeroed, as a repeated option leaves it
    return true;
}

// A decimal number with an optional minus sign and nothing around it.
static bool
whole_number(const char *text, long long low, long long high, long long *value)
{
    const char *end = text + std::strlen(text);
    auto [stop, error] = std::from_chars(text, end, *value);
    return error == std::errc{} && stop == end && *value >= low && *value <= high;
}

static bool
parse_int(int option, const char *text, std::int32_t *to)
{
    constexpr long long low = std::numeric_limits<std::int32_t>::min();
    constexpr long long high = std::numeric_limits<std::int32_t>::max();
    long long value;
    if (!whole_number(text, low, high, &value)) {
        warnx("-%c %s: not a whole number from %lld to %lld", option, text, low, high);
        return false;
    }
    *to = static_cast<std::int32_t>(value);
    return true;
}

static bool
parse_port(const char *text, std::uint16_t *to)
{
    long long value;
    if (!whole_number(text, 1, 65535, &value)) {
        warnx("-p %s: not a port number from 1 to 65535", text);
        return false;
    }
    *to = static_cast<std::uint16_t>(value);
    return true;
}

// The options getopt is given: "+" stops at the first operand instead of
// reordering the arguments; ":" has getopt tell a missing argument by ':'
// and leave the messages to us, so that a literal -? (not in the list) is
// told from an unknown option by optopt, which getopt sets for every
// refusal.
static constexpr auto getopt_options = [] {
    std::array<char, sizeof daemon_options + 2> all{'+', ':'};
    std::copy(std::begin(daemon_options), std::end(daemon_options), all.begin() + 2);
    return all;
}();

command_line
parse_command_line(int argc, char *argv[])
{
    int option;
    for (;;) {
        // The two long options every program is asked first, each a whole
        // argument of its own; getopt would read "--help" as "-" and "h".
        // (optind 0 asks glibc's getopt for a fresh start, at argv[1].)
        int next = optind == 0 ? 1 : optind;
        if (next < argc && std::strcmp(argv[next], "--help") == 0)
            return command_line::long_usage;
        if (next < argc && std::strcmp(argv[next], "--version") == 0)
            return command_line::long_version;
        if ((option = getopt(argc, argv, getopt_options.data())) == -1)
            break;
        bool ok = true;
        switch (option) {
        case 'b': ok = parse_int('b', optarg, &settings.receive_buffer_size); break;
        case 'c': settings.packets_first = 1; break;
        case 'd': settings.foreground = 1; break;
        case 'f': ok = copy_path('f', settings.dumpfile, optarg); break;
        case 'm': ok = parse_int('m', optarg, &settings.threshold); break;
        case 'p': ok = parse_port(optarg, &settings.ipfw_port); break;
        case 'r': ok = copy_path('r', settings.pidfile, optarg); break;
        case 's': settings.socket_mode = 1; break;
        case 't': settings.pass_back = 0; break;
        case 'v': settings.verbose = 1; break;
        case 'w': settings.timestamps = 1; break;
        case 'V': return command_line::version;
        case 'h': return command_line::usage;
        case ':':
            std::fprintf(stderr, "%s: option requires an argument -- '%c'\n", argv[0], optopt);
            return command_line::error;
        default:
            if (optopt == '?')
                return command_line::usage;
            std::fprintf(stderr, "%s: invalid option -- '%c'\n", argv[0], optopt);
            return command_line::error;
        }
        if (!ok)
            return command_line::error;
    }
    // Nothing reads an operand: one is a mistake (a lost dash, a value
    // without its option), refused rather than passed over.
    if (optind < argc) {
        warnx("extra operand '%s'", argv[optind]);
        return command_line::error;
    }
    if (settings.ipfw_port == 0) {
        warnx("you must specify port");
        return command_line::error;
    }
    return command_line::run;
}
