#!/usr/bin/env python3
"""Writes the small seed files of fuzz_fpg and fuzz_palette into fuzz/corpus/."""
import os
import struct

HERE = os.path.dirname(os.path.abspath(__file__))


def palette(shift=0):
    return bytes(((i // 3) + shift) & 63 for i in range(768))


def collection(kind, records, byte7=0):
    head = (b"fpg" if kind == 1 else b"c16") + b"\x1a\r\n\x00" + bytes([byte7])
    if kind == 1:
        head += palette() + bytes(576)
    return head + b"".join(records)


def record(code, w, h, points, pixels, count=None):
    n = len(points) // 2 if count is None else count
    head = struct.pack("<i", code) + b"seed".ljust(48, b"\0") + struct.pack("<iii", w, h, n)
    return head + b"".join(struct.pack("<H", p) for p in points) + pixels


def write(folder, name, data):
    path = os.path.join(HERE, "corpus", folder)
    os.makedirs(path, exist_ok=True)
    with open(os.path.join(path, name), "wb") as f:
        f.write(data)


def fpg_seeds():
    small = record(1, 3, 2, [1, 1], bytes([0, 5, 0, 5, 5, 9]))
    spot = record(2, 2, 2, [0, 0, 65535, 3], bytes([7, 7, 7, 0]))
    write("fuzz_fpg", "eight_bit", collection(1, [small, spot]))
    write("fuzz_fpg", "eight_bit_deep_locked", collection(1, [small, spot], byte7=3))
    write("fuzz_fpg", "sixteen_bit", collection(2, [record(3, 2, 2, [], struct.pack("<4H", 0xF81F, 0x07E0, 0x001F, 0xFFFF))]))
    write("fuzz_fpg", "signature_only", collection(2, []))
    write("fuzz_fpg", "codes", collection(1, [record(c, 1, 1, [], b"\x03") for c in (5, 5, 0, 1000, 1024, -1)]))
    write("fuzz_fpg", "pixels_cut_short", collection(1, [small, record(4, 4, 4, [], bytes(10))]))
    write("fuzz_fpg", "header_cut_short", collection(2, [record(1, 1, 1, [], b"\x34\x12")]) + bytes(40))
    write("fuzz_fpg", "lying_counts", collection(2, [record(1, 2, 2, [], bytes(8), count=100000)]))
    # No pixels at all, however wide: nothing may be reserved for its rows.
    write("fuzz_fpg", "flat_and_wide", collection(2, [record(1, 0x7FFFFFFF, 0, [], b"")]))


def palette_seeds():
    write("fuzz_palette", "map", b"map\x1a\r\n\x00" + bytes(41) + palette(1) + bytes(1394 - 816))
    write("fuzz_palette", "fpg", b"fpg\x1a\r\n\x00\x00" + palette(2) + bytes(576))
    write("fuzz_palette", "pal", b"pal\x1a\r\n\x00\x00" + palette(3) + bytes(576))
    write("fuzz_palette", "pal_wide_values", b"pal\x1a\r\n\x00\x00" + bytes([0xFF] * 768))
    write("fuzz_palette", "pal_cut_short", b"pal\x1a\r\n\x00\x00" + palette(4)[:100])
    write("fuzz_palette", "not_a_palette", b"hello, world\n")


if __name__ == "__main__":
    fpg_seeds()
    palette_seeds()
