# kestro-run's cost per allocation on the board at depth 1 and depth 4, and
# under --sample (its default mean, at depth 4) against depth 4's:
# bench/wrapper_threads (one thread, every allocation through one wrapper)
# plain and under kestro-run, at two allocation counts, so that what a run
# costs once (the start, the report) falls out of the difference. Medians of
# five interleaved runs. Sourced by /init with $build set.
measure=$build/bench/measure prog=$build/bench/wrapper_threads run=$build/tools/kestro-run/kestro-run
[ -x "$measure" ] && [ -x "$prog" ] && [ -x "$run" ] || return 0
small=40000 big=240000
for r in 1 2 3 4 5; do
    for n in $small $big; do
        for v in plain 1 4 s; do
            case $v in
                plain) set -- "$prog" ;;
                s) set -- "$run" --sample --report /dev/null -- "$prog" ;;
                *) set -- "$run" --depth "$v" --report /dev/null -- "$prog" ;;
            esac
            "$measure" /tmp/probe.m -- "$@" --threads 1 --allocs "$n" >/dev/null 2>&1 || {
                echo "kestro-run stack probe: variant $v failed"; return 0; }
            cut -d' ' -f2 /tmp/probe.m >>"/tmp/probe.$v.$n"
        done
    done
done
med() { sort -g "$1" | awk '{v[NR] = $1} END {print v[3]}'; }
awk -v p0="$(med /tmp/probe.plain.$small)" -v p1="$(med /tmp/probe.plain.$big)" \
    -v a0="$(med /tmp/probe.1.$small)" -v a1="$(med /tmp/probe.1.$big)" \
    -v b0="$(med /tmp/probe.4.$small)" -v b1="$(med /tmp/probe.4.$big)" \
    -v s0="$(med /tmp/probe.s.$small)" -v s1="$(med /tmp/probe.s.$big)" -v n=$((big - small)) 'BEGIN {
    p = (p1 - p0) / n; d1 = (a1 - a0) / n - p; d4 = (b1 - b0) / n - p; ds = (s1 - s0) / n - p
    printf "kestro-run CPU added per allocation: depth 1 %.0f ns, depth 4 %.0f ns, depth 4 / depth 1 %.2fx\n",
           d1 * 1e9, d4 * 1e9, d4 / d1
    printf "kestro-run --sample CPU added per allocation: %.0f ns at 512 KiB, %.3fx of depth 4\n",
           ds * 1e9, ds / d4 }'
rm -f /tmp/probe.*
