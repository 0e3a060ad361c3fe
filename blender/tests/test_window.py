"""The add-on with a window (Blender under a virtual display): Ctrl-Z after the operator
gives back the exact positions, and the redo panel's retuning (undo, then the same
operator with the changed settings) leaves the result of the new settings alone."""

import os
import sys
import traceback
import unittest

import bpy
import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import support  # noqa: E402


def view3d_context():
    window = bpy.context.window_manager.windows[0]
    area = next(a for a in window.screen.areas if a.type == "VIEW_3D")
    region = next(r for r in area.regions if r.type == "WINDOW")
    return bpy.context.temp_override(window=window, screen=window.screen, area=area, region=region)


def run_operator(**settings):
    # As from the menu: the call pushes its undo step and registers for the redo panel.
    return bpy.ops.object.bend_taper_twist("EXEC_DEFAULT", True, **settings)


def tube():
    for o in list(bpy.data.objects):
        bpy.data.objects.remove(o)
    obj = support.tube_mesh("tube")
    support.select_only(obj)
    bpy.ops.ed.undo_push(message="tube")
    return support.coordinates(obj.data.vertices)


class Undo(unittest.TestCase):
    def test_undo_restores_the_exact_positions(self):
        for as_shape_key in (False, True):
            with self.subTest(as_shape_key=as_shape_key), view3d_context():
                before = tube()
                self.assertEqual(run_operator(s_Left_Twist=50.0, s_Bend_Strength=4.0, as_shape_key=as_shape_key), {"FINISHED"})
                moved = bpy.data.objects["tube"]
                if as_shape_key:
                    self.assertEqual(len(moved.data.shape_keys.key_blocks), 2)
                else:
                    self.assertFalse(np.array_equal(support.bits(support.coordinates(moved.data.vertices)), support.bits(before)))
                self.assertEqual(bpy.ops.ed.undo(), {"FINISHED"})
                obj = bpy.data.objects["tube"]  # undo reloads the data
                np.testing.assert_array_equal(support.bits(support.coordinates(obj.data.vertices)), support.bits(before))
                self.assertIsNone(obj.data.shape_keys)

    def test_the_redo_panel_retunes_the_last_run(self):
        with view3d_context():
            before = tube()
            self.assertEqual(run_operator(s_Right_Twist=30.0, recenter=True), {"FINISHED"})
            last = bpy.context.window_manager.operators[-1]
            self.assertEqual(last.bl_idname, "OBJECT_OT_bend_taper_twist")
            # What a change in the redo panel does: undo the run, run it again with the new value.
            last.properties.s_Right_Twist = 80.0
            last.properties.axis = "Z"
            self.assertEqual(bpy.ops.ed.undo_redo(), {"FINISHED"})
            obj = bpy.data.objects["tube"]
            self.assertEqual(len(obj.data.shape_keys.key_blocks), 2)
            expected, _ = support.deformhost_apply(before, {"s_Right_Twist": 80.0}, "Z", True, tag="redo")
            np.testing.assert_array_equal(support.bits(support.coordinates(obj.active_shape_key.data)), support.bits(expected))


def main():
    code = 1
    try:
        support.install_addon()
        support.run_tests(Undo)
        code = 0
    except Exception:
        traceback.print_exc()
    sys.stdout.flush()
    os._exit(code)


# After the window is up: undo needs one.
bpy.app.timers.register(main, first_interval=0.5)
