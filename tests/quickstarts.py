#!/usr/bin/env python3
"""Runs one of the README's quick starts as the README writes it.

The README marks each block of a quick start with an HTML comment in front
of its fence, "<!-- quickstart NAME...: ROLE -->" (a block may serve several):
  installed by the test  the commands that build and install kestro; the test
                         checks that they install this build's preset, and
                         installs this build into the prefix they name
  run                    shell commands, run in order in one bash (-eu, pipefail)
  prints                 lines the run must print (stdout and stderr), in order;
                         "..." stands for any text, a line of "..." for any lines
  anything else          a file of that name, written before the run
Blocks without a marker (the board-only steps) are not run.

The run happens in a scratch directory with HOME in it, so "~/kestro" is
the scratch prefix, inside a mount namespace with /tmp a fresh tmpfs (the
stats files never reach the real /tmp/kestro_stats) and a network namespace
of its own (a quick start's fixed port is free there).

usage: quickstarts.py README BUILD_DIR NAME [--before PROGRAM]
  --before PROGRAM: run first, as the board's own programs would have (the
  fleet's stats files). Exit 77 (skipped) without root or unshare.
"""
import os
import re
import shlex
import shutil
import signal
import subprocess
import sys
import tempfile

MARK = re.compile(r'^<!-- quickstart ([\w -]+): (.+?) -->$')


def blocks(readme, name):
    """(role, text) of each marked block of the quick start, in order."""
    lines = open(readme, encoding='utf-8').read().split('\n')
    found = []
    i = 0
    while i < len(lines):
        m = MARK.match(lines[i])
        if m and name in m.group(1).split():
            if i + 1 >= len(lines) or not lines[i + 1].startswith('```'):
                sys.exit(f'quickstart: the mark on line {i + 1} is not followed by a fenced block')
            end = i + 2
            while end < len(lines) and lines[end] != '```':
                end += 1
            if end == len(lines):
                sys.exit(f'quickstart: the block after line {i + 1} has no closing fence')
            found.append((m.group(2), '\n'.join(lines[i + 2:end]) + '\n'))
            i = end
        i += 1
    return found


def check_prints(expected, output):
    """The first expected line not found, in order, in the output, or None."""
    out = [l.rstrip() for l in output.split('\n')]
    at = 0
    for want in expected.rstrip('\n').split('\n'):
        want = want.rstrip()
        if want == '...':
            continue
        pattern = re.compile('.*'.join(re.escape(p) for p in want.split('...')) + r'\Z')
        while at < len(out) and not pattern.match(out[at]):
            at += 1
        if at == len(out):
            return want
        at += 1
    return None


def run(readme, build, name, before):
    parts = blocks(readme, name)
    if not any(role == 'run' for role, _ in parts):
        sys.exit(f'quickstart: the README has no run block for {name}')
    scratch = tempfile.mkdtemp(prefix='kestro-quickstart.')
    home, work = os.path.join(scratch, 'home'), os.path.join(scratch, 'work')
    os.makedirs(home)
    os.makedirs(work)
    env = dict(os.environ, HOME=home)

    script = ['set -eu -o pipefail']
    prints = []
    for role, text in parts:
        if role == 'installed by the test':
            m = re.search(r'^cmake --install build/(\S+) --prefix (\S+)$', text, re.M)
            if not m:
                sys.exit(f'quickstart: no "cmake --install build/PRESET --prefix DIR" in:\n{text}')
            if m.group(1) != os.path.basename(os.path.normpath(build)):
                sys.exit(f'quickstart: the README installs build/{m.group(1)}, this is {build}')
            prefix = re.sub(r'^~(?=/)', home, m.group(2)).replace('$HOME', home)
            subprocess.run(['cmake', '--install', build, '--prefix', prefix], check=True,
                           stdout=subprocess.DEVNULL)
        elif role == 'run':
            script.append(text)
        elif role == 'prints':
            prints.append(text)
        else:
            if os.path.dirname(role) or role.startswith('.'):
                sys.exit(f'quickstart: a file block is named {role!r}')
            with open(os.path.join(work, role), 'w', encoding='utf-8') as f:
                f.write(text)

    if before:
        subprocess.run(shlex.split(before), cwd=work, env=env, check=True,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    print('\n'.join(script[1:]))
    # Output into a file, not a pipe, which a program the quick start starts
    # in the background would hold open; a session of its own, so that such
    # a program goes with the run however it ends.
    log = os.path.join(scratch, 'run.log')
    with open(log, 'w') as out:
        p = subprocess.Popen(['bash', '-c', '\n'.join(script)], cwd=work, env=env,
                             stdout=out, stderr=subprocess.STDOUT, start_new_session=True)
        try:
            p.wait(timeout=900)
        finally:
            try:
                os.killpg(p.pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
    output = open(log, encoding='utf-8', errors='replace').read()
    print(output)
    if p.returncode != 0:
        sys.exit(f'quickstart {name}: the run failed with status {p.returncode}')
    for text in prints:
        missing = check_prints(text, output)
        if missing is not None:
            sys.exit(f'quickstart {name}: the run did not print, in the README\'s order:\n'
                     f'{missing}')
    print(f'quickstart {name}: ran as written')


def main():
    args = sys.argv[1:]
    before = None
    if '--before' in args:
        i = args.index('--before')
        before = args[i + 1]
        del args[i:i + 2]
    inside = args and args[0] == '--inside'
    if inside:
        args = args[1:]
    if len(args) != 3:
        sys.exit(__doc__)
    readme, build, name = args
    if not inside:
        if os.geteuid() != 0:
            print('quickstart: skipped: it needs root for a private /tmp and network')
            sys.exit(77)
        cmd = [sys.executable, os.path.abspath(__file__), '--inside', readme, build, name]
        if before:
            cmd += ['--before', before]
        probe = subprocess.run(['unshare', '-m', '-n', 'true'], stderr=subprocess.DEVNULL)
        if probe.returncode != 0:
            print('quickstart: skipped: unshare -m -n is refused here')
            sys.exit(77)
        sys.exit(subprocess.run(['unshare', '-m', '-n', '--'] + cmd).returncode)
    # Inside the namespaces: this mount and this loopback are ours alone.
    if not shutil.which('ip'):
        print('quickstart: skipped: no ip (iproute2) to bring the loopback up')
        sys.exit(77)
    subprocess.run(['mount', '--make-rprivate', '/'], check=True)
    subprocess.run(['mount', '-t', 'tmpfs', '-o', 'size=1g', 'tmpfs', '/tmp'], check=True)
    subprocess.run(['ip', 'link', 'set', 'lo', 'up'], check=True)
    run(readme, build, name, before)


if __name__ == '__main__':
    main()
