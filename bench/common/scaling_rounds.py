#!/usr/bin/env python3
# Scaling of a Google Benchmark program's thread variants against its ControlLoop (a
# private-work loop) in the same run, e.g.
#   scaling_rounds.py build-release/bench/scancache/scancache_bench "BM_LookupHit" 5 5
# usage: scaling_rounds.py BIN PATH_REGEX ROUNDS REPS [extra args]
# Each round runs every thread variant of the paths and of the control REPS times in a random
# interleaving (so all of them see the same load over the round) and takes medians; per round:
# path 8/1 over the control's 8/1, and CPU per item at 8 threads over 1 thread.
import json, subprocess, sys, statistics, re
binp, path, rounds, reps = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4])
extra = sys.argv[5:]
res = {}
ctl81s = []
for r in range(rounds):
    out = subprocess.run([binp, '--benchmark_filter=(%s|ControlLoop)' % path, '--benchmark_format=json',
                          '--benchmark_repetitions=%d' % reps, '--benchmark_enable_random_interleaving=true',
                          '--benchmark_report_aggregates_only=false', '--benchmark_min_time=0.1'] + extra,
                         capture_output=True, text=True)
    if out.returncode != 0:
        print(out.stderr[-2000:]); sys.exit(1)
    data = json.loads(out.stdout)
    rate, cpu = {}, {}
    for b in data['benchmarks']:
        if b.get('run_type') != 'iteration': continue
        name = b['run_name'] if 'run_name' in b else b['name']
        th = int(re.search(r'threads:(\d+)', name).group(1))
        base = re.sub(r'/(min_time:[^/]*|real_time|threads:\d+|repeats:\d+)', '', name)
        rate.setdefault((base, th), []).append(b['items_per_second'])
        cpu.setdefault((base, th), []).append(b['cpu_time'])
    med = {k: statistics.median(v) for k, v in rate.items()}
    mcpu = {k: statistics.median(v) for k, v in cpu.items()}
    bases = sorted(set(k[0] for k in med))
    ctl = [b for b in bases if 'ControlLoop' in b][0]
    c81 = med[(ctl, 8)] / med[(ctl, 1)]
    ctl81s.append(c81)
    line = 'round %d control 8/1 %.2f' % (r, c81)
    for b in bases:
        if b == ctl: continue
        s = [med[(b, t)] / med[(b, 1)] for t in (2, 4, 8)]
        e = res.setdefault(b, {'one': [], 's2': [], 's4': [], 's8': [], 'frac': [], 'cpu': []})
        e['one'].append(med[(b, 1)]); e['s2'].append(s[0]); e['s4'].append(s[1]); e['s8'].append(s[2])
        e['frac'].append(s[2] / c81); e['cpu'].append(mcpu[(b, 8)] / mcpu[(b, 1)])
        line += ' | %s 1t=%.0f/s 2/1=%.2f 4/1=%.2f 8/1=%.2f frac=%.2f cpu8:1=%.2f' % (b, med[(b, 1)], s[0], s[1], s[2], s[2] / c81, mcpu[(b, 8)] / mcpu[(b, 1)])
    print(line, flush=True)
def mmm(xs, f='%.2f'):
    return (f + ' (' + f + '-' + f + ')') % (statistics.median(xs), min(xs), max(xs))
print('SUMMARY control 8/1', mmm(ctl81s))
for b, e in res.items():
    print('SUMMARY %s: 1 thread %s/s; 2/1 %s, 4/1 %s, 8/1 %s; 8/1 over control %s; cpu/item 8:1 %s' % (
        b, mmm(e['one'], '%.0f'), mmm(e['s2']), mmm(e['s4']), mmm(e['s8']), mmm(e['frac']), mmm(e['cpu'])))
