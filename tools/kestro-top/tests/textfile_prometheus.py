#!/usr/bin/env python3
"""kestro-top --textfile as a fleet runs it: Debian's node_exporter and
Prometheus on free loopback ports scrape the files kestro-top writes for a
host whose heap grows. With the host stopped (SIGSTOP) and one more
interval passed, the live bytes Prometheus returns are the host's own
figure, and the type and group families each sum to them. The program's
name is whole (longer than the kernel's 15 characters) and a hostile one
arrives escaped; promtool accepts every file; the file of a host that
ended goes, and kestro-top's own at its end.

usage: textfile_prometheus.py KESTRO_TOP KT_HOST RULES_DIR [EMULATOR...]
Exit 77 (skipped) where the packages are missing or the hosts run under an
emulator, which kestro-top does not read.
"""
import json
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import urllib.parse
import urllib.request

kestro_top, kt_host, rules_dir = map(os.path.abspath, sys.argv[1:4])
emulator = sys.argv[4:]
LONG_NAME = 'kestro_textfile_fixture_host'          # past comm's 15 characters
HOSTILE_NAME = 'kt"ho\\st\x1bname'                   # a quote, a backslash, ESC
HOSTILE_LABEL = 'kt"ho\\x5cst\\x1bname'             # as the label holds it


def skip(why):
    print(f'textfile: skipped: {why}')
    sys.exit(77)


def fail(why):
    print(f'textfile: {why}', file=sys.stderr)
    sys.exit(1)


for p in ('prometheus', 'prometheus-node-exporter', 'promtool'):
    if not shutil.which(p):
        skip(f'{p} is not installed (scripts/setup)')

t = tempfile.mkdtemp(prefix='kestro-textfile.')
procs = []  # stopped at the end, however the test ends
hosts = []  # their stats files, which outlive them, removed at the end


def start(args, **kw):
    p = subprocess.Popen(args, **kw)
    procs.append(p)
    return p


def cleanup():
    for p in reversed(procs):
        if p.poll() is None:
            try:
                os.kill(p.pid, signal.SIGCONT)
                p.terminate()
                p.wait(10)
            except (ProcessLookupError, subprocess.TimeoutExpired):
                p.kill()
                p.wait()
    shutil.rmtree(t, ignore_errors=True)
    stats = '/tmp/kestro_stats'
    for pid in hosts:
        for name in os.listdir(stats) if os.path.isdir(stats) else []:
            if name.endswith(f'_{pid}.kestro'):
                os.unlink(os.path.join(stats, name))


def until(what, seconds, test):
    """test() until it gives something true, at most seconds."""
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        got = test()
        if got:
            return got
        time.sleep(0.2)
    fail(f'timed out after {seconds} s waiting for {what}')


def free_port():
    s = socket.socket()
    s.bind(('127.0.0.1', 0))
    port = s.getsockname()[1]
    s.close()
    return port


class Host:
    def __init__(self, name):
        link = os.path.join(t, name)
        os.symlink(kt_host, link)
        self.p = start(emulator + [link, 'grow'], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                       text=True, encoding='utf-8', errors='surrogateescape')
        hosts.append(self.p.pid)
        if self.p.stdout.readline().strip() != 'ready':
            fail(f'the host {name!r} did not start')

    def report(self, command='report'):
        self.p.stdin.write(command + '\n')
        self.p.stdin.flush()
        lines = []
        for line in self.p.stdout:
            if line.strip() == 'end':
                return lines
            lines.append(line.split())
        fail('the host ended in its report')


def query(port, expr):
    url = f'http://127.0.0.1:{port}/api/v1/query?' + urllib.parse.urlencode({'query': expr})
    try:
        with urllib.request.urlopen(url, timeout=5) as r:
            body = json.load(r)
    except OSError:
        return None
    return body['data']['result'] if body.get('status') == 'success' else None


def main():
    textfile = os.path.join(t, 'textfile')
    os.mkdir(textfile)
    host = Host(LONG_NAME)
    hostile = Host(HOSTILE_NAME)
    probe = subprocess.run(emulator + [kestro_top, '--once', '--json', str(host.p.pid)],
                           capture_output=True, text=True)
    if probe.returncode == 7 and 'emulator' in probe.stderr:
        skip(probe.stderr.strip())
    if probe.returncode != 0:
        fail(f'kestro-top does not read the host: {probe.stderr}')

    top = start(emulator + [kestro_top, '--textfile', textfile, '--interval', '1', '--sites', '3'],
                stderr=open(os.path.join(t, 'top.err'), 'w'))
    mine = os.path.join(textfile, f'kestro_top_{host.p.pid}.prom')
    until('kestro-top to write the host\'s file', 30, lambda: os.path.exists(mine))

    exporter_port, prom_port = free_port(), free_port()
    start(['prometheus-node-exporter', f'--web.listen-address=127.0.0.1:{exporter_port}',
           '--collector.disable-defaults', '--collector.textfile',
           f'--collector.textfile.directory={textfile}'],
          stdout=subprocess.DEVNULL, stderr=open(os.path.join(t, 'exporter.log'), 'w'))
    with open(os.path.join(t, 'prometheus.yml'), 'w') as f:
        f.write('global:\n  scrape_interval: 1s\n  evaluation_interval: 1s\n'
                'scrape_configs:\n  - job_name: board\n    static_configs:\n'
                f'      - targets: ["127.0.0.1:{exporter_port}"]\n')
    start(['prometheus', f'--config.file={t}/prometheus.yml', f'--storage.tsdb.path={t}/data',
           f'--web.listen-address=127.0.0.1:{prom_port}'],
          stdout=subprocess.DEVNULL, stderr=open(os.path.join(t, 'prometheus.log'), 'w'))

    # The pid only on the info series; the name whole.
    info = until('Prometheus to have the host\'s info series', 90,
                 lambda: query(prom_port, f'kestro_top_process_info{{pid="{host.p.pid}"}}'))
    labels = info[0]['metric']
    if labels.get('process') != LONG_NAME:
        fail(f'the host is named {labels.get("process")!r}, not {LONG_NAME!r}')
    sel = ','.join(f'{k}="{v}"' for k, v in sorted(labels.items())
                   if k in ('process', 'copy', 'instance', 'job'))
    live = f'kestro_top_process_live_bytes{{{sel}}}'
    first = until('the host\'s live bytes', 30, lambda: query(prom_port, live))
    grown = until('the host\'s heap to grow in Prometheus', 30,
                  lambda: [r for r in query(prom_port, live) or []
                           if float(r['value'][1]) > float(first[0]['value'][1])])

    # Held between two allocations (a stop inside one would catch counts it
    # has not finished), its own figure taken, then stopped; then one more
    # interval: the file rewritten twice since, and a scrape after that.
    own = sum(int(l[5]) for l in host.report('hold') if l[0] == 'type')
    os.kill(host.p.pid, signal.SIGSTOP)
    stopped_at = os.stat(mine).st_mtime_ns
    second = until('a rewrite after the stop', 30,
                   lambda: os.stat(mine).st_mtime_ns > stopped_at and os.stat(mine).st_mtime_ns)
    rewritten = until('one more interval', 30,
                      lambda: os.stat(mine).st_mtime_ns > second and os.stat(mine).st_mtime_ns)
    # A sample's own time (not the query's): scraped after that rewrite.
    until('a scrape of the last file', 30,
          lambda: [r for r in query(prom_port, f'timestamp({live})') or []
                   if float(r['value'][1]) * 1e9 > rewritten + 1e8])
    got = query(prom_port, live)
    value = int(float(got[0]['value'][1]))
    sums = {}
    for fam in ('type', 'group'):
        r = query(prom_port, f'sum by (process) (kestro_top_{fam}_live_bytes{{{sel}}})')
        sums[fam] = int(float(r[0]['value'][1])) if r else None
    os.kill(host.p.pid, signal.SIGCONT)
    again = sum(int(l[5]) for l in host.report() if l[0] == 'type')
    if again != own:
        fail(f'the held host moved: {own} bytes, then {again}')
    if value != own:
        fail(f'Prometheus has {value} live bytes for the stopped host, the host holds {own}')
    for fam, s in sums.items():
        if s != own:
            fail(f'sum by (process) of the {fam} family is {s}, the host holds {own}')
    print(f'textfile: the host held {own} bytes (first seen {first[0]["value"][1]}, '
          f'then {grown[0]["value"][1]}); Prometheus: {value}; type and group sums: {sums}')

    # The top sites, by file:line and function; no number, no address.
    sites = query(prom_port, f'kestro_top_site_live_bytes{{{sel}}}') or []
    if not sites or len(sites) > 3:
        fail(f'not the top 3 sites: {sites}')
    for s in sites:
        m = s['metric']
        if ':' not in m.get('site', '') or m.get('function') != 'run_grow' or 'callsite' in m:
            fail(f'a site not named by file:line and function: {m}')

    # The hostile name, escaped, and every file promtool accepts.
    named = query(prom_port, f'kestro_top_process_info{{pid="{hostile.p.pid}"}}')
    if not named or named[0]['metric'].get('process') != HOSTILE_LABEL:
        fail(f'the hostile name arrived as {named}')
    # (Other processes of the machine that use the library have files too,
    # which go when they end.)
    for name in os.listdir(textfile):
        try:
            with open(os.path.join(textfile, name), 'rb') as f:
                text, mode = f.read(), os.fstat(f.fileno()).st_mode
        except FileNotFoundError:
            continue
        if not name.endswith('.prom'):
            continue
        c = subprocess.run(['promtool', 'check', 'metrics'], input=text, capture_output=True)
        if c.returncode != 0:
            fail(f'promtool check metrics refused {name}: {c.stdout + c.stderr}')
        if mode & 0o777 != 0o644:
            fail(f'{name} is not mode 0644')
    up = query(prom_port, 'node_textfile_scrape_error')
    if not up or up[0]['value'][1] != '0':
        fail(f'node_exporter reports a textfile error: {up}')

    # An ended host's file goes; kestro-top's own files at its end.
    hostile.p.stdin.write('quit\n')
    hostile.p.stdin.flush()
    hostile.p.wait(30)
    gone = os.path.join(textfile, f'kestro_top_{hostile.p.pid}.prom')
    until('the ended host\'s file to go', 30, lambda: not os.path.exists(gone))
    top.terminate()
    if top.wait(30) != 0:
        fail(f'kestro-top ended with {top.returncode}: {open(os.path.join(t, "top.err")).read()}')
    left = os.listdir(textfile)
    if left:
        fail(f'kestro-top left {left}')


try:
    main()
finally:
    cleanup()
