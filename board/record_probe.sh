# Recordings for the host to name: the stripped record fixture, built with
# and without unwind tables, recorded here and printed in base64, one
# "NAME LINE" per line, for scripts/board to replay on the host from its
# unstripped copies. Sourced by /init with $build set.
run=$build/tools/kestro-run/kestro-run
[ -x "$run" ] || return 0
for name in record_fixture record_fixture_cut; do
    [ -x "/board/$name" ] || continue
    "$run" --record "/tmp/$name.rec" -- "/board/$name" >/dev/null 2>&1 || echo "$name! kestro-run --record failed"
    base64 "/tmp/$name.rec" | sed "s/^/$name /"
    rm -f "/tmp/$name.rec"
done
