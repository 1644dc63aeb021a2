// The command line of the tools that parse it with CLI11 (facetrix-render,
// facetrix-convert, facetrix-cameras): the line --version prints, the one
// form of a usage error, and the parse that turns CLI11's outcomes into
// those and into the tools' exit statuses, so that the three behave alike.
//
// FACETRIX_VERSION, the project's version, is defined by the build for the
// targets that link facetrix_cli (see CMakeLists.txt). Header-only; CLI11 is
// header-only too.

#ifndef FACETRIX_USAGE_H_
#define FACETRIX_USAGE_H_

#include <CLI/CLI.hpp>
#include <cstdio>
#include <string>

#ifndef FACETRIX_VERSION
#error "FACETRIX_VERSION is not defined: link the target with facetrix_cli"
#endif

// What `tool --version` prints: "TOOL VERSION".
inline std::string versionLine(const std::string& tool) { return tool + " " + FACETRIX_VERSION; }

// Writes the one usage-error form to standard error as a single line,
// "TOOL: WHAT (see TOOL --help)", line breaks in WHAT turned into spaces.
// Returns 2, the exit status of a wrong command line.
inline int reportUsageError(const std::string& tool, std::string what) {
  for (char& c : what) {
    if (c == '\n' || c == '\r') c = ' ';
  }
  std::fprintf(stderr, "%s: %s (see %s --help)\n", tool.c_str(), what.c_str(), tool.c_str());
  std::fflush(stderr);
  return 2;
}

// Gives `app` (named after its tool) the flag --version and parses argc and
// argv with it: options may come before, between or after the positionals.
// Returns true when the command line is good and the tool should go on.
// Otherwise returns false with *status the tool's exit status: 0 after
// --help (usage and options on standard output) or --version (versionLine
// on standard output); 2 after a wrong command line (unknown option, missing
// or extra positional, bad value), reported by reportUsageError. No CLI11
// exception leaves this function.
inline bool parseCommandLine(CLI::App& app, int argc, char** argv, int* status) {
  app.set_version_flag("--version", versionLine(app.get_name()));
  try {
    app.parse(argc, argv);
    return true;
  } catch (const CLI::ParseError& e) {
    *status = e.get_exit_code() == 0 ? app.exit(e) : reportUsageError(app.get_name(), e.what());
    return false;
  }
}

#endif  // FACETRIX_USAGE_H_
