// Files built to expand (shared-string and span bombs, giant strings) cost
// memory in proportion to the budgets: measured in a forked child, whose
// peak covers the extraction alone.
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <vector>

#include "extract/extract_fixtures.h"
#include "extract/office_documents.h"
#include "extract/text_codec.h"

namespace kavrel {
namespace {

using test::both;
using test::cell;
using test::docx;
using test::TempDir;
using test::write_zip;
using test::xlsx;

// Peak resident memory of a child process that does the extraction (what
// the test itself allocated does not count there: the child's peak only
// covers the pages it touches). -1 when the child failed its own checks.
long extraction_peak_kib(const std::filesystem::path& file) {
  const pid_t child = fork();
  if (child == 0) {
    const Extraction out = both(file);
    const bool ok = code_point_count(out.text) == 100000 && code_point_count(out.content) == 100000;
    _exit(ok ? 0 : 1);
  }
  int status = 0;
  rusage usage{};
  if (wait4(child, &status, 0, &usage) != child || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return -1;
  return usage.ru_maxrss;
}

// Each of these expands far beyond its budget; read with a budget of
// 100,000 characters it must stay well under 100 MB.
TEST(HostileInput, ExpandingDocumentsCostMemoryInProportionToTheBudget) {
  TempDir dir;
  std::vector<std::filesystem::path> files;
  {
    std::string cells;
    for (int row = 1; row <= 20; ++row) {
      cells += "<row r=\"" + std::to_string(row) + "\">";
      for (int column = 0; column < 100; ++column) cells += "<c t=\"s\"><v>0</v></c>";
      cells += "</row>";
    }
    files.push_back(write_zip(dir.path() / "shared.xlsx",
                              xlsx(cells, "<si><t>" + std::string(4 << 20, 'x') + "</t></si>"), 1));
  }
  {
    std::string rows;
    for (int row = 0; row < 10; ++row)
      rows += "<w:tr>" + cell(std::string(8 << 20, 'y'), "<w:gridSpan w:val=\"64\"/>") + "</w:tr>";
    files.push_back(
        write_zip(dir.path() / "span.docx", {{"word/document.xml", docx("<w:tbl>" + rows + "</w:tbl>")}}, 1));
  }
  files.push_back(dir.write("long.json", "{\"k\": \"" + std::string(40 << 20, 'z') + "\"}"));
  files.push_back(dir.write("long.xml", "<a>" + std::string(40 << 20, 'w') + "</a>"));
  for (const auto& file : files) {
    const long peak = extraction_peak_kib(file);
    EXPECT_GE(peak, 0) << file;
    EXPECT_LT(peak, 100 * 1024) << file << " KiB";
  }
}

}  // namespace
}  // namespace kavrel
