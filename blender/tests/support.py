"""What the add-on's tests share: their arguments, the add-on installed from its zip into
the clean user folder Blender was started with, meshes made for a test, and the
independent host, deformhost, run on OBJ files written from Blender's own float32
coordinates."""

import argparse
import os
import subprocess
import sys

import bpy
import numpy as np

ADDON = "bend_taper_twist"


def arguments():
    parser = argparse.ArgumentParser()
    parser.add_argument("--zip", required=True)
    parser.add_argument("--deformhost", required=True)
    parser.add_argument("--work", required=True)
    argv = sys.argv[sys.argv.index("--") + 1 :] if "--" in sys.argv else []
    return parser.parse_args(argv)


ARGS = arguments()


def install_addon():
    bpy.ops.preferences.addon_install(filepath=ARGS.zip)
    bpy.ops.preferences.addon_enable(module=ADDON)


def float_text(v):
    # The shortest text that reads back as the same float32.
    return str(np.float32(v))


def coordinates(collection):
    xyz = np.empty(3 * len(collection), np.float32)
    collection.foreach_get("co", xyz)
    return xyz.reshape(-1, 3)


def tube_mesh(name, rings=17, sides=10, length=3.0, radius=0.6, offset=(0.4, -0.25, 0.15), tilt=0.2):
    """A closed tube along x, off the origin and a little tilted, so that the box is off
    centre on every axis; quads around, an n-gon at each end."""
    verts = []
    for i in range(rings):
        x = -length / 2 + length * i / (rings - 1)
        for j in range(sides):
            a = 2 * np.pi * j / sides
            y, z = radius * np.cos(a), 0.7 * radius * np.sin(a)
            verts.append((x + offset[0] + tilt * y, y + offset[1] + tilt * x, z + offset[2]))
    faces = []
    for i in range(rings - 1):
        for j in range(sides):
            k = (j + 1) % sides
            faces.append((i * sides + j, i * sides + k, (i + 1) * sides + k, (i + 1) * sides + j))
    faces.append(tuple(reversed(range(sides))))
    faces.append(tuple((rings - 1) * sides + j for j in range(sides)))
    mesh = bpy.data.meshes.new(name)
    mesh.from_pydata(verts, [], faces)
    mesh.update()
    obj = bpy.data.objects.new(name, mesh)
    bpy.context.scene.collection.objects.link(obj)
    return obj


def select_only(*objects):
    for o in bpy.context.scene.objects:
        o.select_set(False)
    for o in objects:
        o.select_set(True)
    if objects:
        bpy.context.view_layer.objects.active = objects[0]


def write_obj(path, xyz, faces=(), corner_normals=None):
    """v lines of the float32 coordinates; with corner normals one vn per corner."""
    with open(path, "w") as f:
        for p in xyz:
            f.write("v %s %s %s\n" % tuple(float_text(c) for c in p))
        if corner_normals is not None:
            for n in corner_normals:
                f.write("vn %s %s %s\n" % tuple(float_text(c) for c in n))
        corner = 0
        for face in faces:
            if corner_normals is None:
                f.write("f " + " ".join(str(v + 1) for v in face) + "\n")
            else:
                f.write("f " + " ".join("%d//%d" % (v + 1, corner + k + 1) for k, v in enumerate(face)) + "\n")
            corner += len(face)


def read_obj(path):
    """The v lines as float32 (shortest text, so float then float32 gives the bits), and
    the normal of each face corner in order, where the faces name one."""
    verts, normals, corners = [], [], []
    with open(path) as f:
        for line in f:
            fields = line.split()
            if not fields:
                continue
            if fields[0] == "v":
                verts.append([float(t) for t in fields[1:4]])
            elif fields[0] == "vn":
                normals.append([float(t) for t in fields[1:4]])
            elif fields[0] == "f":
                for c in fields[1:]:
                    parts = c.split("/")
                    if len(parts) == 3 and parts[2]:
                        corners.append(normals[int(parts[2]) - 1])
    return np.array(verts, np.float64).astype(np.float32), np.array(corners, np.float64)


def deformhost_apply(xyz, settings, axis="X", recenter=False, faces=(), corner_normals=None, tag="run"):
    """deformhost apply on an OBJ of these coordinates; returns its vertices (and corner
    normals) read back."""
    src = os.path.join(ARGS.work, tag + "_in.obj")
    dst = os.path.join(ARGS.work, tag + "_out.obj")
    write_obj(src, xyz, faces, corner_normals)
    command = [ARGS.deformhost, "apply", src, "-o", dst, "-q", "--axis", axis.lower()]
    for name, value in settings.items():
        if isinstance(value, (tuple, list)):
            text = ",".join(float_text(c) for c in value)
        elif isinstance(value, str):
            text = value
        else:
            text = float_text(value)
        command += ["--set", "%s=%s" % (name, text)]
    if recenter:
        command.append("--recenter")
    if corner_normals is not None:
        command += ["--normals", "transport"]
    subprocess.run(command, check=True, stdout=subprocess.DEVNULL)
    return read_obj(dst)


def bits(a):
    return np.ascontiguousarray(a, np.float32).view(np.uint32)


def run_tests(*cases):
    import unittest

    suite = unittest.TestSuite()
    for case in cases:
        suite.addTests(unittest.defaultTestLoader.loadTestsFromTestCase(case))
    result = unittest.TextTestRunner(verbosity=2, stream=sys.stdout).run(suite)
    if not result.wasSuccessful():
        raise RuntimeError("some tests failed")
    return result
