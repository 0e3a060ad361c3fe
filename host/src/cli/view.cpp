// deformhost view: the mesh shaped live in the browser, each change deformed by the
// loaded module as apply deforms it, and saved through apply's own writing.
#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "cli/commands.h"
#include "cli/report.h"
#include "formats/mesh_formats.h"
#include "mesh/normals.h"
#include "module/effects.h"
#include "module/module_deformation.h"
#include "platform/output_set.h"
#include "platform/paths.h"
#include "platform/platform.h"
#include "util/number_text.h"
#include "util/text.h"
#include "view/view_server.h"

namespace deformhost {

namespace {

using json = nlohmann::json;

// StopServer takes no argument, so it finds the server here. RunView sets this before it installs
// StopServer and clears it only after removing it, while the server still exists.
ViewServer* g_server = nullptr;
void StopServer() {
    if (g_server) g_server->Stop();
}

// IN's name with "_deformed" before the extension, in IN's folder.
std::string DeformedName(const std::string& input, const std::string& extension) {
    // The extension passed in serves the built-in sample alone, which has no name to take one
    // from.
    if (input.empty()) return "sample_deformed" + extension;
    const std::size_t slash = LastPathSeparator(input), dot = input.rfind('.');
    // A dot before the last separator belongs to a folder: "a.b/cup" gives "a.b/cup_deformed",
    // while "a.b/cup.obj" gives "a.b/cup_deformed.obj".
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return input + "_deformed";
    return input.substr(0, dot) + "_deformed" + input.substr(dot);
}

// OUT with its extension replaced by ".png".
std::string PictureName(const std::string& output) {
    const std::size_t slash = LastPathSeparator(output), dot = output.rfind('.');
    // With no extension to replace, the new one is appended: "a.b/cup" gives "a.b/cup.png", not
    // "a.png".
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return output + ".png";
    return output.substr(0, dot) + ".png";
}

// The normals drawn: one stored per vertex, in vertex order; otherwise the page takes
// them from the faces it draws.
bool VertexNormals(const MeshObject& object) {
    // Equal lengths give each position its normal, but normalVertex may still list them in another
    // order, so it must count 0, 1, 2 and so on. An empty normalVertex passes.
    if (object.normals.size() != object.positions.size() || !object.cornerNormals.empty()) return false;
    for (std::size_t k = 0; k < object.normalVertex.size(); ++k)
        if (object.normalVertex[k] != k) return false;
    return true;
}

// A slot value as --set writes it: the label of a labelled integer, "x,y,z" for a point.
std::string ValueText(const ParamDecl& decl, const SlotValue& v) {
    // Only a whole number within the label list becomes a label: with three labels, 2 gives the
    // last one, while 3 or 2.5 is written as a number. An integer without labels fails the last
    // test and is written as a number too.
    if (decl.kind == ParamKind::Int && v[0] >= 0 && v[0] == static_cast<float>(static_cast<int>(v[0])) &&
        v[0] < static_cast<float>(decl.labels.size()))
        return decl.labels[static_cast<std::size_t>(v[0])];
    if (decl.kind == ParamKind::Point)
        return ShortestText(v[0]) + "," + ShortestText(v[1]) + "," + ShortestText(v[2]);
    return ShortestText(v[0]);
}

// The shell's quoting of one word, where it needs any: POSIX's single quotes, cmd's
// double quotes on Windows (where a path's backslashes need none).
std::string Quoted(const std::string& word) {
    // Characters that stand for themselves unquoted. The percent sign joins them only off Windows,
    // since cmd expands variables with it, and the backslash only on Windows, since a POSIX shell
    // takes it as an escape.
    std::string plain = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_-+=.,/:@";
#ifdef _WIN32
    plain += "\\";
    if (!word.empty() && word.find_first_not_of(plain) == std::string::npos) return word;
    return "\"" + word + "\"";
#else
    plain += "%";
    // An empty word is quoted as well, or it would vanish from the command line and shift the
    // words after it.
    if (!word.empty() && word.find_first_not_of(plain) == std::string::npos) return word;
    std::string q = "'";
    // A single quote cannot stand inside single quotes, so the string is closed, an escaped quote
    // added, and the string opened again: it's becomes 'it'\''s'.
    for (char c : word) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
#endif
}

// Copies memory as it lies; size is in bytes, so callers multiply the element count by the
// element's size.
void Append(std::string* out, const void* data, std::size_t size) {
    out->append(static_cast<const char*>(data), size);
}

// The binary replies: a little-endian uint32 length, that much JSON, spaces up to a
// multiple of four bytes, then the arrays the JSON lists, each a multiple of four bytes,
// which the caller appends (arrayBytes of them, room made for them at once: a million
// vertices' reply is copied no more than it must be).
std::string Framed(const json& head, std::size_t arrayBytes) {
    std::string text = head.dump();
    // The inner 4 is the length field. JSON of 13 bytes ends at 17, so 3 spaces bring it to 20;
    // the outer remainder turns a padding of 4 into none. A JSON parser ignores the trailing
    // spaces.
    text.append((4 - (4 + text.size()) % 4) % 4, ' ');
    // Taken after the padding, so that the arrays start at byte 4 + n of the reply.
    const uint32_t n = static_cast<uint32_t>(text.size());
    std::string out;
    out.reserve(4 + text.size() + arrayBytes);
    unsigned char le[4] = {static_cast<unsigned char>(n), static_cast<unsigned char>(n >> 8),
                           static_cast<unsigned char>(n >> 16), static_cast<unsigned char>(n >> 24)};
    Append(&out, le, 4);
    out += text;
    return out;
}

// For requests refused before any deforming or writing; Save answers 500 when the work itself
// fails.
ViewReply Bad(const std::string& why) { return {400, json{{"error", why}}.dump()}; }

// What the page asks for: the settings as --set takes them, axis, recenter, normals.
struct Change {
    std::vector<std::string> settings;
    std::string axis, normals;
    bool recenter = false;
};

// Fills c from a request's body. On failure c may be partly filled, so it is to be used only when
// this returns true.
bool ParseChange(const std::string& body, Change* c, std::string* error) {
    // With exceptions turned off, text that is not JSON gives a discarded value, which fails the
    // is_object test like any other wrong type.
    const json j = json::parse(body, nullptr, false);
    // The comma sets the message first and then yields false, here and in the returns below.
    if (!j.is_object()) return *error = "the request is not a JSON object", false;
    const auto settings = j.find("settings");
    if (settings == j.end() || !settings->is_array()) return *error = "no settings list", false;
    for (const json& s : *settings) {
        if (!s.is_string()) return *error = "a setting is not text", false;
        c->settings.push_back(s.get<std::string>());
    }
    const auto axis = j.find("axis"), normals = j.find("normals"), recenter = j.find("recenter");
    // The types are tested before get is called, which throws on a mismatch.
    if (axis == j.end() || !axis->is_string() || normals == j.end() || !normals->is_string() ||
        recenter == j.end() || !recenter->is_boolean())
        return *error = "axis, normals and recenter are required", false;
    c->axis = axis->get<std::string>();
    c->normals = normals->get<std::string>();
    c->recenter = recenter->get<bool>();
    return true;
}

// Answers the page's requests about one mesh held in memory. Deform writes its results into run_'s
// own objects, so the arrays as read are kept apart and put back before each deformation; index i
// means the same object in both. Save leaves run_'s mesh alone and works on a run of its own.
class ViewSession {
  public:
    ViewSession(ApplyOptions o, Run run, std::string output, std::string picture)
        : o_(std::move(o)), run_(std::move(run)), output_(std::move(output)), picture_(std::move(picture)) {
        for (MeshObject& object : run_.file->objects) {
            // Done once here, because Mesh is const and only reads the triangles.
            object.LoadTriangles();
            positions_.push_back(object.positions);
            normals_.push_back(object.normals);
        }
    }

    ViewReply Header() const;
    ViewReply Mesh() const;
    ViewReply Deform(const std::string& body);
    ViewReply Save(const std::string& body, bool picture);

  private:
    // The options apply would be given for the change a request's body asks for; false
    // with *error.
    bool OptionsFor(const std::string& body, ApplyOptions* o, NormalMode* mode, std::string* error) const;
    std::string Command(const ApplyOptions& o, const std::vector<SlotValue>& values, bool picture) const;

    ApplyOptions o_;
    Run run_;
    std::string output_, picture_;
    std::vector<MeshArray<float>> positions_, normals_;  // as read
    std::mutex mutex_;                                   // one deformation or save at a time
};

ViewReply ViewSession::Header() const {
    const ModuleHeader& h = run_.s->header;
    json params = json::array();
    // The list is in slot order, the order that run_.values follows too.
    for (std::size_t slot = 0; slot < h.params.size(); ++slot) {
        const ParamDecl& d = h.params[slot];
        json labels = json::array(), titles = json::array();
        for (std::size_t i = 0; i < d.labels.size(); ++i) {
            labels.push_back(d.labels[i]);
            titles.push_back(LabelTitle(d, i));
        }
        // The default and the value both go through ValueText, so the page gets them in the form
        // it has to send back as settings.
        params.push_back({{"identifier", d.identifier},
                          {"kind", KindName(d.kind)},
                          {"default", ValueText(d, DefaultValue(d))},
                          {"value", ValueText(d, run_.values[slot])},
                          {"ranges", d.ranges},
                          {"labels", labels},
                          {"titles", titles}});
    }
    const MeshFile& file = *run_.file;
    std::size_t vertices = 0;
    for (const MeshObject& object : file.objects) vertices += object.vertexCount();
    json head = {{"module", h.name + " " + h.version},
                 {"input", o_.input.empty() ? "the built-in sample" : o_.input},
                 {"output", output_},
                 {"picture", picture_},
                 {"format", FormatName(file.format)},
                 {"objects", file.objects.size()},
                 {"vertices", vertices},
                 {"up", EqualsIgnoringCase(o_.up, "y") ? "y" : "z"},
                 {"axis", o_.axis},
                 {"recenter", o_.recenter},
                 {"normals", o_.normals},
                 {"params", params}};
    return {200, head.dump()};
}

ViewReply ViewSession::Mesh() const {
    const MeshFile& file = *run_.file;
    json objects = json::array(), instances = json::array();
    std::size_t bytes = 0;
    for (const MeshObject& object : file.objects) {
        const bool normals = VertexNormals(object);
        objects.push_back({{"name", object.name},
                           {"vertices", object.vertexCount()},
                           {"triangles", object.triangles.size() / 3},
                           {"normals", normals}});
        // Floats and indices both take four bytes. 300 position floats with normals and 150
        // indices make (300 * 2 + 150) * 4 = 3000 bytes.
        bytes += (object.positions.size() * (normals ? 2 : 1) + object.triangles.size()) * 4;
    }
    // An object's geometry goes out once, however many instances place it; each instance names its
    // object by index and carries its own matrix.
    for (const Instance& in : file.instances)
        instances.push_back({{"object", in.object}, {"matrix", in.transform}});
    std::string out = Framed({{"objects", objects}, {"instances", instances}}, bytes);
    for (std::size_t i = 0; i < file.objects.size(); ++i) {
        const MeshObject& object = file.objects[i];
        // The order here is what a reader has to follow: positions, triangles, then normals where
        // the JSON says true, object by object. Positions and normals come from the copies as
        // read, since a Deform may have changed the object's own.
        Append(&out, positions_[i].data(), positions_[i].size() * sizeof(float));
        Append(&out, object.triangles.data(), object.triangles.size() * sizeof(uint32_t));
        if (VertexNormals(object)) Append(&out, normals_[i].data(), normals_[i].size() * sizeof(float));
    }
    return {200, std::move(out), "application/octet-stream"};
}

// Callers run this before taking the lock, which is sound because o_ does not change after
// construction and the results go to the caller's own variables.
bool ViewSession::OptionsFor(const std::string& body, ApplyOptions* o, NormalMode* mode,
                             std::string* error) const {
    Change c;
    if (!ParseChange(body, &c, error)) return false;
    *o = o_;
    // The page's list replaces the command line's settings instead of adding to them, so a request
    // has to carry each setting that is to hold.
    o->settings = c.settings;
    o->settingsFiles.clear();  // merged into o_ at the start
    o->axis = c.axis;
    o->recenter = c.recenter;
    o->normals = c.normals;
    Axis axis;
    int turns = 0;
    if (!ParseAxis(o->axis, &axis)) return *error = "bad axis '" + o->axis + "'; accepted: x, y, z", false;
    // --bend-toward is fixed at the start while the page may change the axis, so the pair is
    // checked on each request. The turns are dropped here; Deform works them out again under the
    // lock.
    if (!o->bendToward.empty() && !ParseBendToward(o->bendToward, axis, &turns))
        return *error = "--bend-toward " + o->bendToward + " does not go with axis " + o->axis +
                        "; accepted: " + BendTowardChoices(axis),
               false;
    if (!ParseNormalMode(o->normals, mode))
        return *error = "bad normals '" + o->normals + "'; accepted: transport, recompute, keep", false;
    return true;
}

std::string ViewSession::Command(const ApplyOptions& o, const std::vector<SlotValue>& values,
                                 bool picture) const {
    // Options are written only where they differ from the default. The axis, normals and bend
    // direction need no quoting, as OptionsFor has accepted them as known words; paths, patterns
    // and settings can hold anything and are quoted.
    std::string line = "deformhost apply";
    if (!o.input.empty()) line += " " + Quoted(o.input);
    line += " -o " + Quoted(output_);
    if (picture) line += " --preview " + Quoted(picture_);
    for (const std::string& s : ChangedSettings(run_.s->header, values)) line += " --set " + Quoted(s);
    if (o.axis != "x") line += " --axis " + o.axis;
    if (!o.bendToward.empty()) line += " --bend-toward " + o.bendToward;
    if (o.recenter) line += " --recenter";
    for (const std::string& pattern : o.only) line += " --only " + Quoted(pattern);
    if (o.boxOfSelection) line += " --box-of-selection";
    if (o.normals != "transport") line += " --normals " + o.normals;
    if (picture && o.up != "z") line += " --up " + o.up;
    if (!o.module.empty()) line += " --module " + Quoted(o.module);
    if (o.read.outsideBuffers) line += " --allow-outside-buffers";
    return line;
}

ViewReply ViewSession::Deform(const std::string& body) {
    ApplyOptions o;
    NormalMode mode;
    std::string error;
    if (!OptionsFor(body, &o, &mode, &error)) return Bad(error);
    // Held until the reply is built, because the objects, values and boxes in run_ are shared by
    // the requests.
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<std::string> warnings;
    // Resolved before the objects are touched, so a bad setting leaves the last deformed mesh in
    // place.
    if (!ResolveParameters(run_.s->header, o.settings, &run_.values, &warnings, &error)) return Bad(error);
    // The result needs no check: OptionsFor has already parsed this text, and the bend direction
    // with it.
    ParseAxis(o.axis, &run_.axis);
    run_.quarterTurns = 0;
    if (!o.bendToward.empty()) ParseBendToward(o.bendToward, run_.axis, &run_.quarterTurns);
    const auto start = std::chrono::steady_clock::now();
    MeshFile& file = *run_.file;
    for (std::size_t i = 0; i < file.objects.size(); ++i) {
        // Without this the change would be applied on top of the last one.
        file.objects[i].positions = positions_[i];
        file.objects[i].normals = normals_[i];
    }
    // The boxes are measured after the restore, so that they describe the mesh as read and not the
    // previous result; those of the last request are dropped first.
    run_.boxes.clear();
    MeasureObjects(o, &run_, &warnings);
    ModuleDeformation deformation(run_.s->module, run_.s->header, run_.values, run_.axis, o.recenter,
                                  run_.quarterTurns);
    NormalReport report;
    std::size_t moved = 0;
    for (std::size_t i = 0; i < file.objects.size(); ++i)
        moved += DeformRunObject(run_, deformation, i, mode, &report);
    // The time covers restoring and measuring as well as deforming, but not building the reply.
    const double ms =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    const json head = {{"warnings", warnings},
                       {"milliseconds", ms},
                       {"moved", moved},
                       {"command", Command(o, run_.values, false)}};
    std::size_t bytes = 0;
    // For each position float, 4 bytes, and 4 more for the normal component that goes with it.
    for (const MeshObject& object : file.objects)
        bytes += object.positions.size() * (VertexNormals(object) ? 8 : 4);
    std::string out = Framed(head, bytes);
    // No triangles or counts are sent, as deforming moves vertices only: a reader has to keep
    // those from Mesh's reply, whose object order this follows.
    for (const MeshObject& object : file.objects) {
        Append(&out, object.positions.data(), object.positions.size() * sizeof(float));
        if (VertexNormals(object)) Append(&out, object.normals.data(), object.normals.size() * sizeof(float));
    }
    return {200, std::move(out), "application/octet-stream"};
}

ViewReply ViewSession::Save(const std::string& body, bool picture) {
    ApplyOptions o;
    NormalMode mode;
    std::string error;
    if (!OptionsFor(body, &o, &mode, &error)) return Bad(error);
    std::lock_guard<std::mutex> lock(mutex_);
    // As apply would do it, from the file read again: the same checks, deformation and
    // writer, so the bytes are apply's. Its messages go to the terminal and to the page.
    const std::string output = picture ? std::string() : output_,
                      preview = picture ? picture_ : std::string();
    o.output = output;
    o.preview = preview;
    HeldMessages held;
    int code = kExitOk;
    std::string command;
    {
        // The inner scope ends hold and run before the messages are printed and listed.
        HoldMessages hold(&held, o.input.empty() ? "the built-in sample" : o.input);
        Run run;
        code = PrepareRun(o, {{output, "-o", false}, {preview, "--preview", true}}, kPreviewSize, &run);
        if (code == kExitOk) code = DeformAndWrite(o, mode, o.input, output, preview, &run);
        std::vector<SlotValue> values;
        std::vector<std::string> ignored;
        // Needed only to spell the command. The warnings and the result are ignored because
        // PrepareRun has been through the same settings, and the command is built only if that
        // succeeded.
        ResolveParameters(run_.s->header, o.settings, &values, &ignored, &error);
        if (code == kExitOk) command = Command(o, values, picture);
    }
    held.Print(true);
    json lines = json::array();
    for (const auto& [fd, line] : held.lines()) lines.push_back(line);
    if (code != kExitOk) return {500, json{{"error", "not written"}, {"messages", lines}}.dump()};
    return {
        200,
        json{{"written", picture ? picture_ : output_}, {"command", command}, {"messages", lines}}.dump()};
}

}  // namespace

// Checks run from cheap to costly: the options, then the module and settings, then the input, then
// the output names that depend on it. Only after these does the server start, and the call stays
// in Serve until it is stopped.
int RunView(const ApplyOptions& given, const ViewOptions& v) {
    ApplyOptions o = given;
    if (int code = ApplySettingsFiles(&o)) return code;
    // The page draws one geometry per mesh, wherever the file places it.
    if (o.space == "scene")
        return UsageFail(
            "view deforms each mesh in its own space; --space scene is apply's, sheet's and "
            "inspect's");
    NormalMode normalMode;
    // Parsed only to refuse a bad value before the input is read; each request parses its own mode
    // later.
    if (!ParseNormalMode(o.normals, &normalMode))
        return UsageFail("bad --normals '" + o.normals + "'; accepted: transport, recompute, keep");
    // Port 0 is accepted: by the usual socket convention the system then picks a free one.
    if (v.port < 0 || v.port > 65535)
        return UsageFail("bad --port " + std::to_string(v.port) + "; accepted: 0..65535");
    Run run;
    // Checked before the input is read: -o's format among them (its own, or glTF from any).
    if (int code = PrepareSettings(o, {{o.output, "-o", false}}, kPreviewSize, &run)) return code;
    if (int code = ReadRunInput(o, o.input, {{o.output, "-o", false}}, &run)) return code;
    const MeshFile& file = *run.file;
    // The name can be settled only now, since the sample's extension comes from the file read. The
    // output paths are therefore checked again below: the earlier checks saw -o as given, perhaps
    // empty, and no picture.
    std::string output = o.output.empty() ? DeformedName(o.input, file.Extension()) : o.output;
    const std::string picture = PictureName(output);
    std::string error;
    const std::vector<OutputPath> outputs = {{output, "-o", false}, {picture, "--preview", true}};
    if (!CheckOutputPaths(o.input, outputs, &error) ||
        !CheckOutputsSpareFiles(outputs, file.ReferencedFiles(), &error))
        return Fail(error);
    // glTF has Y up by its standard. An --up that was given wins, and the change comes before the
    // session copies o.
    if (!v.upGiven && (file.format == MeshFormat::Gltf || file.format == MeshFormat::Glb)) o.up = "y";
    std::vector<std::string> warnings;
    // These warnings are for the settings the view opens with; each Deform measures again for its
    // own.
    MeasureObjects(o, &run, &warnings);
    for (const std::string& w : warnings) Warn(w);

    // run is empty after the move, but file stays valid: the mesh it refers to now belongs to the
    // session.
    ViewSession session(o, std::move(run), output, picture);
    ViewServer server;
    // The handlers hold session and server by reference; both live in this function until Serve
    // has returned.
    server.Get("header", [&](const std::string&) { return session.Header(); });
    server.Get("mesh", [&](const std::string&) { return session.Mesh(); });
    server.Post("deform", [&](const std::string& body) { return session.Deform(body); });
    server.Post("save", [&](const std::string& body) { return session.Save(body, false); });
    server.Post("picture", [&](const std::string& body) { return session.Save(body, true); });
    server.Post("quit", [&](const std::string&) {
        server.Stop();
        return ViewReply{200, "{}"};
    });
    // Bound before the address is announced, so that a port that cannot be had fails here and no
    // browser is opened on it.
    if (!server.Bind(v.port, &error)) return Fail(error);
    g_server = &server;
    StopInterruptionsWith(StopServer);
    Say("open " + server.Url());
    // Output to a pipe is buffered and Serve does not return until the end, so without the flush a
    // program waiting for the address might not see it.
    std::fflush(stdout);
    if (!v.noOpen) OpenInBrowser(server.Url());
    server.Serve();
    StopInterruptionsWith(nullptr);
    g_server = nullptr;
    Say("stopped");
    return kExitOk;
}

}  // namespace deformhost
