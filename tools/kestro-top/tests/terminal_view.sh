#!/bin/sh
# kestro-top's terminal view in tmux: the screen holds the states, the
# types, the callsite table with its sites named, and the marks; C-c ends
# it, and so does q. Polls the pane a bounded number of times, for a load
# that may be slow.
# usage: terminal_view.sh KESTRO_TOP KT_HOST [EMULATOR]
top=$1 host=$2 emu=$3
command -v tmux >/dev/null || { echo "tmux is not installed"; exit 77; }
dir=$(mktemp -d) || exit 1
mkfifo "$dir/in"
$emu "$host" fixed < "$dir/in" > "$dir/out" &
hostpid=$!
exec 9> "$dir/in"  # the host's stdin stays open until we end
cleanup() {
    for s in "$dir"/tmux-*; do tmux -S "$s" kill-server 2>/dev/null; done
    echo quit >&9
    exec 9>&-
    wait $hostpid 2>/dev/null
    # The host's stats file outlives it, as the library means; not a test's.
    rm -f /tmp/kestro_stats/kt_host_*_"$hostpid".kestro
    rm -rf "$dir"
}
trap cleanup EXIT
n=0
until grep -q ready "$dir/out" 2>/dev/null; do
    n=$((n + 1)); [ $n -gt 300 ] && { echo "the host did not start"; exit 1; }
    sleep 0.1
done
for key in C-c q; do
    sock=$dir/tmux-$key  # a server of its own: the last one may still be exiting
    tmux -S "$sock" new-session -d -x 160 -y 50 "$emu $top --interval 0.2 $hostpid; echo status \$?; stty -a | grep -q ' icanon .* echo ' && echo terminal restored; sleep 60"
    n=0
    while :; do
        tmux -S "$sock" capture-pane -p > "$dir/screen"
        missing=0
        for w in "view [3-9], every 0.2 s" "callsite tracking running" "^type +live bytes" "^kt_node " "^group " "^kt_net " \
                 "kt_host.cpp:[0-9]+ fixed_worker" "^slot +tid +max bytes"; do
            grep -Eq "$w" "$dir/screen" || missing=1
        done
        [ $missing = 0 ] && break
        if grep -q "runs under the emulator" "$dir/screen"; then cat "$dir/screen"; exit 77; fi
        n=$((n + 1))
        if [ $n -gt 300 ]; then echo "the screen lacks expected lines:"; cat "$dir/screen"; exit 1; fi
        sleep 0.1
    done
    # Redrawn in place: the third view or later appears alone on the screen.
    if [ "$(grep -c 'callsite tracking' "$dir/screen")" != 1 ] ||
       ! head -n 1 "$dir/screen" | grep -q '^kestro-top: process'; then
        echo "view not redrawn in place:"; cat "$dir/screen"; exit 1
    fi
    tmux -S "$sock" send-keys "$key"
    n=0
    # Ended with status 0, the terminal's modes as they were.
    until tmux -S "$sock" capture-pane -p | grep -Eq "(^|\^C)status 0$" &&
          tmux -S "$sock" capture-pane -p | grep -q "^terminal restored$"; do
        n=$((n + 1))
        if [ $n -gt 300 ]; then echo "$key did not end it with status 0:"; tmux -S "$sock" capture-pane -p; exit 1; fi
        sleep 0.1
    done
done
echo "terminal view as expected"
