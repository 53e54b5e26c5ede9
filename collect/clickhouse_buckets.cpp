// The hour and day buckets on ClickHouse. A closed bucket of one host and
// port is folded once into rows that hold its sums (host_bucket_rows,
// service_bucket_rows), tagged with a fold id, and then one row in
// bucket_folds names the bucket, that id, and the set of periods folded
// (their count and the sum of their ids' hashes). The views the reports
// read take a bucket from its fold while the fold's set is the bucket's
// set of stored periods, and otherwise sum the periods' own roll-ups as
// before. So a fold only ever makes a report faster: a fold killed before
// its mark is never read, a fold made twice is read once (the lower id),
// and a period stored late into a folded bucket makes the fold stale
// until the bucket is folded again.
#include "clickhouse_buckets.h"

#include "test_points.h"

#include <cstdio>
#include <functional>
#include <iterator>

namespace {
constexpr const char *schema[] = {
    "CREATE TABLE IF NOT EXISTS bucket_folds (level Int64, start Int64, host String, port Int32,"
    " fold_id Int64, periods UInt64, ids_hash UInt64)"
    " ENGINE = MergeTree() PARTITION BY toYYYYMM(toDateTime(toUInt32(start)))"
    " ORDER BY (host, port, level, start, fold_id)",
    "CREATE TABLE IF NOT EXISTS host_bucket_rows (level Int64, start Int64, host String, port Int32,"
    " fold_id Int64, address String, sent_bytes UInt64, sent_packets UInt64, sent_flows UInt64,"
    " received_bytes UInt64, received_packets UInt64, received_flows UInt64)"
    " ENGINE = MergeTree() PARTITION BY toYYYYMM(toDateTime(toUInt32(start)))"
    " ORDER BY (level, start, host, port, fold_id, address)",
    "CREATE TABLE IF NOT EXISTS service_bucket_rows (level Int64, start Int64, host String, port Int32,"
    " fold_id Int64, protocol String, service Int32, code Int32, bytes UInt64, packets UInt64,"
    " flows UInt64)"
    " ENGINE = MergeTree() PARTITION BY toYYYYMM(toDateTime(toUInt32(start)))"
    " ORDER BY (level, start, host, port, fold_id, protocol, service, code)",
    // Each bucket's set of stored periods, as a fold records it.
    "CREATE VIEW IF NOT EXISTS bucket_sets AS SELECT toInt64(lv) AS level,"
    " toInt64(intDiv(ended, lv) * lv) AS start, host, port, count() AS periods,"
    " sum(cityHash64(id)) AS ids_hash FROM periods ARRAY JOIN [3600, 86400] AS lv"
    " GROUP BY level, start, host, port",
    // The fold a bucket is read from: one whose set is still the bucket's.
    "CREATE VIEW IF NOT EXISTS current_folds AS SELECT level, start, host, port, fold_id FROM bucket_folds"
    " WHERE (level, start, host, port, periods, ids_hash) IN (SELECT level, start, host, port, periods,"
    " ids_hash FROM bucket_sets) ORDER BY level, start, host, port, fold_id LIMIT 1 BY level, start, host,"
    " port",
    // The stored periods, at each level, read from their own roll-ups: at
    // the hour where their hour has no current fold, at the day where
    // neither their hour nor their day has one.
    "CREATE VIEW IF NOT EXISTS unfolded AS SELECT id, level, ended FROM (SELECT id, ended,"
    " (toInt64(3600), toInt64(intDiv(ended, 3600) * 3600), host, port) IN (SELECT level, start, host,"
    " port FROM current_folds) AS hour_folded, (toInt64(86400), toInt64(intDiv(ended, 86400) * 86400),"
    " host, port) IN (SELECT level, start, host, port FROM current_folds) AS day_folded FROM periods)"
    " ARRAY JOIN [toInt64(3600), toInt64(86400)] AS level WHERE NOT hour_folded AND (level = 3600 OR"
    " NOT day_folded)",
    // A bucket's rows: its current fold's; a day without one, its hours'
    // current folds' (read from the first such hour on); and the periods'
    // own of the rest. Not summed here: every report sums them.
    "CREATE VIEW IF NOT EXISTS hours_unfolded_days AS SELECT start FROM current_folds WHERE level = 3600"
    " AND (toInt64(86400), toInt64(intDiv(start, 86400) * 86400), host, port) NOT IN (SELECT level,"
    " start, host, port FROM current_folds)",
    "CREATE VIEW IF NOT EXISTS host_buckets AS SELECT level, start, host, port, address, sent_bytes,"
    " sent_packets, sent_flows, received_bytes, received_packets, received_flows FROM"
    " host_bucket_rows WHERE fold_id IN (SELECT fold_id FROM current_folds) UNION ALL SELECT"
    " toInt64(86400) AS level, toInt64(intDiv(hour, 86400) * 86400) AS start, host, port, address,"
    " sent_bytes, sent_packets, sent_flows, received_bytes, received_packets, received_flows FROM"
    " (SELECT start AS hour, host, port, address, sent_bytes, sent_packets, sent_flows,"
    " received_bytes, received_packets, received_flows FROM host_bucket_rows WHERE level = 3600 AND"
    " start >= (SELECT if(count() = 0, toInt64(9223372036854775807), min(start)) FROM"
    " hours_unfolded_days) AND fold_id IN (SELECT fold_id FROM current_folds)) WHERE"
    " (toInt64(86400), toInt64(intDiv(hour, 86400) * 86400), host, port) NOT IN (SELECT level,"
    " start, host, port FROM current_folds) UNION ALL SELECT toInt64(lv) AS level,"
    " toInt64(intDiv(ended, lv) * lv) AS start, host, port, address, sent_bytes, sent_packets,"
    " sent_flows, received_bytes, received_packets, received_flows FROM period_host_rows ARRAY JOIN"
    " [3600, 86400] AS lv WHERE ended >= (SELECT if(count() = 0, toInt64(9223372036854775807),"
    " min(ended)) FROM unfolded) AND (period_id, toInt64(lv)) IN (SELECT id, level FROM unfolded)",
    "CREATE VIEW IF NOT EXISTS service_buckets AS SELECT level, start, host, port, protocol,"
    " service, code, bytes, packets, flows FROM service_bucket_rows WHERE fold_id IN (SELECT fold_id"
    " FROM current_folds) UNION ALL SELECT toInt64(86400) AS level, toInt64(intDiv(hour, 86400) *"
    " 86400) AS start, host, port, protocol, service, code, bytes, packets, flows FROM (SELECT start"
    " AS hour, host, port, protocol, service, code, bytes, packets, flows FROM service_bucket_rows"
    " WHERE level = 3600 AND start >= (SELECT if(count() = 0, toInt64(9223372036854775807),"
    " min(start)) FROM hours_unfolded_days) AND fold_id IN (SELECT fold_id FROM current_folds))"
    " WHERE (toInt64(86400), toInt64(intDiv(hour, 86400) * 86400), host, port) NOT IN (SELECT level,"
    " start, host, port FROM current_folds) UNION ALL SELECT toInt64(lv) AS level,"
    " toInt64(intDiv(ended, lv) * lv) AS start, host, port, protocol, service, code, bytes, packets,"
    " flows FROM period_service_rows ARRAY JOIN [3600, 86400] AS lv WHERE ended >= (SELECT"
    " if(count() = 0, toInt64(9223372036854775807), min(ended)) FROM unfolded) AND (period_id,"
    " toInt64(lv)) IN (SELECT id, level FROM unfolded)",
};

// One bucket's fold: its rows from the periods' own roll-ups, then its
// mark, both over the one list of periods read first.
int
fold(store &db, const std::string &host, int port, const std::string &level, const std::string &start,
     std::int64_t id, std::string &error)
{
    std::string where = "host = $1 AND port = " + std::to_string(port);
    result_rows rows;
    if (db.query("SELECT id FROM periods WHERE " + where + " AND intDiv(ended, " + level + ") * " + level +
                     " = " + start,
                 {host}, rows, error) == -1)
        return -1;
    if (rows.empty())
        return 0;
    std::string ids;
    for (const auto &r : rows)
        ids += (ids.empty() ? "" : ", ") + r[0];
    std::string tag =
        "toInt64(" + level + "), toInt64(" + start + "), host, port, toInt64(" + std::to_string(id) + ")";
    result_rows none;
    if (db.query("INSERT INTO host_bucket_rows SELECT " + tag +
                     ", address, sum(sent_bytes), sum(sent_packets), sum(sent_flows), sum(received_bytes),"
                     " sum(received_packets), sum(received_flows) FROM period_host_rows WHERE " +
                     where + " AND period_id IN (" + ids + ") GROUP BY host, port, address",
                 {host}, none, error) == -1 ||
        db.query(
            "INSERT INTO service_bucket_rows SELECT " + tag +
                ", protocol, service, code, sum(bytes), sum(packets), sum(flows) FROM period_service_rows"
                " WHERE " +
                where + " AND period_id IN (" + ids + ") GROUP BY host, port, protocol, service, code",
            {host}, none, error) == -1)
        return -1;
    test_point("bucket-rows");
    return db.query("INSERT INTO bucket_folds SELECT toInt64(" + level + "), toInt64(" + start +
                        "), $1, toInt32(" + std::to_string(port) + "), toInt64(" + std::to_string(id) +
                        "), count(), sum(cityHash64(id)) FROM (SELECT arrayJoin(arrayMap(x -> toInt64(x), [" +
                        ids + "])) AS id)",
                    {host}, none, error);
}
}  // namespace

std::span<const char *const>
clickhouse_bucket_schema()
{
    return schema;
}

int
clickhouse_fold_buckets(store &db, const period &p, std::int64_t (*new_id)(), std::string &error)
{
    // The hour of each host and port's last look, a few kept: a look costs
    // a pass over the marks, and buckets close as the hours turn.
    static struct {
        std::size_t key;
        std::int64_t hour;
    } looked[16];
    std::size_t key = std::hash<std::string>{}(p.host) ^ std::size_t(p.port);
    std::int64_t hour = p.ended / 3600;
    auto &last = looked[key % std::size(looked)];
    if (last.key == key && last.hour == hour)
        return 0;
    std::string where = "host = $1 AND port = " + std::to_string(p.port);
    result_rows due;
    if (db.query("SELECT level, start FROM bucket_sets WHERE " + where +
                     " AND start + level <= " + std::to_string(p.ended) +
                     " AND (level, start, host, port, periods, ids_hash) NOT IN (SELECT level, start, host,"
                     " port, periods, ids_hash FROM bucket_folds WHERE " +
                     where + ") ORDER BY level, start",
                 {p.host}, due, error) == -1)
        return -1;
    for (const auto &b : due)
        if (fold(db, p.host, p.port, b[0], b[1], new_id(), error) == -1)
            return -1;
    last = {key, hour};
    return 0;
}
