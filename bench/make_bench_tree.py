#!/usr/bin/env python3
"""Writes the unpacked tree of the install benchmark's package.

    make_bench_tree.py OUT_FOLDER [SCALE]

Everything lands under OUT_FOLDER/BenchTool: a small executable, many small
and some large log-like text files (they deflate about 3:1), and
random files (they do not deflate). At SCALE 1 the tree is about 650 MiB and
its zip about 300 MiB. The content is seeded, so every run writes the same.
"""
import os
import random
import sys

MIB = 1024 * 1024

LEVELS = ["DEBUG", "INFO", "INFO", "INFO", "WARN", "ERROR"]
WORDS = ("request served cache miss hit texture model export import layer "
         "vertex frame scene asset bundle worker queue retry opened closed "
         "skipped written read checksum mesh shader atlas pack index").split()


def text_block(rng, size):
    lines = []
    total = 0
    while total < size:
        line = "2026-%02d-%02d %02d:%02d:%02d.%03d %-5s %s.%d %s %s id=%08x took=%dms\n" % (
            rng.randint(1, 12), rng.randint(1, 28), rng.randint(0, 23), rng.randint(0, 59),
            rng.randint(0, 59), rng.randint(0, 999), rng.choice(LEVELS), rng.choice(WORDS),
            rng.randint(0, 40), rng.choice(WORDS), rng.choice(WORDS), rng.getrandbits(32),
            rng.randint(0, 5000))
        lines.append(line)
        total += len(line)
    return "".join(lines).encode()[:size]


def write(path, data):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(data)


def main():
    out = os.path.join(sys.argv[1], "BenchTool")
    scale = float(sys.argv[2]) if len(sys.argv) > 2 else 1.0
    rng = random.Random(20260101)

    write(os.path.join(out, "bin", "benchtool"), b"#!/bin/sh\necho benchtool\n")
    os.chmod(os.path.join(out, "bin", "benchtool"), 0o755)

    # One 4 MiB block of text reused with a varying prefix keeps generation
    # fast; deflate's 32 KiB window still sees fresh text everywhere. The text
    # deflates about 3:1.
    block = text_block(rng, 4 * MIB)

    def text(size):
        start = rng.randrange(0, len(block) - 1)
        data = bytearray()
        while len(data) < size:
            data += block[start:start + size - len(data)]
            start = 0
        return bytes(data)

    # Small text files: 1600 of 8..200 KiB (about 165 MiB).
    n_small = int(1600 * scale)
    for i in range(n_small):
        write(os.path.join(out, "logs", "d%02d" % (i % 40), "part%04d.log" % i), text(rng.randint(8, 200) * 1024))
    # Large text files: 35 of 10 MiB (350 MiB).
    for i in range(int(35 * scale)):
        write(os.path.join(out, "data", "text", "big%02d.txt" % i), text(10 * MIB))
    # Random files: 100 of 256 KiB..2 MiB (about 112 MiB) and 2 of 10 MiB.
    for i in range(int(100 * scale)):
        write(os.path.join(out, "assets", "r%02d" % (i % 16), "blob%03d.bin" % i),
              rng.randbytes(rng.randint(256, 2048) * 1024))
    for i in range(int(2 * scale)):
        write(os.path.join(out, "data", "packs", "pack%d.bin" % i), rng.randbytes(10 * MIB))


if __name__ == "__main__":
    main()
