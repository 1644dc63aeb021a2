// The manual pages say what the documentation pages under docs/ and the
// programs say: the same exit statuses with the same meanings, the same 13 PLY
// header lines, the same banner, and only messages that the tool's page lists
// too.

#include <gtest/gtest.h>

#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "ManPage.h"
#include "RunTool.h"
#include "TestFiles.h"

namespace {

std::string trim(const std::string& s) {
  const size_t a = s.find_first_not_of(" \t"), b = s.find_last_not_of(" \t");
  return a == std::string::npos ? std::string() : s.substr(a, b - a + 1);
}

// The lines from `first` to `last` (both included) of the first block that
// runs between them, indentation removed.
std::vector<std::string> block(const std::vector<std::string>& text, const std::string& first,
                               const std::string& last) {
  std::vector<std::string> out;
  for (const std::string& line : text) {
    const std::string t = trim(line);
    if (out.empty() && t != first) continue;
    out.push_back(t);
    if (t == last) return out;
  }
  return {};
}

// A documentation page, by its name under docs/.
std::string docPage(const std::string& name) { return readFile(FACETRIX_SOURCE_DIR "/docs/" + name); }

// The page's table of exit statuses that starts with `heading`.
std::map<std::string, std::string> docStatuses(const std::string& page, const std::string& heading) {
  std::map<std::string, std::string> statuses;
  bool inTable = false;
  for (const std::string& line : lines(docPage(page))) {
    if (line == heading) inTable = true;
    if (!inTable) continue;
    if (line.empty()) break;
    const size_t bar = line.find('|', 1);
    const std::string status = trim(line.substr(1, bar - 1)), rest = line.substr(bar + 1);
    if (!status.empty() && status.find_first_not_of("0123456789") == std::string::npos) {
      statuses[status] = trim(rest.substr(0, rest.rfind('|')));
    }
  }
  return statuses;
}

// The EXIT STATUS section of a page: ".TP", ".B status", meaning.
std::map<std::string, std::string> manStatuses(const std::string& page) {
  const std::vector<std::string> man = lines(manText(page));
  std::map<std::string, std::string> statuses;
  bool inSection = false;
  for (size_t i = 0; i < man.size(); ++i) {
    if (man[i].rfind(".SH", 0) == 0) inSection = man[i] == ".SH EXIT STATUS";
    if (inSection && man[i] == ".TP" && i + 2 < man.size() && man[i + 1].rfind(".B ", 0) == 0) {
      statuses[man[i + 1].substr(3)] = man[i + 2];
    }
  }
  return statuses;
}

// Each tool's manual page and the documentation page that holds its exit
// statuses and messages.
struct ToolPages {
  const char* man;
  const char* doc;
  const char* statusHeading;
};
const ToolPages kToolPages[] = {
    {"facetrix.1", "formats.md", "| status | when |"},
    {"facetrix-convert.1", "formats.md", "| facetrix-convert status | when |"},
    {"facetrix-render.1", "pipelines.md", "| facetrix-render status | when |"},
    {"facetrix-cameras.1", "cameras.md", "| facetrix-cameras status | when |"},
};

TEST(ManPage, NamesTheDocumentedExitStatuses) {
  for (const ToolPages& tool : kToolPages) {
    SCOPED_TRACE(tool.man);
    const std::map<std::string, std::string> documented = docStatuses(tool.doc, tool.statusHeading);
    EXPECT_EQ(documented.size(), 3u);
    EXPECT_EQ(manStatuses(tool.man), documented);
  }
}

TEST(ManPage, ShowsTheDocumentedHeaderAndBanner) {
  const std::vector<std::string> formats = lines(docPage("formats.md"));
  const std::vector<std::string> man = lines(manText("facetrix.1"));
  const std::vector<std::string> header = block(formats, "ply", "end_header");
  ASSERT_EQ(header.size(), 13u);
  EXPECT_EQ(block(man, "ply", "end_header"), header);

  const std::vector<std::string> banner = lines(kBanner);
  ASSERT_EQ(banner.size(), 2u);
  EXPECT_EQ(block(formats, banner[0], banner[1]), banner);
  EXPECT_EQ(block(man, banner[0], banner[1]), banner);
}

TEST(ManPage, QuotesOnlyMessagesTheToolsPageLists) {
  for (const ToolPages& tool : kToolPages) {
    SCOPED_TRACE(tool.man);
    const std::string doc = docPage(tool.doc);
    size_t quoted = 0;
    for (const std::string& line : lines(manText(tool.man))) {
      if (line.find(" failed!: ") == std::string::npos || line[0] == '.') continue;
      ++quoted;
      EXPECT_NE(doc.find("    " + line + "\n"), std::string::npos) << line;
    }
    EXPECT_GE(quoted, 3u);
  }
}

}  // namespace
