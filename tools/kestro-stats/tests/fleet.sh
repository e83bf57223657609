#!/bin/sh
# The fleet recipe of docs/kestro-stats.md, run: kestro-textfile publishes a known stats
# file into a textfile directory, promtool accepts what it wrote and the
# alert rule, and Debian's node_exporter on a free loopback port serves the
# kestro series with the file's values. Also: write errors fail the program.
#
# usage: fleet.sh KESTRO_STATS FIXTURE_LIB RECIPE_DIR [EMULATOR...]
# Exit 77 (skipped) where promtool or node_exporter is not installed.
set -u
kestro_stats=$1 fixture=$2 recipe=$3
shift 3
run="$* $kestro_stats"
fail() { echo "fleet: $*" >&2; exit 1; }

for p in promtool prometheus-node-exporter curl python3; do
    command -v $p >/dev/null || { echo "fleet: skipped: $p is not installed (scripts/setup)"; exit 77; }
done

t=$(mktemp -d /tmp/kestro-fleet.XXXXXX) || exit 1
exporter=""
cleanup() {
    [ -n "$exporter" ] && kill "$exporter" 2>/dev/null && wait "$exporter" 2>/dev/null
    rm -rf "$t"
}
trap cleanup EXIT
mkdir "$t/stats" "$t/textfile"

# A stats file: key, the hourly slot (bytes at src/parser.c:42, blocks at
# the fixture's second site), four empty slots and zeros to 1024 bytes.
# Its pid is above the kernel's pid_max: no process can hold it, so the
# file is always one of an ended process, however busy the machine is.
pid=$(( $(cat /proc/sys/kernel/pid_max 2>/dev/null || echo 4194304) + 1 ))
f="$t/stats/board_ctl_rack7_s3_$pid.kestro"
{ printf 'fw-1.2' | dd bs=64 conv=sync 2>/dev/null
  printf '\n208566219, 5000, 3651019548, 12, 1766422700\n' | dd bs=128 conv=sync 2>/dev/null
  head -c 832 /dev/zero; } >"$f"
[ "$(wc -c <"$f")" -eq 1024 ] || fail "the stats file is not 1024 bytes"

# The recipe, as cron or the timer runs it.
KESTRO_STATS="$run" KESTRO_SITES="$fixture" "$recipe/kestro-textfile" "$t/stats" "$t/textfile" ||
    fail "kestro-textfile failed ($?)"
prom="$t/textfile/kestro.prom"
[ -s "$prom" ] || fail "kestro-textfile wrote no $prom"
[ -z "$(find "$t/textfile" -name '.kestro.prom.*')" ] || fail "a temporary file was left behind"
# The temporary name is not the shell's pid: a link put there under that
# name (anyone may write in a shared directory) is neither followed nor left.
echo victim >"$t/victim"
KESTRO_STATS="$run" KESTRO_SITES="$fixture" sh -c 'ln -s "$1/victim" "$1/textfile/.kestro.prom.$$" && exec "$2/kestro-textfile" "$1/stats" "$1/textfile"' \
    sh "$t" "$recipe" || fail "kestro-textfile failed beside a planted link ($?)"
[ "$(cat "$t/victim")" = victim ] || fail "kestro-textfile wrote through a planted link"
[ "$(find "$t/textfile" -name '.kestro.prom.*' -type f)" = "" ] || fail "a temporary file was left behind"
find "$t/textfile" -name '.kestro.prom.*' -type l -delete
promtool check metrics <"$prom" || fail "promtool check metrics refused:
$(cat "$prom")"
promtool check rules "$recipe/kestro.rules.yml" >/dev/null || fail "promtool check rules refused the rule"
(cd "$recipe" && promtool test rules kestro.rules.test.yml >/dev/null) || fail "the rule's own test failed"

# node_exporter with only the textfile collector, on a free port.
for attempt in 1 2 3 4 5; do
    port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
    prometheus-node-exporter --web.listen-address="127.0.0.1:$port" --collector.disable-defaults \
        --collector.textfile --collector.textfile.directory="$t/textfile" >"$t/exporter.log" 2>&1 &
    exporter=$!
    for i in $(seq 50); do
        curl -sf "http://127.0.0.1:$port/metrics" >"$t/metrics" 2>/dev/null && break 2
        kill -0 "$exporter" 2>/dev/null || break
        sleep 0.1
    done
    kill "$exporter" 2>/dev/null; wait "$exporter" 2>/dev/null; exporter=""
done
[ -n "$exporter" ] || fail "node_exporter did not serve: $(cat "$t/exporter.log")"

# node_exporter sorts the labels.
labels="fru=\"rack7\",pid=\"$pid\",process=\"board_ctl\",slot=\"s3\",snapshot=\"hourly\""
for want in \
    "kestro_high_water_bytes{callsite=\"0xc6e77cb\",$labels} 5000" \
    "kestro_high_water_blocks{callsite=\"0xd99e231c\",$labels} 12" \
    "kestro_snapshot_timestamp_seconds{$labels} 1.7664227e+09" \
    'kestro_site_info{callsite="0xc6e77cb",file="src/parser.c",function="parse_frame",group="net",line="42",type="frame"} 1' \
    'node_textfile_scrape_error 0'; do
    grep -qxF "$want" "$t/metrics" || fail "no line $want in the scrape:
$(grep -e kestro -e textfile "$t/metrics")"
done
grep -qF "kestro_stats_file_info{alive=\"false\",fru=\"rack7\",key=\"fw-1.2\",pid=\"$pid\"" "$t/metrics" ||
    fail "no file info series: $(grep kestro_stats_file_info "$t/metrics")"
grep -e '^kestro' -e '^node_textfile' "$t/metrics"

# The JSON is JSON, sites included.
if command -v jq >/dev/null; then
    $run --json --sites "$fixture" "$t/stats" |
        jq -e --argjson pid "$pid" '.[0].alive == false and .[0].pid == $pid and .[0].snapshots.daily == null and
               .[0].snapshots.hourly.bytes_site.line == 42 and
               .[0].snapshots.hourly.blocks_site.file == "src/caf\u00e9.c"' >/dev/null ||
        fail "jq does not accept the JSON or finds other values: $($run --json --sites "$fixture" "$t/stats")"
fi

# A full disk and a closed standard output are failures, never success.
$run "$t/stats" >/dev/full 2>/dev/null
[ $? -eq 3 ] || fail "kestro-stats > /dev/full did not fail with status 3"
$run "$t/stats" >&- 2>/dev/null
[ $? -eq 3 ] || fail "kestro-stats with stdout closed did not fail with status 3"
$run --version >&- 2>/dev/null
[ $? -eq 3 ] || fail "kestro-stats --version with stdout closed did not fail with status 3"
# ... and the recipe then publishes nothing new.
rm -f "$prom"
KESTRO_STATS="$run --no-such-option" "$recipe/kestro-textfile" "$t/stats" "$t/textfile" 2>/dev/null &&
    fail "kestro-textfile succeeded although kestro-stats failed"
[ ! -e "$prom" ] && [ -z "$(ls -A "$t/textfile")" ] || fail "a failed run left files in the textfile directory"

# A forged file for a live root process (this shell): another user's, its
# pid written with leading zeros so that it sorts first. The recipe
# publishes the real file's values, never the forged ones.
if [ "$(id -u)" -eq 0 ]; then
    mkdir "$t/forged" "$t/forged_out"
    stats_file() {  # KEY BYTES PATH
        { printf '%s' "$1" | dd bs=64 conv=sync 2>/dev/null
          printf '\n1, %s, 2, 1, 1766422700\n' "$2" | dd bs=128 conv=sync 2>/dev/null
          head -c 832 /dev/zero; } >"$3"
    }
    stats_file real 5000 "$t/forged/daemon_FRU_SLOT_NUM_$$.kestro"
    stats_file forged 7 "$t/forged/daemon_FRU_SLOT_NUM_000$$.kestro"
    chown 65534:65534 "$t/forged/daemon_FRU_SLOT_NUM_000$$.kestro"
    KESTRO_STATS="$run" "$recipe/kestro-textfile" "$t/forged" "$t/forged_out" 2>"$t/forged.err" ||
        fail "kestro-textfile beside a forged file failed ($?): $(cat "$t/forged.err")"
    out=$t/forged_out/kestro.prom
    grep -qxF "kestro_high_water_bytes{process=\"daemon\",fru=\"FRU\",slot=\"SLOT_NUM\",pid=\"$$\",snapshot=\"hourly\",callsite=\"0x1\"} 5000" "$out" &&
        grep -qF 'key="real",alive="true"} 1' "$out" && ! grep -q forged "$out" ||
        fail "a forged file was published: $(cat "$out")"
fi

# A real full disk and a read-only directory, in a mount namespace of our
# own (root only): the recipe keeps the last good file, --prune reports
# what it cannot remove and keeps it.
if [ "$(id -u)" -ne 0 ] || ! unshare -m true 2>/dev/null; then
    echo "fleet: the full-disk and read-only cases are skipped: they need root and unshare -m"
    exit 0
fi
mkdir "$t/full" "$t/ro"
ended=$pid  # no process holds it
unshare -m sh -eu -c '
    full=$1 ro=$2 run=$3 recipe=$4 stats=$5 ended=$6
    mount -t tmpfs -o size=8k tmpfs "$full"
    echo old >"$full/kestro.prom"
    head -c 65536 /dev/zero >"$full/fill" 2>/dev/null || true
    status=0
    KESTRO_STATS="$run" "$recipe/kestro-textfile" "$stats" "$full" 2>/dev/null || status=$?
    [ "$status" -eq 3 ] || { echo "kestro-textfile on a full disk: status $status, not 3"; exit 1; }
    [ "$(cat "$full/kestro.prom")" = old ] || { echo "a full disk replaced the published file"; exit 1; }
    [ "$(ls -A "$full" | tr "\n" " ")" = "fill kestro.prom " ] || { echo "left: $(ls -A "$full")"; exit 1; }

    mount -t tmpfs tmpfs "$ro"
    cp "$stats"/*.kestro "$ro/gone_FRU_SLOT_NUM_$ended.kestro"
    mount -o remount,ro "$ro"
    status=0
    $run --prune "$ro" >/dev/null 2>"$ro.err" || status=$?
    [ "$status" -eq 1 ] || { echo "--prune on a read-only directory: status $status, not 1"; exit 1; }
    grep -q "gone_FRU_SLOT_NUM_$ended.kestro: cannot remove: Read-only file system" "$ro.err" ||
        { echo "--prune said: $(cat "$ro.err")"; exit 1; }
    [ -e "$ro/gone_FRU_SLOT_NUM_$ended.kestro" ] || { echo "the file went"; exit 1; }
' sh "$t/full" "$t/ro" "$run" "$recipe" "$t/stats" "$ended" || fail "the full-disk or read-only case failed"
exit 0
