"""The deformation module as this add-on hosts it: loaded with ctypes, its header parsed
from the text it returns, and its calls wrapped for float32 arrays. No bpy here, so the
parser can be checked in any Python."""

import ctypes
import math
import os
import sys

import numpy as np

INT, FLOAT, ANGLE, POINT = "int", "float", "angle", "point"

# Values the module acts on that its header leaves unlabelled, named as deformhost names
# them: (identifier, value, label). A declaration gets one only when its header labels
# exactly the values below it.
TOOL_LABELS = (("s_Bend_Mode", 2, "Spatial"),)

ENTRY_NAMES = (
    "Description",
    "GPUShader",
    "GetProperties",
    "InstanceSetup",
    "InstanceSetdown",
    "SetBound",
    "SetParameter1f",
    "SetParameter3f",
    "Process",
)


class ModuleError(Exception):
    """A module that cannot be loaded or whose header does not parse; the text says why."""


class ParamDecl:
    def __init__(self, kind, identifier, default, labels, ranges, line):
        self.kind = kind
        self.identifier = identifier
        self.default = default
        self.labels = labels
        self.ranges = ranges
        self.line = line

    def __repr__(self):
        return "ParamDecl(%r, %r, %r, %r, %r)" % (self.kind, self.identifier, self.default, self.labels, self.ranges)


class Header:
    def __init__(self):
        self.name = ""
        self.version = ""
        self.id = ""
        self.type = ""
        self.params = []  # slot order


class HeaderError(ModuleError):
    def __init__(self, line, reason):
        self.line = line
        self.reason = reason
        super().__init__(reason if line <= 0 else "line %d: %s" % (line, reason))


def _blank(c):
    return c in " \t"


def _trim_right(s):
    return s.rstrip(" \t\r")


def _fields(s):
    return [f for f in s.replace("\t", " ").split(" ") if f]


def _number(token):
    # strtod's syntax for decimal numbers; no inf or nan, as the tool's parser refuses them.
    if not token or len(token) > 64:
        return None
    try:
        v = float(token)
    except ValueError:
        return None
    lowered = token.lower()
    if "inf" in lowered or "nan" in lowered or "_" in token or not math.isfinite(v):
        return None
    return v


def _integer(token):
    digits = token[1:] if token[:1] in "+-" else token
    if not digits or len(token) > 10 or not all("0" <= c <= "9" for c in digits):
        return None
    return _number(token)


def _declaration(kind, rest, line):
    has_list = False
    items = ""
    open_at = rest.find("[")
    if open_at >= 0:
        close = rest.find("]", open_at)
        if close < 0:
            raise HeaderError(line, "'[' without a closing ']'")
        if _trim_right(rest[close + 1 :]):
            raise HeaderError(line, "text after the closing ']'")
        items = rest[open_at + 1 : close]
        rest = rest[:open_at]
        has_list = True
    elif "]" in rest:
        raise HeaderError(line, "']' without an opening '['")
    fields = _fields(rest)
    if not fields:
        raise HeaderError(line, "missing identifier")
    if len(fields) == 1:
        raise HeaderError(line, "missing default value for '%s'" % fields[0])
    if len(fields) > 2:
        raise HeaderError(line, "unexpected field '%s'" % fields[2])
    default = _integer(fields[1]) if kind == INT else _number(fields[1])
    if default is None:
        raise HeaderError(
            line, "default '%s' is not %s" % (fields[1], "an integer" if kind == INT else "a number")
        )
    labels, ranges = [], []
    if kind == ANGLE:
        if has_list:
            raise HeaderError(line, "an angle takes no bracket list")
    elif kind == INT:
        if not has_list:
            raise HeaderError(line, "an int needs a [label|label...] list")
        for label in items.split("|"):
            if not label:
                raise HeaderError(line, "empty label in the list")
            if any(_blank(c) for c in label):
                raise HeaderError(line, "blank inside label '%s'" % label)
            labels.append(label)
    else:
        if not has_list:
            raise HeaderError(line, "a %s needs a [min max] list" % kind)
        numbers = _fields(items)
        if len(numbers) not in (2, 4):
            raise HeaderError(line, "range list needs 2 or 4 numbers, found %d" % len(numbers))
        for n in numbers:
            v = _number(n)
            if v is None:
                raise HeaderError(line, "range value '%s' is not a number" % n)
            ranges.append(v)
        for i in range(0, len(ranges), 2):
            if ranges[i] > ranges[i + 1]:
                raise HeaderError(line, "range minimum above its maximum")
    return ParamDecl(kind, fields[0], default, labels, ranges, line)


def parse_header(text):
    """Parses the module's header text by deformhost's rules: lines end in CR LF or LF, the
    text stops at the first NUL, fields are separated by runs of blanks, the first line may
    be free text and every other non-blank line is a '# !keyword ...' directive. Raises
    HeaderError with the line and the reason."""
    text = text.split("\0", 1)[0]
    if not _trim_right(text):
        raise HeaderError(0, "header text is empty")
    header = Header()
    seen = set()
    have_name = False
    for number, raw in enumerate(text.split("\n"), start=1):
        line = _trim_right(raw)
        if "\r" in line:
            raise HeaderError(number, "carriage return inside the line")
        if not line:
            continue
        if not line.startswith("# !"):
            if number == 1:
                continue
            raise HeaderError(number, "expected a '# !' directive")
        body = line[3:]
        end = 0
        while end < len(body) and not _blank(body[end]):
            end += 1
        keyword = body[:end]
        rest = body[end + 1 :]
        if not keyword:
            raise HeaderError(number, "missing keyword after '# !'")
        if keyword in ("name", "version", "ID", "type"):
            attribute = "id" if keyword == "ID" else keyword
            if getattr(header, attribute):
                raise HeaderError(number, "'%s' given twice" % keyword)
            f = _fields(rest)
            if not f:
                raise HeaderError(number, "'%s' has no value" % keyword)
            if keyword == "type":
                value = rest.lstrip(" \t")
            elif len(f) > 1:
                raise HeaderError(number, "'%s' takes one value" % keyword)
            else:
                value = f[0]
            setattr(header, attribute, value)
            have_name = have_name or keyword == "name"
            continue
        if keyword not in (INT, FLOAT, ANGLE, POINT):
            raise HeaderError(number, "unknown keyword '%s'" % keyword)
        decl = _declaration(keyword, rest, number)
        if decl.identifier in seen:
            raise HeaderError(number, "parameter '%s' declared twice" % decl.identifier)
        seen.add(decl.identifier)
        header.params.append(decl)
    if not have_name:
        raise HeaderError(0, "no '# !name' directive")
    if not header.params:
        raise HeaderError(0, "no parameter declarations")
    for decl in header.params:
        for identifier, value, label in TOOL_LABELS:
            if decl.kind == INT and decl.identifier == identifier and len(decl.labels) == value:
                decl.labels.append(label)
    return header


def module_file_name():
    return "bend_taper_twist.dll" if sys.platform == "win32" else "bend_taper_twist.so"


class Module:
    """One loaded module and its parsed header. The module holds one box and one parameter
    table for the process: set and process one object at a time."""

    def __init__(self, path):
        self.path = path
        if not os.path.exists(path):
            raise ModuleError("cannot load module '%s': no such file" % path)
        if not os.path.isfile(path):
            raise ModuleError("cannot load module '%s': not a regular file" % path)
        try:
            self._lib = ctypes.CDLL(path)
        except OSError as e:
            raise ModuleError("cannot load module '%s': %s" % (path, e)) from None
        missing = [n for n in ENTRY_NAMES if not hasattr(self._lib, n)]
        if missing:
            raise ModuleError("'%s' is not the deformation module: it lacks %s" % (path, ", ".join(missing)))
        lib = self._lib
        c_float, c_int = ctypes.c_float, ctypes.c_int32
        lib.Description.argtypes = [ctypes.c_char_p, c_int]
        lib.Description.restype = c_int
        for name in ("GetProperties", "InstanceSetup", "InstanceSetdown"):
            getattr(lib, name).argtypes = []
            getattr(lib, name).restype = None
        lib.SetBound.argtypes = [c_float] * 6
        lib.SetBound.restype = None
        lib.SetParameter1f.argtypes = [c_int, c_float]
        lib.SetParameter1f.restype = ctypes.c_bool
        lib.SetParameter3f.argtypes = [c_int, c_float, c_float, c_float]
        lib.SetParameter3f.restype = ctypes.c_bool
        lib.Process.argtypes = [ctypes.POINTER(c_float), c_int, c_int]
        lib.Process.restype = None
        size = lib.Description(None, 0)
        if not 0 < size <= 1 << 20:
            raise ModuleError("module '%s': Description gives a size of %d" % (path, size))
        buffer = ctypes.create_string_buffer(size)
        lib.Description(buffer, size)
        text = buffer.raw.decode("utf-8", errors="replace")
        try:
            self.header = parse_header(text)
        except HeaderError as e:
            raise ModuleError("module '%s': its header does not parse: %s" % (path, e)) from None

    def deform(self, box_lo, box_hi, values, xyz):
        """SetBound, the setters in slot order and one Process call, on a C-contiguous
        float32 array of x, y, z triples, in place. values[n] is slot n's value: a float,
        or three for the point kind."""
        assert xyz.dtype == np.float32 and xyz.flags.c_contiguous
        lib = self._lib
        lib.InstanceSetup()
        lib.SetBound(*(float(v) for v in box_lo), *(float(v) for v in box_hi))
        for slot, (decl, value) in enumerate(zip(self.header.params, values)):
            if decl.kind == POINT:
                lib.SetParameter3f(slot, *(float(v) for v in value))
            else:
                lib.SetParameter1f(slot, float(value))
        count = xyz.size - xyz.size % 3
        for first in range(0, count, _CHUNK):
            n = min(_CHUNK, count - first)
            pointer = xyz.reshape(-1)[first:].ctypes.data_as(ctypes.POINTER(ctypes.c_float))
            lib.Process(pointer, n, 0)
        lib.InstanceSetdown()


# Whole vertices only, as many as one call's 32-bit float count holds.
_CHUNK = ((2**31 - 1) // 3) // 1024 * 1024 * 3
