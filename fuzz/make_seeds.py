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


# PLY: every encoding, type and layout the reader takes, and the refusals it gives.
PLY_TYPES = {"char": "b", "int8": "b", "uchar": "B", "uint8": "B", "short": "h", "int16": "h",
             "ushort": "H", "uint16": "H", "int": "i", "int32": "i", "uint": "I", "uint32": "I",
             "float": "f", "float32": "f", "double": "d", "float64": "d"}


def ply(encoding, elements, header_extra="", line_end="\n"):
    """elements: (name, [(type, name) or ("list", count_type, item_type, name)], records), each
    record the values in file order (a list gives its count, then its items)."""
    head = "ply" + line_end + "format " + encoding + " 1.0" + line_end + header_extra
    for name, props, records in elements:
        head += "element %s %d%s" % (name, len(records), line_end)
        for p in props:
            head += ("property list %s %s %s" % p[1:] if p[0] == "list" else "property %s %s" % p) + line_end
    head += "end_header" + line_end
    order = ">" if encoding == "binary_big_endian" else "<"
    body = b""
    for name, props, records in elements:
        for record in records:
            values = list(record)
            tokens = []
            for p in props:
                if p[0] == "list":
                    n = values.pop(0)
                    tokens.append((p[1], n))
                    tokens += [(p[2], values.pop(0)) for _ in range(n)]
                else:
                    tokens.append((p[0], values.pop(0)))
            if encoding == "ascii":
                body += (" ".join(repr(v) if isinstance(v, float) else str(v) for _, v in tokens) + line_end).encode()
            else:
                body += b"".join(struct.pack(order + PLY_TYPES[t], v) for t, v in tokens)
    return head.encode() + body


BOX = [(x, y, z) for z in (-0.5, 0.5) for y in (-0.5, 0.5) for x in (-1.0, 1.0)]
QUADS = [(0, 2, 3, 1), (4, 5, 7, 6), (0, 1, 5, 4), (2, 6, 7, 3), (0, 4, 6, 2), (1, 3, 7, 5)]
XYZ = [("float", "x"), ("float", "y"), ("float", "z")]
NORMALS = [("float", "nx"), ("float", "ny"), ("float", "nz")]
FACES = ("face", [("list", "uchar", "int", "vertex_indices")], [(4,) + q for q in QUADS])
SCANNER = [("vertex", XYZ + NORMALS + [("uchar", c) for c in ("red", "green", "blue", "alpha")],
            [p + (p[0], p[1], p[2], 10 * i, 20, 30, 255) for i, p in enumerate(BOX)]), FACES]
write("host_input", "ply_ascii_comments_normals_crlf",
      b"\x03" + ply("ascii", SCANNER, "comment scanner\r\nobj_info scan 3\r\n", "\r\n"))
write("host_input", "ply_le_normals_colours", b"\x03" + ply("binary_little_endian", SCANNER, "comment c\n"))
CAD = [("material", [("float", "ambient"), ("uchar", "shininess")], [(0.25, 8)]),
       ("vertex", [("double", "x"), ("double", "y"), ("double", "z")] +
        [("float", c) for c in ("red", "green", "blue", "alpha")],
        [(p[0] * 1.000000001, p[1], p[2], 0.5, 0.25, 0.125, 1.0) for p in BOX]),
       ("face", [("list", "uchar", "uint", "vertex_indices"), ("int", "material_index")],
        [(3, q[0], q[1], q[2], 0) for q in QUADS] + [(3, q[0], q[2], q[3], 0) for q in QUADS]),
       ("edge", [("int", "vertex1"), ("int", "vertex2")], [(0, 1), (1, 3)])]
write("host_input", "ply_le_double_positions_extra_elements", b"\x03" + ply("binary_little_endian", CAD, "obj_info cad\n"))
write("host_input", "ply_be_double_positions_extra_elements", b"\x03" + ply("binary_big_endian", CAD))
EVERY = [("face", [("list", "uint16", "uint32", "vertex_index"), ("uchar", "flags")],
          [(3, 0, 1, 2, 1), (3, 2, 1, 0, 0), (5, 1, 2, 6, 5, 3, 7), (1, 7, 0), (0, 0), (3, 0, 1, 3, 0),
           (3, 0, 1, 4, 0), (3, 1, 0, 6, 0), (4, 2, 2, 3, 3, 0)]),
         ("vertex", [("float32", "x"), ("float64", "y"), ("float", "z"), ("float64", "nx"), ("float32", "ny"),
                     ("double", "nz"), ("int8", "a"), ("uint8", "b"), ("int16", "c"), ("uint16", "d"),
                     ("int32", "e"), ("uint32", "f")],
          [p + (1.0, 0.0, 0.0, -128, 255, -32768, 65535, -2**31, 2**32 - 1) for p in BOX]),
         ("custom", [("list", "int8", "float64", "weights"), ("list", "uint32", "int16", "ids")],
          [(0, 3, -1, 0, 7), (2, 0.5, -1e300, 0)]),
         ("empty", [("float", "nothing")], [])]
write("host_input", "ply_be_every_type", b"\x03" + ply("binary_big_endian", EVERY, "comment every type\n"))
write("host_input", "ply_ascii_every_type", b"\x03" + ply("ascii", EVERY))
TEXCOORDS = [("vertex", XYZ + [("list", "uchar", "float", "texcoord")] + NORMALS,
              [p + ((2, 0.25, 0.75) if i != 3 else (0,)) + (0.0, 0.0, 1.0) for i, p in enumerate(BOX)]),
             ("face", [("list", "int", "int", "vertex_indices")], [(4,) + q for q in QUADS])]
write("host_input", "ply_le_vertex_lists", b"\x03" + ply("binary_little_endian", TEXCOORDS))
write("host_input", "ply_ascii_vertex_lists", b"\x03" + ply("ascii", TEXCOORDS))
TRIANGLE = [("vertex", XYZ, [(0.0, 0.0, 0.0), (1.0, 0.0, 0.0), (0.0, 1.0, 0.0)]),
            ("face", [("list", "uchar", "int", "vertex_indices")], [(3, 0, 1, 2)])]
good = ply("binary_little_endian", TRIANGLE)
write("host_input", "ply_le_truncated", b"\x03" + good[:-7])
write("host_input", "ply_le_list_past_end", b"\x03" + good[:-13] + b"\xff" + good[-12:])
write("host_input", "ply_le_index_out_of_range", b"\x03" + good[:-4] + struct.pack("<i", 3))
write("host_input", "ply_le_huge_counts",
      b"\x03" + good.replace(b"vertex 3", b"vertex 4000000000").replace(b"face 1", b"face 4294967295"))
write("host_input", "ply_ascii_huge_count",
      b"\x03" + ply("ascii", TRIANGLE).replace(b"vertex 3", b"vertex 999999999999"))
write("host_input", "ply_ascii_not_a_number", b"\x03" + ply("ascii", TRIANGLE).replace(b"1.0 0.0 0.0", b"1.0 zero 0.0"))
write("host_input", "ply_ascii_negative_index", b"\x03" + ply("ascii", TRIANGLE).replace(b"3 0 1 2", b"3 0 -1 2"))
# Hostile shapes: a header of many elements with no records (once read in quadratic
# time), one face of thousands of corners over three vertices, CR-only line ends, and an
# exporter's note without "comment" (both refused).
MANY_EMPTY = "".join("element e%d 0\nproperty float a\n" % i for i in range(2000))
write("host_input", "ply_ascii_many_empty_elements",
      b"\x03" + PLY.replace("end_header\n", MANY_EMPTY + "end_header\n").encode())
LONG_FACE = [("vertex", XYZ, [(0.0, 0.0, 0.0), (1.0, 0.0, 0.0), (0.0, 1.0, 0.0)]),
             ("face", [("list", "int", "int", "vertex_indices")], [(5000,) + tuple(i % 3 for i in range(5000))])]
write("host_input", "ply_le_face_of_5000_corners", b"\x03" + ply("binary_little_endian", LONG_FACE))
write("host_input", "ply_ascii_face_of_5000_corners", b"\x03" + ply("ascii", LONG_FACE))
write("host_input", "ply_ascii_cr_only", b"\x03" + PLY.replace("\n", "\r").encode())
write("host_input", "ply_ascii_exporter_note_without_comment",
      b"\x03" + PLY.replace("format ascii 1.0\n", "format ascii 1.0\nCreated by Mesh Exporter 2.1\n").encode())
STL = ("solid t\nfacet normal 0 0 1\nouter loop\nvertex 0 0 0\nvertex 1 0 0\nvertex 0 1 0\nendloop\n"
       "endfacet\nendsolid t\n")
write("host_input", "stl_ascii", b"\x04" + STL.encode())
STL_BIN = b"\x00" * 80 + struct.pack("<I", 1) + f32(0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 1, 0) + b"\x00\x00"
write("host_input", "stl_binary", b"\x04" + STL_BIN)
write("host_input", "stl_binary_truncated", b"\x04" + STL_BIN[:100])
# Exporters' variants: several solids with CRLF, tabs, upper case and a byte order mark;
# a binary header beginning "solid" with colour attribute bytes; the refusals' edges.
STL_SOLIDS = ("\xef\xbb\xbfsolid Part A\r\n  facet normal 0.000000e+00 0.000000e+00 -1.000000e+00\r\n"
              "    outer loop\r\n      vertex -2.000000e+00 0.000000e+00 0.000000e+00\r\n"
              "      vertex 1.000000e+00 0.000000e+00 0.000000e+00\r\n"
              "      vertex 0.000000e+00 1.000000e+00 0.000000e+00\r\n    endloop\r\n  endfacet\r\n"
              "endsolid Part A\r\nsolid\tb\n\tFACET NORMAL 0 0 0\n\t\tOUTER LOOP\n\t\t\tVERTEX 1 1 1\n"
              "\t\t\tVERTEX 1 1 1\n\t\t\tVERTEX +2.5 -0 1e-3\n\t\tENDLOOP\n\tENDFACET\nendsolid\n")
write("host_input", "stl_ascii_solids", b"\x04" + STL_SOLIDS.encode("latin-1"))
write("host_input", "stl_ascii_cr", b"\x04" + STL.replace("\n", "\r").encode())
write("host_input", "stl_ascii_two_vertices", b"\x04" + STL.replace("vertex 0 1 0\n", "").encode())
write("host_input", "stl_ascii_no_endsolid", b"\x04" + STL[:STL.index("endsolid")].encode())
write("host_input", "stl_ascii_not_a_number", b"\x04" + STL.replace("vertex 1 0 0", "vertex 1 nan1 0").encode())
STL_CAD = (b"solid part exported by a CAD system".ljust(80, b" ") + struct.pack("<I", 2)
           + f32(0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 1, 0) + b"\x1f\x7c"
           + f32(0, 0, 0, 1, 1, 1, 1, 1, 1, 2, 0, NAN) + b"\xff\xff")
write("host_input", "stl_binary_solid_header", b"\x04" + STL_CAD)
write("host_input", "stl_binary_one_byte_long", b"\x04" + STL_CAD + b"\x00")
write("host_input", "stl_binary_huge_count", b"\x04" + STL_BIN[:80] + struct.pack("<I", 0xFFFFFFFF) + STL_BIN[84:])
write("host_input", "stl_binary_no_facets", b"\x04" + STL_BIN[:80] + struct.pack("<I", 0))


# glTF: selector 5 a .gltf, 6 a .glb (the rest of the input is the file).
def gltf_model(buffer_uri=None):
    import base64
    import json
    ring = [(-0.5, -0.5), (0.5, -0.5), (0.5, 0.5), (-0.5, 0.5)]
    vertex = b""  # position, normal, tangent: 40 bytes, interleaved
    for x in (-1.0, 0.0, 1.0):
        for y, z in ring:
            vertex += f32(x, y, z, 0, y * 1.4142135, z * 1.4142135, 1, 0, 0, 1)
    indices = b"".join(struct.pack("<H", i) for r in range(2) for k in range(4)
                       for i in (4 * r + k, 4 * r + k + 4, 4 * r + (k + 1) % 4 + 4,
                                 4 * r + k, 4 * r + (k + 1) % 4 + 4, 4 * r + (k + 1) % 4))
    displacement = f32(*([0.0] * 24 + [-0.25, 0.0, 0.0] * 4))
    sparse_indices, sparse_values = bytes([1, 5, 0, 0]), f32(0.0, 0.125, 0.0, 0.0, -0.125, 0.0)
    blob = vertex + indices + displacement + sparse_indices + sparse_values
    o_idx = len(vertex)
    o_disp = o_idx + len(indices)
    o_si = o_disp + len(displacement)
    o_sv = o_si + len(sparse_indices)
    doc = {
        "asset": {"version": "2.0"},
        "scene": 0,
        "scenes": [{"nodes": [0]}],
        "nodes": [{"mesh": 0, "children": [1], "rotation": [0, 0, 0.7071068, 0.7071068]},
                  {"mesh": 0, "matrix": [1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 3, 0, 0, 1], "children": [0]}],
        "meshes": [{"primitives": [{"attributes": {"POSITION": 0, "NORMAL": 1, "TANGENT": 2}, "indices": 3,
                                    "targets": [{"POSITION": 4}, {"POSITION": 5}]}], "weights": [0.5, 0.5]}],
        "accessors": [
            {"bufferView": 0, "componentType": 5126, "count": 12, "type": "VEC3",
             "min": [-1, -0.5, -0.5], "max": [1, 0.5, 0.5]},
            {"bufferView": 0, "byteOffset": 12, "componentType": 5126, "count": 12, "type": "VEC3"},
            {"bufferView": 0, "byteOffset": 24, "componentType": 5126, "count": 12, "type": "VEC4"},
            {"bufferView": 1, "componentType": 5123, "count": 48, "type": "SCALAR"},
            {"bufferView": 2, "componentType": 5126, "count": 12, "type": "VEC3",
             "min": [-0.25, 0, 0], "max": [0, 0, 0]},
            {"componentType": 5126, "count": 12, "type": "VEC3", "min": [0, -0.125, 0], "max": [0, 0.125, 0],
             "sparse": {"count": 2, "indices": {"bufferView": 3, "componentType": 5121},
                        "values": {"bufferView": 4}}}],
        "bufferViews": [{"buffer": 0, "byteLength": len(vertex), "byteStride": 40},
                        {"buffer": 0, "byteOffset": o_idx, "byteLength": len(indices)},
                        {"buffer": 0, "byteOffset": o_disp, "byteLength": len(displacement)},
                        {"buffer": 0, "byteOffset": o_si, "byteLength": 2},
                        {"buffer": 0, "byteOffset": o_sv, "byteLength": len(sparse_values)}],
        "buffers": [{"byteLength": len(blob)}],
        "images": [{"uri": "textures/a%20b.png"}],
        "extras": {"kept": [1.50, "caf\u00e9"]},
    }
    if buffer_uri == "data":
        doc["buffers"][0]["uri"] = "data:application/octet-stream;base64," + base64.b64encode(blob).decode()
    elif buffer_uri is not None:
        doc["buffers"][0]["uri"] = buffer_uri
    return doc, blob


def glb(doc, blob):
    import json
    j = json.dumps(doc).encode()
    j += b" " * (-len(j) % 4)
    blob += b"\0" * (-len(blob) % 4)
    return (struct.pack("<III", 0x46546C67, 2, 28 + len(j) + len(blob)) + struct.pack("<I", len(j)) + b"JSON" + j
            + struct.pack("<I", len(blob)) + b"BIN\0" + blob)


def gltf_seeds():
    import json
    doc, blob = gltf_model("data")
    write("host_input", "gltf_embedded", b"\x05" + json.dumps(doc, indent=1).encode())
    doc, _ = gltf_model("missing.bin")
    write("host_input", "gltf_external_missing", b"\x05" + json.dumps(doc).encode())
    doc, blob = gltf_model()
    write("host_input", "glb_interleaved_morph", b"\x06" + glb(doc, blob))
    shared = json.loads(json.dumps(doc))
    shared["meshes"].append({"primitives": [{"attributes": {"POSITION": 0}, "indices": 3}]})
    shared["accessors"].append({"bufferView": 0, "byteOffset": 160, "componentType": 5126, "count": 4,
                                "type": "VEC3"})
    shared["meshes"].append({"primitives": [{"attributes": {"POSITION": 6}, "mode": 5}]})
    write("host_input", "glb_shared_positions", b"\x06" + glb(shared, blob))
    write("host_input", "glb_cut", b"\x06" + glb(doc, blob)[:300])
    # Hostile shapes: buffer URIs naming files the model does not own, however spelt.
    for name, uri in [("percent_absolute", "%2Fetc%2Fpasswd"), ("up_chain", "../" * 30 + "etc/passwd"),
                      ("percent_up_chain", "%2E%2E%2F" * 30 + "etc%2Fpasswd"),
                      ("file_scheme", "file:///etc/passwd"), ("percent_scheme", "file%3A%2F%2F%2Fetc%2Fpasswd"),
                      ("percent_drive", "C%3A%5CWindows%5Cwin.ini"), ("percent_share", "%5C%5Cserver%5Cshare%5Cm.bin")]:
        bad, _ = gltf_model(uri)
        write("host_input", "gltf_uri_" + name, b"\x05" + json.dumps(bad).encode())
    # A buffer shorter than what stores it (the BIN chunk, a data URI).
    longer = json.loads(json.dumps(doc))
    write("host_input", "glb_bin_longer_than_byte_length", b"\x06" + glb(longer, blob + bytes(4096)))
    embedded, _ = gltf_model("data")
    embedded["buffers"][0]["uri"] = "data:application/octet-stream;base64," + \
        __import__("base64").b64encode(blob + bytes(300)).decode()
    write("host_input", "gltf_data_longer_than_byte_length", b"\x05" + json.dumps(embedded).encode())
    # Many primitives over one index accessor, some through accessors of the very same bytes.
    many = json.loads(json.dumps(doc))
    many["accessors"] += [dict(many["accessors"][0]), dict(many["accessors"][3])]
    many["meshes"][0]["primitives"] += [{"attributes": {"POSITION": 6 if k % 2 else 0}, "indices": 7 if k % 3 else 3}
                                        for k in range(64)]
    write("host_input", "glb_shared_indices", b"\x06" + glb(many, blob))
    # Many nodes placing one mesh.
    placed = json.loads(json.dumps(doc))
    placed["nodes"] = [{"mesh": 0, "translation": [k % 16, k // 16, 0]} for k in range(256)]
    placed["scenes"] = [{"nodes": list(range(256))}]
    write("host_input", "glb_many_instances", b"\x06" + glb(placed, blob))
    # One-vertex POSITION accessors over the interleaved run's vertices (sharing them), and
    # then one over its tangents' bytes.
    singles = json.loads(json.dumps(doc))
    for k in range(12):
        singles["accessors"].append({"bufferView": 0, "byteOffset": 40 * k, "componentType": 5126, "count": 1,
                                     "type": "VEC3"})
        singles["meshes"].append({"primitives": [{"attributes": {"POSITION": len(singles["accessors"]) - 1}}]})
    write("host_input", "glb_overlap_singles", b"\x06" + glb(singles, blob))
    singles["accessors"][-1]["byteOffset"] = 40 * 11 + 24
    write("host_input", "glb_overlap_single_clash", b"\x06" + glb(singles, blob))


gltf_seeds()
