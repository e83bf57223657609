#!/bin/bash
# The sampled mode left on: the workload in one long run under
# kestro-run --sample for SECONDS (default 600), the resident memory of
# kestro-run and of the program read every 10 s. Prints both at the end of
# the first minute and at the end, and their growth after the first minute
# (the goal: at most 1 MiB each).
#
#   bench/sample_soak.sh BUILD_DIR [SECONDS]
set -u
build=${1:?usage: bench/sample_soak.sh BUILD_DIR [SECONDS]}
seconds=${2:-600}
run=$build/tools/kestro-run/kestro-run prog=$build/bench/workload
[ -x "$run" ] && [ -x "$prog" ] || { echo "sample_soak: build kestro-run and workload in $build" >&2; exit 2; }
rss() { sed -n 's/^VmRSS:[^0-9]*\([0-9]*\) kB/\1/p' "/proc/$1/status" 2>/dev/null; }
# Steps enough to outlast the run; it is ended when the time is up.
"$run" --sample --report /dev/null -- "$prog" --threads 4 --steps 2000000000 >/dev/null &
top=$!
trap 'kill $top 2>/dev/null; pkill -P $top 2>/dev/null; wait 2>/dev/null' EXIT
sleep 1
child=$(pgrep -P $top | head -1)
[ -n "$child" ] || { echo "sample_soak: the program did not start" >&2; exit 1; }
t=0 first_run="" first_prog=""
while [ $t -lt "$seconds" ]; do
    sleep 10
    t=$((t + 10))
    r=$(rss $top) p=$(rss $child)
    [ -n "$r" ] && [ -n "$p" ] || { echo "sample_soak: ended early at ${t}s" >&2; exit 1; }
    [ $t -eq 60 ] && first_run=$r first_prog=$p
    last_run=$r last_prog=$p
done
[ -n "$first_run" ] || { echo "sample_soak: run for at least 60 s" >&2; exit 2; }
printf 'sample_soak: %ss under --sample: kestro-run RSS %s kB at 60 s, %s kB at the end (%+d kB); the program %s kB, then %s kB (%+d kB)\n' \
    "$seconds" "$first_run" "$last_run" $((last_run - first_run)) "$first_prog" "$last_prog" $((last_prog - first_prog))
