// The extraction worker through its real confined child, on every system the
// project builds for: kavrel-extract --worker reads each kind of text and
// office file whatever script its name is in, and a worker that crashed or
// hung is replaced for the next file.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "extract/extract_fixtures.h"
#include "extract/extraction_worker.h"
#include "platform/text_paths.h"

namespace kavrel {
namespace {

using namespace std::chrono_literals;
using test::TempDir;

std::string docx_with(const std::string& text) {
  return R"(<?xml version="1.0" encoding="UTF-8"?>)"
         R"(<w:document xmlns:w="http://schemas.openxmlformats.org/wordprocessingml/2006/main">)"
         "<w:body><w:p><w:r><w:t>" +
         text + "</w:t></w:r></w:p></w:body></w:document>";
}

TEST(WorkerRoundTrip, ReadsEachKindUnderANameInAnyScript) {
  TempDir dir;
  struct Case {
    std::string name;  // UTF-8
    std::string bytes;
    std::string expected;  // found in the whole text
  };
  const std::vector<Case> cases = {
      {"заметки.txt", "Привет, мир: первая строка\n", "Привет, мир: первая строка"},
      {"表格 2024.csv", "名前,数\nりんご,3\n", "りんご, 3"},
      {"данные 🗂.json", R"({"заголовок": "Ярлык и 标签"})", "Ярлык и 标签"},
      {"文書.xml", "<doc><title>Тема</title><body>本文のテキスト</body></doc>", "本文のテキスト"},
  };
  for (const auto& c : cases) dir.write(c.name, c.bytes);
  const auto docx = test::write_zip(dir.path() / platform::path_from_utf8("отчёт 報告 📄.docx"),
                                    {{"word/document.xml", docx_with("Годовой отчёт, 年次報告")}});

  ExtractionWorker worker(KAVREL_EXTRACT_PATH, WorkerLimits{});
  ExtractionLimits limits;
  limits.max_chars = 1000;
  limits.max_content_chars = 1000;
  for (const auto& c : cases) {
    const Extraction out = worker.extract(DocumentFile(dir.path() / platform::path_from_utf8(c.name)), limits);
    EXPECT_EQ(out.failure, "") << c.name;
    EXPECT_NE(out.content.find(c.expected), std::string::npos) << c.name << ": " << out.content;
    EXPECT_NE(out.text, "") << c.name;
  }
  const Extraction out = worker.extract(DocumentFile(docx), limits);
  EXPECT_EQ(out.failure, "");
  EXPECT_EQ(out.content, "Годовой отчёт, 年次報告");
}

// A file the worker could not read is no reason for the next one to fail:
// the worker that crashed, or that passed the deadline and was killed, is
// replaced by a fresh one.
TEST(WorkerRoundTrip, AWorkerThatCrashedOrHungIsReplacedForTheNextFile) {
  TempDir dir;
  WorkerLimits limits;
  limits.memory_mb = 512;
  limits.deadline = 2s;
  ExtractionWorker worker(FAKE_WORKER_PATH, limits);
  const auto fine = dir.write("после.txt", "x");
  for (const char* name : {"crash.txt", "hang.txt", "oom.txt"}) {
    const Extraction failed = worker.extract(DocumentFile(dir.write(name, "x")), {});
    EXPECT_NE(failed.failure, "") << name;
    const Extraction next = worker.extract(DocumentFile(fine), {});
    EXPECT_EQ(next.failure, "") << "after " << name;
    EXPECT_EQ(next.text, "read после.txt") << "after " << name;
  }
  EXPECT_EQ(worker.extract(DocumentFile(dir.write("hang2.txt", "x")), {}).failure,
            "reading it took longer than 2 s");
  EXPECT_EQ(worker.extract(DocumentFile(dir.write("oom2.txt", "x")), {}).failure,
            "reading it needed more than 512 MB of memory");
}

}  // namespace
}  // namespace kavrel
