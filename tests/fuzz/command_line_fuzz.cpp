// Fuzzes the command line: the daemon's own parser (its source is compiled
// into this target, main renamed) runs on argument vectors cut from the
// input at NUL bytes, and what it leaves must equal what a plain model of
// the options says: the settings after a parse, or the exit with the usage
// text, the version or the missing port. exit is wrapped (-Wl,--wrap=exit)
// so that the parser's exits come back here.
#define main nettald_main
#include "../../src/nettald.cpp"
#undef main

#include <csetjmp>
#include <string>
#include <vector>

namespace {

bool parsing;
std::jmp_buf parse_exit;
int exit_status;

enum class outcome { parsed, usage, version, no_port };

struct model_result {
    outcome how = outcome::parsed;
    nettald_settings settings;
};

void
copy_model_path(char (&to)[path_max_chars + 1], const std::string &from)
{
    std::memset(to, 0, sizeof to);
    std::memcpy(to, from.data(), std::min(from.size(), path_max_chars));
}

// POSIX getopt with "+b:cdf:hm:p:r:stvwV?": clusters, attached or separate
// arguments, "--", and the first operand ends the options.
model_result
model_parse(const std::vector<std::string> &args)
{
    model_result r;
    const std::string with_argument = "bfmpr", flags = "cdstvw";
    for (std::size_t i = 1; i < args.size(); i++) {
        const std::string &a = args[i];
        if (a == "--")
            break;
        if (a.size() < 2 || a[0] != '-')
            break;
        for (std::size_t j = 1; j < a.size(); j++) {
            char c = a[j];
            if (with_argument.find(c) != std::string::npos) {
                std::string value;
                if (j + 1 < a.size())
                    value = a.substr(j + 1);
                else if (i + 1 < args.size())
                    value = args[++i];
                else
                    return {outcome::usage, r.settings};
                int n = std::atoi(value.c_str());
                switch (c) {
                case 'b': r.settings.receive_buffer_size = n; break;
                case 'm': r.settings.threshold = n; break;
                case 'p': r.settings.ipfw_port = static_cast<std::uint16_t>(n); break;
                case 'f': copy_model_path(r.settings.dumpfile, value); break;
                case 'r': copy_model_path(r.settings.pidfile, value); break;
                }
                break;
            }
            if (c != ':' && flags.find(c) != std::string::npos) {
                switch (c) {
                case 'c': r.settings.packets_first = 1; break;
                case 'd': r.settings.foreground = 1; break;
                case 's': r.settings.socket_mode = 1; break;
                case 't': r.settings.pass_back = 0; break;
                case 'v': r.settings.verbose = 1; break;
                case 'w': r.settings.timestamps = 1; break;
                }
                continue;
            }
            return {c == 'V' ? outcome::version : outcome::usage, r.settings};
        }
    }
    if (r.settings.ipfw_port == 0)
        r.how = outcome::no_port;
    return r;
}

bool
same_settings(const nettald_settings &a, const nettald_settings &b)
{
    return a.ipfw_port == b.ipfw_port && a.threshold == b.threshold &&
           a.receive_buffer_size == b.receive_buffer_size &&
           std::memcmp(a.dumpfile, b.dumpfile, sizeof a.dumpfile) == 0 &&
           std::memcmp(a.pidfile, b.pidfile, sizeof a.pidfile) == 0 && a.packets_first == b.packets_first &&
           a.foreground == b.foreground && a.socket_mode == b.socket_mode && a.pass_back == b.pass_back &&
           a.verbose == b.verbose && a.timestamps == b.timestamps;
}

bool
ends_with(const std::string &text, const std::string &end)
{
    return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

}  // namespace

extern "C" [[noreturn]] void __real_exit(int);

extern "C" [[noreturn]] void
__wrap_exit(int status)
{
    if (!parsing)
        __real_exit(status);
    exit_status = status;
    std::longjmp(parse_exit, 1);
}

extern "C" int
LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    std::vector<std::string> args{"nettald"};
    std::string current;
    for (std::size_t i = 0; i < size && args.size() < 64; i++) {
        if (data[i] == 0) {
            args.push_back(current);
            current.clear();
        } else {
            current += static_cast<char>(data[i]);
        }
    }
    if (!current.empty() && args.size() < 64)
        args.push_back(current);
    std::vector<char *> argv;
    for (std::string &a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);

    char *output = nullptr;
    std::size_t output_size = 0;
    FILE *captured = open_memstream(&output, &output_size);
    FILE *real_stderr = stderr;
    stderr = captured;
    settings = nettald_settings{};
    optind = 0;  // glibc: a full reset of getopt
    bool exited = false;
    parsing = true;
    if (setjmp(parse_exit) == 0)
        parse_options(static_cast<int>(args.size()), argv.data());
    else
        exited = true;
    parsing = false;
    stderr = real_stderr;
    std::fclose(captured);
    std::string said(output, output_size);
    std::free(output);

    model_result expected = model_parse(args);
    bool ok;
    switch (expected.how) {
    case outcome::parsed:
        ok = !exited && said.empty() && same_settings(settings, expected.settings);
        break;
    case outcome::version:
        ok = exited && exit_status == 0 && said == std::string(program_invocation_short_name) + ": " + version_id + "\n";
        break;
    case outcome::no_port:
        ok = exited && exit_status == 0 && said == std::string(program_invocation_short_name) + ": you must specify port\n" + usage_text;
        break;
    case outcome::usage:
        ok = exited && exit_status == 0 && ends_with(said, usage_text);
        break;
    }
    if (!ok) {
        std::fprintf(stderr, "parser and model differ (exited %d, status %d): %s\n", exited, exit_status,
                     said.c_str());
        std::abort();
    }
    return 0;
}
