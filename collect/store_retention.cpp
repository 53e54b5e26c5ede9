// Retention, the same statements on SQLite and PostgreSQL: the flow
// detail of periods older than the flows are kept, and later the periods
// themselves with their buckets, removed in bounded steps, oldest first,
// never past what the built buckets hold; the expired table marks how far
// each has gone. The end of the oldest period kept is read here too.
#include "store.h"

#include <algorithm>
#include <ctime>

int
store::oldest_period(std::int64_t &ended, std::string &error)
{
    result_rows rows;
    if (query("SELECT MIN(ended) FROM periods", {}, rows, error) == -1)
        return -1;
    ended = signed_of(rows[0][0]);
    return 0;
}

namespace {
// Rows one retention step removes, about: a step takes a fraction of a
// second, so that the collector's next request is never held up by it.
constexpr std::uint64_t step_rows = 100000;

std::string
utc_text(std::int64_t t)
{
    std::time_t when = std::time_t(t);
    std::tm tm{};
    char text[32];
    gmtime_r(&when, &tm);
    std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S UTC", &tm);
    return text;
}
}  // namespace

int
store::expire_step(std::int64_t flows_before, std::int64_t rollups_before, std::string &what,
                   std::string &error)
{
    result_rows kept;
    if (query("SELECT what, ended_before FROM expired", {}, kept, error) == -1)
        return -1;
    std::int64_t flows_done = INT64_MIN, rollups_done = INT64_MIN;
    for (const auto &r : kept)
        (r[0] == "flows" ? flows_done : rollups_done) = signed_of(r[1]);
    // Nothing goes that a bucket does not hold yet: the periods' own
    // roll-ups only below the hours built, hours and periods only below
    // the days built.
    built_marks marks;
    if (built(marks, error) == -1)
        return -1;
    flows_before = std::min(flows_before, marks[0]);
    rollups_before = std::min(rollups_before, marks[1]);
    auto mark = [&](const char *name, std::int64_t before) {
        return step{"INSERT INTO expired (what, ended_before) VALUES ('" + std::string(name) + "', " +
                        std::to_string(before) +
                        ") ON CONFLICT (what) DO UPDATE SET ended_before = " + std::to_string(before),
                    {}};
    };
    result_rows rows, ignored;
    // The periods, the oldest first, as many as make about step_rows rows;
    // several with one end time go together, so that the mark stays true.
    auto choose = [&](std::int64_t done, std::int64_t before, const char *count, std::int64_t &upto) {
        rows.clear();
        if (before == INT64_MIN)
            return 0;
        std::string sql = "SELECT ended, " + std::string(count) + " FROM periods p WHERE ended < " +
                          std::to_string(before) +
                          (done == INT64_MIN ? "" : " AND ended >= " + std::to_string(done)) +
                          " ORDER BY ended LIMIT 1000";
        if (query(sql, {}, rows, error) == -1)
            return -1;
        if (rows.empty())
            return 0;
        std::uint64_t sum = 0;
        // All of them fit: the mark goes as far as it may.
        upto = rows.size() < 1000 ? before : signed_of(rows.back()[0]) + 1;
        for (std::size_t i = 0; i < rows.size(); i++) {
            std::int64_t ended = signed_of(rows[i][0]);
            sum += unsigned_of(rows[i][1]);
            if (i > 0 && sum > step_rows && ended != signed_of(rows[i - 1][0])) {
                upto = ended;
                break;
            }
        }
        upto = std::min(upto, before);
        return 1;
    };
    std::int64_t upto = 0;
    int found = choose(rollups_done, rollups_before, "p.flows", upto);
    if (found == -1)
        return -1;
    if (found == 1) {
        std::string range = "(SELECT id FROM periods WHERE ended < " + std::to_string(upto) + ")";
        std::vector<step> steps;
        for (const char *table :
             {"flows", "period_hosts", "period_services", "rollup_pending", "ipfix_exports"})
            steps.push_back({std::string("DELETE FROM ") + table + " WHERE period_id IN " + range, {}});
        steps.push_back({"DELETE FROM periods WHERE ended < " + std::to_string(upto), {}});
        // A bucket goes once no period of its own can be left: its end is
        // no later than the mark, which is a day's start.
        for (const char *table : {"host_buckets", "service_buckets"})
            for (std::int64_t level : rollup_levels)
                steps.push_back(
                    {std::string("DELETE FROM ") + table + " WHERE level = " + std::to_string(level) +
                         " AND start <= " + std::to_string(std::min(upto, rollups_before) - level),
                     {}});
        steps.push_back(mark("rollups", upto));
        rows.clear();
        if (query("SELECT COUNT(*), COALESCE(SUM(flows), 0) FROM periods WHERE ended < " +
                      std::to_string(upto),
                  {}, rows, error) == -1 ||
            write(steps, ignored, error) == -1)
            return -1;
        what = "periods ended before " + utc_text(upto) + " and their roll-ups: " + rows[0][0] +
               " periods, up to " + rows[0][1] + " flow rows";
        return 1;
    }
    found = choose(std::max(flows_done, rollups_done), flows_before, "p.flows", upto);
    if (found == -1)
        return -1;
    if (found == 0)
        return 0;
    rows.clear();
    std::string range = "(SELECT id FROM periods WHERE ended < " + std::to_string(upto) +
                        (flows_done == INT64_MIN ? "" : " AND ended >= " + std::to_string(flows_done)) + ")";
    if (query("SELECT COUNT(*), COALESCE(SUM(flows), 0) FROM periods WHERE id IN " + range, {}, rows,
              error) == -1 ||
        write({{"DELETE FROM flows WHERE period_id IN " + range, {}},
               {"DELETE FROM period_hosts WHERE period_id IN " + range, {}},
               {"DELETE FROM period_services WHERE period_id IN " + range, {}},
               mark("flows", upto)},
              ignored, error) == -1)
        return -1;
    what = "flow detail and roll-ups per period of periods ended before " + utc_text(upto) + ": " +
           rows[0][0] + " periods, " + rows[0][1] + " flow rows";
    return 1;
}
