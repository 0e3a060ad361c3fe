"""Draws the README's picture of the redo panel: Blender with a window (under a virtual
display), a bar deformed by the add-on, the panel open beside it, saved as a PNG.
  xvfb-run -s "-screen 0 1280x800x24" blender --factory-startup --enable-event-simulate \
      --python blender/tools/redo_panel_picture.py -- ZIP OUT.png"""

import math
import os
import sys
import traceback

import bpy


def bar(name="Bar", rings=64, sides=4, length=4.0, radius=0.45):
    # A flat bar: its cross-section shows the twist.
    verts, faces = [], []
    for i in range(rings):
        x = -length / 2 + length * i / (rings - 1)
        for j in range(sides):
            a = 2 * math.pi * (j + 0.5) / sides
            verts.append((x, radius * math.cos(a), 0.35 * radius * math.sin(a)))
    for i in range(rings - 1):
        for j in range(sides):
            k = (j + 1) % sides
            faces.append((i * sides + j, i * sides + k, (i + 1) * sides + k, (i + 1) * sides + j))
    faces.append(tuple(reversed(range(sides))))
    faces.append(tuple((rings - 1) * sides + j for j in range(sides)))
    mesh = bpy.data.meshes.new(name)
    mesh.from_pydata(verts, [], faces)
    obj = bpy.data.objects.new(name, mesh)
    bpy.context.scene.collection.objects.link(obj)
    return obj


def main():
    code = 1
    try:
        zip_path, out = sys.argv[sys.argv.index("--") + 1 :][:2]
        bpy.context.preferences.view.smooth_view = 0
        # Reading the start file again closes the splash screen.
        bpy.ops.wm.read_homefile(use_splash=False)
        bpy.ops.preferences.addon_install(filepath=zip_path)
        bpy.ops.preferences.addon_enable(module="bend_taper_twist")
        for o in list(bpy.data.objects):
            if o.type == "MESH":
                bpy.data.objects.remove(o)
        obj = bar()
        for o in bpy.context.scene.objects:
            o.select_set(o == obj)
        bpy.context.view_layer.objects.active = obj
        window = bpy.context.window_manager.windows[0]
        area = next(a for a in window.screen.areas if a.type == "VIEW_3D")
        region = next(r for r in area.regions if r.type == "WINDOW")
        space = area.spaces.active
        space.overlay.show_floor = True
        space.shading.type = "SOLID"
        with bpy.context.temp_override(window=window, screen=window.screen, area=area, region=region):
            bpy.ops.object.bend_taper_twist(
                "EXEC_DEFAULT", True, s_Bend_Strength=8.0, s_Left_Twist=200.0, s_Right_Twist=-200.0, s_Right_Taper=0.8
            )
            bpy.ops.view3d.view_selected()
            view = space.region_3d
            view.view_rotation = (0.82, 0.43, 0.18, 0.33)
            view.view_distance = 5.5
        bpy.app.timers.register(lambda: open_panel(window, area, out), first_interval=0.5)
        return
    except Exception:
        traceback.print_exc()
    sys.stdout.flush()
    os._exit(code)


def open_panel(window, area, out):
    # The redo panel starts folded: a click on its title opens it (needs
    # --enable-event-simulate).
    hud = next((r for r in area.regions if r.type == "HUD"), None)
    if hud is not None:
        x, y = hud.x + 40, hud.y + hud.height - 10
        window.event_simulate(type="MOUSEMOVE", value="NOTHING", x=x, y=y)
        window.event_simulate(type="LEFTMOUSE", value="PRESS", x=x, y=y)
        window.event_simulate(type="LEFTMOUSE", value="RELEASE", x=x, y=y)
        window.event_simulate(type="MOUSEMOVE", value="NOTHING", x=area.x + area.width // 2, y=area.y + area.height // 2)
    bpy.app.timers.register(lambda: shoot(window, out), first_interval=1.0)


def shoot(window, out):
    code = 1
    try:
        with bpy.context.temp_override(window=window, screen=window.screen):
            bpy.ops.screen.screenshot(filepath=out)
        code = 0
    except Exception:
        traceback.print_exc()
    sys.stdout.flush()
    os._exit(code)


bpy.app.timers.register(main, first_interval=0.5)
