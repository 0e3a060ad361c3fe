"""Bend Taper Twist: bends, tapers and twists the selected meshes through the
bend_taper_twist module, loaded from this add-on's folder (or the path set in its
preferences). The operator's parameters are made from the header the module returns."""

bl_info = {
    "name": "Bend Taper Twist",
    "author": "bend_taper_twist",
    "version": (1, 0, 0),
    "blender": (3, 4, 0),
    "location": "View3D > Object > Bend Taper Twist (or F3)",
    "description": "Bend, taper and twist meshes along one axis through the bend_taper_twist module",
    "category": "Object",
}

import os

import bpy
import numpy as np

from . import deform as _deform
from . import module as _module

OPERATOR_IDNAME = "object.bend_taper_twist"
OWN_OPTIONS = ("axis", "recenter", "as_shape_key")
CORNER_PIECE = 1 << 18
# Blender keeps names of data blocks, shape keys included, to 63 bytes.
NAME_BYTES = 63


class _State:
    module = None  # the loaded Module, or None
    error = ""  # why it is not loaded
    operator = None  # the registered operator class


def _report_console(text):
    print("Bend Taper Twist: " + text)


def _prefs():
    addon = bpy.context.preferences.addons.get(__package__)
    return addon.preferences if addon else None


def _module_path():
    prefs = _prefs()
    path = prefs.module_path if prefs else ""
    if path:
        return bpy.path.abspath(path)
    return os.path.join(os.path.dirname(os.path.abspath(__file__)), _module.module_file_name())


def _on_path_change(self, context):
    _unregister_operator()
    _register_operator()


class BendTaperTwistPreferences(bpy.types.AddonPreferences):
    bl_idname = __package__

    module_path: bpy.props.StringProperty(
        name="Module",
        description="The module file to load; empty: the one in the add-on's folder",
        subtype="FILE_PATH",
        update=_on_path_change,
    )

    def draw(self, context):
        layout = self.layout
        layout.prop(self, "module_path")
        if _State.module is not None:
            h = _State.module.header
            layout.label(text="Loaded %s version %s from %s" % (h.name, h.version, _State.module.path), icon="CHECKMARK")
        else:
            layout.label(text=_State.error, icon="ERROR")


def _float_range(decl):
    r = decl.ranges
    if len(r) >= 2:
        hard = {"min": r[0], "max": r[1]}
        soft = (r[2], r[3]) if len(r) == 4 else (r[0], r[1])
        hard.update(soft_min=soft[0], soft_max=soft[1])
        return hard
    return {}


def _property(decl):
    """The operator property for one declaration, named as its identifier."""
    name = decl.identifier
    if decl.kind == _module.INT:
        items = [(str(i), label, "%s = %d" % (label, i)) for i, label in enumerate(decl.labels)]
        default = str(int(decl.default))
        if default not in [i[0] for i in items]:
            default = items[0][0]
        return bpy.props.EnumProperty(name=name, items=items, default=default)
    if decl.kind == _module.POINT:
        return bpy.props.FloatVectorProperty(
            name=name, size=3, default=(decl.default,) * 3, subtype="XYZ", precision=3, **_float_range(decl)
        )
    if decl.kind == _module.ANGLE:
        # Kept in degrees, the module's own unit, so that the value typed is the float it gets.
        return bpy.props.FloatProperty(
            name=name, description="Degrees", default=decl.default, step=100, precision=2
        )
    return bpy.props.FloatProperty(name=name, default=decl.default, precision=3, **_float_range(decl))


def _check_identifiers(header):
    for decl in header.params:
        identifier = decl.identifier
        if not identifier.isidentifier() or identifier.startswith("bl_") or identifier in OWN_OPTIONS:
            raise _module.ModuleError("parameter '%s' cannot be an operator property" % identifier)


def slot_values(header, op):
    """The nine slot values of the operator's settings, as the module takes them."""
    values = []
    for decl in header.params:
        v = getattr(op, decl.identifier)
        if decl.kind == _module.INT:
            values.append(float(int(v)))
        elif decl.kind == _module.POINT:
            values.append(tuple(float(c) for c in v))
        else:
            values.append(float(v))
    return values


def _number_text(v):
    text = str(np.float32(v))
    return text[:-2] if text.endswith(".0") else text


def _short_name(identifier):
    # s_Bend_Strength -> BeSt: two letters of each word, so that the name keeps to 63 bytes.
    words = [w for w in identifier.split("_") if w]
    if len(words) > 1 and words[0] == "s":
        words = words[1:]
    return "".join(w[:2] for w in words)


def key_name(header, op):
    """A shape key name after the settings that differ from the defaults: an integer
    kind's label, NAME=value for the others."""
    parts = []
    for decl, v in zip(header.params, slot_values(header, op)):
        d = np.float32(decl.default)
        if decl.kind == _module.POINT:
            if all(np.float32(c) == d for c in v):
                continue
            parts.append("%s=%s" % (_short_name(decl.identifier), ",".join(_number_text(c) for c in v)))
        elif np.float32(v) != d:
            i = int(v)
            if decl.kind == _module.INT and 0 <= i < len(decl.labels):
                parts.append(decl.labels[i])
            else:
                parts.append("%s=%s" % (_short_name(decl.identifier), _number_text(v)))
    if op.axis != "X":
        parts.append("along " + op.axis)
    if op.recenter:
        parts.append("recenter")
    name = "BTT " + (" ".join(parts) if parts else "defaults")
    return name.encode("utf-8")[:NAME_BYTES].decode("utf-8", errors="ignore")


def _corner_normals(mesh):
    """The mesh's corner normals, custom ones included, as (loops, 3) float32."""
    n = np.empty(3 * len(mesh.loops), np.float32)
    if hasattr(mesh, "corner_normals"):
        mesh.corner_normals.foreach_get("vector", n)
    else:
        mesh.calc_normals_split()
        mesh.loops.foreach_get("normal", n)
    return n.reshape(-1, 3)


def _read_coordinates(collection, count):
    xyz = np.empty(3 * count, np.float32)
    collection.foreach_get("co", xyz)
    return xyz.reshape(-1, 3)


def deform_object(op, obj, header, module):
    """Deforms one mesh object in its own space; returns what was done, for the report."""
    mesh = obj.data
    count = len(mesh.vertices)
    keys = mesh.shape_keys
    source_key = None
    if keys is not None:
        source_key = obj.active_shape_key or keys.reference_key
        xyz = _read_coordinates(source_key.data, count)
    else:
        xyz = _read_coordinates(mesh.vertices, count)
    lo, hi = _deform.box_of(xyz)
    deformation = _deform.Deformation(module, slot_values(header, op), op.axis, op.recenter, lo, hi)
    out = deformation.apply(xyz)

    if op.as_shape_key:
        if keys is None:
            obj.shape_key_add(name="Basis", from_mix=False)
            source_key = mesh.shape_keys.reference_key
        key = obj.shape_key_add(name=key_name(header, op), from_mix=False)
        key.data.foreach_set("co", out.reshape(-1))
        if source_key != mesh.shape_keys.reference_key:
            # Made from another key's shape: with both at 1 the object shows both runs in turn.
            key.relative_key = source_key
        key.value = 1.0
        obj.active_shape_key_index = list(mesh.shape_keys.key_blocks).index(key)
        mesh.update()
        return "shape key '%s'" % key.name

    # Custom normals belong to the mesh's own shape: another key's replaced shape leaves them.
    own_shape = source_key is None or source_key == keys.reference_key
    custom = own_shape and mesh.has_custom_normals and len(mesh.loops) > 0
    if custom:
        corners = _corner_normals(mesh)
        corner_vertex = np.empty(len(mesh.loops), np.int32)
        mesh.loops.foreach_get("vertex_index", corner_vertex)
        used = np.unique(corner_vertex)
        J = np.full((count, 3, 3), np.nan)
        J[used] = _deform.jacobians(deformation, xyz[used])
        carried = np.empty(corners.shape)
        # In pieces: a corner's Jacobian is 72 bytes, and a mesh may have millions of corners.
        for first in range(0, len(corners), CORNER_PIECE):
            piece = slice(first, first + CORNER_PIECE)
            carried[piece] = _deform.transport(J[corner_vertex[piece]], corners[piece])
        # A zero normal lets Blender take the deformed faces' own.
        carried[~np.isfinite(carried).all(axis=1)] = 0.0
    if source_key is not None:
        source_key.data.foreach_set("co", out.reshape(-1))
    if own_shape:
        mesh.vertices.foreach_set("co", out.reshape(-1))
    mesh.update()
    if custom:
        mesh.normals_split_custom_set(carried.astype(np.float32))
        mesh.update()
        return "vertices, custom normals carried"
    return "vertices"


def _execute(self, context):
    if _State.module is None:
        self.report({"ERROR"}, "Bend Taper Twist: " + _State.error)
        return {"CANCELLED"}
    header = _State.module.header
    done, skipped, meshes = [], [], {}
    for obj in sorted(context.selected_objects, key=lambda o: o.name):
        if obj.type != "MESH":
            skipped.append("%s is not a mesh (%s)" % (obj.name, obj.type.lower()))
        elif len(obj.data.vertices) == 0:
            skipped.append("%s has no vertices" % obj.name)
        elif obj.data.library is not None:
            skipped.append("%s's mesh is linked from another file" % obj.name)
        elif obj.data.name in meshes:
            skipped.append("%s shares its mesh with %s, deformed once" % (obj.name, meshes[obj.data.name]))
        else:
            meshes[obj.data.name] = obj.name
            done.append("%s: %s" % (obj.name, deform_object(self, obj, header, _State.module)))
    for text in skipped:
        self.report({"WARNING"}, text)
    if not done:
        if not skipped:
            self.report({"WARNING"}, "select one or more mesh objects")
        return {"CANCELLED"}
    self.report({"INFO"}, "deformed %d object%s: %s" % (len(done), "" if len(done) == 1 else "s", "; ".join(done)))
    return {"FINISHED"}


def _poll(cls, context):
    if context.mode != "OBJECT":
        cls.poll_message_set("works in Object Mode")
        return False
    return True


def _draw(self, context):
    layout = self.layout
    layout.use_property_split = True
    if _State.module is None:
        layout.label(text=_State.error, icon="ERROR")
        return
    for decl in _State.module.header.params:
        layout.prop(self, decl.identifier)
    for name in OWN_OPTIONS:
        layout.prop(self, name)


def _make_operator(header):
    annotations = {}
    if header is not None:
        for decl in header.params:
            annotations[decl.identifier] = _property(decl)
    annotations["axis"] = bpy.props.EnumProperty(
        name="Axis",
        description="The object's axis to deform along, turned onto the module's X",
        items=[(a, a, "Deform along the object's %s axis" % a) for a in _deform.AXES],
        default="X",
    )
    annotations["recenter"] = bpy.props.BoolProperty(
        name="Recenter", description="Deform about the middle of the box along the axis, not the object's origin"
    )
    annotations["as_shape_key"] = bpy.props.BoolProperty(
        name="As Shape Key",
        description="Put the result in a new shape key set to 1, keeping the mesh; off: replace the vertices",
        default=True,
    )
    return type(
        "OBJECT_OT_bend_taper_twist",
        (bpy.types.Operator,),
        {
            "bl_idname": OPERATOR_IDNAME,
            "bl_label": "Bend Taper Twist",
            "bl_description": "Bend, taper and twist the selected meshes along one axis",
            "bl_options": {"REGISTER", "UNDO"},
            "__annotations__": annotations,
            "execute": _execute,
            "poll": classmethod(_poll),
            "draw": _draw,
        },
    )


def _register_operator():
    path = _module_path()
    try:
        module = _module.Module(path)
        _check_identifiers(module.header)
        _State.module, _State.error = module, ""
    except _module.ModuleError as e:
        _State.module, _State.error = None, str(e)
        _report_console(_State.error)
    _State.operator = _make_operator(_State.module.header if _State.module else None)
    bpy.utils.register_class(_State.operator)


def _unregister_operator():
    if _State.operator is not None:
        bpy.utils.unregister_class(_State.operator)
        _State.operator = None


def _menu(self, context):
    self.layout.separator()
    self.layout.operator(OPERATOR_IDNAME)


def register():
    bpy.utils.register_class(BendTaperTwistPreferences)
    _register_operator()
    bpy.types.VIEW3D_MT_object.append(_menu)


def unregister():
    bpy.types.VIEW3D_MT_object.remove(_menu)
    _unregister_operator()
    bpy.utils.unregister_class(BendTaperTwistPreferences)
    _State.module, _State.error = None, ""
