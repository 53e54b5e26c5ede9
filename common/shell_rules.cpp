// shell_rules TEMPLATE OUTPUT: writes the dump helper (packaging/nettald-dump)
// with the rules it keeps beside the programs, taken from the same headers
// they include: the line "# @rules@" of the template becomes shell
// assignments of the socket's directory and name, of the trust rule's
// owner, mask and mode, and of the daemon's options. Run by the build; the output is made executable.
#include "protocol.h"
#include "safe_path.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sys/stat.h>

int
main(int argc, char **argv)
{
    if (argc != 3) {
        std::fprintf(stderr, "usage: shell_rules TEMPLATE OUTPUT\n");
        return 1;
    }
    std::FILE *in = std::fopen(argv[1], "r"), *out = std::fopen(argv[2], "w");
    if (in == nullptr || out == nullptr) {
        std::perror(in == nullptr ? argv[1] : argv[2]);
        return 1;
    }
    char line[4096];
    int rules = 0;
    while (std::fgets(line, sizeof line, in) != nullptr) {
        if (std::strcmp(line, "# @rules@\n") != 0) {
            std::fputs(line, out);
            continue;
        }
        rules++;
        std::fprintf(out,
                     "# The rules the programs keep (common/protocol.h, common/safe_path.h),\n"
                     "# written here by the build.\n"
                     "socket_directory=%s\n"
                     "socket_name=%s\n"
                     "trusted_directory_owner=%u\n"
                     "trusted_directory_mask=0%o\n"
                     "trusted_directory_mode=0%o\n"
                     "daemon_options=%s\n",
                     socket_directory, socket_name, unsigned(trusted_directory_owner),
                     unsigned(trusted_directory_mask), unsigned(trusted_directory_mode), daemon_options);
    }
    if (rules != 1 || std::ferror(in) || std::fclose(out) != 0 || chmod(argv[2], 0755) == -1) {
        std::fprintf(stderr, "shell_rules: %s: %s\n", argv[1],
                     rules != 1 ? "not one line \"# @rules@\"" : std::strerror(errno));
        return 1;
    }
    return 0;
}
