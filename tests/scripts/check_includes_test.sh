#!/bin/sh
# scripts/check-includes against planted faults: in a scratch copy of the
# tree, each include below is added to its file in turn, and the script
# must fail naming the file and the header; on the clean copy it must
# pass. One or more faults for each program and for common/, and a file
# the collector's rooms do not place.
set -eu
tree=$(cd "$(dirname "$0")/../.." && pwd)
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
mkdir "$scratch/scripts"
cp -r "$tree/src" "$tree/collect" "$tree/common" "$scratch"
cp "$tree/scripts/check-includes" "$scratch/scripts"

failed=0
fail() {
    echo "check_includes_test: $*" >&2
    failed=1
}

if ! "$scratch/scripts/check-includes" 2>"$scratch/out"; then
    fail "the clean tree fails:"
    cat "$scratch/out" >&2
fi

# FILE HEADER: FILE may not include HEADER.
while read -r file header; do
    [ -e "$scratch/$file" ] || {
        fail "$file is gone: give the case a file that stands in its place"
        continue
    }
    cp "$scratch/$file" "$scratch/kept"
    echo "#include \"$header\"" >>"$scratch/$file"
    if "$scratch/scripts/check-includes" 2>"$scratch/out"; then
        fail "$file including $header passes"
    elif ! grep -qF "check-includes: $file includes $header, which its room may not" "$scratch/out"; then
        fail "$file including $header: not named:"
        cat "$scratch/out" >&2
    fi
    mv "$scratch/kept" "$scratch/$file"
done <<'CASES'
src/divert.cpp flow_table.h
src/packet.h flow_table.h
src/packet.cpp key_hash.h
src/key_hash.cpp records.h
src/records.h flow_table.h
src/flow_table.cpp store.h
src/flow_table.h listing.h
src/flow_table.cpp held_periods.h
src/held_periods.cpp writers.h
src/signals.cpp settings.h
src/listing.cpp report_files.h
src/report_files.h framing.h
src/control_socket.cpp listing.h
src/framing.cpp writers.h
src/writers.h dump.h
src/writers.cpp status.h
src/dump.cpp status.h
src/status.cpp dump.h
collect/dump_lines.cpp report.h
collect/frame.h period.h
collect/rollup.cpp report.h
collect/store.cpp report_query.h
collect/metrics.cpp report.h
collect/report.cpp flow_table.h
collect/request.h collect.h
common/safe_path.h store.h
CASES

touch "$scratch/collect/unplaced.cpp"
if "$scratch/scripts/check-includes" 2>"$scratch/out"; then
    fail "a collector's file in no room passes"
elif ! grep -qF "check-includes: collect/unplaced.cpp is in none of the collector's rooms" "$scratch/out"; then
    fail "a collector's file in no room: not named:"
    cat "$scratch/out" >&2
fi
exit $failed
