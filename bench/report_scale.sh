#!/bin/bash
# Every report at scale, against nfdump's answer to the same question, in
# one run: for each size, synthetic periods (build/bench/report_scale) are
# stored into a fresh SQLite file, a scratch PostgreSQL 15 server and a
# scratch ClickHouse server (Debian's clickhouse-server, a minimal config of
# its own on loopback) and sent over the collector's own IPFIX encoder to a
# real nfcapd on 127.0.0.1; then each question is timed on each engine and
# by nfdump, rounds alternating, and the medians and their ratios printed,
# with the ingest's rows per second and the bytes each stored row takes.
# As root:
#   bench/report_scale.sh [build directory] [rows ...]    (default 1000000 10000000)
# ROUNDS (default 3) sets the rounds; DETAIL=0 leaves out the reports that
# read flow rows (pairs, the HTML page), which grow with them; ENGINES
# (default "sqlite postgresql clickhouse") the engines, so that a size too
# large for one can be run on the others. PORT_BASE (default 5497) moves the
# scratch servers' and nfcapd's ports together, so that two runs can share
# a machine.
set -euo pipefail
build=$(realpath "${1:-build-bench}")
[ $# -gt 0 ] && shift
sizes=("${@:-1000000 10000000}")
# shellcheck disable=SC2206
sizes=(${sizes[*]})
rounds=${ROUNDS:-3}
detail=${DETAIL:-1}
read -r -a engines <<<"${ENGINES:-sqlite postgresql clickhouse}"
uses() { [[ " ${engines[*]} " == *" $1 "* ]]; }
collect="$build/collect/nettal-collect"
generate="$build/bench/report_scale"
pg=/usr/lib/postgresql/15/bin
export TZ=UTC
T0=1767225600  # 2026-01-01 00:00 UTC: the first period ends five minutes later

base=${PORT_BASE:-5497}
pg_port=$base ch_port=$((base + 3000)) ch_tcp_port=$((base + 4000)) nf_port=$((base + 4498))
scratch=$(mktemp -d /var/tmp/report-scale.XXXXXX)
chown postgres "$scratch"
cleanup() {
    [ -n "${nfcapd_pid:-}" ] && kill "$nfcapd_pid" 2>/dev/null || true
    [ -n "${ch_pid:-}" ] && kill "$ch_pid" 2>/dev/null && wait "$ch_pid" 2>/dev/null || true
    runuser -u postgres -- "$pg/pg_ctl" -D "$scratch/data" stop -m fast >/dev/null 2>&1 || true
    rm -rf "$scratch"
}
trap cleanup EXIT
runuser -u postgres -- "$pg/initdb" -D "$scratch/data" --auth=trust -U postgres >/dev/null
runuser -u postgres -- "$pg/pg_ctl" -D "$scratch/data" -l "$scratch/log" -w \
    -o "-k $scratch -c listen_addresses= -p $pg_port" start >/dev/null
psql() { command psql -X -q -A -t -h "$scratch" -p $pg_port -U postgres "$@"; }
# ClickHouse's default user, without a password, on loopback only; its
# caches small, as on a machine that does other work too.
if uses clickhouse; then
    mkdir -p "$scratch/ch"
    cat >"$scratch/ch/config.xml" <<XML
<?xml version="1.0"?>
<yandex>
    <logger><level>warning</level><log>$scratch/ch/server.log</log><errorlog>$scratch/ch/error.log</errorlog></logger>
    <listen_host>127.0.0.1</listen_host>
    <http_port>$ch_port</http_port>
    <tcp_port>$ch_tcp_port</tcp_port>
    <path>$scratch/ch/data/</path>
    <tmp_path>$scratch/ch/tmp/</tmp_path>
    <user_files_path>$scratch/ch/user_files/</user_files_path>
    <format_schema_path>$scratch/ch/format_schemas/</format_schema_path>
    <mark_cache_size>536870912</mark_cache_size>
    <uncompressed_cache_size>0</uncompressed_cache_size>
    <users><default><password></password><networks><ip>127.0.0.1</ip></networks>
        <profile>default</profile><quota>default</quota></default></users>
    <profiles><default><max_memory_usage>8000000000</max_memory_usage></default></profiles>
    <quotas><default></default></quotas>
</yandex>
XML
    (cd "$scratch/ch" && exec clickhouse-server --config-file="$scratch/ch/config.xml" >"$scratch/ch/out" 2>&1) &
    ch_pid=$!
    for _ in $(seq 60); do curl -sf "http://127.0.0.1:$ch_port/ping" >/dev/null && break; sleep 0.5; done
fi
chq() { curl -sf "http://127.0.0.1:$ch_port/" --data-binary "$1"; }

# The median of the seconds each command of a question took, in rounds
# that alternate sqlite, postgresql and nfdump.
median() { sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
seconds() {
    local start end
    start=$(date +%s.%N)
    "$@" >/dev/null 2>&1
    end=$(date +%s.%N)
    echo "$end - $start" | bc
}

declare -A ch_seconds nf_seconds
for rows in "${sizes[@]}"; do
    dir="$scratch/$rows"
    mkdir -p "$dir/nf"
    db="$dir/r.db"
    name="r$rows"
    psql -d postgres -c "CREATE DATABASE $name" >/dev/null
    conninfo="host=$scratch port=$pg_port user=postgres dbname=$name"
    empty=$(psql -d "$name" -c "SELECT pg_database_size('$name')")
    nfcapd -w "$dir/nf" -p $nf_port -b 127.0.0.1 -B 16777216 -t 3600 >"$dir/nfcapd.log" 2>&1 &
    nfcapd_pid=$!
    sleep 1
    url="clickhouse://127.0.0.1:$ch_port/$name"
    targets=()
    uses sqlite && targets+=("$db")
    uses postgresql && targets+=("$conninfo")
    uses clickhouse && targets+=("$url")
    "$generate" -n "$rows" -t $((T0 + 300)) -x $nf_port "${targets[@]}" 2>/dev/null | tee "$dir/ingest"
    sleep 2
    kill "$nfcapd_pid"
    wait "$nfcapd_pid" || true
    nfcapd_pid=
    sqlite_bytes=0 pg_bytes=0 ch_bytes=0
    if uses sqlite; then
        sqlite3 "$db" "PRAGMA wal_checkpoint(TRUNCATE)" >/dev/null
        sqlite_bytes=$(stat -c %s "$db")
        last=$(sqlite3 "$db" "SELECT MAX(ended) FROM periods")
    fi
    if uses postgresql; then
        psql -d "$name" -c "VACUUM ANALYZE" >/dev/null
        pg_bytes=$(($(psql -d "$name" -c "SELECT pg_database_size('$name')") - empty))
        last=$(psql -d "$name" -c "SELECT MAX(ended) FROM periods")
    fi
    if uses clickhouse; then
        ch_bytes=$(chq "SELECT sum(bytes_on_disk) FROM system.parts WHERE active AND database = '$name'")
        last=$(chq "SELECT max(ended) FROM $name.period_marks")
    fi
    arrived=$(nfdump -R "$dir/nf" -I 2>/dev/null | sed -n "s/^Flows: *//p" | head -1)
    # The last whole day, for the one-day questions.
    day=$(((last - 86400) / 86400 * 86400))
    [ "$day" -lt $T0 ] && day=$T0
    nfday="$(date -u -d @$day +%Y/%m/%d.%H:%M:%S)-$(date -u -d @$((day + 86400)) +%Y/%m/%d.%H:%M:%S)"
    range=(--from "@$day" --to "@$((day + 86400))")

    echo
    echo "$rows rows: $(tr '\n' ';' <"$dir/ingest") nfcapd received $arrived records"
    declare -A per_row=([sqlite]=$(echo "$sqlite_bytes / $rows" | bc -l)
        [postgresql]=$(echo "$pg_bytes / $rows" | bc -l) [clickhouse]=$(echo "$ch_bytes / $rows" | bc -l))
    printf "bytes per row: sqlite %.1f, postgresql %.1f, clickhouse %.1f\n" \
        "${per_row[sqlite]}" "${per_row[postgresql]}" "${per_row[clickhouse]}"
    printf "%-34s %9s %9s %9s %9s %8s %8s %8s\n" question sqlite postgres clickhouse nfdump \
        "sq/nf" "pg/nf" "ch/nf"
    questions=(
        "top --per host|top --per host|-s ip/bytes -n 10"
        "top --per host, one day|top --per host ${range[*]}|-t $nfday -s ip/bytes -n 10"
        "top --per service|top --per service|-s port/bytes -n 10"
        "periods --by day|periods --by day|-s proto/bytes"
        "top (sources)|top|-s srcip/bytes -n 10"
        "top --per proto|top --per proto|-s proto/bytes"
        "top --per service, one day|top --per service ${range[*]}|-t $nfday -s port/bytes -n 10"
        "periods --by day, one day|periods --by day ${range[*]}|-t $nfday -s proto/bytes"
        "chart --net 10.0.0.0/16|chart --net 10.0.0.0/16 --out $dir/c.svg|-s proto/bytes 'net 10.0.0.0/16'"
    )
    if [ "$detail" = 1 ]; then
        questions+=(
            "top --per pair|top --per pair|-A srcip,dstip -O bytes -n 10"
            "top --dst 10.0.0.0/16 (flow rows)|top --dst 10.0.0.0/16|-s srcip/bytes -n 10 'dst net 10.0.0.0/16'"
            "html --net 10.0.0.0/16|html --net 10.0.0.0/16 --out $dir/h|"
        )
    fi
    declare -A med=()
    for q in "${questions[@]}"; do
        IFS='|' read -r label report nf <<<"$q"
        : >"$dir/s" && : >"$dir/p" && : >"$dir/c" && : >"$dir/n"
        for _ in $(seq "$rounds"); do
            # shellcheck disable=SC2086
            uses sqlite && seconds "$collect" report -D "$db" $report >>"$dir/s"
            # shellcheck disable=SC2086
            uses postgresql && seconds "$collect" report -D "$conninfo" $report >>"$dir/p"
            # shellcheck disable=SC2086
            uses clickhouse && seconds "$collect" report -D "$url" $report >>"$dir/c"
            if [ -n "$nf" ]; then
                seconds sh -c "nfdump -R '$dir/nf' -q $nf" >>"$dir/n"
            fi
        done
        # A median, or - for an engine not run; a ratio to nfdump's.
        m() { if [ -s "$1" ]; then printf "%.3f" "$(median <"$1")"; else echo -; fi; }
        ratio() { if [ "$1" = - ] || [ "$2" = - ]; then echo -; else printf "%.2f" "$(echo "$1 / $2" | bc -l)"; fi; }
        s=$(m "$dir/s") p=$(m "$dir/p") c=$(m "$dir/c") n=$(m "$dir/n")
        med["$label|sqlite"]=$s med["$label|postgresql"]=$p med["$label|nfdump"]=$n
        printf "%-34s %9s %9s %9s %9s %8s %8s %8s\n" "$label" "$s" "$p" "$c" "$n" \
            "$(ratio "$s" "$n")" "$(ratio "$p" "$n")" "$(ratio "$c" "$n")"
        ch_seconds[$label]=$c nf_seconds[$label]=$n
    done
    # The issue's targets for this size, each met or not: the reports at
    # 10 M and 100 M rows, and at every size the ingest (at least 0.8 of
    # the collector's before the roll-ups) and the bytes a row takes (no
    # more than then).
    verdict() {  # what value op limit
        local v="NOT met"
        if [ "$2" = - ]; then v="not run"; elif [ "$(echo "$2 $3 $4" | bc -l)" = 1 ]; then v=met; fi
        printf "  %-52s %10.3f %-2s %8s  %s\n" "$1" "$([ "$2" = - ] && echo 0 || echo "$2")" "$3" "$4" "$v"
    }
    echo "targets at $rows rows:"
    declare -A today_rate=([sqlite]=130000 [postgresql]=210000) today_bytes=([sqlite]=89 [postgresql]=140)
    for e in sqlite postgresql; do
        uses "$e" || continue
        for q in "top --per host" "top --per service" "periods --by day"; do
            v=${med["$q|$e"]}
            if [ "$rows" = 10000000 ]; then
                verdict "$e $q, seconds" "$v" "<=" 1
                r=$( [ "$v" = - ] && echo - || echo "$v / ${med["$q|nfdump"]}" | bc -l)
                verdict "$e $q, to nfdump" "$r" "<=" 1.5
            elif [ "$rows" = 100000000 ]; then
                verdict "$e $q, seconds" "$v" "<=" 3
                verdict "$e $q, one day, seconds" "${med["$q, one day|$e"]}" "<=" 0.3
            fi
        done
        [ "$rows" = 10000000 ] && [ "$detail" = 1 ] &&
            verdict "$e html, seconds" "${med["html --net 10.0.0.0/16|$e"]}" "<=" 2
        rate=$(awk -v e="$e" '$1 == "stored" && $2 == e { print $7 }' "$dir/ingest")
        verdict "$e ingest, rows/s" "$rate" ">=" "$((today_rate[$e] * 8 / 10))"
        verdict "$e bytes per row" "${per_row[$e]}" "<=" "${today_bytes[$e]}"
    done
    # ClickHouse's targets at this size: ingest, then each report within
    # its bound and within nfdump's time for the same question.
    if uses clickhouse; then
        met() { if [ "$(echo "$1" | bc -l)" = 1 ]; then echo met; else echo "NOT met"; fi; }
        rate=$(sed -n 's/^stored clickhouse .* \([0-9]*\) rows\/s.*/\1/p' "$dir/ingest")
        echo "targets (clickhouse, $rows rows):"
        printf "  %-44s %12s  %s\n" "ingest >= 1000000 rows/s" "$rate" "$(met "$rate >= 1000000")"
        for target in "top --per host|1" "top --per service|1" "periods --by day|1" "html --net 10.0.0.0/16|2"; do
            IFS='|' read -r label bound <<<"$target"
            c=${ch_seconds[$label]:--} n=${nf_seconds[$label]:--}
            [ "$c" = - ] && continue
            printf "  %-44s %12s  %s\n" "$label <= $bound s" "$c" "$(met "$c <= $bound")"
            [ "$n" = - ] || printf "  %-44s %12s  %s\n" "$label <= nfdump ($n s)" "$c" "$(met "$c <= $n")"
        done
    fi
    # The plans: the roll-ups' keys and the periods' time index in use.
    if uses clickhouse; then
        chq "DROP DATABASE $name" >/dev/null
    fi
    uses sqlite || { rm -rf "$dir"; psql -d postgres -c "DROP DATABASE $name" >/dev/null; continue; }
    echo "plans (sqlite), top --per host --from one day:"
    sqlite3 "$db" "EXPLAIN QUERY PLAN SELECT address, SUM(sent_bytes) FROM (SELECT address, sent_bytes FROM
        host_buckets WHERE level = 86400 AND start >= $day AND start < $((day + 86400)) UNION ALL SELECT
        h.address, h.sent_bytes FROM period_hosts h JOIN periods p ON p.id = h.period_id WHERE p.ended >= $day
        AND p.ended < $((day + 300))) GROUP BY address" | sed 's/^/  /'
    echo "plans (sqlite), flow rows of one day:"
    sqlite3 "$db" "EXPLAIN QUERY PLAN SELECT SUM(f.bytes) FROM flows f JOIN periods p ON p.id = f.period_id
        WHERE p.ended >= $day AND p.ended < $((day + 86400))" | sed 's/^/  /'
    echo "plans (postgresql), the same:"
    psql -d "$name" -c "EXPLAIN SELECT address, SUM(sent_bytes) FROM (SELECT address, sent_bytes FROM
        host_buckets WHERE level = 86400 AND start >= $day AND start < $((day + 86400)) UNION ALL SELECT
        h.address, h.sent_bytes FROM period_hosts h JOIN periods p ON p.id = h.period_id WHERE p.ended >= $day
        AND p.ended < $((day + 300))) x GROUP BY address" | sed 's/^/  /'
    psql -d "$name" -c "EXPLAIN SELECT SUM(f.bytes) FROM flows f JOIN periods p ON p.id = f.period_id
        WHERE p.ended >= $day AND p.ended < $((day + 86400))" | sed 's/^/  /'
    rm -rf "$dir"
    psql -d postgres -c "DROP DATABASE $name" >/dev/null
done

# A period of 1 M flows stored by the collector, three of them in a fresh
# database: the seconds each took.
if uses clickhouse; then
    chq "CREATE DATABASE IF NOT EXISTS big" >/dev/null
    line=$("$generate" -n 3000000 -f 1000000 "clickhouse://127.0.0.1:$ch_port/big" 2>/dev/null)
    chq "DROP DATABASE big" >/dev/null
    echo "$line"
    each=$(echo "$line" | sed -n 's/.* \([0-9.]*\) s a period$/\1/p')
    printf "target (clickhouse): a period of 1000000 flows stored <= 2 s: %s s, %s\n" "$each" \
        "$(if [ "$(echo "$each <= 2" | bc -l)" = 1 ]; then echo met; else echo "NOT met"; fi)"
fi
