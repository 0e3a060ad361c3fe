#include <algorithm>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <new>
#include <set>
#include <system_error>
#include <thread>
#include <vector>

#include "cli/commands.h"
#include "cli/progress.h"
#include "cli/report.h"
#include "formats/mesh_formats.h"
#include "platform/batch_paths.h"
#include "platform/output_set.h"
#include "platform/platform.h"
#include "util/number_text.h"
#include "util/parallel.h"

namespace deformhost {

namespace {

namespace fs = std::filesystem;

// A file this large (with what its buffers declare) is deformed alone, on every thread;
// smaller ones side by side, one thread each, with at most kSideBySideBytes of them read
// at once, so that the run's memory stays within that of its largest file and a margin.
constexpr uint64_t kAloneBytes = 8u << 20;
constexpr uint64_t kSideBySideBytes = 64u << 20;

struct Outcome {
    bool done = false, ok = false;
    HeldMessages messages;
    std::vector<std::string> referenced;  // the files it refers to, found in the folders
    std::vector<fs::path> made;           // the folders made for it, shallowest first
};

// The folders that writing output needs, made now, shallowest first; a folder another
// file's thread makes at the same moment counts as there.
bool MakeFolders(const std::string& output, std::vector<fs::path>* made, std::string* error) {
    std::vector<fs::path> missing;
    std::error_code ec;
    for (fs::path p = fs::u8path(output).parent_path(); !p.empty() && !fs::exists(p, ec); p = p.parent_path())
        missing.push_back(p);
    for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
        if (fs::create_directory(*it, ec)) {
            made->push_back(*it);
        } else if (!fs::is_directory(*it, ec)) {
            *error = "cannot make the folder '" + it->generic_u8string() + "'" +
                     (ec ? ": " + ec.message() : std::string());
            return false;
        }
    }
    return true;
}

// One file, its messages held in outcome.
void DeformFile(const ApplyOptions& o, NormalMode mode, const Run& settings, const BatchFile& f,
                Outcome* outcome) {
    HoldMessages hold(&outcome->messages, f.input);
    std::string error;
    int code = kExitFailure;
    try {
        Run run = settings.ForAnotherFile();
        const std::vector<OutputPath> outputs = {{f.output, "-o", false}};
        if (!MakeFolders(f.output, &outcome->made, &error))
            Fail(error);
        else if (!CheckOutputPaths(f.input, outputs, &error))
            Fail(error);
        else if ((code = ReadAndMeasure(o, f.input, outputs, &run)) == kExitOk)
            code = DeformAndWrite(o, mode, f.input, f.output, "", &run);
        if (run.file)
            for (const std::string& r : run.file->ReferencedFiles())
                outcome->referenced.push_back(CanonicalPath(r));
    } catch (const std::bad_alloc&) {
        code = Fail("out of memory while deforming '" + f.input + "'");
    }
    outcome->ok = code == kExitOk;
}

std::string Count(std::size_t n, const char* one, const char* many) {
    return GroupedDigits(n) + " " + (n == 1 ? one : many);
}

// The end of a long path, for the progress line.
std::string Shortened(const std::string& path) {
    constexpr std::size_t kMost = 48;
    return path.size() <= kMost ? path : "..." + path.substr(path.size() - kMost + 3);
}

}  // namespace

int RunBatch(const ApplyOptions& o) {
    if (!o.output.empty() && o.outDir.empty())
        return UsageFail("-o takes one input; give --out-dir DIR to deform " +
                         std::to_string(o.inputs.size()) + " inputs");
    if (!o.output.empty()) return UsageFail("-o and --out-dir exclude each other");
    if (!o.preview.empty()) return UsageFail("--preview draws one input; it does not go with --out-dir");
    if (o.inputs.empty()) return UsageFail("--out-dir needs input files or folders");
    NormalMode normalMode;
    if (!ParseNormalMode(o.normals, &normalMode))
        return UsageFail("bad --normals '" + o.normals + "'; accepted: transport, recompute, keep");
    BatchListing listing;
    std::string error;
    if (!ListBatch(o.inputs, {o.outDir, o.suffix, o.recursive}, IsMeshFileName, &listing, &error))
        return UsageFail(error);
    for (const BatchFile& f : listing.files)
        if (!o.saveSettings.empty() &&
            (SamePlace(o.saveSettings, f.input) || SamePlace(o.saveSettings, f.output)))
            return UsageFail("--save-settings '" + o.saveSettings + "' would replace '" +
                             (SamePlace(o.saveSettings, f.input) ? f.input : f.output) + "'");
    Run settings;
    if (int code = PrepareSettings(o, {{o.saveSettings, "--save-settings", false}}, kPreviewSize, &settings))
        return code;
    // The settings file is written once, for the whole run.
    ApplyOptions eachFile = o;
    eachFile.saveSettings.clear();
    const std::vector<BatchFile>& files = listing.files;
    const bool verbose = Progress::verbosity() == Verbosity::Verbose;

    std::vector<uint64_t> bytes(files.size());
    std::vector<std::size_t> sideBySide, alone;
    for (std::size_t i = 0; i < files.size(); ++i) {
        bytes[i] = ReadingBytes(files[i].input);
        (bytes[i] < kAloneBytes ? sideBySide : alone).push_back(i);
    }
    std::vector<Outcome> outcomes(files.size());
    std::mutex m;
    std::condition_variable changed;
    std::size_t started = 0, finished = 0, printed = 0, failed = 0;
    uint64_t inFlight = 0;
    bool stop = false;
    std::string current;  // the file started last
    Progress::Phase("deforming");
    // Called with m held: each file's messages in the order given, as soon as those before
    // are out, and the progress line.
    auto printReady = [&] {
        for (; printed < files.size() && outcomes[printed].done; ++printed)
            outcomes[printed].messages.Print(verbose);
        Progress::Detail(std::to_string(finished) + "/" + std::to_string(files.size()) + " files, " +
                         Shortened(current));
    };
    auto finish = [&](std::size_t i) {
        std::lock_guard<std::mutex> lock(m);
        outcomes[i].done = true;
        ++finished;
        if (!outcomes[i].ok) {
            ++failed;
            stop = stop || o.failFast;
        }
        printReady();
    };
    // Each file's lines are printed together, its summary lines only with --verbose.
    auto deform = [&](std::size_t i) {
        DeformFile(eachFile, normalMode, settings, files[i], &outcomes[i]);
        finish(i);
    };
    // Small files side by side, taken in order, each on one thread, within the memory margin.
    std::size_t next = 0;
    auto work = [&] {
        SetThreadCountHere(1);
        std::unique_lock<std::mutex> lock(m);
        for (;;) {
            changed.wait(lock, [&] {
                return stop || next == sideBySide.size() || inFlight == 0 ||
                       inFlight + bytes[sideBySide[next]] <= kSideBySideBytes;
            });
            if (stop || next == sideBySide.size()) return;
            const std::size_t i = sideBySide[next++];
            inFlight += bytes[i];
            ++started;
            current = files[i].input;
            printReady();
            lock.unlock();
            deform(i);
            lock.lock();
            inFlight -= bytes[i];
            changed.notify_all();
        }
    };
    const unsigned threads = static_cast<unsigned>(std::min<std::size_t>(ThreadCount(0), sideBySide.size()));
    std::vector<std::thread> team;
    if (threads > 1) StartThreads(threads, work, &team);
    if (team.empty()) work();
    for (std::thread& t : team) t.join();
    SetThreadCountHere(0);
    // Large files one at a time, each on every thread.
    for (std::size_t i : alone) {
        {
            std::lock_guard<std::mutex> lock(m);
            if (stop) break;
            ++started;
            current = files[i].input;
            printReady();
        }
        deform(i);
    }
    // After --fail-fast stopped the run, those done behind a file never started.
    for (; printed < files.size(); ++printed)
        if (outcomes[printed].done) outcomes[printed].messages.Print(verbose);
    // A failed file leaves nothing behind, the folders made for it included where no other
    // file went into them (removed now that no file is being written).
    for (auto out = outcomes.rbegin(); out != outcomes.rend(); ++out) {
        std::error_code ec;
        if (out->done && !out->ok)
            for (auto it = out->made.rbegin(); it != out->made.rend(); ++it) fs::remove(*it, ec);
    }
    // The folders' other files, less those the meshes refer to (buffers, materials, images).
    std::set<std::string> referenced;
    for (const Outcome& out : outcomes) referenced.insert(out.referenced.begin(), out.referenced.end());
    std::size_t skipped = 0;
    for (const std::string& other : listing.others) skipped += referenced.count(CanonicalPath(other)) == 0;
    bool savedSettings = true;
    if (!o.saveSettings.empty()) {
        OutputSet saved;
        savedSettings = SaveSettings(o, settings, &saved, &error) && saved.Commit(&error);
        if (!savedSettings) Fail(error);
    }
    Progress::Finish();
    std::string summary = "deformed " + Count(finished - failed, "file", "files") + ", " +
                          GroupedDigits(failed) + " failed, " + GroupedDigits(skipped) + " skipped";
    if (started < files.size()) summary += ", " + GroupedDigits(files.size() - started) + " not started";
    Say(summary);
    return failed > 0 || !savedSettings ? kExitFailure : kExitOk;
}

}  // namespace deformhost
