#!/usr/bin/env python3
# Scaling of a Google Benchmark program's thread variants against its ControlLoop (a
# private-work loop) in the same run, e.g.
#   scaling_rounds.py build-bench/bench/scancache/scancache_bench "BM_LookupHit" 5 5
# usage: scaling_rounds.py BIN PATH_REGEX ROUNDS REPS [extra args]
# Each round runs every thread variant of the paths and of the control REPS times in a random
# interleaving (so all of them see the same load over the round) and takes medians; per round:
# path 8/1 over the control's 8/1, and CPU per item at 8 threads over 1 thread.
# It works with the programs that register zvbench::ControlLoop beside paths run on 1, 2,
# 4 and 8 threads (zvbench::Scaling, bench/common/zv_bench_control.h) that count items.
import json
import os
import re
import statistics
import subprocess
import sys

# The benchmark programs (under BUILD/bench/) that carry the control and scaled paths.
PROGRAMS = ('scancache/scancache_bench', 'dispatcher/dispatcher_bench', 'zvinveng/zvinveng_bench')
THREADS = (1, 2, 4, 8)


def usage(to=sys.stderr):
    print('usage: scaling_rounds.py BIN PATH_REGEX ROUNDS REPS [extra benchmark arguments]\n'
          '  BIN         a benchmark program with the control loop: one of\n'
          + ''.join('                BUILD/bench/%s\n' % p for p in PROGRAMS) +
          '              (BUILD: a release build with benchmarks, e.g.\n'
          '               cmake -S . -B build-bench -DCMAKE_BUILD_TYPE=Release -DZV_BUILD_TESTS=OFF)\n'
          '  PATH_REGEX  the paths to compare with the control (a --benchmark_filter pattern,\n'
          '              e.g. BM_LookupHit; BIN --benchmark_list_tests lists them)\n'
          '  ROUNDS REPS rounds, and runs of each variant per round (positive numbers)\n'
          'e.g. scaling_rounds.py build-bench/bench/scancache/scancache_bench BM_LookupHit 5 5',
          file=to)


def fail(text):
    print('scaling_rounds.py: %s' % text, file=sys.stderr)
    sys.exit(1)


def positive(text, what):
    try:
        value = int(text)
    except ValueError:
        value = 0
    if value <= 0:
        print('scaling_rounds.py: %s must be a positive number, not %r' % (what, text), file=sys.stderr)
        usage()
        sys.exit(2)
    return value


def main(argv):
    if len(argv) >= 1 and argv[0] in ('-h', '--help'):
        usage(sys.stdout)
        return 0
    if len(argv) < 4:
        usage()
        return 2
    binp, path = argv[0], argv[1]
    rounds, reps = positive(argv[2], 'ROUNDS'), positive(argv[3], 'REPS')
    extra = argv[4:]
    if not (os.path.isfile(binp) and os.access(binp, os.X_OK)):
        print('scaling_rounds.py: %s is no benchmark program (build it first)' % binp, file=sys.stderr)
        usage()
        return 2
    try:
        re.compile(path)
    except re.error as e:
        fail('PATH_REGEX %r is no regular expression: %s' % (path, e))
    res = {}
    ctl81s = []
    for r in range(rounds):
        try:
            out = subprocess.run([binp, '--benchmark_filter=(%s|ControlLoop)' % path, '--benchmark_format=json',
                                  '--benchmark_repetitions=%d' % reps, '--benchmark_enable_random_interleaving=true',
                                  '--benchmark_report_aggregates_only=false', '--benchmark_min_time=0.1'] + extra,
                                 capture_output=True, text=True)
        except OSError as e:
            fail('cannot run %s: %s' % (binp, e))
        if out.returncode != 0:
            fail('%s ended with status %d:\n%s' % (binp, out.returncode, out.stderr[-2000:]))
        try:
            data = json.loads(out.stdout)
        except ValueError:
            fail('%s wrote no benchmark report (is it a Google Benchmark program?):\n%s'
                 % (binp, (out.stdout + out.stderr)[-2000:]))
        rate, cpu = {}, {}
        for b in data.get('benchmarks', []):
            if b.get('run_type') != 'iteration':
                continue
            name = b.get('run_name', b.get('name', ''))
            th = re.search(r'threads:(\d+)', name)
            if th is None or 'items_per_second' not in b:
                continue  # not run on threads, or counts no items: nothing to compare
            base = re.sub(r'/(min_time:[^/]*|real_time|threads:\d+|repeats:\d+)', '', name)
            rate.setdefault((base, int(th.group(1))), []).append(b['items_per_second'])
            cpu.setdefault((base, int(th.group(1))), []).append(b['cpu_time'])
        med = {k: statistics.median(v) for k, v in rate.items()}
        mcpu = {k: statistics.median(v) for k, v in cpu.items()}
        complete = sorted(set(k[0] for k in med if all((k[0], t) in med for t in THREADS)))
        controls = [b for b in complete if 'ControlLoop' in b]
        if not controls:
            print('scaling_rounds.py: %s runs no control loop on 1, 2, 4 and 8 threads' % binp, file=sys.stderr)
            usage()
            return 2
        ctl = controls[0]
        bases = [b for b in complete if b != ctl]
        if not bases:
            fail('no path of %s matching %r runs on 1, 2, 4 and 8 threads and counts items (%s '
                 '--benchmark_list_tests lists its paths)' % (binp, path, binp))
        c81 = med[(ctl, 8)] / med[(ctl, 1)]
        ctl81s.append(c81)
        line = 'round %d control 8/1 %.2f' % (r, c81)
        for b in bases:
            s = [med[(b, t)] / med[(b, 1)] for t in (2, 4, 8)]
            e = res.setdefault(b, {'one': [], 's2': [], 's4': [], 's8': [], 'frac': [], 'cpu': []})
            e['one'].append(med[(b, 1)])
            e['s2'].append(s[0])
            e['s4'].append(s[1])
            e['s8'].append(s[2])
            e['frac'].append(s[2] / c81)
            e['cpu'].append(mcpu[(b, 8)] / mcpu[(b, 1)])
            line += ' | %s 1t=%.0f/s 2/1=%.2f 4/1=%.2f 8/1=%.2f frac=%.2f cpu8:1=%.2f' % (
                b, med[(b, 1)], s[0], s[1], s[2], s[2] / c81, mcpu[(b, 8)] / mcpu[(b, 1)])
        print(line, flush=True)

    def mmm(xs, f='%.2f'):
        return (f + ' (' + f + '-' + f + ')') % (statistics.median(xs), min(xs), max(xs))
    print('SUMMARY control 8/1', mmm(ctl81s))
    for b, e in res.items():
        print('SUMMARY %s: 1 thread %s/s; 2/1 %s, 4/1 %s, 8/1 %s; 8/1 over control %s; cpu/item 8:1 %s' % (
            b, mmm(e['one'], '%.0f'), mmm(e['s2']), mmm(e['s4']), mmm(e['s8']), mmm(e['frac']), mmm(e['cpu'])))
    return 0


if __name__ == '__main__':
    sys.exit(main(sys.argv[1:]))
