// The record-line layouts of tests/golden/dump_layouts.txt, read by the
// daemon's listing tests and by the collector's line tests alike, so that
// neither side can change a layout without the other's tests noticing.
#pragma once

#include <fstream>
#include <string>
#include <vector>

struct golden_layout {
    int family;           // 4 or 6
    std::string options;  // "-", or of c, v and w
    bool packets_first, verbose, timestamps;
    std::string line;  // without its newline
};

// Every layout line of the file, in file order; empty when it cannot be
// read (the tests then say so).
inline std::vector<golden_layout>
golden_layouts()
{
    std::vector<golden_layout> found;
    std::ifstream file(NETTALD_GOLDEN_DIR "/dump_layouts.txt");
    for (std::string text; std::getline(file, text);) {
        if (text.empty() || text[0] == '#')
            continue;
        std::size_t first = text.find(' '), second = text.find(' ', first + 1);
        if (first == std::string::npos || second == std::string::npos)
            continue;
        golden_layout g;
        g.family = std::stoi(text.substr(0, first));
        g.options = text.substr(first + 1, second - first - 1);
        g.packets_first = g.options.find('c') != std::string::npos;
        g.verbose = g.options.find('v') != std::string::npos;
        g.timestamps = g.options.find('w') != std::string::npos;
        g.line = text.substr(second + 1);
        found.push_back(g);
    }
    return found;
}
