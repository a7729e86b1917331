#!/usr/bin/env python3
"""Writes the binary seed inputs of the fuzz targets into fuzz/corpus/<target>/.

The text seeds are kept by hand; these are easier to read as code. Run it again after a change of
a binary layout: python3 fuzz/make_seeds.py
"""
import os
import struct
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))


def write(target, name, data):
    folder = os.path.join(HERE, "corpus", target)
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, name), "wb") as f:
        f.write(data)


# The frame exchange's header, version 1 (protocol/exchange_layout.h).
MAGIC, VERSION, HEADER_BYTES = 0x54524C58, 1, 112
FRAME_BYTES, SLOTS, PAGE = 1920 * 1620, 4, 4096
STRIDE = (FRAME_BYTES + PAGE - 1) // PAGE * PAGE
SLOT_TABLE, SLOT_DATA = 256, PAGE
TOTAL = SLOT_DATA + SLOTS * STRIDE


def header(magic=MAGIC, version=VERSION, header_bytes=HEADER_BYTES, width=1920, height=1080,
           slots=SLOTS, frame_bytes=FRAME_BYTES, table=SLOT_TABLE, data=SLOT_DATA, stride=STRIDE,
           total=TOTAL):
    fixed = struct.pack("<6I5Q", magic, version, header_bytes, width, height, slots, frame_bytes,
                        table, data, stride, total)
    live = struct.pack("<2I3Q3I", 7, 0, 12, 0, 0, 0xFFFFFFFF, 12, 0)
    return fixed + live + bytes(HEADER_BYTES - len(fixed) - len(live))


def exchange(name, mapped=TOTAL, **fields):
    write("fuzz_exchange_header", name, struct.pack("<Q", mapped) + header(**fields))


exchange("standard")
exchange("two_slots", mapped=SLOT_DATA + 2 * STRIDE, slots=2, total=SLOT_DATA + 2 * STRIDE)
exchange("not_ready", magic=0)
exchange("wrong_magic", magic=0x12345678)
exchange("wrong_version", version=2)
exchange("wrong_geometry", width=1280, height=720)
exchange("short_mapping", mapped=TOTAL - PAGE)
exchange("overlap", data=0)
exchange("table_after_slots", table=SLOTS * STRIDE, data=0, total=SLOTS * STRIDE + PAGE,
         mapped=SLOTS * STRIDE + PAGE)
write("fuzz_exchange_header", "tiny_mapping", struct.pack("<Q", 64) + header()[:64])


# Detection records for the decoding step: line_left, line_right, then per record a length byte
# and that many little-endian floats.
def decode(name, left, right, *records):
    data = struct.pack("<ii", left, right)
    for r in records:
        data += bytes([len(r)]) + b"".join(struct.pack("<f", v) for v in r)
    write("fuzz_decode", name, data)


NAN, INF, OFF = float("nan"), float("inf"), 1920
decode("one_box", OFF, OFF, [0, 0.9, 0, 0.25, 0.5, 0.75, 1.0])
decode("single_precision", OFF, OFF, [0, 0.9, 0, 0.9, 0.9, 0.9, 0.9])
decode("special_values", OFF, OFF, [0, 1, 0, NAN, INF, -INF, 1e38], [0, 1, 0, -0.0, 1e-45, 2.0, -1.0])
decode("short_and_long", OFF, OFF, [0, 1, 0], [], [0.5] * 11)
decode("crossing", 600, 1300, [0, 1, 0, 0.30, 0.4, 0.34, 0.6], [0, 1, 0, 0.32, 0.4, 0.36, 0.6])
decode("extreme_lines", -2**31, 2**31 - 1, [0, 1, 0, 0, 0, 1, 1], [0, 1, 0, 1, 1, 0, 0])


# Telemetry messages: 1024 bytes, the text, a zero byte, then filler; and (type, value) pairs.
def message(text, filler=b"\0"):
    data = text.encode() + b"\0"
    return data + filler * (1024 - len(data))


def pair(type_code, value):
    return bytes([type_code]) + struct.pack("<i", value)


write("fuzz_receiver_message", "fps", message("25fps"))
write("fuzz_receiver_message", "current_filler", message("3current", b"x"))
write("fuzz_receiver_message", "count_negative", message("-2147483648count"))
write("fuzz_receiver_message", "info_short", b"0info\0")
write("fuzz_receiver_message", "no_zero", b"7fps" * 256)
write("fuzz_receiver_message", "leading_zero", message("007count"))
write("fuzz_receiver_message", "report_sequence",
      pair(3, 25) + pair(2, 1) + pair(1, 4) + pair(0, 0) + pair(2, 9) + pair(3, -1))


# The box record, version 1 (protocol/box_record.h): a header, then entries framed with their
# length and CRC-32.
def varint(v):
    out = b""
    while v >= 0x80:
        out += bytes([(v & 0x7F) | 0x80])
        v >>= 7
    return out + bytes([v])


def zigzag(v):
    return varint(((v << 1) ^ (v >> 63)) & (2**64 - 1))


def values(vals):
    out = varint(len(vals))
    for i, v in enumerate(vals):
        out += zigzag(v - vals[i - 2] if i % 4 >= 2 else v)
    return out


def entry(kind, payload):
    framed = kind + varint(len(payload)) + payload
    return framed + struct.pack("<I", zlib.crc32(framed))


RECORD_HEADER = struct.pack("<QII", 0x3143455250495254, 1, 16)


def segment(flags, wall, number, seq, ms, lost, vals):
    return entry(b"S", bytes([flags]) + varint(wall) + varint(number) + varint(seq) + zigzag(ms) +
                 varint(lost) + values(vals))


def follower(step, seq_step, ms_step, vals):
    return entry(b"L", varint(step) + zigzag(seq_step) + zigzag(ms_step) + values(vals))


two_segments = (RECORD_HEADER + entry(b"P", zigzag(640) + zigzag(1280)) +
                segment(0, 1700000000000, 1, 1, 40, 0, [600, 300, 680, 500]) +
                follower(1, 1, 40, [604, 300, 684, 500, 1200, 100, 1260, 300]) +
                follower(3, 2, 80, []) +
                segment(1, 1700000600000, 1, 1, 0, 0, [0, 0, 1920, 1080, 7]))
write("fuzz_box_record", "two_segments", two_segments)
write("fuzz_box_record", "cut_in_last_list", two_segments[:-3])
write("fuzz_box_record", "header_only", RECORD_HEADER)
write("fuzz_box_record", "unknown_kind", RECORD_HEADER + entry(b"Z", b"later") +
      segment(0, 0, 5, 5, 5, 0, [2**31 - 1, -2**31, -2**31, 2**31 - 1]))
write("fuzz_box_record", "list_first", RECORD_HEADER + follower(1, 1, 1, [1, 2, 3, 4]))


# A reader under a hostile writer (fuzz_shrinking_mapping): the layout (0: frame exchange, 1: box
# channel), then steps of an operation (0 shrink, 1 regrow, 2 a header word, 3 any word) and three
# bytes of argument.
def steps(layout, *ops):
    return bytes([layout]) + b"".join(bytes([op]) + struct.pack("<I", arg)[:3] for op, arg in ops)


def word(offset, value):
    """The argument of a step that writes the word at offset: all zeros (value 0) or all ones (1)."""
    return next(offset + r for r in range(8) if (offset + r) % 3 == value)


SHRINK_AND_REGROW = [(0, 1), (1, 0), (0, 0), (1, 0), (0, 1000), (1, 0)]
# Into released, write_sequence, generation, a slot's lock and sequence; into the box channel's
# magic, head, reserved and the ring's first record.
EXCHANGE_WORDS = [(2, word(80, 1)), (2, word(72, 0)), (2, word(64, 1)), (2, word(256, 0)),
                  (2, word(264, 1))]
BOX_WORDS = [(2, word(0, 1)), (2, word(24, 1)), (2, word(32, 0)), (3, word(4096, 1))]
write("fuzz_shrinking_mapping", "exchange_shrink_regrow", steps(0, *SHRINK_AND_REGROW))
write("fuzz_shrinking_mapping", "exchange_words", steps(0, *EXCHANGE_WORDS))
write("fuzz_shrinking_mapping", "boxes_shrink_regrow", steps(1, *SHRINK_AND_REGROW))
write("fuzz_shrinking_mapping", "boxes_words", steps(1, *BOX_WORDS))
