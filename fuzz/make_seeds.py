#!/usr/bin/env python3
"""Writes the seed corpora (fuzz/corpus/<target>/). Run again after changing an
input layout; the fuzzers grow their own corpora from these beyond the repository."""
import os
import struct

HERE = os.path.dirname(os.path.abspath(__file__))
INT_MIN, INT_MAX = -2**31, 2**31 - 1
NAN, INF = float("nan"), float("inf")
SNAN = struct.unpack("<f", struct.pack("<I", 0x7FA00000))[0]
SUBNORMAL = struct.unpack("<f", struct.pack("<I", 0x00000010))[0]
FLT_MAX = struct.unpack("<f", struct.pack("<I", 0x7F7FFFFF))[0]


def f32(*values):
    out = b""
    for v in values:
        if v != v and v is SNAN:
            out += struct.pack("<I", 0x7FA00000)
        else:
            out += struct.pack("<f", v)
    return out


def i32(*values):
    return b"".join(struct.pack("<i", v) for v in values)


def write(target, name, data):
    d = os.path.join(HERE, "corpus", target)
    os.makedirs(d, exist_ok=True)
    with open(os.path.join(d, name), "wb") as f:
        f.write(data)


DEFAULT_BOX = (-1, -1, -1, 1, 1, 1)
ALL_ON = (0, 3.0, 1.5, 1, -2.0, 1.5, 90.0, -60.0)


def process(box, slots, offset, count, run_control, flags, vertices=()):
    return f32(*box) + f32(*slots) + f32(*offset) + i32(count, run_control) + bytes([flags]) + f32(*vertices)


def ramp(n):
    return [((i * 37) % 101) / 25.0 - 2.0 for i in range(n)]


write("process", "all_operators", process(DEFAULT_BOX, ALL_ON, (0.1, 0.2, -0.3), 30, 0, 0, ramp(30)))
for order in range(4):
    for mode in range(3):
        slots = (order, 2.0, 1.0, mode, 1.0, -1.5, 45.0, 30.0)
        write("process", f"order{order}_mode{mode}",
              process((-2, -1, -0.5, 2, 3, 0.5), slots, (0.25, 0.5, -1), 3 * 40 + mode, order, 2 * mode, ramp(40)))
write("process", "zero_x_extent", process((-2, -1, -1, -2, 1, 1), ALL_ON, (0, 0, 0), 12, 0, 0, ramp(12)))
write("process", "flat_cross_section", process((-1, 0, 0, 1, 0, 0), ALL_ON, (0, 0, 0), 12, 0, 0, ramp(12)))
write("process", "inverted_box", process((2, 1, 1, -2, -1, -1), ALL_ON, (0, 0, 0), 12, 0, 0, ramp(12)))
write("process", "nonfinite_parameters",
      process(DEFAULT_BOX, (NAN, INF, -INF, NAN, SNAN, FLT_MAX, INF, -FLT_MAX), (NAN, INF, 3e9), 9, 0, 0, ramp(9)))
write("process", "huge_parameters",
      process((-1e30, -1e30, -1, 1e30, 1e30, 1), (1, FLT_MAX, FLT_MAX, 2, 3e9, -3e9, 1e30, -1e30), (0, 0, 0), 15, 0, 0))
write("process", "odd_vertices",
      process(DEFAULT_BOX, ALL_ON, (0, 0, 0), 18, 0, 0,
              (NAN, 0.5, 0.5, SNAN, 0, 0, INF, -INF, 1, 0.0, -0.0, SUBNORMAL, FLT_MAX, -FLT_MAX, 1, 3e9, -3e9, 0.5)))
write("process", "count_ten_trailing", process(DEFAULT_BOX, ALL_ON, (0, 0, 0), 10, 1, 0, ramp(10)))
write("process", "count_eleven", process(DEFAULT_BOX, ALL_ON, (0, 0, 0), 11, INT_MAX, 0, ramp(11)))
write("process", "negative_run_control", process(DEFAULT_BOX, ALL_ON, (0, 0, 0), 12, -1, 0, ramp(12)))
write("process", "int_min_run_control", process(DEFAULT_BOX, ALL_ON, (0, 0, 0), 12, INT_MIN, 0, ramp(12)))
write("process", "null_buffer", process(DEFAULT_BOX, ALL_ON, (0, 0, 0), 300, 0, 1))
for count in (-1, -3, INT_MIN, 0, 1, 2):
    write("process", f"count_{count}".replace("-", "minus"), process(DEFAULT_BOX, ALL_ON, (0, 0, 0), count, 0, 0, ramp(4)))
write("process", "large_generated", process((-3, -1, -0.5, 5, 1.5, 0.5), ALL_ON, (0, 0.2, 0), 3001, 0, 14))
write("process", "empty", b"")

# call_sequence: opcode byte, then that call's fields.
def description(form, length):
    return bytes([0, form]) + i32(length)

def gpu(form, length):
    return bytes([1, form]) + i32(length)

def bound(*box):
    return bytes([5]) + f32(*box)

def set1(index_raw, value):
    return bytes([6]) + i32(index_raw) + f32(value)

def set3(index_raw, x, y, z):
    return bytes([7]) + i32(index_raw) + f32(x, y, z)

def proc(count, run_control, form, vertices=()):
    return bytes([8]) + i32(count, run_control) + bytes([form]) + f32(*vertices)

def idx(i):  # DecodeIndex: low bits 0 -> (raw >> 2) % 12 - 1
    return (i + 1) << 2

write("call_sequence", "host_order",
      description(0, 0) + description(1, 609) + gpu(0, 0) + gpu(1, 6) + bytes([3])
      + bound(-2, -1, -0.5, 2, 3, 0.5) + b"".join(set1(idx(i), v) for i, v in enumerate(ALL_ON))
      + set3(idx(8), 0.25, 0.5, -1) + proc(60, 0, 0) + bytes([4]))
write("call_sequence", "text_lengths",
      b"".join(description(1, n) for n in (0, 1, 10, 606, 607, 608, 609, 610, 1000))
      + b"".join(gpu(1, n) for n in (0, 1, 2, 4, 5, 6, 7, 100))
      + description(1, -1) + gpu(1, INT_MIN) + description(0, INT_MAX) + gpu(2, -5))
write("call_sequence", "bad_indices",
      set1(idx(-1), 5.0) + set1(idx(9), 5.0) + set1(2, 5.0) + set1(3, 5.0) + set1(7, 5.0)
      + set3(idx(10), 1, 2, 3) + set3(3, 1, 2, 3) + set1(idx(8), 2.0) + set3(idx(1), 2, 9, 9) + proc(30, 0, 0))
write("call_sequence", "nonfinite_state",
      bound(-2, -1, -1, -2, 1, 1) + set1(idx(1), INF) + set1(idx(6), NAN) + set1(idx(0), 2.9)
      + proc(31, 0, 2, (NAN, 1, 1, INF, 0, 0, SNAN, 0, 0)) + bound(-1, -1, -1, 1, 1, 1) + proc(32, 5, 2)
      + set1(idx(4), FLT_MAX) + proc(12, 0, 0) + proc(-4, 0, 0) + proc(INT_MIN, 0, 0) + proc(300, 0, 1)
      + proc(12, -1, 0) + bytes([2]))
write("call_sequence", "empty", b"")

HEADER = (
    "dummy line is neccesary\r\n"
    "# !name bend_taper_twist" + "\t" * 7 + "\r\n"
    "# !version 1" + "\t" * 10 + "\r\n"
    "# !ID 341 " + "\t" * 11 + "\r\n"
    "# !type displacement use cosine to fake taper twist\r\n"
    "# !int s_Effect_Order 0 [Bend-Taper-Twist|Taper-Twist-Bend|Taper-Bend-Twist|Twist-Bend-Taper] \r\n"
    "# !float s_Bend_Strength 0.0 [-100 100 -20 20]" + "\t" * 5 + "\r\n"
    "# !float s_Bend_Radius  1.0 [0 3]" + "\t" * 6 + "\r\n"
    "# !int s_Bend_Mode 1 [Stretch|Curve]" + "\t" * 7 + "\r\n"
    "# !float s_Left_Taper 0.0  [-10 10 -3 3]" + "\t" * 6 + "\r\n"
    "# !float s_Right_Taper 0.0 [-10 10 -3 3]" + "\t" * 6 + "\r\n"
    "# !angle s_Left_Twist 0.0 " + "\t" * 7 + "\r\n"
    "# !angle s_Right_Twist 0.0 " + "\t" * 7 + "\r\n"
    "# !point s_Center_Offset 0.0 [-5 5 -2 2]" + "\t" * 5 + "\r\n"
)
assert len(HEADER) == 607
write("host_input", "header", b"\x00" + HEADER.encode())
write("host_input", "header_lf_only", b"\x00" + HEADER.replace("\r\n", "\n").encode())
write("host_input", "header_cut", b"\x00" + HEADER[:300].encode())
write("host_input", "header_bad_lines",
      b"\x00" + b"x\r\n# !int s_A 0 [a|b\r\n# !float s_B zero [0 1]\r\n# !point\r\n# !bogus 1\r\n\x00tail")
OBJ = "v 0 0 0\nv 1 0 0\nv 0 1 0\nv 0 0 1\nf 1 2 3\nf 1 3 4\nf 2 3 4\n"
write("host_input", "obj_text", b"\x01" + OBJ.encode())
write("host_input", "obj_file", b"\x02" + OBJ.encode())
write("host_input", "obj_bad_index", b"\x02" + b"v 0 0 0\nv 1 0 0\nf 1 2 9\n")
# OBJ variants: 1 reads from memory (whole, in small chunks, written back), 2 as a file.
OBJ_VARIANTS = {
    "shared_vn": "v 0 0 0\nv 1 0 0\nv 1 1 0\nv 0 1 0\nvt 0 0\nvt 1 1\nvn 0 0 1\nf 1/1/1 2/2/1 3/2/1 4/1/1\n",
    "hard_edges": "v 0 0 0\nv 1 0 0\nv 0 1 0\nv 0 0 1\nvn 0 0 -1\nvn 0 -1 0\nvn -1 0 0\nvn 1 1 1\n"
                  "f 1//1 3//1 2//1\nf 1//2 2//2 4//2\nf 1//3 4//3 3//3\nf 2//4 3//4 4//4\n",
    "negative_indices": "g a\nv 0 0 0\nv 1 0 0\nv 1 1 0\nvn 0 0 1\nf -3//-1 -2//-1 -1//-1\n"
                        "g b\nv 2 0 0\nvn 0 1 0\nf -4//-2 -1//-1 2//1\n",
    "w_colours": "v 0 0 0 1\nv 1 0 0 0.5 0.1 0.2\nv 0 1 0 0.9 0.8 0.7\nf 1 2 3\nl 1 2\np 3\n",
    "continuation": "# C:\\models\\\nv 0 0 \\\n 0\nv 1 0 0\nv 0 \\\r\n 1 0\nf 1 2 \\\n 3\n",
    "inline_comments": "v 0 0 0 # origin\nv 1 0 0\nv 0 1 0\nf 1 2 3 # one\nmtllib a.mtl b.mtl\nusemtl m\n",
    "no_final_newline": "v 0 0 0\nv 1 0 0\nv 0 1 0\nvn 0 0 1\nf 1//1 2//1 3//1",
    "bad_number": "v 0 0 0\nv 1 0 1e\nv 0 1 0\nf 1 2 3\n",
    "bad_corner": "v 0 0 0\nv 1 0 0\nv 0 1 0\nf 1/1/1/1 2 3\n",
    "negative_before_start": "v 0 0 0\nf -1 -2 -3\n",
    "two_corners": "v 0 0 0\nv 1 0 0\nf 1 2\n",
}
for name, text in OBJ_VARIANTS.items():
    write("host_input", "obj_" + name, b"\x01" + text.encode())
write("host_input", "obj_crlf", b"\x01" + OBJ_VARIANTS["shared_vn"].replace("\n", "\r\n").encode())
write("host_input", "obj_bom", b"\x02\xef\xbb\xbf" + OBJ.encode())
write("host_input", "obj_cr_only", b"\x01" + OBJ.replace("\n", "\r").encode())
write("host_input", "obj_utf16le", b"\x02\xff\xfe" + OBJ.encode("utf-16-le"))
write("host_input", "obj_utf16be", b"\x01\xfe\xff" + OBJ.encode("utf-16-be"))
write("host_input", "obj_utf16_unmarked", b"\x01" + OBJ.encode("utf-16-le"))
PLY = ("ply\nformat ascii 1.0\nelement vertex 3\nproperty float x\nproperty float y\nproperty float z\n"
       "element face 1\nproperty list uchar int vertex_indices\nend_header\n0 0 0\n1 0 0\n0 1 0\n3 0 1 2\n")
write("host_input", "ply_ascii", b"\x03" + PLY.encode())
PLY_BIN = ("ply\nformat binary_little_endian 1.0\nelement vertex 3\nproperty float x\nproperty float y\n"
           "property float z\nelement face 1\nproperty list uchar int vertex_indices\nend_header\n").encode()
PLY_BIN += f32(0, 0, 0, 1, 0, 0, 0, 1, 0) + bytes([3]) + i32(0, 1, 2)
write("host_input", "ply_binary", b"\x03" + PLY_BIN)
STL = ("solid t\nfacet normal 0 0 1\nouter loop\nvertex 0 0 0\nvertex 1 0 0\nvertex 0 1 0\nendloop\n"
       "endfacet\nendsolid t\n")
write("host_input", "stl_ascii", b"\x04" + STL.encode())
STL_BIN = b"\x00" * 80 + struct.pack("<I", 1) + f32(0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 1, 0) + b"\x00\x00"
write("host_input", "stl_binary", b"\x04" + STL_BIN)
write("host_input", "stl_binary_truncated", b"\x04" + STL_BIN[:100])
