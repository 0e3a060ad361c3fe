// The command line's own faults, as CLI11 finds them, said in the tool's form with a hint.
#pragma once

namespace CLI {
class App;
class ParseError;
}  // namespace CLI

namespace deformhost {

// Help goes to stdout with exit 0; any other outcome becomes "deformhost: error: ..." on
// stderr, naming the option given twice or the closest name to a mistyped one, and
// kExitUsage.
int ReportParseError(const CLI::App& app, const CLI::ParseError& error);

}  // namespace deformhost
