// deformhost: loads the deformation module as a host does, reads its header, deforms
// mesh files and draws previews.
#include <CLI/CLI.hpp>
#include <exception>
#include <new>
#include <string>
#include <vector>

#include "cli/cli.h"
#include "cli/commands.h"
#include "cli/progress.h"
#include "cli/report.h"
#include "cli/usage.h"
#include "module/module_loader.h"
#include "platform/output_set.h"
#include "platform/platform.h"
#include "render/render.h"

using namespace deformhost;

// Binds each command's options to its own local struct, parses once, then hands the chosen command
// its struct. CLI11 keeps references to these variables and writes them during the parse, so they
// must live in main's scope and hold no final values before app.parse returns.
int main(int argc, char** argv) {
    StopRunsCleanly();
    // Reached by any exception that no handler below catches: the parse block catches only
    // ParseError, the command block only bad_alloc.
    std::set_terminate(OnTerminate);
    CLI::App app{"deformhost: load the bend_taper_twist module, deform meshes, draw previews"};
    // Paths like /tmp/x are paths on Windows too, never options; subcommands inherit this.
    app.allow_windows_style_options(false);
    // Zero commands must pass the parser, so that --version works alone and a missing command gets
    // the message written below.
    app.require_subcommand(0, 1);
    // Lets an option that a command does not know reach the tool's own, as in "deformhost info
    // --version". Subcommands copy this setting when they are created, so it has to come before
    // the first add_subcommand.
    app.fallthrough();
    app.footer(
        "Exit codes: 0 success; 1 an input, the module or an output failed; 2 a usage error;\n"
        "130, 143, 129 stopped by SIGINT, SIGTERM, SIGHUP (its temporary files removed).\n"
        "On a terminal, work longer than half a second shows its progress on stderr.");
    // One set of flags for the tool and its commands: -q before or after the command's name sets
    // the same variable.
    bool showVersion = false, quiet = false, verbose = false;
    app.add_flag("--version", showVersion, "print the tool's version and the module's header version and ID");
    // On the tool and on each command, so that each command's help lists them.
    auto addVerbosity = [&](CLI::App* command) {
        command->add_flag("-q,--quiet", quiet, "no progress and no summary lines; warnings and errors only");
        command->add_flag("-v,--verbose", verbose, "print each phase's time on stderr");
    };
    addVerbosity(&app);

    std::string infoModule;
    CLI::App* info = app.add_subcommand("info", "print the module's header, its parameters and GPU variant");
    info->add_option("module", infoModule,
                     std::string("module file (default: ") + kModuleFileName + " beside deformhost)");
    // The positional and the option fill the same string. It stays empty when neither is given.
    info->add_option("--module", infoModule, "module file");
    addVerbosity(info);
    info->footer(std::string("Example: deformhost info ") + kModuleFileName);

    ApplyOptions io;
    bool inspectJson = false;
    CLI::App* inspect = app.add_subcommand(
        "inspect", "print a mesh's format, objects, boxes and what --set would move; writes nothing");
    inspect->add_option("input", io.input, "input mesh (OBJ, PLY, STL, glTF)")->required();
    AddDeformOptions(inspect, &io);
    inspect->add_flag("--json", inspectJson, "print it as one JSON document (keys in the README)");
    AddModuleOptions(inspect, &io, "deformhost inspect part.glb --axis y --json");
    addVerbosity(inspect);

    ApplyOptions ao;
    CLI::App* apply =
        app.add_subcommand("apply", "deform a mesh (OBJ, PLY, STL, glTF; default: the built-in bar)");
    // A list here, where the other commands bind the single input field.
    apply->add_option("input", ao.inputs,
                      "input meshes, or folders with --recursive; omitted: the built-in sample bar");
    apply->add_option("-o,--output", ao.output, "output mesh, same format as the input (one input)");
    apply->add_option("--out-dir", ao.outDir,
                      "folder for the outputs of any number of inputs, each named as its input (folders "
                      "made as needed)");
    apply->add_option("--suffix", ao.suffix,
                      "with --out-dir: text put before each output's extension; ending in .glb or .gltf, "
                      "the outputs' format");
    apply->add_flag("--recursive", ao.recursive, "with --out-dir: deform the mesh files in folders given");
    apply->add_flag("--fail-fast", ao.failFast, "with --out-dir: start no file after one that failed");
    apply->add_option("--preview", ao.preview,
                      "PNG picture of the mesh before and after (default " +
                          SizeText(kPreviewSize.width, kPreviewSize.height) + ")");
    // default_str only sets what the help shows. The value used when --normals is omitted is the
    // one the struct starts with, so the two must be kept in step.
    apply
        ->add_option(
            "--normals", ao.normals,
            "stored normals: transport (through the deformation), recompute (from the deformed faces) "
            "or keep")
        ->default_str("transport");
    AddRunOptions(apply, &ao,
                  "deformhost apply bar.obj -o bent.obj --set s_Bend_Strength=2 --preview bent.png");
    addVerbosity(apply);

    AnimateOptions an;
    CLI::App* animate = app.add_subcommand(
        "animate",
        "deform a mesh over frames, parameters running --from --to: one file a frame, or an animated glTF");
    animate->add_option("input", an.run.input, "input mesh; omitted: the built-in sample bar");
    animate
        ->add_option(
            "-o,--output", an.run.output,
            "a numbered pattern, the #'s for the frame's number (frame_####.obj, the input's format), or "
            "one animated .glb or .gltf")
        ->required();
    // Frames and fps are bound as text, so the parser accepts any string here and a bad number is
    // not a CLI11 parse error.
    animate->add_option("--frames", an.frames, "the number of frames, from 1")->required();
    animate->add_option("--fps", an.fps, "frames a second of the glTF's animation")->default_str("24");
    // A vector option otherwise takes all the plain arguments after it: "--from A=1 bar.obj" would
    // swallow the input. With this each --from takes one value, and repeats add to the list.
    animate->add_option("--from", an.from, "NAME=VALUE at the first frame, repeatable")
        ->allow_extra_args(false);
    animate->add_option("--to", an.to, "NAME=VALUE at the last frame, repeatable")->allow_extra_args(false);
    animate->add_option("--ease", an.ease, "linear, or smooth (3t^2 - 2t^3: slow at both ends)")
        ->default_str("linear");
    animate
        ->add_option(
            "--normals", an.run.normals,
            "stored normals: transport (through the deformation), recompute (from the deformed faces) "
            "or keep")
        ->default_str("transport");
    AddDeformOptions(animate, &an.run);
    AddModuleOptions(animate, &an.run,
                     "deformhost animate bar.glb -o bent.glb --frames 30 --from s_Left_Twist=0 --to "
                     "s_Left_Twist=90");
    addVerbosity(animate);

    ApplyOptions so;
    CLI::App* sheet = app.add_subcommand(
        "sheet", "PNG grid: the effect orders (columns) x the bend modes (rows), default " +
                     SizeText(kSheetSize.width, kSheetSize.height));
    sheet->add_option("input", so.input, "input mesh; omitted: the built-in sample bar");
    sheet->add_option("-o,--output", so.output, "PNG file")->required();
    AddRunOptions(sheet, &so, "deformhost sheet bar.obj -o sheet.png --set s_Bend_Strength=2");
    addVerbosity(sheet);

    ApplyOptions vo;
    ViewOptions vv;
    CLI::App* view = app.add_subcommand(
        "view", "shape a mesh live in the browser, on 127.0.0.1, and save it as apply writes it");
    view->add_option("input", vo.input, "input mesh (OBJ, PLY, STL, glTF); omitted: the built-in sample bar");
    view->add_option("-o,--output", vo.output, "what Save writes (default: the input's name with _deformed)");
    AddDeformOptions(view, &vo);
    // The option itself is kept because vo.up alone cannot tell a given --up from its default; its
    // count is read after the parse.
    CLI::Option* viewUp =
        view->add_option("--up", vo.up, "the file's up axis: y or z (default: glTF's y, else z)");
    view->add_option("--normals", vo.normals, "stored normals: transport, recompute or keep")
        ->default_str("transport");
    view->add_option("--port", vv.port, "port to listen on (default: a free one)");
    view->add_flag("--no-open", vv.noOpen, "print the address without opening a browser");
    AddModuleOptions(view, &vo, "deformhost view bar.obj --set s_Bend_Strength=2");

    try {
        std::vector<std::string> args = Utf8Arguments(argc, argv);
        // Runs before CLI11, which would take the stray setting for a positional input. The
        // program's name is skipped, and the empty test keeps begin() + 1 valid.
        const std::string loose =
            args.empty() ? std::string() : SettingWithoutItsSet({args.begin() + 1, args.end()});
        if (!loose.empty())
            return UsageFail("'" + loose +
                             "' follows a --set's value without a --set of its own; repeat --set " +
                             "for each parameter: --set " + loose);
        // These pointers lead into the strings of args, which must stay unchanged until the parse
        // is over.
        std::vector<const char*> argp;
        for (const std::string& a : args) argp.push_back(a.c_str());
        app.parse(static_cast<int>(argp.size()), argp.data());
    } catch (const CLI::ParseError& e) {
        // Not only errors arrive here: CLI11 also throws a ParseError for --help, with exit code
        // 0.
        return ReportParseError(app, e);
    }
    if (quiet && verbose) return UsageFail("--quiet excludes --verbose");
    // Wins over a command given with it, which then does not run. The parse comes first, though,
    // so a command's required options must still be there.
    if (showVersion) return RunVersion();
    if (app.get_subcommands().empty())
        return UsageFail("a command is required: info, inspect, apply, animate, sheet or view (see --help)");
    // Has to follow the check that quiet and verbose are not both set, and precede the command:
    // the clock for the progress delay and the verbose total starts here.
    Progress::ConfigureForStderr(quiet ? Verbosity::Quiet : verbose ? Verbosity::Verbose : Verbosity::Normal);
    try {
        // A CLI::App converts to true when it was the subcommand parsed.
        if (*info) return RunInfo(infoModule);
        if (*apply) return RunApply(ao);
        if (*inspect) return RunInspect(io, inspectJson);
        if (*animate) return RunAnimate(an);
        if (*view) {
            vv.upGiven = viewUp->count() > 0;
            return RunView(vo, vv);
        }
        // The parser allows at most one command and the test above rules out none, so only sheet
        // is left here. A new command needs its own line before this one, or it would run as
        // sheet.
        return RunSheet(so);
    } catch (const std::bad_alloc&) {
        // Running out of memory, as on a very large mesh, ends as an ordinary failure with a
        // message instead of through the terminate handler.
        return Fail(OutOfMemory());
    }
}
