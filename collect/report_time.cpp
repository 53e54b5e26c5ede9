// Times in reports: UTC unless the operator asks for local time, read in
// ISO 8601 or relative forms, and cut into calendar hours, days and months
// for roll-ups and into whole steps for a chart's axis. A wall-clock time
// that does not exist (2026-02-30, or the hour skipped at a change to
// summer time) is refused, not moved.
#include "report.h"

#include <array>
#include <cctype>
#include <cstdio>
#include <ctime>

// Converts between seconds since the epoch and calendar fields: broken_down goes one way,
// from_wall_clock the other, and the local flag passed along picks the machine's zone or UTC for
// both. parse_time tries plain seconds, then the relative forms, and leaves the rest to iso_time.
// calendar_edges and axis_ticks for steps of a day or more count in calendar fields and convert
// each result back, so that days of 23 or 25 hours still begin at midnight.
std::tm
broken_down(std::int64_t t, bool local)
{
    std::time_t seconds = t;
    std::tm tm{};
    if (local)
        localtime_r(&seconds, &tm);
    else
        gmtime_r(&seconds, &tm);
    return tm;
}

namespace {
// The time of a wall clock; tm is normalised on the way.
std::int64_t
from_wall_clock(std::tm &tm, bool local)
{
    if (!local)
        return timegm(&tm);
    // -1 has mktime work out whether summer time holds at that moment. The flag left in tm by
    // broken_down belongs to another moment, and keeping it could shift the result by an hour.
    tm.tm_isdst = -1;
    return std::mktime(&tm);
}

// n digits at s[i], advancing i.
bool
digits(const std::string &s, std::size_t &i, int n, int &value)
{
    value = 0;
    for (int k = 0; k < n; k++, i++) {
        if (i >= s.size() || !std::isdigit(static_cast<unsigned char>(s[i])))
            return false;
        value = value * 10 + (s[i] - '0');
    }
    return true;
}

bool
iso_time(const std::string &s, bool local, std::int64_t &t)
{
    std::size_t i = 0;
    int year, month, day, hour = 0, minute = 0, second = 0;
    // The first dash needs no length check: reading a string at its size gives a null character,
    // which is no dash. After that i may be past the end, so the later reads are checked.
    if (!digits(s, i, 4, year) || s[i++] != '-' || !digits(s, i, 2, month) || i >= s.size() ||
        s[i++] != '-' || !digits(s, i, 2, day))
        return false;
    if (i < s.size() && (s[i] == 'T' || s[i] == ' ')) {
        i++;
        if (!digits(s, i, 2, hour) || i >= s.size() || s[i++] != ':' || !digits(s, i, 2, minute))
            return false;
        if (i < s.size() && s[i] == ':' && (++i, !digits(s, i, 2, second)))
            return false;
    }
    bool zoned = false;
    int offset = 0;
    if (i < s.size() && s[i] == 'Z') {
        zoned = true;
        i++;
    } else if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
        // Takes +05, +0530 and +05:30 alike.
        int sign = s[i++] == '-' ? -1 : 1, oh, om = 0;
        if (!digits(s, i, 2, oh))
            return false;
        if (i < s.size() && s[i] == ':')
            i++;
        if (i < s.size() && !digits(s, i, 2, om))
            return false;
        if (oh > 23 || om > 59)
            return false;
        zoned = true;
        offset = sign * (oh * 3600 + om * 60);
    }
    if (i != s.size())
        return false;
    std::tm tm{};
    tm.tm_year = year - 1900;
    tm.tm_mon = month - 1;
    tm.tm_mday = day;
    tm.tm_hour = hour;
    tm.tm_min = minute;
    tm.tm_sec = second;
    // A zone written in the text wins over local: the fields are then read as UTC and the offset
    // is taken off below.
    bool in_local = local && !zoned;
    // The conversion rewrites tm, so the fields as asked are kept to compare with. For 2026-02-30
    // tm comes back as 2 March, and the two differ.
    std::tm asked = tm;
    t = from_wall_clock(tm, in_local);
    // Normalisation moved a day or an hour that does not exist: refuse it.
    if (tm.tm_year != asked.tm_year || tm.tm_mon != asked.tm_mon || tm.tm_mday != asked.tm_mday ||
        tm.tm_hour != asked.tm_hour || tm.tm_min != asked.tm_min || tm.tm_sec != asked.tm_sec)
        return false;
    // An offset counts east of UTC, so it is subtracted: 12:00+02:00 has offset 7200 and gives
    // 10:00 UTC.
    t -= offset;
    return true;
}

std::int64_t
start_of_day(std::int64_t t, bool local)
{
    std::tm tm = broken_down(t, local);
    tm.tm_hour = tm.tm_min = tm.tm_sec = 0;
    return from_wall_clock(tm, local);
}
}  // namespace

std::string
time_text(std::int64_t t, bool local)
{
    std::tm tm = broken_down(t, local);
    char text[40];
    std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &tm);
    return text;
}

std::string
time_iso(std::int64_t t, bool local)
{
    std::tm tm = broken_down(t, local);
    char text[48];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &tm);
    std::string s = text;
    if (!local)
        return s + "Z";
    // The sign is printed apart from the digits, which come from the absolute value: -12600 gives
    // -03:30, and -1800 keeps its minus as -00:30.
    long off = tm.tm_gmtoff;
    char zone[48];
    std::snprintf(zone, sizeof zone, "%c%02ld:%02ld", off < 0 ? '-' : '+', (off < 0 ? -off : off) / 3600,
                  (off < 0 ? -off : off) / 60 % 60);
    return s + zone;
}

// The name depends on t, as a zone can have one for summer and another for winter.
std::string
zone_name(std::int64_t t, bool local)
{
    if (!local)
        return "UTC";
    std::tm tm = broken_down(t, local);
    return tm.tm_zone ? tm.tm_zone : "local time";
}

std::string
span_text(std::int64_t first, std::int64_t last, bool local)
{
    return time_text(first, local) + " to " + time_text(last, local) + " " + zone_name(last, local);
}

bool
parse_time(const std::string &text, std::int64_t now, bool local, std::int64_t &t)
{
    if (text.empty())
        return false;
    std::string digits_part = text[0] == '@' ? text.substr(1) : text;
    // Eighteen digits always fit in 64 bits, so stoll cannot throw. A bare 20260101 is therefore
    // taken as seconds, not as a date.
    if (!digits_part.empty() && digits_part.size() <= 18 &&
        digits_part.find_first_not_of("0123456789") == std::string::npos) {
        t = std::stoll(digits_part);
        return true;
    }
    if (text == "now") {
        t = now;
        return true;
    }
    if (text == "today" || text == "yesterday") {
        t = start_of_day(now, local);
        // One second before today's midnight lies in yesterday, however long that day was.
        if (text == "yesterday")
            t = start_of_day(t - 1, local);
        return true;
    }
    // The sizes leave one to ten digits between the sign and the unit, so stoll has something to
    // read and even weeks cannot overflow. -90m is now minus 5400 seconds.
    if (text[0] == '-' && text.size() >= 3 && text.size() <= 12) {
        static constexpr std::array<std::pair<char, std::int64_t>, 5> units{
            {{'s', 1}, {'m', 60}, {'h', 3600}, {'d', 86400}, {'w', 7 * 86400}}};
        std::string n = text.substr(1, text.size() - 2);
        if (n.find_first_not_of("0123456789") != std::string::npos)
            return false;
        for (auto [unit, seconds] : units)
            if (text.back() == unit) {
                t = now - std::stoll(n) * seconds;
                return true;
            }
        return false;
    }
    return iso_time(text, local, t);
}

// The first edge is at or before first and the last one strictly after last, so neighbouring edges
// enclose the whole range: hours from 10:40 to 12:10 give 10:00, 11:00, 12:00 and 13:00. An
// unknown step returns false and leaves edges as it was.
bool
calendar_edges(const std::string &step, std::int64_t first, std::int64_t last, bool local,
               std::vector<std::int64_t> &edges)
{
    if (step != "hour" && step != "day" && step != "month")
        return false;
    std::tm tm = broken_down(first, local);
    tm.tm_min = tm.tm_sec = 0;
    if (step != "hour")
        tm.tm_hour = 0;
    // Every month has a first day; 31 January plus one month would normalise into March.
    if (step == "month")
        tm.tm_mday = 1;
    edges.clear();
    for (int n = 0;; n++) {
        // Each edge is counted from the same start, not from the edge before, so a shifted hour
        // does not carry over to later ones.
        std::tm next = tm;
        if (step == "hour")
            next.tm_hour += n;
        else if (step == "day")
            next.tm_mday += n;
        else
            next.tm_mon += n;
        std::int64_t edge = from_wall_clock(next, local);
        // Hours of a local day that repeats or skips one: keep them rising.
        if (!edges.empty() && edge <= edges.back())
            continue;
        edges.push_back(edge);
        if (edge > last)
            return true;
    }
}

// The smallest listed step that divides the span into at most most_ticks whole parts: a span of
// 86400 with 8 gives 10800. most_ticks must be above zero, as it is a divisor below.
std::int64_t
axis_step(std::int64_t span, int most_ticks)
{
    static constexpr std::array<std::int64_t, 22> steps{
        1,    2,    5,    10,    15,    30,    60,    120,       300,       600,        900,
        1800, 3600, 7200, 10800, 21600, 43200, 86400, 2 * 86400, 7 * 86400, 14 * 86400, 28 * 86400};
    for (std::int64_t s : steps)
        if (span / s <= most_ticks)
            return s;
    // Past 28 days the step is still whole days, which axis_ticks counts in: 365 days with 8 ticks
    // gives 46 days.
    return (span / most_ticks / 86400 + 1) * 86400;
}

std::vector<std::int64_t>
axis_ticks(std::int64_t first, std::int64_t last, std::int64_t step, bool local)
{
    std::vector<std::int64_t> ticks;
    if (step < 86400) {
        // Whole steps of the wall clock: 10:00, 10:15, ...
        std::int64_t offset = broken_down(first, local).tm_gmtoff;
        // Rounds first up to a step in wall-clock seconds, then goes back to UTC: first 1000,
        // offset 3600 and step 900 give 5400 - 3600 = 1800. Without the offset, hourly ticks in a
        // zone at +05:30 would fall on the half hours.
        std::int64_t t = (first + offset + step - 1) / step * step - offset;
        for (; t <= last; t += step)
            ticks.push_back(t);
        return ticks;
    }
    std::int64_t t = start_of_day(first, local);
    if (t < first)
        t = start_of_day(t + 86400 + 3600, local);
    for (int days = int(step / 86400); t <= last;) {
        ticks.push_back(t);
        std::tm tm = broken_down(t, local);
        // Days are added to the calendar field, not as seconds, so ticks stay at midnight across a
        // clock change; a day past the month's end is carried over by the conversion.
        tm.tm_mday += days;
        tm.tm_hour = tm.tm_min = tm.tm_sec = 0;
        t = from_wall_clock(tm, local);
    }
    return ticks;
}
