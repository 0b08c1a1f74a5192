"""A pair of trees for the tests of ZorInspect --report: a generated tree
and its conversion, with one file of each kind of trouble put in.

build(work, programs) makes work/copy (the original) and work/tree (the
converted one) and returns what it did: the relative paths of the file
changed past its bound, the one deleted from the converted side, the one
left at version 2 on both sides, the clip that grows, the clip whose
track is named with markup and the clip with a translation that is not a
number.
"""

import os
import shutil
import struct
import subprocess

MARKUP_NAME = "<b>bold</b><script>window.markupRan = 1</script>"


def version2(names, frames, sample):
    """The bytes of a version-2 file; sample(track, frame) gives (r0, r1, r2, r3, t0, t1, t2)."""
    out = struct.pack("<iH", 2, len(names))
    for name in names:
        raw = name.encode("utf-8")
        out += struct.pack("<H", len(raw)) + raw
    out += struct.pack("<i", frames)
    for f in range(frames):
        for t in range(len(names)):
            r0, r1, r2, r3, t0, t1, t2 = sample(t, f)
            out += struct.pack("<4h3f", r0, r1, r2, r3, t0, t1, t2)
    return out


def data_words(v3):
    """(track, channel, byte offset) of every stored word of a data interval of a version-3 file."""
    pos = 4
    (tracks,) = struct.unpack_from("<H", v3, pos)
    pos += 2
    for _ in range(tracks):
        (length,) = struct.unpack_from("<H", v3, pos)
        pos += 2 + length
    pos += 4 + 1  # frame count, translation shift
    words = []
    for track in range(tracks):
        pos += 2  # the track block's word count
        for channel in range(7):
            (count,) = struct.unpack_from("<H", v3, pos)
            pos += 2
            end = pos + 2 * count
            while pos < end:
                (header,) = struct.unpack_from("<H", v3, pos)
                frames, compressed, size = header & 0x7F, header & 0x80, header >> 8
                if not compressed:
                    words += [(track, channel, pos + 2 + 2 * i) for i in range(frames)]
                pos += 2 * size
    return words


def move_past_bound(path):
    """Moves one stored translation word of a data interval three steps: past any bound."""
    data = bytearray(open(path, "rb").read())
    candidates = [w for w in data_words(bytes(data)) if w[1] >= 4]
    track, channel, offset = candidates[len(candidates) // 2]
    (value,) = struct.unpack_from("<h", data, offset)
    struct.pack_into("<h", data, offset, value + 3 if value < 32000 else value - 3)
    open(path, "wb").write(bytes(data))


def run(program, *arguments, cwd):
    return subprocess.run([program, *arguments], cwd=cwd, capture_output=True, text=True)


def build(work, generate, converter, files=14, seed=5):
    tree, copy = os.path.join(work, "tree"), os.path.join(work, "copy")
    done = run(generate, "--dir", "tree", "--seed", str(seed), "--files", str(files), "--tracks", "2-8",
               "--frames", "40-300", cwd=work)
    if done.returncode != 0:
        raise RuntimeError("ZorGenerate: " + done.stdout + done.stderr)
    # A clip of three frames grows: each channel needs its counts and an interval header.
    with open(os.path.join(tree, "set00", "tiny.zor"), "wb") as out:
        out.write(version2(["a", "b", "c"], 3, lambda t, f: (0, 0, 100 * f, 32767, 0.5 * f, 1.0, 0.0)))
    with open(os.path.join(tree, "set00", "markup.zor"), "wb") as out:
        out.write(version2([MARKUP_NAME], 90, lambda t, f: (40 * f, 0, 0, 32767, 0.01 * f, 2.0, -1.5)))
    # A translation that is not a number, stored as 0: its bound is unknown.
    with open(os.path.join(tree, "set00", "not-a-number.zor"), "wb") as out:
        out.write(version2(["n"], 40, lambda t, f: (0, 0, 0, 32767, float("nan") if f == 7 else 0.3 * f, 1.0, 0.0)))
    shutil.copytree(tree, copy)
    converted = run(converter, "tree", cwd=work)
    if "convert error" in converted.stdout:
        raise RuntimeError("ZorConverter: " + converted.stdout)
    names = sorted(os.path.relpath(os.path.join(d, n), tree).replace(os.sep, "/")
                   for d, _, ns in os.walk(tree) for n in ns if n.endswith(".zor"))
    generated = [n for n in names if os.path.basename(n).startswith("clip")]
    facts = {
        "beyond": generated[0],
        "missing": generated[1],
        "not-converted": generated[2],
        "grew": "set00/tiny.zor",
        "markup": "set00/markup.zor",
        "nan": "set00/not-a-number.zor",
        "files": names,
    }
    move_past_bound(os.path.join(tree, facts["beyond"]))
    os.remove(os.path.join(tree, facts["missing"]))
    shutil.copyfile(os.path.join(copy, facts["not-converted"]), os.path.join(tree, facts["not-converted"]))
    return facts
