#!/usr/bin/env python3
"""The host's half of the board.

plan:   turns CTest's test list (ctest --show-only=json-v1) into the board's
        /board/tests.sh, one "run" line per test, and a plan file that keeps
        what judging each test needs (name, regular expressions, limit).
report: reads the board's console, judges every framed test as CTest would
        (exit status, PASS/FAIL/SKIP regular expressions, time limit) and
        prints one line per test, a failing test's output, and the closing
        count. Exits non-zero if any test failed or the board did not finish.
"""
import json
import re
import shlex
import sys

# qemu-user options that take no value; every other option takes one.
QEMU_FLAGS = {"-h", "-help", "-strace", "-singlestep", "-one-insn-per-tb", "-version"}


def strip_emulator(cmd):
    """The command without the user-mode emulator CTest puts in front of it,
    or None when the command is not a cross-built program (a host CMake script)."""
    if not cmd or not cmd[0].rsplit("/", 1)[-1].startswith("qemu-"):
        return None
    i = 1
    while i < len(cmd) and cmd[i].startswith("-"):
        i += 1 if cmd[i] in QEMU_FLAGS else 2
    return cmd[i:] or None


def props(test):
    return {p["name"]: p["value"] for p in test.get("properties", [])}


def plan(args):
    tests_json, script, plan_file, name_filter, repeat, cap = args
    repeat, cap = int(repeat), int(cap)
    with open(tests_json) as f:
        tests = json.load(f)["tests"]
    wanted = re.compile(name_filter) if name_filter else None
    entries, left_out = [], []
    for t in tests:
        if wanted and not wanted.search(t["name"]):
            continue
        cmd = strip_emulator(t.get("command"))
        if cmd is None:
            left_out.append(t["name"])
            continue
        p = props(t)
        limit = min(int(float(p.get("TIMEOUT", cap))), cap)
        env = p.get("ENVIRONMENT", [])
        for k in range(repeat):
            entries.append({
                "name": t["name"] + (f" #{k + 1}" if repeat > 1 else ""),
                "limit": limit,
                "dir": p.get("WORKING_DIRECTORY", "/"),
                "cmd": (["env"] + env if env else []) + cmd,
                "pass": p.get("PASS_REGULAR_EXPRESSION", []),
                "fail": p.get("FAIL_REGULAR_EXPRESSION", []),
                "skip": p.get("SKIP_REGULAR_EXPRESSION", []),
                "skip_rc": p.get("SKIP_RETURN_CODE"),
                "will_fail": bool(p.get("WILL_FAIL", False)),
            })
    with open(script, "w") as f:
        for i, e in enumerate(entries):
            words = [str(i), str(e["limit"]), e["dir"]] + e["cmd"]
            f.write("run " + " ".join(shlex.quote(w) for w in words) + "\n")
    with open(plan_file, "w") as f:
        json.dump({"tests": entries, "left_out": left_out}, f)
    print(f"board: {len(entries)} test runs planned"
          + (f"; left out (CMake scripts run on the host): {', '.join(left_out)}"
             if left_out else ""))


def judge(e, out, rc, seconds):
    """CTest's verdict: ("passed" | "failed" | "skipped", why)."""
    if rc >= 128 and seconds >= e["limit"] - 1:
        return "failed", f"time limit of {e['limit']} s"
    if any(re.search(r, out) for r in e["skip"]) or (e["skip_rc"] is not None
                                                   and rc == int(e["skip_rc"])):
        # GoogleTest prints "file:line: Skipped" and the reason below it.
        m = re.search(r"^.*: Skipped\n(.+)$", out, re.M)
        return "skipped", m.group(1).strip() if m else "skip expression matched"
    if e["pass"]:
        ok = any(re.search(r, out) for r in e["pass"])
        why = "output does not match the pass expression"
    else:
        ok = rc == 0
        why = f"ended by signal {rc - 128}" if rc > 128 else f"exit status {rc}"
    if e["will_fail"]:
        ok, why = not ok, "expected to fail, passed"
    for r in e["fail"]:
        if re.search(r, out):
            ok, why = False, f"output matches the fail expression {r!r}"
    return ("passed", "") if ok else ("failed", why)


def report(args):
    plan_file, = args
    with open(plan_file) as f:
        entries = json.load(f)["tests"]
    counts = {"passed": 0, "failed": 0, "skipped": 0}
    failed_names, seen, done = [], set(), False
    current, lines = None, []
    for raw in sys.stdin.buffer:
        line = raw.decode("utf-8", "replace").rstrip("\r\n").replace("\r", "")
        if current is not None:
            m = re.fullmatch(r"@@board end (\d+) (\d+) ([01]) ([\d.]+) ([\d.]+)", line)
            if not m or int(m.group(1)) != current:
                lines.append(line)
                continue
            e = entries[current]
            out = "\n".join(lines) + ("\n" if lines and m.group(3) == "1" else "")
            seconds = float(m.group(5)) - float(m.group(4))
            verdict, why = judge(e, out, int(m.group(2)), seconds)
            counts[verdict] += 1
            seen.add(current)
            print(f"{verdict:8} {e['name']} ({seconds:.1f} s){': ' + why if why else ''}",
                  flush=True)
            if verdict == "failed":
                failed_names.append(e["name"])
                print("\n".join("    | " + l for l in lines), flush=True)
            current, lines = None, []
            continue
        m = re.fullmatch(r"@@board begin (\d+)", line)
        if m and int(m.group(1)) < len(entries):
            current, lines = int(m.group(1)), []
        elif line == "@@board done":
            done = True
        elif line.startswith("@@board recording "):
            pass  # for the host's replay (replay_check.py), not for the log
        elif line.startswith("@@board "):
            print("board: " + line[len("@@board "):], flush=True)
    missing = [entries[i]["name"] for i in range(len(entries)) if i not in seen]
    if current is not None:
        print(f"failed   {entries[current]['name']}: the board stopped during it")
        print("\n".join("    | " + l for l in lines[-200:]))
    if not done or missing:
        print(f"board: did not finish; {len(missing)} test runs without a result")
    counts["failed"] += len(missing)
    for n in failed_names:
        print(f"board: FAILED {n}")
    print(f"{counts['passed']} passed, {counts['failed']} failed, {counts['skipped']} skipped")
    return 0 if done and counts["failed"] == 0 else 1


if __name__ == "__main__":
    if len(sys.argv) < 2 or sys.argv[1] not in ("plan", "report"):
        sys.exit("usage: board.py plan TESTS_JSON SCRIPT PLAN FILTER REPEAT CAP | report PLAN")
    sys.exit(plan(sys.argv[2:]) if sys.argv[1] == "plan" else report(sys.argv[2:]))
