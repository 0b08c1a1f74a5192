#!/usr/bin/env python3
"""Runs the converter and the plain model over seeded random trees and
compares what they print and every byte they leave in the tree.

usage: RandomTrees.py CONVERTER [FIRST_SEED] [COUNT]
"""
import math
import os
import random
import shutil
import struct
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import ZorModel  # noqa: E402


def channel_values(rng, count, kind, scale):
    base = rng.uniform(-scale, scale)
    if kind == 'still':
        return [base] * count
    if kind == 'smooth':
        amp, w = rng.uniform(0, scale) * 0.2, rng.uniform(0.001, 0.2)
        return [base * 0.8 + amp * math.sin(f * w) for f in range(count)]
    if kind == 'steps':
        values, v = [], base
        for f in range(count):
            if rng.random() < 0.03:
                v = rng.uniform(-scale, scale)
            values.append(v)
        return values
    if kind == 'jitter':  # still, with noise around the size of the tolerance
        eps = rng.choice([1e-6, 1e-5, 3e-5, 1e-4])
        return [base + rng.uniform(-eps, eps) for _ in range(count)]
    return [rng.uniform(-scale, scale) for _ in range(count)]


def clip(rng, trouble):
    tracks = rng.choice([0, 1, 1, 2, 3])
    frames = rng.choice([0, 1, 4, 5, 6, 7, 60, 125, 126, 127, 131, 132, 200, 253, 400])
    if rng.random() < 0.03:
        frames = -rng.randint(1, 5)
    names = [bytes(rng.randint(32, 255) for _ in range(rng.randint(0, 6))) for _ in range(tracks)]
    f = max(frames, 0)
    scale = rng.choice([0.3, 0.999, 1.5, 3.0, 40.0, 700.0, 5000.0, 9000.0])
    kinds = ['still', 'still', 'smooth', 'steps', 'jitter', 'noise']
    per_track = []
    for _ in range(tracks):
        rot = []
        for c in range(4):
            kind = rng.choice(kinds)
            values = channel_values(rng, f, kind, 12000.0)
            if c == 3:
                values = [25000.0 + v * 0.5 for v in values]  # keeps every rotation usable
            rot.append([max(-32767, min(32767, int(v))) for v in values])
        trans = [channel_values(rng, f, rng.choice(kinds), scale) for _ in range(3)]
        if f and rng.random() < 0.05:
            trans[rng.randint(0, 2)][rng.randrange(f)] = float('nan')
        per_track.append((rot, trans))
    if trouble == 'rotation' and tracks and f:
        per_track[rng.randrange(tracks)][0][3][rng.randrange(f)] = 0
        for c in range(3):
            per_track[0][0][c] = [0] * f
    if trouble == 'range' and tracks and f:
        per_track[0][1][0][rng.randrange(f)] = rng.choice([16384.0, -20000.0, float('inf')])
    out = bytearray(struct.pack('<iH', 2, tracks))
    for n in names:
        out += struct.pack('<H', len(n)) + n
    out += struct.pack('<i', frames)
    for k in range(f):
        for t in range(tracks):
            rot, trans = per_track[t]
            out += struct.pack('<4h', *(rot[c][k] for c in range(4)))
            out += struct.pack('<3f', *(trans[c][k] for c in range(3)))
    if trouble == 'truncated' and len(out) > 4:
        del out[rng.randrange(4, len(out)):]
    if rng.random() < 0.05:
        out += bytes(rng.randint(0, 255) for _ in range(rng.randint(1, 30)))
    return bytes(out)


def make_tree(rng, root, depth=0):
    os.makedirs(root, exist_ok=True)
    pool = ['a.zor', 'B.ZOR', 'c.Zor', 'walk.zor', 'run.zor', 'temp.zor', 'Z.zor', '_x.zor', 'x.zorx', 'notes.txt']
    for name in rng.sample(pool, rng.randint(0, 4)):
        roll = rng.random()
        if name.endswith('.zor') or name.endswith('.ZOR') or name.endswith('.Zor'):
            if roll < 0.01:
                data = clip(rng, 'rotation')
            elif roll < 0.02:
                data = clip(rng, 'range')
            elif roll < 0.03:
                data = clip(rng, 'truncated')
            elif roll < 0.08:
                data = struct.pack('<i', 3) + bytes(rng.randint(0, 255) for _ in range(20))
            elif roll < 0.10:
                data = struct.pack('<i', 0) + bytes(rng.randint(0, 255) for _ in range(rng.randint(0, 20)))
            else:
                data = clip(rng, None)
        else:
            data = clip(rng, None)
        with open(os.path.join(root, name), 'wb') as fh:
            fh.write(data)
    if depth < 2:
        for name in rng.sample(['sub', 'Deep', 'x.zor', 'b'], rng.randint(0, 2)):
            make_tree(rng, os.path.join(root, name), depth + 1)


def tree_bytes(root):
    result = {}
    for here, dirs, files in os.walk(root):
        for name in files:
            path = os.path.join(here, name)
            with open(path, 'rb') as fh:
                result[os.path.relpath(path, root)] = fh.read()
    return result


def check(converter, seed):
    rng = random.Random(seed)
    work = tempfile.mkdtemp(prefix='zormodel-')
    try:
        a, b = os.path.join(work, 'a'), os.path.join(work, 'b')
        make_tree(rng, os.path.join(a, 'tree'))
        shutil.copytree(a, b)
        argument = rng.choice(['tree', 'tree/'])
        # The converter's state directory stays inside the run's own tree.
        environment = {k: v for k, v in os.environ.items() if k != 'XDG_STATE_HOME'}
        environment['HOME'] = os.path.join(work, 'home')
        run = subprocess.run([converter, argument], cwd=a, stdout=subprocess.PIPE, env=environment)
        here = os.getcwd()
        os.chdir(b)
        try:
            expected = ZorModel.run([argument])
        finally:
            os.chdir(here)
        problems = []
        if run.returncode != 1:
            problems.append('exit status %d' % run.returncode)
        got = run.stdout.decode('latin-1')
        if got != expected:
            problems.append('output differs:\n--- converter\n%s--- model\n%s' % (got, expected))
        got_files, want_files = tree_bytes(os.path.join(a, 'tree')), tree_bytes(os.path.join(b, 'tree'))
        if got_files.keys() != want_files.keys():
            problems.append('files differ: %s vs %s' % (sorted(got_files), sorted(want_files)))
        for name in sorted(set(got_files) & set(want_files)):
            if got_files[name] != want_files[name]:
                problems.append('bytes of %s differ' % name)
        return problems, len(want_files), 'convert error' in expected
    finally:
        shutil.rmtree(work)


def main():
    converter = os.path.abspath(sys.argv[1])
    first = int(sys.argv[2]) if len(sys.argv) > 2 else 1
    count = int(sys.argv[3]) if len(sys.argv) > 3 else 60
    failed = files = stops = 0
    for seed in range(first, first + count):
        problems, n, stopped = check(converter, seed)
        files += n
        stops += stopped
        if problems:
            failed += 1
            print('seed %d:\n  %s' % (seed, '\n  '.join(problems)))
    print('%d trees, %d files, %d runs stopped by a refusal, %d mismatched' % (count, files, stops, failed))
    return 1 if failed else 0


if __name__ == '__main__':
    sys.exit(main())
