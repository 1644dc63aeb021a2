// Each tool's long options agree in three places: its --help, its manual
// page and its bash completion (completions/NAME); and the completion offers
// the values of options with a fixed set of them, file names of the right
// kind where a file is expected, and nothing after an option that takes a
// number.

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "ManPage.h"
#include "RunTool.h"
#include "TestFiles.h"

namespace {

using Names = std::set<std::string>;

const char* const kBashCompletion = "/usr/share/bash-completion/bash_completion";

struct Tool {
  std::string name;  // the command, its completion file and its manual page
  std::string exe;   // the built program
  bool hasHelp;      // facetrix keeps its fixed command line: no options, no --help
};

// Test names show the tool's name.
void PrintTo(const Tool& tool, std::ostream* out) { *out << tool.name; }

std::vector<Tool> builtTools() {
  std::vector<Tool> tools = {{"facetrix", FACETRIX_EXE, false}};
#ifdef FACETRIX_CONVERT_EXE
  tools.push_back({"facetrix-convert", FACETRIX_CONVERT_EXE, true});
#endif
#ifdef FACETRIX_CAMERAS_EXE
  tools.push_back({"facetrix-cameras", FACETRIX_CAMERAS_EXE, true});
#endif
#ifdef FACETRIX_RENDER_EXE
  tools.push_back({"facetrix-render", FACETRIX_RENDER_EXE, true});
#endif
  return tools;
}

std::string testName(const testing::TestParamInfo<Tool>& info) {
  std::string name = info.param.name;
  std::replace(name.begin(), name.end(), '-', '_');
  return name;
}

// Every "--name" in `text` that starts a word.
Names longOptions(const std::string& text) {
  Names names;
  for (size_t at = text.find("--"); at != std::string::npos; at = text.find("--", at + 2)) {
    if (at > 0 && (std::isalnum(static_cast<unsigned char>(text[at - 1])) || text[at - 1] == '-')) continue;
    size_t end = at + 2;
    while (end < text.size() && (std::isalnum(static_cast<unsigned char>(text[end])) || text[end] == '-')) ++end;
    while (end > at + 2 && text[end - 1] == '-') --end;
    if (end > at + 2 && std::isalnum(static_cast<unsigned char>(text[at + 2]))) names.insert(text.substr(at, end - at));
  }
  return names;
}

std::string joined(const Names& names) {
  std::string out;
  for (const std::string& name : names) out += (out.empty() ? "" : " ") + name;
  return out;
}

// What --help prints. The options CLI11 lists stand first on their lines,
// "  -h,--help   Print...", "  --format TEXT:{...}=mat"; the long ones of
// those first words.
struct Help {
  Outcome run;
  Names options;
};

Help readHelp(const Tool& tool, const TempDir& dir) {
  Help help;
  if (!tool.hasHelp) return help;
  help.run = runProgram(tool.exe.c_str(), dir, {"--help"});
  for (const std::string& line : lines(help.run.out)) {
    const size_t first = line.find_first_not_of(' ');
    if (first == std::string::npos || line[first] != '-') continue;
    const std::string word = line.substr(first, line.find(' ', first) - first);
    std::istringstream names(word);
    for (std::string name; std::getline(names, name, ',');) {
      if (name.rfind("--", 0) == 0) help.options.insert(name);
    }
  }
  return help;
}

// A manual page's sections, with the roff escape for '-' undone, as the page
// prints: the title of each ".SH" line, and its lines.
struct Section {
  std::string title;
  std::vector<std::string> lines;
};

std::vector<Section> manSections(const std::string& page) {
  const std::string text = manText(page);
  std::vector<Section> sections(1);
  for (const std::string& line : lines(text)) {
    if (line.rfind(".SH ", 0) == 0) {
      std::string title = line.substr(4);
      title.erase(std::remove(title.begin(), title.end(), '"'), title.end());
      sections.push_back({title, {}});
    } else {
      sections.back().lines.push_back(line);
    }
  }
  return sections;
}

// The options the page documents: those in the tag lines (the line after
// ".TP") of its OPTIONS section.
Names manDocumented(const std::vector<Section>& sections) {
  Names names;
  for (const Section& section : sections) {
    if (section.title != "OPTIONS") continue;
    for (size_t i = 0; i + 1 < section.lines.size(); ++i) {
      if (section.lines[i] == ".TP") {
        for (const std::string& name : longOptions(section.lines[i + 1])) names.insert(name);
      }
    }
  }
  return names;
}

// The options the page names as the tool's own: everywhere but EXAMPLES and
// SEE ALSO, which show other programs' command lines too (octave --persist,
// pkg-config --cflags), and DIAGNOSTICS, whose messages quote wrong command
// lines (an unknown --bogus).
Names manNamed(const std::vector<Section>& sections) {
  Names names;
  for (const Section& section : sections) {
    if (section.title == "EXAMPLES" || section.title == "SEE ALSO" || section.title == "DIAGNOSTICS") continue;
    for (const std::string& line : section.lines) {
      for (const std::string& name : longOptions(line)) names.insert(name);
    }
  }
  return names;
}

// Completes `line`, the cursor at its end, as bash does on TAB in `dir`:
// bash-completion loads the command's completion on demand from
// completions/ of the source tree (BASH_COMPLETION_USER_DIR), and its
// function is called with COMP_WORDS split as readline splits them (on
// spaces, '=' a word of its own). Fails the test unless the function comes
// from completions/COMMAND. Returns COMPREPLY; folders in it have no '/',
// which readline adds.
Names complete(const std::string& line, const TempDir& dir) {
  std::vector<std::string> words(1);
  for (char c : line) {
    if (c == ' ') {
      words.emplace_back();
    } else if (c == '=') {
      words.emplace_back("=");
      words.emplace_back();
    } else {
      words.back() += c;
    }
  }
  words.erase(std::remove_if(words.begin(), words.end() - 1, [](const std::string& w) { return w.empty(); }),
              words.end() - 1);
  const std::string script = std::string("export BASH_COMPLETION_USER_DIR=\"$1\" BASH_COMPLETION_USER_FILE=/dev/null\n") +
                             "source " + kBashCompletion + " || exit 3\n" +
                             "cd \"$2\" || exit 3\n"
                             "COMP_LINE=$3 COMP_POINT=${#3}\n"
                             "shift 3\n"
                             "COMP_WORDS=(\"$@\") COMP_CWORD=$(($# - 1))\n"
                             "_completion_loader \"$1\"\n"
                             "registered=$(complete -p \"$1\") || exit 4\n"
                             "fn=${registered#*-F } fn=${fn%% *}\n"
                             "shopt -s extdebug\n"
                             "declare -F \"$fn\" | cut -d ' ' -f 3-\n"
                             "shopt -u extdebug\n"
                             "\"$fn\" \"$1\" \"${COMP_WORDS[COMP_CWORD]}\" \"${COMP_WORDS[COMP_CWORD - 1]}\"\n"
                             "printf '%s\\n' \"${COMPREPLY[@]}\"\n";
  TempDir scratch;
  std::vector<std::string> args = {"-c", script, "bash", FACETRIX_SOURCE_DIR, dir.path, line};
  args.insert(args.end(), words.begin(), words.end());
  const Outcome r = runProgram("/bin/bash", scratch, args);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  std::vector<std::string> out = lines(r.out);
  EXPECT_FALSE(out.empty());
  if (out.empty()) return {};
  EXPECT_EQ(out[0], FACETRIX_SOURCE_DIR "/completions/" + words[0]) << "the completion function's file";
  Names reply;
  for (size_t i = 1; i < out.size(); ++i) {
    if (!out[i].empty()) reply.insert(out[i]);
  }
  return reply;
}

class Options : public testing::TestWithParam<Tool> {
 protected:
  void SetUp() override {
    ASSERT_TRUE(std::filesystem::exists(kBashCompletion)) << kBashCompletion << ": needs Debian's bash-completion";
  }
};

// Every long option of --help is documented in the page's OPTIONS, and every
// long option the page names is in --help (facetrix, without --help, names
// none).
TEST_P(Options, HelpAndManPageListTheSame) {
  const Tool& tool = GetParam();
  TempDir dir;
  const Help help = readHelp(tool, dir);
  if (tool.hasHelp) {
    ASSERT_EQ(help.run.status, 0) << help.run.err;
    EXPECT_EQ(help.run.err, "");
    EXPECT_GE(help.options.size(), 3u) << help.run.out;  // --help, --version and one of its own at least
  }
  const std::vector<Section> page = manSections(tool.name + ".1");
  const Names documented = manDocumented(page), named = manNamed(page);
  for (const std::string& option : help.options) {
    EXPECT_EQ(documented.count(option), 1u) << "man/" << tool.name << ".1 OPTIONS lacks " << option;
  }
  for (const std::string& option : named) {
    EXPECT_EQ(help.options.count(option), 1u) << "man/" << tool.name << ".1 names " << option << ", which "
                                              << tool.name << (tool.hasHelp ? " --help lacks" : " does not have");
  }
}

// Completing "--" offers exactly the long options of --help.
TEST_P(Options, CompletionOffersTheOptionsOfHelp) {
  const Tool& tool = GetParam();
  TempDir dir;
  const Help help = readHelp(tool, dir);
  if (tool.hasHelp) {
    ASSERT_EQ(help.run.status, 0) << help.run.err;
  }
  EXPECT_EQ(joined(complete(tool.name + " --", dir)), joined(help.options));
}

INSTANTIATE_TEST_SUITE_P(Tools, Options, testing::ValuesIn(builtTools()), testName);

struct Case {
  std::string line;  // typed so far, the cursor at its end
  Names reply;
};

// Completions of values and file names, in a folder of files of every kind
// the tools take and a few they do not. Every completion file is tested,
// built or not: none runs its program.
TEST(Completion, OffersValuesAndFilesWhereTheCommandLineTakesThem) {
  ASSERT_TRUE(std::filesystem::exists(kBashCompletion)) << kBashCompletion << ": needs Debian's bash-completion";
  TempDir dir;
  for (const char* name : {"a.ply", "b.txt", "c.OBJ", "d.png", "e.json", "f.npz", "g.Mat", "h.Stl", "i.off"}) {
    dir.write(name, "");
  }
  std::filesystem::create_directory(dir.file("sub"));
  const Names meshes = {"a.ply", "c.OBJ", "h.Stl", "i.off", "sub"};
  const Names cameras = {"b.txt", "e.json", "sub"};
  const Names folders = {"sub"};
  const std::vector<Case> cases = {
      {"facetrix-render --fo", {"--format"}},
      {"facetrix-render --format ", {"mat", "png", "npy", "m", "none"}},
      {"facetrix-render --format=n", {"npy", "none"}},
      {"facetrix-render ", meshes},
      {"facetrix-render a.ply ", cameras},
      {"facetrix-render --quiet a.ply b.txt ", cameras},
      {"facetrix-render --out-dir sub --format png ", meshes},  // option values are not MESH
      {"facetrix-render --visibility ", {"f.npz", "g.Mat", "sub"}},
      {"facetrix-render --out-dir ", folders},
      {"facetrix-render --out-dir=", folders},
      {"facetrix-render --over ", folders},
      {"facetrix-render --threads ", {}},
      {"facetrix-render --level ", {}},
      {"facetrix-render --near ", {}},
      {"facetrix-render --line-width ", {}},
      {"facetrix-render --shard ", {}},
      {"facetrix-render a.ply -- --", {}},  // after "--", no options
      {"facetrix-convert --e", {"--edges"}},
      {"facetrix-convert --edges ", {"all", "boundary"}},
      {"facetrix-convert --edges=b", {"boundary"}},
      {"facetrix-convert ", meshes},
      {"facetrix-convert --edges all ", meshes},
      {"facetrix-convert a.ply ", {"a.ply", "sub"}},
      {"facetrix-convert a.ply b.ply ", {}},
      {"facetrix-cameras ", {"e.json", "sub"}},
      {"facetrix-cameras --ignore-distortion ", {"e.json", "sub"}},
      {"facetrix-cameras e.json ", folders},
      {"facetrix-cameras e.json sub ", {}},
      {"facetrix ", {"a.ply", "sub"}},
      {"facetrix a.ply ", {"b.txt", "sub"}},
      {"facetrix a.ply b.txt ", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("'" + c.line + "'");
    EXPECT_EQ(joined(complete(c.line, dir)), joined(c.reply));
  }
}

}  // namespace
