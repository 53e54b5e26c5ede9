#!/bin/bash
# What a roll-up of pairs would hold and cost, on an SQLite database that
# report_scale (or the collector) filled: how many pair rows a period, an
# hour and a day of it make against its flow rows, and the top ten pairs
# over the whole range three ways, each timed and all three compared:
#   flows    grouped from the flow rows (what `top --per pair` does now),
#   hours    grouped from a table of hour buckets of pairs, per gateway,
#   pruned   the same buckets, read only where a pair can be in the top ten:
#            each bucket's own top ten give a lower bound s of the tenth
#            pair's bytes; a pair with at least s bytes over m buckets has
#            at least ceil(s / m) in one of them, so the buckets' rows at or
#            above that (an index on bytes) are the only candidates, and
#            their sums over every bucket (an index on the pair) are exact.
# The buckets go into a scratch file beside the database, which is only
# read. Usage: bench/pair_rollup.sh DATABASE [rounds]
set -euo pipefail
db=$(realpath "$1")
rounds=${2:-3}
scratch=$(mktemp -d /var/tmp/pair-rollup.XXXXXX)
trap 'rm -rf "$scratch"' EXIT
q() { sqlite3 -cmd "ATTACH '$scratch/pairs.db' AS x" -cmd "PRAGMA temp_store = MEMORY" "$db" "$@"; }
median() { sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }

echo "rows per level (the pairs' bytes, packets and records summed, src -> dst):"
q "SELECT 'flow rows', COUNT(*) FROM flows;
   SELECT 'pairs a period', COUNT(*) FROM (SELECT DISTINCT period_id, src, dst FROM flows);
   SELECT 'pairs an hour, per gateway', COUNT(*) FROM
       (SELECT DISTINCT p.ended / 3600, p.host, p.port, f.src, f.dst FROM flows f JOIN periods p ON p.id = f.period_id);
   SELECT 'pairs an hour, all gateways', COUNT(*) FROM
       (SELECT DISTINCT p.ended / 3600, f.src, f.dst FROM flows f JOIN periods p ON p.id = f.period_id);
   SELECT 'pairs a day, per gateway', COUNT(*) FROM
       (SELECT DISTINCT p.ended / 86400, p.host, p.port, f.src, f.dst FROM flows f JOIN periods p ON p.id = f.period_id);
   SELECT 'pairs a day, all gateways', COUNT(*) FROM
       (SELECT DISTINCT p.ended / 86400, f.src, f.dst FROM flows f JOIN periods p ON p.id = f.period_id);
   SELECT 'periods, hours, UTC days', COUNT(*) || ', ' || COUNT(DISTINCT ended / 3600) || ', ' ||
       COUNT(DISTINCT ended / 86400) FROM periods;" |
    tr '|' '\t'

start=$(date +%s.%N)
q "CREATE TABLE x.pair_hours (start INTEGER NOT NULL, host TEXT NOT NULL, port INTEGER NOT NULL,
       src INTEGER NOT NULL, dst INTEGER NOT NULL, bytes INTEGER NOT NULL, packets INTEGER NOT NULL,
       flows INTEGER NOT NULL, PRIMARY KEY (start, host, port, src, dst)) WITHOUT ROWID;
   INSERT INTO x.pair_hours SELECT p.ended / 3600 * 3600, p.host, p.port, f.src, f.dst, SUM(f.bytes),
       SUM(f.packets), COUNT(*) FROM flows f JOIN periods p ON p.id = f.period_id GROUP BY 1, 2, 3, 4, 5;
   CREATE INDEX x.pair_hours_bytes ON pair_hours (start, host, port, bytes);
   CREATE INDEX x.pair_hours_pair ON pair_hours (src, dst);"
end=$(date +%s.%N)
echo "hour buckets and their two indexes built in $(echo "$end - $start" | bc) s, $(stat -c %s "$scratch/pairs.db") bytes"

declare -A query
query[flows]="SELECT f.src, f.dst, SUM(f.bytes) AS b FROM flows f JOIN periods p ON p.id = f.period_id
       GROUP BY f.src, f.dst ORDER BY b DESC, 1, 2 LIMIT 10"
query[hours]="SELECT src, dst, SUM(bytes) AS b FROM x.pair_hours GROUP BY src, dst ORDER BY b DESC, 1, 2 LIMIT 10"
query[pruned]="CREATE TEMP TABLE b AS SELECT DISTINCT ended / 3600 * 3600 AS start, host, port FROM periods;
    CREATE TEMP TABLE tenth AS SELECT b.*, COALESCE((SELECT y.bytes FROM x.pair_hours y INDEXED BY
        pair_hours_bytes WHERE y.start = b.start AND y.host = b.host AND y.port = b.port
        ORDER BY y.bytes DESC LIMIT 1 OFFSET 9), 0) AS v FROM b;
    CREATE TEMP TABLE c1 AS SELECT DISTINCT h.src, h.dst FROM tenth t JOIN x.pair_hours h INDEXED BY
        pair_hours_bytes ON h.start = t.start AND h.host = t.host AND h.port = t.port AND h.bytes >= t.v;
    CREATE TEMP TABLE bound AS SELECT (COALESCE((SELECT (SELECT SUM(z.bytes) FROM x.pair_hours z INDEXED BY
        pair_hours_pair WHERE z.src = c1.src AND z.dst = c1.dst) AS s FROM c1 ORDER BY s DESC
        LIMIT 1 OFFSET 9), 0) + m - 1) / m AS v FROM (SELECT COUNT(*) AS m FROM b);
    CREATE TEMP TABLE c2 AS SELECT DISTINCT h.src, h.dst FROM b JOIN x.pair_hours h INDEXED BY pair_hours_bytes
        ON h.start = b.start AND h.host = b.host AND h.port = b.port AND h.bytes >= (SELECT v FROM bound);
    SELECT c2.src, c2.dst, (SELECT SUM(z.bytes) FROM x.pair_hours z INDEXED BY pair_hours_pair
        WHERE z.src = c2.src AND z.dst = c2.dst) AS b FROM c2 ORDER BY b DESC, 1, 2 LIMIT 10"
declare -A took
for ((r = 0; r < rounds; r++)); do
    for way in flows hours pruned; do
        start=$(date +%s.%N)
        q "${query[$way]}" >"$scratch/$way"
        end=$(date +%s.%N)
        took[$way]+="$(echo "$end - $start" | bc) "
    done
done
for way in flows hours pruned; do
    cmp -s "$scratch/flows" "$scratch/$way" || { echo "$way: not the flows' top ten" >&2; exit 1; }
    echo "$way: $(echo "${took[$way]}" | tr ' ' '\n' | grep . | median) s (median of $rounds)"
done
echo "candidates read by pruned: $(q "${query[pruned]}; SELECT COUNT(*) FROM c2" | tail -1); the three gave the same ten pairs"
