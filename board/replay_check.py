"""The board's recordings replayed on the host (scripts/board).

The board recorded the stripped record fixture twice (with and without
unwind tables) and printed the recordings on its console. Here each is
replayed by the host's kestro-run with the stripped copy under a sysroot
and the unstripped copy as its debug file, found by build ID; then

- with unwind tables: the helper's two callers are sites of their own, and
  every frame in the fixture has the function and file:line that the cross
  addr2line -i gives for it;
- without: the site is marked cut, naming the fixture and the flag;
- with unwind tables, the replay's pprof profile (--pprof) read by go tool
  pprof where the host has it: the fixture's functions with the bytes the
  report gives them, the fixture's mapping with the board's build ID.

usage: replay_check.py CONSOLE_LOG WORK_DIR KESTRO_RUN ADDR2LINE
WORK_DIR holds sysroot/ and debug/ as scripts/board made them.
"""
import base64
import json
import os
import re
import shutil
import subprocess
import sys

FIXTURE = "/board/record_fixture"


def recordings(console):
    got, failed = {}, set()
    with open(console, "rb") as f:
        for raw in f:
            line = raw.decode("utf-8", "replace").strip()
            m = re.fullmatch(r"@@board recording (\S+?)(!?) (.*)", line)
            if not m:
                continue
            if m.group(2):
                failed.add(m.group(1))
            else:
                got.setdefault(m.group(1), []).append(m.group(3))
    return {k: base64.b64decode("".join(v)) for k, v in got.items()}, failed


def load_base(rec, path):
    """The object's load base, from the mappings inside the recording."""
    for m in re.finditer(rb"([0-9a-f]+)-[0-9a-f]+ [-r][-w][-x]p 00000000 \S+ \d+ +" +
                         re.escape(path.encode()) + rb"\n", rec):
        return int(m.group(1), 16)
    return None


def replay(kestro_run, rec_file, work):
    out = subprocess.run([kestro_run, "--replay", rec_file, "--sysroot", work + "/sysroot",
                          "--debug-dir", work + "/debug", "--json", "--report", rec_file + ".json",
                          "--pprof", rec_file + ".pb.gz"],
                         capture_output=True, text=True, timeout=300)
    if out.returncode != 0:
        raise RuntimeError(f"kestro-run --replay exited {out.returncode}: {out.stderr}")
    with open(rec_file + ".json") as f:
        return json.load(f)


def addr2line(tool, debug_file, vaddr):
    out = subprocess.run([tool, "-i", "-f", "-e", debug_file, "%x" % vaddr],
                         capture_output=True, text=True, timeout=60).stdout.split("\n")
    chain = []
    for fn, where in zip(out[0::2], out[1::2]):
        where = re.sub(r" \(discriminator \d+\)$", "", where)
        chain.append((fn, where))
    return chain


def check_named(report, rec, tool, debug_file):
    base = load_base(rec, FIXTURE)
    if base is None:
        return "the recording holds no mapping of " + FIXTURE
    callers = set()
    frames = 0
    for site in report["sites"]:
        chain_at = {}
        for f in site["frames"]:
            if f["object"] == FIXTURE:
                chain_at.setdefault(f["address"], []).append((f["function"], f"{f['file']}:{f['line']}"))
        for address, chain in chain_at.items():
            want = addr2line(tool, debug_file, int(address, 16) - base - 1)
            if chain != want:
                return f"frame {address}: kestro-run names {chain}, addr2line {want}"
            frames += 1
        names = [f["function"] for f in site["frames"]]
        if "rf_helper" in names[:1] and len(names) > 1:
            callers.add(names[1])
    if not {"rf_leaky", "rf_clean"} <= callers:
        return f"the helper's callers are not sites of their own: {sorted(callers)}"
    return None if frames else "no frame in " + FIXTURE


def go_pprof(args):
    out = subprocess.run(["go", "tool", "pprof"] + args, capture_output=True, text=True,
                         timeout=120, env=dict(os.environ, PPROF_BINARY_PATH="/nonexistent"))
    if out.returncode != 0:
        raise RuntimeError(f"go tool pprof {' '.join(args)} exited {out.returncode}: {out.stderr}")
    return out.stdout


def check_pprof(report, profile, build_id):
    """go tool pprof's flat bytes of the fixture's functions (each site by
    its innermost frame) against the report's, and the mapping's build ID."""
    want = {}
    for site in report["sites"]:
        f = site["frames"][0] if site["frames"] else {}
        if f.get("object") == FIXTURE and site["live_bytes"]:
            want[f["function"]] = want.get(f["function"], 0) + site["live_bytes"]
    if not want:
        return "no site of the fixture holds bytes"
    got = {}
    table = False
    for line in go_pprof(["-top", "-sample_index=inuse_space", "-unit=B", "-nodefraction=0",
                          profile]).splitlines():
        if "flat  flat%" in line:
            table = True
            continue
        cols = line.split(None, 5)
        if table and len(cols) == 6 and cols[5].removesuffix(" (inline)") in want:
            got[cols[5].removesuffix(" (inline)")] = int(cols[0].rstrip("B"))
    if got != want:
        return f"go tool pprof gives the fixture's functions {got}, the report {want}"
    if f"{FIXTURE} {build_id}" not in go_pprof(["-raw", profile]):
        return f"the profile holds no mapping of {FIXTURE} with build ID {build_id}"
    return None


def build_id_of(debug_file, tool):
    out = subprocess.run([tool.replace("addr2line", "readelf"), "-n", debug_file],
                         capture_output=True, text=True, timeout=60).stdout
    m = re.search(r"Build ID: *([0-9a-f]+)", out)
    return m.group(1) if m else ""


def check_cut(report):
    """Every site the fixture allocated at is cut, naming it (the loader's
    own sites may be cut too: it has tables for a few functions only)."""
    mine = [s for s in report["sites"] if s["frames"] and s["frames"][0]["object"] == FIXTURE + "_cut"]
    if not mine:
        return "no site of the fixture"
    for s in mine:
        c = s.get("cut")
        if not c or c["object"] != FIXTURE + "_cut" or c["flag"] != "-funwind-tables":
            return f"site {s['site']} is not cut at the fixture: {c}"
    return None


def main(console, work, kestro_run, tool):
    recs, failed = recordings(console)
    status = 0
    for name in ("record_fixture", "record_fixture_cut"):
        why = None
        if name in failed:
            why = "kestro-run --record failed on the board"
        elif name not in recs:
            why = "no recording came from the board"
        else:
            rec_file = f"{work}/{name}.rec"
            with open(rec_file, "wb") as f:
                f.write(recs[name])
            try:
                report = replay(kestro_run, rec_file, work)
                if name == "record_fixture":
                    why = check_named(report, recs[name], tool, f"{work}/{name}.full")
                    if not why and shutil.which("go"):
                        why = check_pprof(report, rec_file + ".pb.gz",
                                          build_id_of(f"{work}/{name}.full", tool))
                    elif not why:
                        print("skipped  board_replay.record_fixture's profile: go is not installed "
                              "(golang-go, which scripts/setup installs)", flush=True)
                else:
                    why = check_cut(report)
            except (RuntimeError, ValueError, KeyError, subprocess.TimeoutExpired) as e:
                why = str(e)
        print(f"{'failed' if why else 'passed':8} board_replay.{name}{': ' + why if why else ''}",
              flush=True)
        status |= 1 if why else 0
    return status


if __name__ == "__main__":
    if len(sys.argv) != 5:
        sys.exit(__doc__)
    sys.exit(main(*sys.argv[1:]))
