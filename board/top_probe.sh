# kestro-top --textfile's cost on the board: 20 hosts of 1,000 call sites
# each (bench/top_host) read every second: ten reads, or as many (two at
# least) as end within 20 s where a read takes long. A read ends when
# the file of the host read last (the highest pid) is renamed into place, so
# the CPU time between two such ends is whole reads; the first read, which
# attaches and names every site, is given apart. The share of one CPU at
# the service's 15 s is the CPU of one read over 15 s. Sourced by /init
# with $build set.
top=$build/tools/kestro-top/kestro-top host=$build/bench/top_host
[ -x "$top" ] && [ -x "$host" ] || return 0
hosts=20 reads=10 dir=/tmp/top_probe
rm -rf "$dir" && mkdir -p "$dir/out" || return 0
pids=""
i=0
while [ $i -lt $hosts ]; do
    "$host" >"$dir/host.$i" 2>&1 &
    pids="$pids $!" last=$!
    i=$((i + 1))
done
stop() { kill $pids $tpid 2>/dev/null; wait 2>/dev/null; rm -rf "$dir"; }
tpid=""
# Each host says "ready" once its blocks are made (bounded: 60 s).
i=0 n=0
while [ $i -lt 600 ]; do
    n=$(cat "$dir"/host.* | grep -c '^ready$')
    [ "$n" -eq $hosts ] && break
    sleep 0.1
    i=$((i + 1))
done
[ "$n" -eq $hosts ] || { echo "kestro-top textfile probe: $n of $hosts hosts ready"; stop; return 0; }

# Nanoseconds of CPU the reader has used: schedstat where the kernel has
# it, else utime + stime in clock ticks of 10 ms.
cpu_ns() {
    if [ -r "/proc/$tpid/schedstat" ]; then
        cut -d' ' -f1 "/proc/$tpid/schedstat"
    else
        sed 's/.*) //' "/proc/$tpid/stat" | awk '{print ($12 + $13) * 10000000}'
    fi
}
file=$dir/out/kestro_top_$last.prom
inode() { ls -i "$file" 2>/dev/null | awk '{print $1}'; }
# Waits (bounded: 120 s) until the last host's file is another inode than
# $1: one more read has ended.
next_read() {
    w=0
    while [ "$(inode)" = "$1" ]; do
        [ $w -lt 2400 ] || return 1
        sleep 0.05
        w=$((w + 1))
    done
}

read -r t0 _ </proc/uptime
"$top" --textfile "$dir/out" --interval 1 2>"$dir/top.err" &
tpid=$!
next_read "" || { echo "kestro-top textfile probe: no first read"; cat "$dir/top.err"; stop; return 0; }
first=$(cpu_ns)
read -r t1 _ </proc/uptime
seen=$(inode) r=0
while [ $r -lt $reads ]; do
    next_read "$seen" || { echo "kestro-top textfile probe: read $r did not end"; stop; return 0; }
    seen=$(inode) r=$((r + 1))
    read -r t _ </proc/uptime
    [ $r -ge 2 ] && awk -v a="$t1" -v b="$t" 'BEGIN { exit !(b - a > 20) }' && break
done
end=$(cpu_ns)
read -r t2 _ </proc/uptime
files=$(ls "$dir/out" | grep -c '^kestro_top_.*\.prom$')
sites=$(cat "$dir"/out/*.prom | grep -c '^kestro_top_site_live_bytes{')
awk -v f="$first" -v e="$end" -v r=$r -v h=$hosts -v files="$files" -v sites="$sites" \
    -v t0="$t0" -v t1="$t1" -v t2="$t2" 'BEGIN {
    per = (e - f) / r / 1e9
    printf "kestro-top --textfile, %d hosts of 1000 sites (%d files, %d site series): first read %.0f ms CPU in %.1f s, then %.1f ms CPU per read (%d reads, each 1 s after the last, in %.1f s)\n",
           h, files, sites, f / 1e6, t1 - t0, per * 1e3, r, t2 - t1
    printf "kestro-top --textfile every 15 s: %.3f%% of one CPU\n", per / 15 * 100 }'
stop
