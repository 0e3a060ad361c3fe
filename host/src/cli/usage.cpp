#include "cli/usage.h"

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cctype>
#include <string>
#include <vector>

#include "cli/cli.h"
#include "cli/report.h"

namespace deformhost {

namespace {

// The command being given: the subcommand named, else the tool itself.
const CLI::App& CommandOf(const CLI::App& app) {
    const auto chosen = app.get_subcommands();
    return chosen.empty() ? app : *chosen.front();
}

std::string CommandName(const CLI::App& app, const CLI::App& command) {
    return &command == &app ? std::string("deformhost") : "deformhost " + command.get_name();
}

// The long and short names a command takes, its parent's too (they fall through).
std::vector<std::string> OptionNames(const CLI::App& command) {
    std::vector<std::string> names;
    for (const CLI::App* a = &command; a != nullptr; a = a->get_parent())
        for (const CLI::Option* o : a->get_options()) {
            for (const std::string& l : o->get_lnames()) names.push_back("--" + l);
            for (const std::string& s : o->get_snames()) names.push_back("-" + s);
        }
    return names;
}

std::string Unexpected(const CLI::App& app, const CLI::App& command, const std::string& arg) {
    const std::string help = " (see " + CommandName(app, command) + " --help)";
    if (arg.size() > 1 && arg[0] == '-') {
        const std::string name = arg.substr(0, arg.find('='));
        // A command's own option given before the command's name.
        std::vector<std::string> owners;
        for (const CLI::App* sub : app.get_subcommands([](const CLI::App*) { return true; })) {
            const std::vector<std::string> names = OptionNames(*sub);
            if (std::find(names.begin(), names.end(), name) != names.end())
                owners.push_back("'" + sub->get_name() + "'");
        }
        if (!owners.empty()) {
            std::string list = owners[0];
            for (std::size_t i = 1; i < owners.size(); ++i)
                list += (i + 1 == owners.size() ? " or " : ", ") + owners[i];
            return "option '" + name + "' before the command; put it after " + list;
        }
        const std::string close = ClosestName(name, OptionNames(command));
        return "unknown option '" + name + "'" + (close.empty() ? help : "; did you mean " + close + "?");
    }
    if (&command == &app) {
        std::vector<std::string> names;
        for (const CLI::App* sub : app.get_subcommands([](const CLI::App*) { return true; }))
            names.push_back(sub->get_name());
        const std::string close = ClosestName(arg, names);
        return "unknown command '" + arg + "'" + (close.empty() ? help : "; did you mean '" + close + "'?");
    }
    return "unexpected argument '" + arg + "'" + help;
}

// An option of one value given more than once: "--output given twice ('a.obj', 'b.obj')".
std::string GivenTooOften(const CLI::App& command) {
    for (const CLI::App* a = &command; a != nullptr; a = a->get_parent())
        for (const CLI::Option* o : a->get_options()) {
            if (o->get_expected_max() != 1 || o->count() < 2) continue;
            std::string values;
            for (const std::string& v : o->results()) values += (values.empty() ? "'" : ", '") + v + "'";
            const std::string times = o->count() == 2 ? "twice" : std::to_string(o->count()) + " times";
            return o->get_name() + " given " + times + " (" + values + "); give it once";
        }
    return "";
}

// An option that ended the command line before its value: "--size needs a value".
std::string MissingValue(const CLI::App& command, const std::string& what) {
    for (const CLI::App* a = &command; a != nullptr; a = a->get_parent())
        for (const CLI::Option* o : a->get_options())
            if (what.rfind(o->get_name() + ": ", 0) == 0 && what.find(" missing") != std::string::npos)
                return o->get_name() + " needs a value";
    return "";
}

std::string LowerFirst(std::string text) {
    if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
    return text;
}

}  // namespace

int ReportParseError(const CLI::App& app, const CLI::ParseError& error) {
    if (error.get_exit_code() == 0) return ExitCodeForParse(app.exit(error));
    const CLI::App& command = CommandOf(app);
    // By dynamic type, not name: CLI11 names some errors after the command.
    if (dynamic_cast<const CLI::ArgumentMismatch*>(&error) != nullptr) {
        const std::string often = GivenTooOften(command);
        if (!often.empty()) return UsageFail(often);
        const std::string missing = MissingValue(command, error.what());
        if (!missing.empty()) return UsageFail(missing + " (see " + CommandName(app, command) + " --help)");
    }
    // A mistyped name also leaves out what it was meant to give ("--ouput": --output is
    // required), so it comes first.
    const std::vector<std::string> extras = app.remaining(true);
    if (!extras.empty()) return UsageFail(Unexpected(app, command, extras.front()));
    return UsageFail(LowerFirst(error.what()) + " (see " + CommandName(app, command) + " --help)");
}

}  // namespace deformhost
