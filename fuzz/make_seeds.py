#!/usr/bin/env python3
"""Writes the seed corpus of each fuzz target into fuzz/corpus/<target>/.

Each seed is one readable case in the input layout its target documents;
the fuzzer grows its own corpus from copies of these. Run it again after a
change of an input layout:   fuzz/make_seeds.py
"""
import os
import struct

HERE = os.path.dirname(os.path.abspath(__file__))
FAMILIES = ["X", "Y", "M", "S", "T", "C", "D", "TD", "CD", "ED", "FD"]


def fam(name):
    return FAMILIES.index(name)


def crc16(data):
    # CRC-16/MODBUS: initial 0xFFFF, reflected polynomial 0xA001.
    crc = 0xFFFF
    for b in data:
        crc ^= b
        for _ in range(8):
            crc = (crc >> 1) ^ 0xA001 if crc & 1 else crc >> 1
    return bytes(data) + struct.pack("<H", crc)


def chunk(data):
    data = bytes(data)
    assert len(data) < 256
    return bytes([len(data)]) + data


def u16(v):
    return struct.pack(">H", v & 0xFFFF)


def i32(v):
    return struct.pack(">i", v)


# fuzz_reply: flags, family, address, count, key, station, retry limit,
# block size, write value, second item (0x80 | family << 2 | source), then
# replies.
# flags: bits 0-1 source (0 cyclic, 1 one-shot, 2 write), 4 station 0,
# 8 per-item stations, 0x10 CRC fixed, 0x20 answer built, 0x40 negative
# address, 0x80 many units.
def reply_seed(flags, family, address, count, key, station, retry, block, value, replies, second=0):
    head = bytes([flags, fam(family)]) + u16(address) + u16(count)
    head += bytes([key & 0xFF, station, retry, block]) + chunk(value) + bytes([second])
    return head + b"".join(chunk(r) for r in replies)


REPLY = {
    "read-d-one-answered": reply_seed(0x20, "D", 100, 0, 0, 1, 0, 32, b"", [b"\x12\x34"]),
    "read-m-groups-answered": reply_seed(0xA0, "M", 16, 2, 0, 1, 0, 32, b"", [b"\x05\x80\xff\x00"]),
    "read-ed-many-crc-fixed": reply_seed(0x90, "ED", 16000, 1, 3, 1, 1, 32, b"",
                                         [crc16(b"\x01\x03\x06\x00\x01\x12\x34\xff\xff")]),
    "once-y-bit-raw": reply_seed(0x01, "Y", 8, 0, 5, 1, 0, 32, b"", [crc16(b"\x01\x01\x01\x05")]),
    "once-fd-split-answered": reply_seed(0xA1, "FD", 7998, 3, 2, 1, 0, 4, b"", [b"\xab" * 8, b"\xcd" * 8]),
    "write-d-one-answered": reply_seed(0x22, "D", 5, 0, 1, 1, 0, 32, b"\x34\x12", [b"\x00\x05\x12\x34"]),
    "write-d-many-answered": reply_seed(0xA2, "D", 10, 1, 2, 1, 0, 32, b"\x01\x00\x02\x00\x03\x00",
                                        [b"\x00\x0a\x00\x03"]),
    "write-coil-m": reply_seed(0x22, "M", 8001, 0, 4, 1, 0, 32, b"\x01", [b"\x60\x01\xff\x00"]),
    "write-station0": reply_seed(0x06, "TD", 3, 0, 6, 0, 0, 32, b"\x01\x02", [b""]),
    "read-per-station": reply_seed(0x28, "CD", 7, 0, 0, 2, 0, 32, b"", [b"\x12\x34"]),
    "exception-reply": reply_seed(0x00, "D", 0, 0, 7, 1, 0, 32, b"", [crc16(b"\x01\x83\x02")]),
    "retries-then-good": reply_seed(0x20, "S", 8, 0, 11, 1, 3, 32, b"", [b"", b"", b"\x01"]),
    "write-then-once-read": reply_seed(0x21, "D", 40, 0, 2, 1, 0, 32, b"\x01\x00",
                                       [b"\x00\x30\x00\x01", b"\x12\x34", b"\x56\x78"],
                                       second=0x80 | fam("D") << 2 | 2),
    "two-writes-one-given-up": reply_seed(0x22, "Y", 3, 0, 9, 1, 0, 32, b"\x01",
                                          [b"", b"\x48\x03\xff\x00"], second=0x80 | fam("M") << 2 | 3),
    "late-and-truncated": reply_seed(0x00, "T", 0, 0, 12, 1, 2, 32, b"",
                                     [crc16(b"\x01\x03\x02\x00\x07"), crc16(b"\x01\x01\x01\x0f")[:-1],
                                      b"\x00" + crc16(b"\x01\x01\x01\x0f")]),
}


# fuzz_values: settings (bit 0 per-item stations, the rest the block size:
# -64..31 as they are, 32..63 mean 32 + 10 * (n - 32)),
# then operations: opcode (bit 0 get, bit 1 online, bit 2 read after an
# online set), family, two bytes of text, address (shape byte 0: u16),
# station, count (u16: value << 1, bit 0 negative, 0x8000 large), value.
def op(opcode, family, address, station, count, value=b"", text=b"\x00\x00"):
    selector = fam(family) if family in FAMILIES else 0x40
    raw = (count << 1) if count >= 0 else ((-count) << 1) | 1
    return (bytes([opcode, selector]) + text + b"\x00" + u16(address) + bytes([station & 0xFF])
            + u16(raw) + chunk(value))


VALUES = {
    "offline-word-then-get": bytes([64]) + op(0, "D", 5, 1, 1, b"\x34\x12") + op(1, "D", 4, 1, 3),
    "offline-bits-then-get": bytes([64]) + op(0, "Y", 8, 1, 3, b"\x01\x02\x01") + op(1, "Y", 8, 1, 4, b"xx"),
    "online-words-cut": bytes([64]) + op(2, "D", 7990, 1, 70, b"\x01\x02" * 70) + op(6, "FD", 0, 1, 2),
    "online-bits": bytes([64]) + op(2, "M", 10, 1, 3, b"\x01\x01") + op(2, "X", 0, 1, 1, b"\x01"),
    "per-station": bytes([65]) + op(0, "ED", 16383, 3, 2, b"\x11\x22\x33\x44") + op(1, "ED", 16383, 3, 2)
    + op(0, "S", 6, 4, 4, b"\x01\x00\x01\x01") + op(1, "S", 0, 4, 16),
    "unknown-family": bytes([64]) + op(1, "Z", 0, 1, 4, b"keep") + op(2, "Z", 0, 1, 1, b"\x01"),
    "negative-count": bytes([64]) + op(1, "TD", 0, 1, -5, b"keep") + op(0, "C", 0, 1, -1, b"\x01"),
}


# fuzz_plan: block size (u16 % 600 - 100), default station, host values A and B, then
# variables: family, address (shape byte 3: u16 % 20000), count (u16).
def var(family, address, count):
    selector = fam(family) if family in FAMILIES else 0x40
    return bytes([selector, 3]) + u16(address) + u16(count)


def plan_seed(block, variables):
    return u16(block + 100) + bytes([1]) + i32(7) + i32(-7) + b"".join(var(*v) for v in variables)


PLAN = {
    "words-merge-and-cut": plan_seed(32, [("D", 0, 1), ("D", 5, 2), ("D", 40, 1), ("D", 100, 70), ("D", 10, 4)]),
    "bits-groups": plan_seed(32, [("M", 0, 16), ("M", 3, 1), ("M", 6, 4), ("M", 300, 1), ("M", 5, 256)]),
    "family-order": plan_seed(32, [("D", 10, 1), ("X", 0, 1), ("M", 8, 1), ("Q", 0, 1), ("FD", 7990, 20)]),
    "block-one": plan_seed(1, [("Y", 7, 9), ("TD", 0, 5), ("ED", 16380, 10), ("M", 7995, 20)]),
    "block-zero": plan_seed(0, [("C", 0, 0), ("S", 1, 130), ("CD", 639, 1)]),
}


# fuzz_addr: family selector, text length (% 4) and family text, extent,
# language, kind, copy start, copies (u16), step, then the address text.
def addr_seed(family, extent, language, kind, start, copies, step, text):
    selector = fam(family) if family in FAMILIES else 0x47  # 0x47 % 6 == 5: the given text
    name = b"" if family in FAMILIES else family.encode()
    return (bytes([selector, len(name)]) + name + i32(extent) + bytes([language & 0xFF, kind & 0xFF])
            + i32(start) + u16(copies) + i32(step) + text.encode())


ADDR = {
    "x-octal-limit": addr_seed("X", 0, 1, 0, 8, 2, 8, "2015"),
    "x-not-octal": addr_seed("X", 0, 0, 0, 0, 0, 1, "18"),
    "d-extent": addr_seed("D", 1, 1, 1, 100, 3, 10, "9999"),
    "kind-mismatch": addr_seed("M", 0, 1, 1, 0, 1, 1, "100"),
    "space": addr_seed("D", 0, 0, 1, 0, 1, 1, "1 0"),
    "empty": addr_seed("TD", 0, 1, 1, 0, 1, 1, ""),
    "unknown": addr_seed("Q", 0, 1, 1, 0, 1, 1, "5"),
    "copy-clamped": addr_seed("S", 0, 0, 0, 120, 3, 5, "127"),
    "language-two": addr_seed("ED", 0, 2, 1, 16380, 4, 2, "-1"),
}


def write(target, seeds):
    folder = os.path.join(HERE, "corpus", target)
    os.makedirs(folder, exist_ok=True)
    for name in os.listdir(folder):
        os.remove(os.path.join(folder, name))
    for name, data in seeds.items():
        with open(os.path.join(folder, name), "wb") as f:
            f.write(data)


if __name__ == "__main__":
    write("fuzz_reply", REPLY)
    write("fuzz_values", VALUES)
    write("fuzz_plan", PLAN)
    write("fuzz_addr", ADDR)
