#!/usr/bin/env python3
# SPDX-License-Identifier: Apache-2.0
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
    # Raw replies: time-outs, retries, a good reply between bad ones, and the
    # first part of a split one-shot read lost while the second is answered.
    "retry-then-give-up": reply_seed(0x00, "D", 0, 0, 3, 1, 1, 32, b"", [b"", b"", b""]),
    "budget-after-good-reply": reply_seed(0x00, "D", 0, 0, 3, 1, 1, 32, b"",
                                          [b"", crc16(b"\x01\x03\x02\x00\x00"), b"", b""]),
    "once-split-first-part-lost": reply_seed(0x81, "D", 0, 4, 5, 1, 0, 4, b"",
                                             [b"", crc16(b"\x01\x03\x04\x00\x00\x00\x00")]),
    # Writes no request is built for: inputs, and past the window's end.
    "write-x-unframeable": reply_seed(0x22, "X", 0, 0, 6, 1, 0, 32, b"\x01", [b"", b""]),
    "write-past-window": reply_seed(0x22, "ED", 1024, 0, 7, 1, 0, 32, b"\x01\x00", [b"", b""]),
    # Near misses (mode 3): the first byte picks the header byte, the second
    # what it is XORed with.
    "near-miss-station": reply_seed(0x30, "D", 0, 0, 1, 1, 0, 32, b"", [b"\x00\x01\x12\x34"]),
    "near-miss-function": reply_seed(0x30, "D", 0, 0, 1, 1, 0, 32, b"", [b"\x01\x01\x12\x34"]),
    "near-miss-byte-count": reply_seed(0x30, "D", 0, 0, 1, 1, 0, 32, b"", [b"\x02\x01\x12\x34"]),
    "near-miss-echo": reply_seed(0x32, "D", 5, 0, 1, 1, 0, 32, b"\x34\x12", [b"\x05\x01"]),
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


# fuzz_host_project: settings (bit 0 per-item stations, bit 1 language,
# bits 2-7 default station), then the project text.
def project_seed(text, per_station=False, station=1):
    return bytes([(1 if per_station else 0) | 2 | (station << 2)]) + text.encode()


HOST_PROJECT = {
    "demo": project_seed(open(os.path.join(HERE, "..", "examples", "demo.project")).read()),
    "formats-and-labels": project_seed('D 20 2 "total parts" u32\nD 24 temperature f32\nY 17\nM 8000 4 special\n'),
    "stations": project_seed("@2 D 100\n@247 M 0 8 relays\n", per_station=True),
    "refusals": project_seed("D 9024\n"),
    "window-ends": project_seed("ED 1023\nFD 46911\nC 37887\nX 3777\n# comment\r\n"),
    "bad-quote": project_seed('D 0 1 "open\n'),
}


# fuzz_host_write: settings (bit 0 per-item stations, bit 1 language,
# bit 2 a project chunk first), then the write text.
def write_seed(text, per_station=False, project=None):
    head = bytes([(1 if per_station else 0) | 2 | (4 if project is not None else 0)])
    if project is not None:
        head += chunk(project.encode())
    return head + text.encode()


HOST_WRITE = {
    "word": write_seed("D100=1234"),
    "bit-octal": write_seed("Y17=1"),
    "words": write_seed("D200=1,2,3"),
    "float-format": write_seed("D30:f32=1.5"),
    "label": write_seed("temperature=21.5", project="D 24 temperature f32\n"),
    "station": write_seed("@3:D5=0x10", per_station=True),
    "across-split": write_seed("D7999=1,2"),
    "outside-window": write_seed("ED1024=1"),
    "inputs": write_seed("X0=1"),
}


# fuzz_host_options: selector (0 int, 1 seconds, 2 format name, 3 typed value
# with the format in bits 2-4 and loose 16-bit words in bit 7), two int32
# bounds, then the text.
def option_seed(selector, text, low=0, high=0):
    return bytes([selector]) + i32(low) + i32(high) + text.encode()


HOST_OPTIONS = {
    "baud": option_seed(0, "115200", 50, 4000000),
    "int-out-of-range": option_seed(0, " 99999999999 ", 0, 10),
    "seconds": option_seed(1, "0.5"),
    "seconds-nan": option_seed(1, "nan"),
    "format": option_seed(2, "f32"),
    "u16-loose-negative": option_seed(3 | 1 << 2 | 0x80, "-32768"),
    "s32-hex-refused": option_seed(3 | 5 << 2, "0x10"),
    "f32-huge": option_seed(3 | 6 << 2, "1e39"),
    "bit": option_seed(3, "1"),
}


# Regression inputs of the host-parser targets: the edges the parsers have
# to refuse with the line or value named (counts that overflow the extent,
# stations out of range, runs across the 8000 split, values past their
# format). scripts/fuzz replays them before fuzzing.
HOST_REGRESSIONS = {
    "fuzz_host_project": {
        "count-overflows-int": project_seed("D 0 99999999999\n"),
        "units-past-65536": project_seed("D 0 32769 big u32\n"),
        "station-zero-and-248": project_seed("@0 D 1\n@248 D 1\n", per_station=True),
        "lower-case-family": project_seed("d 0\n"),
        "count-zero": project_seed("D 0 0\n"),
        "last-line-without-newline": project_seed("D 0\nFD 46911 2"),
        "extent-past-window": project_seed("ED 1020 8\n"),
    },
    "fuzz_host_write": {
        "across-8000": write_seed("M7999=1,1"),
        "station-248": write_seed("@248:D0=1", per_station=True),
        "station-without-mode": write_seed("@2:D0=1"),
        "float-too-large": write_seed("D0:f32=1e39"),
        "empty-target": write_seed("=1"),
        "empty-station": write_seed("@:D0=1", per_station=True),
        "label-of-bits": write_seed("relays=1,0,1", project="M 0 3 relays\n"),
        "too-many-words": write_seed("D0=" + ",".join(["1"] * 124)),
    },
    "fuzz_host_options": {
        "int-past-int64": option_seed(0, "9223372036854775808", -2147483648, 2147483647),
        "seconds-past-a-year": option_seed(1, "31536000.001"),
        "seconds-inf": option_seed(1, "inf"),
        "s16-one-past": option_seed(3 | 2 << 2, "32768"),
        "u32-negative": option_seed(3 | 4 << 2, "-1"),
    },
}


def write_regressions(target, inputs):
    folder = os.path.join(HERE, "regressions", target)
    os.makedirs(folder, exist_ok=True)
    for name, data in inputs.items():
        with open(os.path.join(folder, name), "wb") as f:
            f.write(data)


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
    write("fuzz_host_project", HOST_PROJECT)
    write("fuzz_host_write", HOST_WRITE)
    write("fuzz_host_options", HOST_OPTIONS)
    for target, inputs in HOST_REGRESSIONS.items():
        write_regressions(target, inputs)
