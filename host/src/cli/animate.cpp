// deformhost animate: parameters run from their --from to their --to values over N frames,
// written as one file per frame (a numbered pattern) or as one animated glTF.
#include <cmath>
#include <cstdlib>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "cli/commands.h"
#include "cli/progress.h"
#include "cli/report.h"
#include "formats/gltf/gltf_animation.h"
#include "module/parameters.h"
#include "platform/output_set.h"
#include "platform/paths.h"
#include "platform/platform.h"
#include "util/number_text.h"
#include "util/text.h"

namespace deformhost {

namespace {

// ParseCount refuses anything above this. The last frame of the longest run is number 99999, so
// five #'s are enough for every accepted count.
constexpr std::size_t kMostFrames = 100000;

// A parameter that runs from one value to another.
struct Animated {
    // Index into both ModuleHeader::params and Run::values; FrameValues relies on the two sharing
    // their order.
    std::size_t slot = 0;
    // Filled by separate passes in ResolveAnimated, which hands on only slots that got both ends.
    SlotValue from{}, to{};
};

// -o with a run of #'s in its file name: the frame's number, zero-padded to the run's width.
struct Pattern {
    // What surrounds the #'s, folders and extension included: 'out/f_###.obj' gives head 'out/f_',
    // tail '.obj' and width 3.
    std::string head, tail;
    // 0 means that -o has no '#'; RunAnimate then looks for a single animated glTF instead.
    std::size_t width = 0;
    // Frame 7 at width 4 becomes 0007. A number longer than the width is written in full, because
    // the comparison keeps the unsigned subtraction from wrapping; RunAnimate refuses such a
    // pattern beforehand.
    std::string Path(std::size_t frame) const {
        std::string digits = std::to_string(frame);
        return head + std::string(width > digits.size() ? width - digits.size() : 0, '0') + digits + tail;
    }
};

// The pattern in out, if its file name has #'s; false with *error when it has two runs.
bool FindPattern(const std::string& out, Pattern* pattern, std::string* error) {
    // The search starts after the last separator, so a '#' in a folder's name is plain text and
    // not a frame number.
    const std::size_t slash = LastPathSeparator(out);
    const std::size_t name = slash == std::string::npos ? 0 : slash + 1;
    const std::size_t first = out.find('#', name);
    // No '#' is no error: the pattern keeps its width of 0 and the caller decides what that means.
    if (first == std::string::npos) return true;
    std::size_t end = first;
    while (end < out.size() && out[end] == '#') ++end;
    // end is just past the first run, so any '#' from here on belongs to a second one.
    if (out.find('#', end) != std::string::npos)
        return *error = "-o '" + out + "' has two runs of '#'; give one, for the frame's number", false;
    *pattern = {out.substr(0, first), out.substr(end), end - first};
    return true;
}

// Frame k of n at t = k / (n - 1), so that the first frame is --from and the last --to;
// smooth: 3t^2 - 2t^3, which starts and ends at rest.
double FrameFraction(std::size_t k, std::size_t n, bool smooth) {
    // A single frame would divide by zero; it gets t = 0 instead and so shows the --from values.
    // With n = 5, frame 1 has t = 0.25, which smooth turns into 0.0625 * 2.5 = 0.15625.
    const double t = n > 1 ? static_cast<double>(k) / static_cast<double>(n - 1) : 0.0;
    return smooth ? t * t * (3.0 - 2.0 * t) : t;
}

// (1 - e) from + e to in double, then the slot's float: from at e = 0 and to at e = 1, exactly.
SlotValue Between(const SlotValue& from, const SlotValue& to, double e) {
    // All three components are blended, whatever the parameter's kind. From 2 to 10 at e = 0.25
    // gives 0.75 * 2 + 0.25 * 10 = 4.
    SlotValue v;
    for (int c = 0; c < 3; ++c)
        v[c] = static_cast<float>((1.0 - e) * static_cast<double>(from[c]) + e * static_cast<double>(to[c]));
    return v;
}

// Leaves *n untouched on failure. The first character must be a digit because strtoull would also
// take leading spaces and a sign, and would wrap '-1' to a huge number. Text such as '12x' stops
// short of the terminator, and a number too large for the type comes back as the type's maximum,
// which is above kMostFrames.
int ParseCount(const std::string& text, std::size_t* n) {
    char* end = nullptr;
    const unsigned long long v = std::strtoull(text.c_str(), &end, 10);
    if (text.empty() || !std::isdigit(static_cast<unsigned char>(text[0])) || *end != '\0' || v < 1 ||
        v > kMostFrames)
        return UsageFail("bad --frames '" + text + "'; accepted: a whole number from 1 to " +
                         GroupedDigits(kMostFrames));
    *n = static_cast<std::size_t>(v);
    return kExitOk;
}

// The rate is parsed as a float and widened, so casting it back to float for the closing message
// loses nothing. Writing the test as !(f > 0) refuses zero and negative rates alike.
int ParseFps(const std::string& text, double* fps) {
    float f = 0;
    if (!ParseFiniteFloat(text, &f) || !(f > 0))
        return UsageFail("bad --fps '" + text + "'; accepted: a number of frames a second above 0");
    *fps = f;
    return kExitOk;
}

// The name of a NAME=VALUE, before its '='.
std::string NameOf(const std::string& setting) { return setting.substr(0, setting.find('=')); }

// One --from or --to into the slot's value, with the messages --set gives.
int ResolveOne(const ModuleHeader& header, const std::string& option, const std::string& setting,
               std::size_t* slot, SlotValue* value, std::vector<std::string>* warnings) {
    // Receives a value for every slot of the header, though only the named one is taken from it.
    std::vector<SlotValue> values;
    std::string error;
    if (!ResolveParameters(header, {setting}, &values, warnings, &error))
        return UsageFail(option + ": " + error);
    *slot = SlotNamed(header, NameOf(setting));
    // This has to follow ResolveParameters and SlotNamed, since the slot is used directly as an
    // index.
    if (header.params[*slot].kind == ParamKind::Int)
        return UsageFail(option + " " + setting + ": " + header.params[*slot].identifier +
                         " takes labels, which have no values between them; give it with --set");
    *value = values[*slot];
    return kExitOk;
}

// The --from and --to pairs, checked against the header and the command line's --set.
int ResolveAnimated(const AnimateOptions& a, const ModuleHeader& header, std::vector<Animated>* animated) {
    // A --to given without any --from ends here too, before the pairing check further down.
    if (a.from.empty()) return UsageFail("nothing to animate: give --from NAME=VALUE and --to NAME=VALUE");
    // Held back until every check has passed, so a usage error is reported without warnings around
    // it.
    std::vector<std::string> warnings;
    // Both ends are gathered by slot, so the --from and --to options may come in different orders.
    // A parameter named twice on the same side keeps the later value.
    std::vector<bool> hasFrom(header.params.size(), false), hasTo(header.params.size(), false);
    std::vector<Animated> bySlot(header.params.size());
    // Side 0 is --from and side 1 is --to; both go through the same resolving and differ only in
    // where the value lands.
    for (int side = 0; side < 2; ++side)
        for (const std::string& setting : side == 0 ? a.from : a.to) {
            std::size_t slot = 0;
            SlotValue value;
            if (int code =
                    ResolveOne(header, side == 0 ? "--from" : "--to", setting, &slot, &value, &warnings))
                return code;
            (side == 0 ? hasFrom : hasTo)[slot] = true;
            bySlot[slot].slot = slot;
            (side == 0 ? bySlot[slot].from : bySlot[slot].to) = value;
        }
    // These are the settings as given, not those of the copy that RunAnimate passes to
    // ApplySettingsFiles. The range check covers a name for which SlotNamed gives no valid index.
    for (const std::string& setting : a.run.settings) {
        const std::size_t slot = SlotNamed(header, NameOf(setting));
        if (slot < header.params.size() && (hasFrom[slot] || hasTo[slot]))
            return UsageFail("--set " + setting + " and --from/--to name " + header.params[slot].identifier +
                             "; give it one way");
    }
    // Going by slot rather than by option puts the result in header order, with each slot in it at
    // most once.
    for (std::size_t slot = 0; slot < header.params.size(); ++slot) {
        if (hasFrom[slot] != hasTo[slot])
            return UsageFail(std::string(hasFrom[slot] ? "--from" : "--to") + " " +
                             header.params[slot].identifier + " has no " +
                             (hasFrom[slot] ? "--to" : "--from") + "; give both ends");
        // Equal flags at this point mean both ends or neither, so testing one of them is enough.
        if (hasFrom[slot]) animated->push_back(bySlot[slot]);
    }
    for (const std::string& w : warnings) Warn(w);
    return kExitOk;
}

// The frame's values: the run's, with each animated parameter at its place between its ends.
std::vector<SlotValue> FrameValues(const Run& run, const std::vector<Animated>& animated, double e) {
    // A copy, so the run's own values stay as they are for the next frame and parameters that
    // aren't animated keep them.
    std::vector<SlotValue> values = run.values;
    for (const Animated& a : animated) values[a.slot] = Between(a.from, a.to, e);
    return values;
}

// The input read again for a frame, measured with its values, its warnings each given once.
int ReadFrame(const ApplyOptions& o, const std::string& output, Run* frame, std::set<std::string>* warned) {
    // Each frame starts from a fresh read because DeformRunFile changes the file's objects in
    // place; reusing one would deform a mesh already deformed.
    if (int code = ReadRunInput(o, o.input, {{output, "-o", false}}, frame)) return code;
    std::vector<std::string> warnings;
    // The caller must have set frame->values before this call. The warned set is shared by all
    // frames of a run, so a message from frame 0 isn't repeated by frame 1.
    MeasureObjects(o, frame, &warnings);
    for (const std::string& w : warnings)
        if (warned->insert(w).second) Warn(w);
    return kExitOk;
}

// What both writers need to know about the run. n is at least 1 once ParseCount has accepted it,
// so f.n - 1 can't wrap; animated is filled last, as it needs the module's header.
struct Frames {
    std::size_t n = 1;
    bool smooth = false;
    std::vector<Animated> animated;
};

// Reads, deforms and writes one frame at a time into a shared OutputSet. The commit comes only
// after the last frame, so a frame that fails returns before any of them is committed.
int WriteNumbered(const ApplyOptions& o, NormalMode mode, const Frames& f, const Pattern& pattern,
                  const Run& settings) {
    OutputSet outputs;
    std::set<std::string> warned;
    std::string error, format;
    OutputForm form = OutputForm::Own;
    // Decided once, from frame 0: the other paths differ from it only in their digits.
    if (!OutputFormOf(o.input, pattern.Path(0), &form, &error)) return UsageFail(error);
    const bool convert = form == OutputForm::GltfFromMesh;
    std::size_t vertices = 0;
    for (std::size_t k = 0; k < f.n; ++k) {
        const std::string path = pattern.Path(k);
        Run frame = settings.ForAnotherFile();
        frame.values = FrameValues(settings, f.animated, FrameFraction(k, f.n, f.smooth));
        if (int code = ReadFrame(o, path, &frame, &warned)) return code;
        // Comes before DeformRunFile, the same order as in DeformAndWrite.
        if (convert && !ReadForConversion(frame.file.get(), &error)) return Fail(error);
        Deformed done;
        if (int code = DeformRunFile(o, mode, o.input, &frame, &done)) return code;
        Doing("writing", "writing", path);
        std::string notCarried;
        const bool written =
            WriteMeshOutput(frame.file.get(), convert, o.input, path, &outputs, &notCarried, &error);
        // The message names the frame's path, which would make each one look new. Only the part
        // from ': ' on is remembered, so 'not carried into f_0.glb: x' and the same for f_1.glb
        // count as one.
        if (!notCarried.empty() && warned.insert(notCarried.substr(notCarried.find(": "))).second)
            Warn(notCarried);
        // Files are closed frame by frame, while the set as a whole stays uncommitted until the
        // loop is through.
        if (!written || !outputs.CloseFiles(&error)) return Fail(error);
        for (const std::string& note : frame.file->notes)
            if (warned.insert(note).second) Say(note);
        // Overwritten by each frame; the closing message reports the last frame's count and format
        // for all.
        vertices = done.vertices;
        format = OutputFormatName(*frame.file, path);
        Progress::Update(k + 1, f.n);
    }
    if (!outputs.Commit(&error)) return Fail(error);
    Say("wrote " + pattern.Path(0) + (f.n > 1 ? " to " + pattern.Path(f.n - 1) : "") + " (" +
        GroupedDigits(f.n) + (f.n == 1 ? " frame, " : " frames, ") + format + ", " + GroupedDigits(vertices) +
        " vertices each)");
    return kExitOk;
}

// The input read again for a frame of an animated glTF: with its surface where it converts.
int ReadGltfFrame(const ApplyOptions& o, bool convert, Run* frame, std::set<std::string>* warned) {
    std::string error;
    if (int code = ReadFrame(o, o.output, frame, warned)) return code;
    if (convert && !ReadForConversion(frame->file.get(), &error)) return Fail(error);
    return kExitOk;
}

// Reads the input once as an undeformed base, then adds each deformed frame to the animation built
// on it. Output is written only after the last frame, in one commit.
int WriteAnimatedGltf(const ApplyOptions& o, NormalMode mode, const Frames& f, double fps,
                      const Run& settings) {
    std::set<std::string> warned;
    std::string error;
    OutputForm form = OutputForm::Own;
    if (!OutputFormOf(o.input, o.output, &form, &error)) return UsageFail(error);
    const bool convert = form == OutputForm::GltfFromMesh;
    // base is never passed to DeformRunFile. Declared before animation, it also outlives it, which
    // matters because Start is handed a bare pointer to its file.
    Run base = settings.ForAnotherFile();
    if (int code = ReadGltfFrame(o, convert, &base, &warned)) return code;
    // A glTF keeps its container: its frames' bytes go where its own are.
    if (!convert && LowerExtension(o.output) != base.file->Extension())
        return UsageFail("-o '" + o.output + "' must end in " + base.file->Extension() +
                         ", the input's format");
    std::unique_ptr<GltfAnimation> animation =
        GltfAnimation::Start(base.file.get(), o.output, f.n, fps, &error);
    // An empty input path stands for the built-in sample, which has no name to quote.
    if (!animation)
        return Fail((o.input.empty() ? "the built-in sample" : "'" + o.input + "'") + ": " + error);
    for (std::size_t k = 0; k < f.n; ++k) {
        Run frame = settings.ForAnotherFile();
        frame.values = FrameValues(settings, f.animated, FrameFraction(k, f.n, f.smooth));
        // Converts exactly when the base did, so that frames and base are prepared alike.
        if (int code = ReadGltfFrame(o, convert, &frame, &warned)) return code;
        Deformed done;
        if (int code = DeformRunFile(o, mode, o.input, &frame, &done)) return code;
        if (!animation->AddFrame(*frame.file, &error)) return Fail(error);
        Progress::Update(k + 1, f.n);
    }
    // Asked after all frames are added, and joined into a single warning.
    if (!animation->NotCarried().empty()) {
        std::string phrases;
        for (const std::string& p : animation->NotCarried()) phrases += (phrases.empty() ? "" : "; ") + p;
        Warn("not carried into " + o.output + ": " + phrases);
    }
    OutputSet outputs;
    Doing("writing", "writing", o.output);
    if (!animation->Write(o.output, o.input, &outputs, &error) || !outputs.Commit(&error)) return Fail(error);
    for (const std::string& note : base.file->notes) Say(note);
    const std::string container = LowerExtension(o.output) == ".glb" ? "GLB" : "glTF";
    Say("wrote " + o.output + " (" + (convert ? container + " from " : "") + FormatName(base.file->format) +
        ", " + GroupedDigits(f.n) + (f.n == 1 ? " frame" : " frames") + " as morph targets, " +
        ShortestText(static_cast<float>(fps)) + " frames a second)");
    return kExitOk;
}

}  // namespace

// Options that need only their text are checked first, then PrepareSettings loads what the run
// needs, and only then can --from and --to be matched against the header.
int RunAnimate(const AnimateOptions& given) {
    // A copy, because ApplySettingsFiles may change it; output, normals and space are read from
    // the copy afterwards.
    ApplyOptions o = given.run;
    if (int code = ApplySettingsFiles(&o)) return code;
    Frames f;
    double fps = 0;
    if (int code = ParseCount(given.frames, &f.n)) return code;
    if (int code = ParseFps(given.fps, &fps)) return code;
    if (!EqualsIgnoringCase(given.ease, "linear") && !EqualsIgnoringCase(given.ease, "smooth"))
        return UsageFail("bad --ease '" + given.ease + "'; accepted: linear, smooth");
    f.smooth = EqualsIgnoringCase(given.ease, "smooth");
    NormalMode normalMode;
    if (!ParseNormalMode(o.normals, &normalMode))
        return UsageFail("bad --normals '" + o.normals + "'; accepted: transport, recompute, keep");
    Pattern pattern;
    std::string error;
    if (!FindPattern(o.output, &pattern, &error)) return UsageFail(error);
    const std::string ext = LowerExtension(o.output);
    std::vector<OutputPath> outputs;
    if (pattern.width > 0) {
        // Numbers start at 0, so 100 frames end at 99 and fit two #'s, while 101 frames end at 100
        // and need three.
        if (std::to_string(f.n - 1).size() > pattern.width)
            return UsageFail("-o '" + o.output + "' has " + std::to_string(pattern.width) + " '#' for " +
                             GroupedDigits(f.n) + " frames, whose last number has " +
                             std::to_string(std::to_string(f.n - 1).size()) + " digits");
        // Every frame's path is listed, so that PrepareSettings is given all the files the run
        // will write.
        for (std::size_t k = 0; k < f.n; ++k) outputs.push_back({pattern.Path(k), "-o", false});
    } else if (ext == ".glb" || ext == ".gltf") {
        // A morph target moves a mesh wherever it is placed; scene space deforms each placement.
        if (o.space == "scene")
            return UsageFail(
                "-o '" + o.output +
                "': an animated glTF's frames are each mesh's own, in its own space; --space scene "
                "goes with a numbered pattern ('frame_####.glb')");
        outputs.push_back({o.output, "-o", false});
    } else {
        return UsageFail("-o '" + o.output +
                         "': animate writes a numbered pattern, one file a frame ('frame_####.obj', the #'s "
                         "for its number), or one animated .glb or .gltf");
    }
    Run run;
    if (int code = PrepareSettings(o, outputs, kPreviewSize, &run)) return code;
    if (int code = ResolveAnimated(given, run.s->header, &f.animated)) return code;
    const int code = pattern.width > 0 ? WriteNumbered(o, normalMode, f, pattern, run)
                                       : WriteAnimatedGltf(o, normalMode, f, fps, run);
    // Reached with a failure code too, in which case the progress isn't finished as a success.
    if (code == kExitOk) Progress::Finish();
    return code;
}

}  // namespace deformhost
