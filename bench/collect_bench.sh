#!/bin/sh
# Runs collect_bench against a fresh SQLite file and a scratch PostgreSQL 15
# server (initdb as the postgres user, a Unix socket only, default
# durability settings), then removes both. As root:
#   bench/collect_bench.sh [build directory] [collect_bench options]
set -eu
build=${1:-build}
[ $# -gt 0 ] && shift
bench=$(realpath "$build/bench/collect_bench")
pg=/usr/lib/postgresql/15/bin
scratch=$(mktemp -d /var/tmp/collect-bench.XXXXXX)
chown postgres "$scratch"
trap 'runuser -u postgres -- "$pg/pg_ctl" -D "$scratch/data" stop -m fast >/dev/null 2>&1 || true; rm -rf "$scratch"' EXIT
runuser -u postgres -- "$pg/initdb" -D "$scratch/data" --auth=trust -U postgres >/dev/null
runuser -u postgres -- "$pg/pg_ctl" -D "$scratch/data" -l "$scratch/log" -w \
    -o "-k $scratch -c listen_addresses= -p 5498" start >/dev/null
"$bench" -s "$scratch" "$@" "$scratch/bench.db" "host=$scratch port=5498 user=postgres dbname=postgres"
