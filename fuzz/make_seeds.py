#!/usr/bin/env python3
"""Writes the hand-made seeds of fuzz/corpus: short sequences that each walk
one area of the interface, in the input format decoder.cpp decodes. Inputs
the engine found later sit beside them under their hash names."""
import os
import struct

OPS = ["malloc", "malloc2", "free", "free2", "foreign", "edge_sizes", "calloc", "realloc",
       "realloc2", "realloc_foreign", "memalign", "posix_memalign", "valloc", "string",
       "string_refusals", "tag", "cs", "cs2", "bt", "bt2", "stack", "report", "always_on",
       "reset_slot", "zero_block", "zero_region", "tables", "intercept", "intercept2", "burst"]
CALLSITES = [1, 2, 3, 513, 0x7777, 0x1234567, 40, 0]


class Seq:
    def __init__(self):
        self.b = bytearray()

    def op(self, name, *args, helper=False):
        self.b.append(OPS.index(name) | (0x80 if helper else 0))
        for a in args:
            self.b.extend(a if isinstance(a, (bytes, bytearray)) else bytes([a]))
        return self


def lead(callsite=1, type_slot=0, group_slot=0):
    return bytes([CALLSITES.index(callsite) | type_slot << 3, group_slot])


def size(kind, b=0):
    return bytes([kind, b])


SMALL = size(1, 40)
ZERO = size(0)
PAGEISH = size(5, 3)
PAGES = size(6, 1)


def write(name, seq):
    path = os.path.join(os.path.dirname(os.path.abspath(__file__)), "corpus", "seed-" + name)
    with open(path, "wb") as f:
        f.write(bytes(seq.b))


def main():
    s = Seq()
    for t in range(6):
        s.op("malloc", lead(1, t, 5 - t), SMALL, 7)
    s.op("malloc", lead(2, 0, 0), ZERO, 0).op("malloc", lead(3, 3, 4), PAGES, 9)
    s.op("report", 0).op("report", 1).op("free", 0).op("free", 3).op("foreign", SMALL, 0)
    s.op("foreign", ZERO, 1).op("report", 0)
    write("accounting", s)

    s = Seq().op("cs", 0)
    for c in (1, 513, 2, 1, 0x7777, 513):
        s.op("malloc", lead(c, 1, 1), SMALL, 1)
    s.op("cs", 3).op("free", 0).op("cs", 1).op("free", 0).op("malloc", lead(1), SMALL, 2)
    s.op("cs", 2).op("cs", 0).op("free", 0).op("malloc", lead(2), size(4, 30), 3).op("cs", 3)
    s.op("cs", 0).op("cs", 2).op("cs", 1).op("cs", 2).op("cs", 3)
    write("callsite-tracking", s)

    s = Seq().op("bt", 0 << 2, 4)  # start 0x7777 depth 4
    s.op("stack", 4, bytes([1, 2, 3, 4] + [0] * 12))
    s.op("malloc", lead(0x7777), SMALL, 1).op("malloc", lead(0x7777), SMALL, 1)
    s.op("stack", 4, bytes([9, 9, 3, 4] + [0] * 12)).op("malloc", lead(0x7777), SMALL, 1)
    s.op("stack", 2, bytes([8, 16] + [0] * 14)).op("malloc", lead(0x7777), SMALL, 1)
    s.op("tag", 4).op("malloc", lead(1), SMALL, 1).op("bt", 3).op("free", 1)
    s.op("bt", 1 << 2, 4).op("bt", 1).op("free", 0).op("bt", 2)
    s.op("bt", 2 << 2, 0).op("bt", 2 << 2, 17).op("bt", 2 << 2, 1)
    s.op("malloc", lead(0), ZERO, 0).op("bt", 3).op("bt", 3 << 2, 16).op("bt", 1)
    s.op("bt", 2).op("bt", 0 << 2, 2).op("malloc", lead(0x7777), PAGES, 3).op("bt", 3)
    write("backtrace-tracking", s)

    s = Seq().op("always_on", 0).op("reset_slot", 0).op("reset_slot", 1)
    s.op("malloc", lead(1, 0, 0), SMALL, 1).op("cs", 0).op("bt", 0, 4)
    s.op("always_on", 2).op("malloc", lead(1, 0, 1), SMALL, 1).op("reset_slot", 0)
    s.op("malloc", lead(1, 0, 0), SMALL, 1).op("report", 0).op("report", 1)
    write("always-on-switch", s)

    s = Seq().op("cs", 0).op("tag", 2, helper=True).op("malloc", lead(1, 2, 2), SMALL, 3, helper=True)
    s.op("malloc", lead(1, 2, 2), SMALL, 4).op("free", 0).op("free", 0, helper=True)
    s.op("tag", 1, helper=True).op("malloc", lead(3, 4, 3), PAGEISH, 5, helper=True)
    s.op("cs", 3, helper=True).op("report", 1, helper=True).op("cs", 1).op("free", 0)
    write("two-threads", s)

    s = Seq().op("cs", 0).op("bt", 0, 4)
    s.op("calloc", lead(1, 0, 1), 3, size(1, 5)).op("calloc", lead(2, 1, 2), 0, SMALL)
    s.op("realloc", lead(3, 2, 3), 0, size(4, 20), 7).op("realloc", lead(0x7777, 2, 3), 0, ZERO, 0)
    s.op("realloc", lead(1), size(1, 9), 2)  # no block: a null pointer
    s.op("realloc_foreign", lead(1), SMALL, size(4, 10)).op("realloc_foreign", lead(1), SMALL, ZERO)
    for a in (0, 3, 5, 6, 12):
        s.op("memalign", lead(1, 1, 1), a, SMALL, 3)
    s.op("realloc", lead(2), 1, size(4, 40), 8)
    for a in range(12):
        s.op("posix_memalign", lead(2, 3, 0), a, size(1, a), 4)
    s.op("valloc", lead(1), 0, SMALL, 1).op("valloc", lead(1), 1, size(6, 0), 1)
    s.op("valloc", lead(1), 1, ZERO, 1)
    for w in range(6):
        s.op("string", lead(1, 4, 4), w | w << 3, w * 3, w)
    s.op("string_refusals", lead(1)).op("edge_sizes", lead(1), 5, 0).op("cs", 3).op("bt", 3)
    write("entry-family", s)

    s = Seq().op("malloc", lead(1), size(6, 2), 5).op("malloc", lead(1), size(4, 200), 6)
    s.op("zero_block", 0, b"\x10\x00", b"\x00\x30", 0).op("zero_block", 1, b"\x03\x00", b"\xff\xff", 4)
    s.op("zero_block", 0, b"\x00\x00", b"\x20\x00", 1)
    s.op("zero_region", 0, struct.pack("<I", 100), struct.pack("<I", 3 * 4096), 0)
    s.op("zero_region", 0, struct.pack("<I", 4096), struct.pack("<I", 3 * 4096), 3)
    s.op("zero_region", 0, struct.pack("<I", 2048), struct.pack("<I", 4 * 4096), 4)
    s.op("zero_region", 1, struct.pack("<I", 0), struct.pack("<I", 4 * 4096), 3)
    s.op("zero_region", 0, struct.pack("<I", 10), struct.pack("<I", 100), 0)
    write("zeroing", s)

    s = Seq().op("intercept", 3, 0).op("intercept", 0, 0).op("intercept", 3, 0)
    for cb in range(5):
        s.op("intercept", 1, cb)
    s.op("intercept", 4, 9).op("intercept", 2, 1).op("intercept", 1, 4).op("intercept", 4, 3)
    s.op("intercept", 1, 4).op("intercept", 3, 0, helper=True).op("intercept", 4, 5, helper=True)
    s.op("intercept", 3, 0).op("intercept", 4, 1).op("intercept", 3, 0, helper=True)
    s.op("tables", 0).op("malloc", lead(1), SMALL, 1).op("tables", 0).op("tables", 0, helper=True)
    for cb in range(5):
        s.op("intercept", 2, cb)
    write("intercept-and-tables", s)

    # 8300 call sites: the cs pool runs out; then 600 stacks: the bt pool does.
    s = Seq().op("cs", 0).op("bt", 0, 3).op("burst", lead(1), struct.pack("<H", 97 * 3), 0)
    s.op("cs", 3).op("burst", lead(0x7777), struct.pack("<H", 599), 1).op("bt", 3)
    s.op("malloc", lead(1), SMALL, 1).op("cs", 3).op("bt", 0, 3).op("bt", 3).op("bt", 1).op("free", 0)
    write("pools-run-full", s)

    s = Seq().op("tag", 4).op("edge_sizes", lead(1), 0, 0).op("edge_sizes", lead(2), 31, 0)
    s.op("malloc", lead(2), SMALL, 1).op("tag", 1).op("cs", 0).op("tag", 6)
    s.op("malloc", lead(2), SMALL, 1).op("tag", 1).op("cs", 3)
    write("tags-and-refusals", s)

    # Every edge size, with the tag set and a live block to resize; the
    # halves of the address space may be granted on 32-bit targets.
    s = Seq().op("cs", 0).op("malloc", lead(1), SMALL, 1).op("memalign", lead(2), 6, SMALL, 2)
    for e in range(8):
        s.op("tag", 2).op("edge_sizes", lead(3, 1, 2), 0x80 + e, e % 2).op("tag", 1)
    s.op("report", 0).op("cs", 3)
    write("edge-sizes", s)


if __name__ == "__main__":
    main()
