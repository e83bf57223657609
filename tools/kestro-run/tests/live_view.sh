#!/bin/sh
# kestro-run --live in tmux: while the fixture holds its pattern the foot of
# the screen shows its live bytes and blocks and both sites named, redrawn in
# place below the program's own output; when the fixture ends the view is
# gone and the report follows. Polls the pane a bounded number of times, for
# a load that may be slow.
# usage: live_view.sh KESTRO_RUN LIVE_FIXTURE [EMULATOR]
run=$1 fixture=$2 emu=$3
command -v tmux >/dev/null || { echo "tmux is not installed"; exit 77; }
dir=$(mktemp -d) || exit 1
# A socket per run: a new server on the socket of one being killed can meet
# it still exiting ("server exited unexpectedly").
runs=0
cleanup() {
    touch "$dir/go"
    for s in "$dir"/tmux.*; do [ -S "$s" ] && tmux -S "$s" kill-server 2>/dev/null; done
    rm -rf "$dir"
}
trap cleanup EXIT
screen() { tmux -S "$sock" capture-pane -p > "$dir/screen"; }
# one_run OPTIONS FIXTURE_ARG BYTES BLOCKS SITE_ROWS: with --track the totals are
# the process's own pair, not the sites' sum; with "many" the sites fill more
# than the table's first chunk, and more rows than the view has.
one_run() {
    options=$1 arg=$2 bytes=$3 blocks=$4 rows=$5
    rm -f "$dir/go" "$dir/report"
    runs=$((runs + 1)) sock=$dir/tmux.$runs
    tmux -S "$sock" new-session -d -x 150 -y 36 \
        "$emu $run $options --live --interval 0.2 -- $fixture $dir/go $arg; echo status \$?; sleep 120" ||
        { echo "tmux did not start"; return 1; }
    n=0
    while :; do
        screen
        missing=0
        for w in "^kestro-run --live: process [0-9]+, every 0\.2 s, view ([3-9]|[1-9][0-9]+)$" \
                 "^live $bytes bytes in $blocks blocks, [+-][0-9]+ bytes/s$" "^  live bytes +blocks  site$" \
                 "^ +5000 +1  hold_one( live_fixture\.c:[0-9]+)? < main" \
                 "^ +3000 +3  hold_three( live_fixture\.c:[0-9]+)? < main" \
                 "^fixture holds its pattern$"; do
            grep -Eq "$w" "$dir/screen" || missing=1
        done
        [ $missing = 0 ] && break
        n=$((n + 1))
        if [ $n -gt 600 ]; then echo "the screen lacks expected lines:"; cat "$dir/screen"; return 1; fi
        sleep 0.1
    done
    # Redrawn in place, below the program's output, with as many site rows
    # as it holds: the view is one and the line the fixture wrote stays
    # above it.
    if [ "$(grep -c '^kestro-run --live:' "$dir/screen")" != 1 ] ||
       [ "$(grep -n '^fixture holds' "$dir/screen" | cut -d: -f1)" -ge \
         "$(grep -n '^kestro-run --live:' "$dir/screen" | cut -d: -f1)" ] ||
       [ "$(grep -Ec '^ +[0-9]+ +[0-9]+  ' "$dir/screen")" != "$rows" ]; then
        echo "view not drawn in place below the program's output:"; cat "$dir/screen"; return 1
    fi
    touch "$dir/go"
    n=0
    until screen; grep -q "^status 0$" "$dir/screen"; do
        n=$((n + 1))
        if [ $n -gt 600 ]; then echo "the run did not end with status 0:"; cat "$dir/screen"; return 1; fi
        sleep 0.1
    done
    tmux -S "$sock" capture-pane -p -S - > "$dir/all"
    [ -f "$dir/report" ] && cat "$dir/report" >> "$dir/all"
    if grep -q "^kestro-run --live:" "$dir/screen" ||
       ! grep -q "^fixture ends$" "$dir/all" ||
       ! grep -q "heap by call site at exit of pid [0-9]*: [0-9]* call sites, $blocks live blocks, $bytes live bytes" "$dir/all"; then
        echo "the view was not cleared, or no report followed:"; cat "$dir/all"; return 1
    fi
    tmux -S "$sock" kill-server 2>/dev/null
    return 0
}
# The many sites' report goes to a file: on the screen it would scroll away.
while read -r options arg bytes blocks rows; do
    [ "$options" = - ] && options=
    [ "$arg" = - ] && arg=
    one_run "$options" "$arg" $bytes $blocks $rows
    rc=$?
    [ $rc = 0 ] || { echo "(with options '$options' and fixture '$arg')"; exit $rc; }
done <<EOF
- - 8000 4 2
--track - 8000 4 2
--report=$dir/report many 152000 9004 20
EOF
echo "live view as expected"
