// The acknowledged dump of tests/golden/frames.txt, read by the daemon's
// framing tests and by the collector's frame tests alike, so that neither
// side can change a frame without the other's tests noticing.
#pragma once

#include <fstream>
#include <map>
#include <string>

// Each line of the exchange by its name ("hello", "period", "lost",
// "record", "threshold", "end", "ack"), with its newline; empty when the
// file cannot be read (the tests then say so).
inline std::map<std::string, std::string>
golden_frames()
{
    std::map<std::string, std::string> found;
    std::ifstream file(NETTALD_GOLDEN_DIR "/frames.txt");
    for (std::string text; std::getline(file, text);) {
        std::size_t blank = text.find(' ');
        if (text.empty() || text[0] == '#' || blank == std::string::npos)
            continue;
        found[text.substr(0, blank)] = text.substr(blank + 1) + "\n";
    }
    return found;
}

// The daemon's frame of the period as it sends it, first line to last.
inline std::string
golden_frame(const std::map<std::string, std::string> &lines)
{
    std::string frame;
    for (const char *name : {"period", "lost", "record", "threshold", "end"})
        frame += lines.count(name) ? lines.at(name) : "";
    return frame;
}
