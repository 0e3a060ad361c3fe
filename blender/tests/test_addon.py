"""The add-on in Blender's background mode: installed from its zip into a clean user
folder, its properties against the header as deformhost reads it, the deformed positions
against deformhost's bit for bit, custom split normals against deformhost's transported
ones, and what it does with broken modules and selections it cannot deform."""

import math
import os
import subprocess
import sys
import unittest

import bpy
import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import support  # noqa: E402
from support import ADDON, ARGS  # noqa: E402


def op_properties():
    return {p.identifier: p for p in bpy.ops.object.bend_taper_twist.get_rna_type().properties}


def host_parameters():
    """The parameters as `deformhost info` lists them: kind, name, default and the labels
    or ranges, one line per slot."""
    text = subprocess.run([ARGS.deformhost, "info"], check=True, capture_output=True, text=True).stdout
    lines = text.splitlines()
    start = next(i for i, l in enumerate(lines) if l.startswith("slot ")) + 1
    params = []
    for line in lines[start:]:
        fields = line.split(None, 4)
        if len(fields) < 4:
            continue
        slot, kind, name, default = fields[:4]
        rest = fields[4] if len(fields) > 4 else ""
        entry = {"slot": int(slot), "kind": kind, "name": name, "default": float(default)}
        if kind == "int":
            entry["labels"] = [item.split(" ", 1)[1].split(" (")[0] for item in rest.split(" | ")]
        elif "[" in rest:
            numbers = [float(t) for t in rest.replace("[", " ").replace("]", " ").replace(",", " ").split() if t[0] in "-0123456789"]
            entry["ranges"] = numbers
        params.append(entry)
    return params


class Installed(unittest.TestCase):
    def test_the_zip_installs_into_the_clean_user_folder(self):
        folder = os.path.join(os.environ["BLENDER_USER_SCRIPTS"], "addons", ADDON)
        self.assertTrue(os.path.isfile(os.path.join(folder, "__init__.py")))
        self.assertTrue(os.path.isfile(os.path.join(folder, "bend_taper_twist.so")))
        self.assertIn(ADDON, bpy.context.preferences.addons)

    def test_the_manifest_describes_this_package_and_platform(self):
        import tomllib
        import zipfile

        with zipfile.ZipFile(ARGS.zip) as z:
            names = z.namelist()
            manifest = tomllib.loads(z.read(ADDON + "/blender_manifest.toml").decode())
        self.assertEqual(manifest["id"], ADDON)
        self.assertEqual(manifest["type"], "add-on")
        for key in ("schema_version", "version", "name", "maintainer", "blender_version_min", "license"):
            self.assertIn(key, manifest)
        module = [n for n in names if n.endswith((".so", ".dll"))]
        self.assertEqual(module, [ADDON + "/bend_taper_twist.so"])
        self.assertEqual(manifest["platforms"], ["linux-x64"])
        # Blender refuses a tagline or a permission's reason over 64 characters or ending in punctuation.
        for text in [manifest["tagline"]] + list(manifest.get("permissions", {}).values()):
            self.assertLessEqual(len(text), 64, text)
            self.assertNotIn(text[-1], ".!?,;:", text)

    def test_the_operator_is_in_the_object_menu(self):
        funcs = bpy.types.VIEW3D_MT_object._dyn_ui_initialize()
        self.assertTrue(any(getattr(f, "__module__", "").startswith(ADDON) for f in funcs))
        rna = bpy.ops.object.bend_taper_twist.get_rna_type()
        self.assertEqual(rna.name, "Bend Taper Twist")
        self.assertEqual(set(bpy.types.OBJECT_OT_bend_taper_twist.bl_options), {"REGISTER", "UNDO"})

    def test_properties_match_the_header(self):
        props = op_properties()
        params = host_parameters()
        self.assertEqual(len(params), 9)
        for p in params:
            with self.subTest(p["name"]):
                prop = props[p["name"]]
                self.assertEqual(prop.name, p["name"])
                if p["kind"] == "int":
                    items = [(i.identifier, i.name) for i in prop.enum_items]
                    self.assertEqual(items, [(str(n), label) for n, label in enumerate(p["labels"])])
                    self.assertEqual(prop.default, str(int(p["default"])))
                    continue
                self.assertEqual(prop.type, "FLOAT")
                if p["kind"] == "point":
                    self.assertEqual(prop.array_length, 3)
                    self.assertEqual(list(prop.default_array), [p["default"]] * 3)
                else:
                    self.assertEqual(prop.default, p["default"])
                r = p.get("ranges", [])
                if p["kind"] == "angle":
                    # Degrees: the value typed is the value the module gets.
                    self.assertEqual(r, [])
                    self.assertEqual(prop.subtype, "NONE")
                    self.assertIn("degree", prop.description.lower())
                    continue
                soft = r[2:] if len(r) == 4 else r
                self.assertEqual((prop.hard_min, prop.hard_max), (r[0], r[1]))
                self.assertEqual((prop.soft_min, prop.soft_max), (soft[0], soft[1]))
        self.assertEqual([i.identifier for i in props["axis"].enum_items], ["X", "Y", "Z"])
        self.assertFalse(props["recenter"].default)
        self.assertTrue(props["as_shape_key"].default)


# Every effect order and bend mode, each axis, recenter and the point offset.
SETTINGS = [
    ({"s_Effect_Order": "0", "s_Bend_Mode": "0", "s_Bend_Strength": 5.0, "s_Left_Twist": 60.0}, "X", False),
    ({"s_Effect_Order": "1", "s_Bend_Mode": "1", "s_Bend_Strength": -3.0, "s_Bend_Radius": 2.0,
      "s_Left_Taper": 0.7, "s_Right_Twist": -45.0}, "Y", True),
    ({"s_Effect_Order": "2", "s_Bend_Mode": "2", "s_Bend_Strength": 8.0, "s_Right_Taper": -0.4,
      "s_Center_Offset": (0.3, -0.2, 0.1)}, "Z", False),
    ({"s_Effect_Order": "3", "s_Bend_Mode": "1", "s_Bend_Strength": 2.5, "s_Left_Twist": 30.0,
      "s_Right_Twist": 75.0, "s_Left_Taper": -0.3, "s_Center_Offset": (-0.5, 0.4, 0.0)}, "X", True),
    ({"s_Effect_Order": "1", "s_Bend_Mode": "2", "s_Left_Taper": 1.2, "s_Right_Taper": 0.9,
      "s_Center_Offset": (0.25, 0.0, -0.3)}, "Y", False),
]


def fresh_scene():
    for o in list(bpy.data.objects):
        bpy.data.objects.remove(o)
    for m in list(bpy.data.meshes):
        bpy.data.meshes.remove(m)


class Positions(unittest.TestCase):
    def setUp(self):
        fresh_scene()

    def run_row(self, settings, axis, recenter, as_shape_key, tag):
        obj = support.tube_mesh("tube")
        before = support.coordinates(obj.data.vertices)
        support.select_only(obj)
        result = bpy.ops.object.bend_taper_twist(axis=axis, recenter=recenter, as_shape_key=as_shape_key, **settings)
        self.assertEqual(result, {"FINISHED"})
        expected, _ = support.deformhost_apply(before, settings, axis, recenter, tag=tag)
        self.assertEqual(len(expected), len(before))
        self.assertFalse(np.array_equal(support.bits(expected), support.bits(before)), "the row moves nothing")
        return obj, before, expected

    def test_shape_key_and_vertices_equal_deformhost_bit_for_bit(self):
        for n, (settings, axis, recenter) in enumerate(SETTINGS):
            for as_shape_key in (True, False):
                with self.subTest(row=n, as_shape_key=as_shape_key):
                    fresh_scene()
                    obj, before, expected = self.run_row(settings, axis, recenter, as_shape_key, "row%d" % n)
                    keys = obj.data.shape_keys
                    if as_shape_key:
                        self.assertEqual([k.name for k in keys.key_blocks][0], "Basis")
                        key = obj.active_shape_key
                        self.assertEqual(key.value, 1.0)
                        np.testing.assert_array_equal(support.bits(support.coordinates(key.data)), support.bits(expected))
                        # The original stays.
                        np.testing.assert_array_equal(support.bits(support.coordinates(obj.data.vertices)), support.bits(before))
                        np.testing.assert_array_equal(support.bits(support.coordinates(keys.reference_key.data)), support.bits(before))
                    else:
                        self.assertIsNone(keys)
                        np.testing.assert_array_equal(support.bits(support.coordinates(obj.data.vertices)), support.bits(expected))

    def test_shape_key_is_named_after_the_settings(self):
        cases = [
            (SETTINGS[0][0], "Y", True, "BTT BeSt=5 Stretch LeTw=60 along Y recenter"),
            ({}, "X", False, "BTT defaults"),
            # Cut to the 63 bytes Blender keeps.
            (SETTINGS[1][0], "Z", True, "BTT Taper-Twist-Bend BeSt=-3 BeRa=2 LeTa=0.7 RiTw=-45 along Z r"),
        ]
        for settings, axis, recenter, name in cases:
            with self.subTest(name=name):
                fresh_scene()
                obj = support.tube_mesh("tube")
                support.select_only(obj)
                bpy.ops.object.bend_taper_twist(axis=axis, recenter=recenter, **settings)
                self.assertEqual(obj.active_shape_key.name, name)

    def test_a_second_run_deforms_the_first_result_and_stacks(self):
        first, second = SETTINGS[0][0], SETTINGS[3][0]
        obj, before, after_first = self.run_row(first, "X", False, True, "stack1")
        k1 = obj.active_shape_key
        support.select_only(obj)
        self.assertEqual(bpy.ops.object.bend_taper_twist(recenter=True, **second), {"FINISHED"})
        k2 = obj.active_shape_key
        self.assertNotEqual(k2.name, k1.name)
        self.assertEqual(k2.relative_key.name, k1.name)
        expected, _ = support.deformhost_apply(after_first, second, "X", True, tag="stack2")
        np.testing.assert_array_equal(support.bits(support.coordinates(k2.data)), support.bits(expected))
        # Both at 1: the object shows the second run on the first.
        shown = obj.evaluated_get(bpy.context.evaluated_depsgraph_get()).to_mesh()
        np.testing.assert_allclose(support.coordinates(shown.vertices), expected, rtol=0, atol=1e-5)
        # The first key alone shows the first run.
        k2.value = 0.0
        shown = obj.evaluated_get(bpy.context.evaluated_depsgraph_get()).to_mesh()
        np.testing.assert_allclose(support.coordinates(shown.vertices), after_first, rtol=0, atol=1e-5)

    def test_replacing_with_shape_keys_replaces_the_active_one(self):
        settings = SETTINGS[4][0]
        for active in ("Basis", "first"):
            with self.subTest(active=active):
                fresh_scene()
                obj, before, first = self.run_row(SETTINGS[0][0], "X", False, True, "keys")
                obj.active_shape_key.name = "first"
                obj.active_shape_key_index = list(obj.data.shape_keys.key_blocks.keys()).index(active)
                key = obj.active_shape_key
                shape = support.coordinates(key.data)
                support.select_only(obj)
                self.assertEqual(bpy.ops.object.bend_taper_twist(as_shape_key=False, axis="Y", **settings), {"FINISHED"})
                expected, _ = support.deformhost_apply(shape, settings, "Y", tag="keys_" + active)
                blocks = obj.data.shape_keys.key_blocks
                self.assertEqual(len(blocks), 2)
                np.testing.assert_array_equal(support.bits(support.coordinates(key.data)), support.bits(expected))
                other = blocks["first" if active == "Basis" else "Basis"]
                kept = first if active == "Basis" else before
                np.testing.assert_array_equal(support.bits(support.coordinates(other.data)), support.bits(kept))
                # The mesh's own vertices are the basis's.
                mesh_expected = expected if active == "Basis" else before
                np.testing.assert_array_equal(support.bits(support.coordinates(obj.data.vertices)), support.bits(mesh_expected))

    def test_modifiers_stay_and_the_base_mesh_is_deformed(self):
        settings, axis, recenter = SETTINGS[2]
        obj = support.tube_mesh("tube")
        obj.modifiers.new("subsurf", "SUBSURF")
        before = support.coordinates(obj.data.vertices)
        support.select_only(obj)
        self.assertEqual(bpy.ops.object.bend_taper_twist(axis=axis, as_shape_key=False, **settings), {"FINISHED"})
        expected, _ = support.deformhost_apply(before, settings, axis, recenter, tag="modifier")
        np.testing.assert_array_equal(support.bits(support.coordinates(obj.data.vertices)), support.bits(expected))
        self.assertEqual([m.type for m in obj.modifiers], ["SUBSURF"])

    def test_non_meshes_and_empty_meshes_are_passed_over(self):
        tube = support.tube_mesh("tube")
        empty_mesh = bpy.data.objects.new("nothing", bpy.data.meshes.new("nothing"))
        camera = bpy.data.objects.new("camera", bpy.data.cameras.new("camera"))
        empty = bpy.data.objects.new("empty", None)
        for o in (empty_mesh, camera, empty):
            bpy.context.scene.collection.objects.link(o)
        before = support.coordinates(tube.data.vertices)
        support.select_only(empty_mesh, camera, empty)
        self.assertEqual(bpy.ops.object.bend_taper_twist(s_Left_Twist=40.0), {"CANCELLED"})
        self.assertIsNone(empty_mesh.data.shape_keys)
        support.select_only(empty_mesh, camera, empty, tube)
        self.assertEqual(bpy.ops.object.bend_taper_twist(s_Left_Twist=40.0, as_shape_key=False), {"FINISHED"})
        expected, _ = support.deformhost_apply(before, {"s_Left_Twist": 40.0}, tag="mixed")
        np.testing.assert_array_equal(support.bits(support.coordinates(tube.data.vertices)), support.bits(expected))
        self.assertIsNone(empty_mesh.data.shape_keys)

    def test_edit_mode_is_refused_with_the_reason(self):
        obj = support.tube_mesh("tube")
        support.select_only(obj)
        bpy.ops.object.mode_set(mode="EDIT")
        try:
            with self.assertRaises(RuntimeError) as caught:
                bpy.ops.object.bend_taper_twist(s_Left_Twist=40.0)
            self.assertIn("Object Mode", str(caught.exception))
        finally:
            bpy.ops.object.mode_set(mode="OBJECT")
        self.assertIsNone(obj.data.shape_keys)

    def test_objects_sharing_a_mesh_deform_it_once(self):
        a = support.tube_mesh("a")
        b = bpy.data.objects.new("b", a.data)
        bpy.context.scene.collection.objects.link(b)
        before = support.coordinates(a.data.vertices)
        support.select_only(a, b)
        self.assertEqual(bpy.ops.object.bend_taper_twist(s_Right_Twist=50.0, as_shape_key=False), {"FINISHED"})
        expected, _ = support.deformhost_apply(before, {"s_Right_Twist": 50.0}, tag="shared")
        np.testing.assert_array_equal(support.bits(support.coordinates(a.data.vertices)), support.bits(expected))


def corner_normals(mesh):
    n = np.empty(3 * len(mesh.loops), np.float32)
    if hasattr(mesh, "corner_normals"):
        mesh.corner_normals.foreach_get("vector", n)
    else:
        mesh.calc_normals_split()
        mesh.loops.foreach_get("normal", n)
    return n.reshape(-1, 3).astype(np.float64)


class Normals(unittest.TestCase):
    def setUp(self):
        fresh_scene()

    def test_custom_split_normals_follow_deformhost_transport(self):
        obj = support.tube_mesh("tube", rings=9, sides=8)
        mesh = obj.data
        if hasattr(mesh, "use_auto_smooth"):
            # Fans bounded by the edges marked sharp alone.
            mesh.use_auto_smooth = True
            mesh.auto_smooth_angle = math.pi
        faces = [tuple(p.vertices) for p in mesh.polygons]
        caps = {len(faces) - 2, len(faces) - 1}
        for e in mesh.edges:
            e.use_edge_sharp = any(set(e.vertices) <= set(faces[c]) for c in caps)
        # Hard edges at the ends; along the tube, normals that lean forward and back in
        # turn, so that none is the faces' own. One normal per fan, as Blender stores them.
        xyz = support.coordinates(mesh.vertices)
        centre = xyz.mean(axis=0)
        custom = []
        for p in mesh.polygons:
            for v in p.vertices:
                radial = xyz[v] - centre
                radial[0] = 0
                radial /= np.linalg.norm(radial)
                if p.index in caps:
                    n = np.array(p.normal) + 0.2 * radial
                else:
                    n = radial + (0.3 if v % 2 else -0.3) * np.array([1.0, 0.0, 0.0])
                custom.append(n / np.linalg.norm(n))
        mesh.normals_split_custom_set(custom)
        mesh.update()
        self.assertTrue(mesh.has_custom_normals)
        stored = corner_normals(mesh)
        settings = {"s_Bend_Strength": 6.0, "s_Left_Twist": 70.0, "s_Right_Taper": 0.8, "s_Bend_Mode": "1"}
        support.select_only(obj)
        self.assertEqual(bpy.ops.object.bend_taper_twist(as_shape_key=False, recenter=True, **settings), {"FINISHED"})
        carried = corner_normals(mesh)
        expected_xyz, expected = support.deformhost_apply(
            xyz, settings, "X", True, faces=faces, corner_normals=stored, tag="normals"
        )
        np.testing.assert_array_equal(support.bits(support.coordinates(mesh.vertices)), support.bits(expected_xyz))
        self.assertEqual(expected.shape, carried.shape)
        expected /= np.linalg.norm(expected, axis=1)[:, None]
        cosines = np.clip(np.sum(expected * carried, axis=1), -1, 1)
        worst = np.degrees(np.arccos(cosines)).max()
        self.assertLess(worst, 0.1)
        # The faces' own normals differ by far more: the check sees the transport.
        turned = np.degrees(np.arccos(np.clip(np.sum(stored * expected, axis=1), -1, 1))).max()
        self.assertGreater(turned, 5.0)


def ctypes_library():
    import _ctypes

    return _ctypes.__file__


class BrokenModule(unittest.TestCase):
    def set_path(self, path):
        bpy.context.preferences.addons[ADDON].preferences.module_path = path

    def tearDown(self):
        self.set_path("")

    def test_a_broken_module_path_is_reported_not_raised(self):
        text_file = os.path.join(ARGS.work, "not_a_module.so")
        with open(text_file, "w") as f:
            f.write("plain text\n")
        # The module with its first integer declaration's keyword changed, in place.
        folder = os.path.join(os.environ["BLENDER_USER_SCRIPTS"], "addons", ADDON)
        with open(os.path.join(folder, "bend_taper_twist.so"), "rb") as f:
            binary = f.read()
        first = binary.index(b"# !int ")
        patched = os.path.join(ARGS.work, "patched.so")
        with open(patched, "wb") as f:
            f.write(binary[:first] + b"# !bad " + binary[first + 7 :])
        # The line and the reason as deformhost's parser gives them for the same file.
        host = subprocess.run([ARGS.deformhost, "info", patched], capture_output=True, text=True)
        self.assertEqual(host.returncode, 1)
        host_reason = host.stderr.strip().split("': ", 1)[1]
        self.assertIn("'bad'", host_reason)
        cases = [
            (os.path.join(ARGS.work, "missing", "bend_taper_twist.so"), "no such file"),
            (ARGS.work, "not a regular file"),
            (patched, "its header does not parse: " + host_reason),
            (text_file, "cannot load module"),
            # A real library, but not the module.
            (ctypes_library(), "lacks Description"),
        ]
        fresh_scene()
        obj = support.tube_mesh("tube")
        for path, reason in cases:
            with self.subTest(path=path):
                self.set_path(path)
                support.select_only(obj)
                with self.assertRaises(RuntimeError) as caught:
                    bpy.ops.object.bend_taper_twist()
                self.assertIn(reason, str(caught.exception))
                self.assertIn(path, str(caught.exception))
                self.assertNotIn("Traceback", str(caught.exception))
                self.assertIsNone(obj.data.shape_keys)
                self.assertNotIn("s_Left_Twist", op_properties())
        self.set_path("")
        self.assertIn("s_Left_Twist", op_properties())
        self.assertEqual(bpy.ops.object.bend_taper_twist(s_Left_Twist=10.0), {"FINISHED"})

    def test_header_faults_name_the_line_and_the_reason(self):
        module = sys.modules[ADDON + ".module"]
        folder = os.path.join(os.environ["BLENDER_USER_SCRIPTS"], "addons", ADDON)
        text = module.Module(os.path.join(folder, module.module_file_name())).header
        import ctypes

        lib = ctypes.CDLL(os.path.join(folder, module.module_file_name()))
        size = lib.Description(None, 0)
        buffer = ctypes.create_string_buffer(size)
        lib.Description(buffer, size)
        good = buffer.raw.decode().split("\0")[0]
        lines = good.split("\n")
        self.assertEqual(len(module.parse_header(good).params), len(text.params))
        int_line = next(i for i, l in enumerate(lines) if l.startswith("# !int"))
        float_line = next(i for i, l in enumerate(lines) if l.startswith("# !float"))
        name_line = next(i for i, l in enumerate(lines) if l.startswith("# !name"))

        def altered(n, line):
            copy = list(lines)
            copy[n] = line
            return "\n".join(copy)

        first_int = lines[int_line].split()[2]
        cases = [
            ("", "header text is empty"),
            (altered(name_line, ""), "no '# !name' directive"),
            (altered(int_line, "# !bool x 1"), "line %d: unknown keyword 'bool'" % (int_line + 1)),
            (altered(int_line, "# !int x 1"), "line %d: an int needs a [label|label...] list" % (int_line + 1)),
            (altered(int_line, "# !int x 1.5 [a|b]"), "default '1.5' is not an integer"),
            (altered(int_line, "# !int x 1 [a||b]"), "empty label in the list"),
            (altered(float_line, "# !float x 0 [3 1]"), "range minimum above its maximum"),
            (altered(float_line, "# !float x 0 [1 2 3]"), "range list needs 2 or 4 numbers, found 3"),
            (altered(float_line, "# !float %s 0 [0 1]" % first_int), "parameter '%s' declared twice" % first_int),
            (altered(float_line, "# !float x 0 [0 1] y"), "text after the closing ']'"),
            (altered(float_line, "not a directive"), "expected a '# !' directive"),
            (altered(float_line, "# !angle x 0 [0 1]"), "an angle takes no bracket list"),
        ]
        for bad, reason in cases:
            with self.subTest(reason=reason):
                with self.assertRaises(module.HeaderError) as caught:
                    module.parse_header(bad)
                self.assertIn(reason, str(caught.exception))


class Unregister(unittest.TestCase):
    def test_disabling_leaves_nothing_behind(self):
        menu_before = len(bpy.types.VIEW3D_MT_object._dyn_ui_initialize())
        bpy.ops.preferences.addon_disable(module=ADDON)
        self.assertFalse(hasattr(bpy.types, "OBJECT_OT_bend_taper_twist"))
        with self.assertRaises(KeyError):
            bpy.ops.object.bend_taper_twist.get_rna_type()
        self.assertNotIn(ADDON, bpy.context.preferences.addons)
        self.assertFalse(hasattr(bpy.types, "BendTaperTwistPreferences"))
        self.assertEqual(len(bpy.types.VIEW3D_MT_object._dyn_ui_initialize()), menu_before - 1)
        # And it comes back as it was.
        bpy.ops.preferences.addon_enable(module=ADDON)
        self.assertIn("s_Left_Twist", op_properties())
        self.assertEqual(len(bpy.types.VIEW3D_MT_object._dyn_ui_initialize()), menu_before)


support.install_addon()
support.run_tests(Installed, Positions, Normals, BrokenModule, Unregister)
