#!/usr/bin/env python3
"""A second, plain model of the converter, written apart from the C++ code.

It walks a tree, converts every version-2 data file in place and prints what
the converter prints, so that random trees can be run through both and the
results compared byte for byte. Speed is no concern here; every rounding is
spelled out.
"""
import math
import os
import stat
import struct
import sys

ROTATION_STEP = struct.unpack('<f', struct.pack('<f', 1.0 / 32767.0))[0]
MIN_TOLERANCE = 2.0 ** -15
F32_MAX = struct.unpack('<f', b'\xff\xff\x7f\x7f')[0]


def f32(x):
    """Rounds a double to single precision, to nearest."""
    if math.isnan(x) or math.isinf(x):
        return x
    try:
        return struct.unpack('<f', struct.pack('<f', x))[0]
    except OverflowError:
        return math.copysign(math.inf, x)


class Stop(Exception):
    pass


class Stats:
    def __init__(self):
        self.maxValue = 0.0
        self.minValue = 0.0
        self.maxFile = ''
        self.minFile = ''
        self.current = ''
        self.compressed = 0
        self.data = 0
        self.compressedFrames = 0
        self.dataFrames = 0
        self.maxCompressed = 0
        self.maxData = 0

    def record(self, v):
        if v > self.maxValue:
            self.maxValue = v
            self.maxFile = self.current
        if v < self.minValue:
            self.minValue = v
            self.minFile = self.current


def quantize(v, s):
    p = s * v
    if math.isnan(p) or abs(p) >= 2.0 ** 63:
        return 0
    t = int(p)  # toward zero
    t &= 0xFFFF
    return t - 0x10000 if t >= 0x8000 else t


class Channel:
    """Writes the intervals of one channel block."""

    def __init__(self, stats, scale):
        self.stats = stats
        self.scale = scale
        self.words = 0
        self.out = bytearray()
        self.pending = None  # list of quantized values

    def flush(self):
        if self.pending is None:
            return
        n = len(self.pending)
        self.stats.data += 1
        self.stats.dataFrames += n
        self.stats.maxData = max(self.stats.maxData, n)
        self.out += struct.pack('<BB', n, n + 1)
        for q in self.pending:
            self.out += struct.pack('<h', q)
        self.pending = None

    def data_values(self, values):
        qs = []
        for v in values:
            self.stats.record(v)
            qs.append(quantize(v, self.scale))
        if self.pending is not None and len(self.pending) + len(qs) < 126:
            self.words += len(qs)
            self.pending += qs
            return
        self.flush()
        self.words += len(qs) + 1
        self.pending = qs

    def compressed(self, mean, n):
        self.stats.record(mean)
        q = quantize(mean, self.scale)
        self.flush()
        self.words += 2
        self.out += struct.pack('<BBh', n | 0x80, 2, q)
        self.stats.compressed += 1
        self.stats.compressedFrames += n
        self.stats.maxCompressed = max(self.stats.maxCompressed, n)


def within(values, mean, tolerance):
    half = tolerance * 0.5
    low = f32(mean - half)
    high = f32(half + mean)
    for v in values:
        # a NaN value, or NaN bounds, fail
        if not (v >= low and v <= high):
            return False
    return True


def encode(channel, values, tolerance):
    pos = 0
    count = len(values)
    while pos < count:
        remaining = count - pos
        if remaining <= 5:
            channel.data_values(values[pos:])
            break
        length = min(remaining, 126)
        taken = False
        while length >= 6:
            run = values[pos:pos + length]
            total = run[0]
            for v in run[1:]:
                total = total + v
            mean = f32(total / length)
            if within(run, mean, tolerance):
                channel.compressed(mean, length)
                taken = True
                break
            length -= 1
        if not taken:
            length = 5
            channel.data_values(values[pos:pos + 5])
        pos += length


def rotation_fails(q):
    if abs(q[0]) > 1.0 or abs(q[1]) > 1.0 or abs(q[3]) > 1.0:
        return True
    length = math.sqrt(q[0] * q[0] + q[1] * q[1] + q[2] * q[2])
    return length <= ROTATION_STEP and abs(q[3]) <= 1.0 / 32767.0


def convert_bytes(src, stats):
    """The version-3 bytes, None for a file that is skipped, or raises Stop(reason)."""
    if len(src) < 4 or struct.unpack_from('<i', src, 0)[0] != 2:
        return None
    pos = 4

    def need(n):
        if pos + n > len(src):
            raise Stop('truncated file')

    need(2)
    tracks = struct.unpack_from('<H', src, pos)[0]
    pos += 2
    names = []
    for _ in range(tracks):
        need(2)
        length = struct.unpack_from('<H', src, pos)[0]
        need(2 + length)
        names.append(src[pos:pos + 2 + length])
        pos += 2 + length
    need(4)
    frames = struct.unpack_from('<i', src, pos)[0]
    pos += 4
    f = max(frames, 0)
    need(tracks * f * 20)
    out = bytearray(struct.pack('<iH', 3, tracks))
    for n in names:
        out += n
    out += struct.pack('<i', frames)
    table = [[None] * f for _ in range(tracks)]
    largest = 0.0
    for frame in range(f):
        for t in range(tracks):
            r = struct.unpack_from('<4h', src, pos)
            tr = struct.unpack_from('<3f', src, pos + 8)
            pos += 20
            q = [f32(x * ROTATION_STEP) for x in r]
            if rotation_fails(q):
                raise Stop(None)
            for x in tr:
                if largest < abs(x):
                    largest = abs(x)
            table[t][frame] = q + list(tr)
    if not largest < 16384.0:
        raise Stop('translation out of range')
    n = int(largest) + 1
    i = 0
    if n > 1:
        while i < 16:
            i += 1
            if 2 ** i >= n:
                break
    shift = 15 - i
    tscale = float(32768 // (2 ** i) - 1)
    h = 2 ** shift - 1
    p = (1.0 / h) * f32(0.001)
    tolerance = MIN_TOLERANCE if p < MIN_TOLERANCE else f32(p)
    out += struct.pack('<B', shift)
    for t in range(tracks):
        blocks = bytearray()
        total = 0
        for c in range(7):
            channel = Channel(stats, 32767.0 if c < 4 else tscale)
            encode(channel, [table[t][k][c] for k in range(f)], tolerance)
            channel.flush()
            total += channel.words
            if channel.words > 0xFFFF or total > 0xFFFF:
                raise Stop('track too long')
            blocks += struct.pack('<H', channel.words) + channel.out
        out += struct.pack('<H', total) + blocks
    return bytes(out)


def report(stats):
    if stats.data == 0 or stats.compressed == 0:
        return ''
    lines = ['']
    lines.append('Max trans for "%s" =%s' % (stats.maxFile, '%g' % stats.maxValue))
    lines.append('Min trans for "%s" =%s' % (stats.minFile, '%g' % stats.minValue))
    rows = [
        ('Number of compressed intervals =', stats.compressed),
        ('Number of data intervals =', stats.data),
        ('Total number of intervals =', stats.compressed + stats.data),
        ('Average number of frames in a compressed interval =', stats.compressedFrames // stats.compressed),
        ('Average number of frames in a data interval =', stats.dataFrames // stats.data),
        ('Max number of frames in a compressed interval =', stats.maxCompressed),
        ('Max number of frames in a data interval =', stats.maxData),
    ]
    for label, value in rows:
        lines.append('%-52s%d' % (label, value))
    return '\n'.join(lines) + '\n'


def identity(path):
    try:
        s = os.stat(path)
    except OSError:
        return None
    return (s.st_dev, s.st_ino)


def convert_file(path, stats, out):
    out.append('Compressing %s\n' % path)
    try:
        st = os.stat(path)
        if not stat.S_ISREG(st.st_mode):
            return
        with open(path, 'rb') as fh:
            src = fh.read()
    except OSError:
        return
    if identity('temp.zor') == (st.st_dev, st.st_ino):
        return
    if src[:4] == b'\0\0\0\0':
        # What a stopped overwrite in place leaves; with no copy of the old
        # contents to put back, it is passed over with a reason line.
        out.append('copy of old contents missing\n')
        return
    try:
        result = convert_bytes(src, stats)
    except Stop as stop:
        if stop.args[0]:
            out.append(stop.args[0] + '\n')
        out.append('convert error\n')
        raise
    if result is None:
        return
    with open(path, 'r+b') as fh:
        fh.write(result)
        fh.truncate()


def walk(prefix, stats, out, visited):
    here = identity(prefix or '.')
    if here is not None:
        if here in visited:
            return
        visited.add(here)
    try:
        names = sorted(os.listdir(prefix or '.'), key=lambda n: os.fsencode(n))
    except OSError:
        names = None
    if names is not None:
        for name in names:
            if name.lower().endswith('.zor'):
                stats.current = prefix + name
                convert_file(prefix + name, stats, out)
    try:
        names = sorted(os.listdir(prefix or '.'), key=lambda n: os.fsencode(n))
    except OSError:
        return
    for name in names:
        if os.path.isdir(prefix + name):
            walk(prefix + name + '/', stats, out, visited)


def run(argv):
    out = ['ZorConverter v2.01\n']
    if len(argv) > 0 and argv[0].lower() in ('-h', '/h', '-?', '/?'):
        out.append('\nConverting from data format version 2 to 3 (compressed)\n\nZorConverter [path]\n')
        return ''.join(out)
    prefix = ''
    if len(argv) > 0:
        prefix = argv[0]
        if not prefix.endswith('/') and not prefix.endswith('\\'):
            prefix += '/'
    stats = Stats()
    try:
        walk(prefix, stats, out, set())
    except Stop:
        return ''.join(out)
    out.append(report(stats))
    return ''.join(out)


if __name__ == '__main__':
    sys.stdout.write(run(sys.argv[1:]))
