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

# Sampled: the header says the sites' figures are estimates and gives the
# mean, their columns are marked, and the totals stay the exact ones: its
# blocks, its bytes the usable sizes (above the requested on some C
# libraries). The exact runs above match the header and columns whole, unmarked.
runs=$((runs + 1)) sock=$dir/tmux.$runs
rm -f "$dir/go"
tmux -S "$sock" new-session -d -x 150 -y 36 \
    "$emu $run --sample=64K --live --interval 0.2 -- $fixture $dir/go; echo status \$?; sleep 120" ||
    { echo "tmux did not start"; exit 1; }
n=0
while :; do
    screen
    missing=0
    for w in "^kestro-run --live: process [0-9]+, every 0\.2 s, view [0-9]+; sites' figures \(~\) are estimates from a sample of one block per 64K bytes on average$" \
             "^live [0-9]+ bytes in 4 blocks, [+-][0-9]+ bytes/s$" "^ ~live bytes +~blocks  site$"; do
        grep -Eq "$w" "$dir/screen" || missing=1
    done
    [ $missing = 0 ] && break
    n=$((n + 1))
    if [ $n -gt 600 ]; then echo "sampled: the screen lacks expected lines:"; cat "$dir/screen"; exit 1; fi
    sleep 0.1
done
touch "$dir/go"
n=0
until screen; grep -q "^status 0$" "$dir/screen"; do
    n=$((n + 1))
    if [ $n -gt 600 ]; then echo "sampled: the run did not end with status 0:"; cat "$dir/screen"; exit 1; fi
    sleep 0.1
done
tmux -S "$sock" kill-server 2>/dev/null

# The view's number in its header on the screen (0 where none is shown).
view_number() {
    sed -n 's/^kestro-run --live: process [0-9]*, every 0\.2 s, view \([0-9]*\).*/\1/p' "$dir/screen" | tail -n 1 |
        grep . || echo 0
}
# until_screen WHAT REGEX: polls the pane until a line matches (bounded).
until_screen() {
    n=0
    until screen; grep -Eq "$2" "$dir/screen"; do
        n=$((n + 1))
        if [ $n -gt 600 ]; then echo "$1: the screen lacks /$2/:"; cat "$dir/screen"; return 1; fi
        sleep 0.1
    done
}
# until_view_passes N: polls until the view drawn is past N, two views on.
until_view_passes() {
    n=0
    until screen; [ "$(view_number)" -ge $(($1 + 2)) ]; do
        n=$((n + 1))
        if [ $n -gt 600 ]; then echo "no view after view $1:"; cat "$dir/screen"; return 1; fi
        sleep 0.1
    done
}
# new_session COMMAND [COLUMNS]
new_session() {
    rm -f "$dir/go" "$dir/reset" "$dir/report"
    runs=$((runs + 1)) sock=$dir/tmux.$runs
    tmux -S "$sock" new-session -d -x "${2:-150}" -y 36 "$1" || { echo "tmux did not start"; exit 1; }
}
header_once() {
    [ "$(grep -c '^kestro-run --live:' "$dir/screen")" = 1 ] || { echo "$1: the view's header is not shown once:"; cat "$dir/screen"; exit 1; }
}

# The program resets the terminal (ESC c), which lifts the region, then
# writes more lines than its rows hold: the view is drawn again in its
# rows, once, and the program's next line goes on scrolling above it.
new_session "$emu $run --live --interval 0.2 -- $fixture $dir/go reset $dir/reset; echo status \$?; sleep 120"
until_screen "reset" "^fixture holds its pattern$" || exit 1
until_view_passes 1 || exit 1
touch "$dir/reset"
until_screen "reset" "^fixture reset the terminal$" || exit 1
until_view_passes "$(view_number)" || exit 1
header_once "after a reset"
last=$(grep -n '^fixture reset the terminal$' "$dir/screen" | cut -d: -f1)
head=$(grep -n '^kestro-run --live:' "$dir/screen" | cut -d: -f1)
if [ -z "$last" ] || [ "$last" -ge "$head" ] || ! sed -n "$((last - 1))p" "$dir/screen" | grep -q '^after the reset [0-9]*$'; then
    echo "after a reset the program's lines do not scroll above the view:"; cat "$dir/screen"; exit 1
fi
touch "$dir/go"
until_screen "reset" "^status 0$" || exit 1
tmux -S "$sock" kill-server 2>/dev/null

# A terminal whose TERM is unset, empty or dumb may not take the view's
# controls: kestro-run says so once, and the program runs without a view.
for term in "-u TERM:unset" "TERM=:empty" "TERM=dumb:dumb"; do
    new_session "env ${term%%:*} $emu $run --live --interval 0.2 -- $fixture $dir/go; echo status \$?; sleep 120"
    until_screen "TERM ${term#*:}" "^fixture holds its pattern$" || exit 1
    sleep 1
    touch "$dir/go"
    until_screen "TERM ${term#*:}" "^status 0$" || exit 1
    if [ "$(grep -c "^kestro-run: no live view: TERM is ${term#*:}, " "$dir/screen")" != 1 ] ||
       grep -q '^kestro-run --live:' "$dir/screen"; then
        echo "with TERM ${term#*:} the view's absence is not said once:"; cat "$dir/screen"; exit 1
    fi
    tmux -S "$sock" kill-server 2>/dev/null
done

# A resize of the width alone, from 44 columns (each row cut to 43, the
# view's number with it) to 150: the view is drawn again to the new width,
# its rows whole.
new_session "$emu $run --live --interval 0.2 -- $fixture $dir/go; echo status \$?; sleep 120" 44
until_screen "resize" "^fixture holds its pattern$" || exit 1
until_screen "resize" "^kestro-run --live: process [0-9]+, every 0" || exit 1
sleep 1
screen
if [ "$(awk 'length > 43' "$dir/screen" | wc -l)" != 0 ]; then
    echo "at 44 columns the view's rows are not cut to the width:"; cat "$dir/screen"; exit 1
fi
tmux -S "$sock" resize-window -x 150 -y 36 || { echo "tmux cannot resize the window"; exit 1; }
until_screen "resize" "^ +5000 +1  hold_one( live_fixture\.c:[0-9]+)? < main( live_fixture\.c:[0-9]+)?$" || exit 1
until_view_passes "$(view_number)" || exit 1
header_once "after a resize"
head=$(grep -n '^kestro-run --live:' "$dir/screen" | cut -d: -f1)
if ! sed -n "$((head + 1))p" "$dir/screen" | grep -Eq '^live 8000 bytes in 4 blocks, [+-][0-9]+ bytes/s$' ||
   ! sed -n "$((head + 2))p" "$dir/screen" | grep -q '^  live bytes     blocks  site$'; then
    echo "after a resize to 150 columns the view is not drawn to the width:"; cat "$dir/screen"; exit 1
fi
touch "$dir/go"
until_screen "resize" "^status 0$" || exit 1
tmux -S "$sock" kill-server 2>/dev/null

# stty tostop, the view shown, then ^Z and bg: the view is cleared before
# kestro-run stops, nothing is drawn from the background, and at the
# program's end the report is written without waiting for fg (a write to
# the terminal from the background would stop kestro-run). The program's
# own output goes to a file: it would stop the program.
new_session "PS1='$ ' sh -i"
tmux -S "$sock" send-keys "stty tostop; $emu $run --report=$dir/report --live --interval 0.2 -- $fixture $dir/go >$dir/out" Enter
until_screen "background" "^ +5000 +1  hold_one" || exit 1
until_view_passes 1 || exit 1
tmux -S "$sock" send-keys C-z
until_screen "background" "Stopped" || exit 1
sleep 0.5
screen
if grep -q '^kestro-run --live:' "$dir/screen"; then echo "the view stays on the screen after ^Z:"; cat "$dir/screen"; exit 1; fi
tmux -S "$sock" send-keys "bg" Enter
sleep 1
touch "$dir/go"
n=0
until grep -q "heap by call site at exit of pid [0-9]*: [0-9]* call sites, 4 live blocks, 8000 live bytes" "$dir/report" 2>/dev/null; do
    n=$((n + 1))
    if [ $n -gt 300 ]; then
        screen; echo "in the background, the report was not written:"; cat "$dir/screen"; exit 1
    fi
    sleep 0.1
done
tmux -S "$sock" send-keys "wait; jobs; echo done" Enter
until_screen "background" "^done$" || exit 1
if grep -q '^kestro-run --live:' "$dir/screen" || ! grep -Eq '^\[1\] \+ Done +[^(]' "$dir/screen"; then
    echo "drawn in the background, or the job did not end with status 0:"; cat "$dir/screen"; exit 1
fi
tmux -S "$sock" kill-server 2>/dev/null

echo "live view as expected"
