// Long scanned PDFs through the real confined worker, real OCR and a real
// index: when the OCR page cap or the document's deadline ends the reading,
// the pages read so far are the file's whole text, the file is indexed (no
// failure record) and its log line says where the text ends.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "extract/ocr_fixtures.h"
#include "service/orchestrator.h"
#include "store/config_loader.h"
#include "store/database.h"
#include "support/run_program.h"
#include "support/stand_in_models.h"
#include "support/temp_home.h"

namespace fs = std::filesystem;

namespace kavrel {
namespace {

using test::PdfPageSpec;

// A scanned page: a picture of the text, no text layer.
PdfPageSpec scan(const std::string& text, float height = 792) {
  PdfPageSpec page;
  page.flate_picture = test::text_picture(text);
  page.height = height;
  return page;
}

PdfPageSpec text_layer(const std::string& line) {
  PdfPageSpec page;
  page.lines = {line};
  return page;
}

// Enough small print that OCR of one page takes a good part of a second.
std::string dense_text() {
  std::string text;
  for (int line = 0; line < 40; ++line)
    text += "Ledger entry for the quarterly harbour accounts, line number " + std::to_string(line) + "\n";
  return text;
}

// A text page, then scanned pages that OCR cannot get through within two
// seconds on any machine, then another text page.
constexpr int kLongScanPages = 26;
void write_long_scan(const fs::path& path) {
  std::vector<PdfPageSpec> pages = {text_layer("Albatross survey notes for the harbour office")};
  const PdfPageSpec slow = scan(dense_text());
  for (int i = 0; i < kLongScanPages - 2; ++i) pages.push_back(slow);
  pages.push_back(text_layer("Zeppelin hangar inventory and closing remarks"));
  test::write_pdf(path, pages);
}

class LongScanTest : public ::testing::Test {
 protected:
  void SetUp() override {
    docs_ = home_.root() / "docs";
    fs::create_directories(docs_);
    fs::create_directories(home_.data_dir() / "models");
    for (const char* name : {"text.gguf", "vision.gguf", "proj.gguf"})
      std::ofstream(home_.data_dir() / "models" / name) << "model";
  }

  void write_config(const Config& overrides) {
    Config config = get_default_config();
    config["watched_folders"] = {docs_.string()};
    config["file_extensions"] = {".pdf", ".txt"};
    config["model_path"] = "models/text.gguf";
    config["vision_model_path"] = "models/vision.gguf";
    config["vision_projector_path"] = "models/proj.gguf";
    for (const auto& [key, value] : overrides.items()) config[key] = value;
    fs::create_directories(home_.config_dir());
    std::ofstream(home_.config_dir() / "config.json") << format_config_text(config);
  }

  std::unique_ptr<FileIndexerOrchestrator> make(const Config& overrides) {
    write_config(overrides);
    auto orchestrator = std::make_unique<FileIndexerOrchestrator>(backend_);
    // The worker is started (and its start-up paid) before the document whose deadline counts.
    std::ofstream(docs_ / "warm.txt") << "a first file that starts the worker";
    test::LogCapture log;
    EXPECT_TRUE(orchestrator->_process_file_sync((docs_ / "warm.txt").string())) << log.text();
    return orchestrator;
  }

  std::size_t hits(FileIndexerOrchestrator& orchestrator, const std::string& word) {
    return orchestrator.db().search_content("\"" + word + "\"", 5).size();
  }

  // The file is indexed and tagged as usual, not recorded as unreadable.
  void expect_indexed_and_tagged(FileIndexerOrchestrator& orchestrator, const fs::path& file) {
    const auto state = orchestrator.db().get_index_state(file);
    ASSERT_TRUE(state);
    EXPECT_FALSE(state->unreadable);
    EXPECT_TRUE(state->has_content);
    EXPECT_EQ(orchestrator.tag_waiting_files_sync(), 2);  // warm.txt and the scan
    const auto record = orchestrator.db().get_file_by_path(file);
    ASSERT_TRUE(record);
    EXPECT_EQ((*record)["summary"].get<std::string>().rfind("Could not read this file", 0), std::string::npos)
        << (*record)["summary"];
  }

  std::string searchable_line(const test::LogCapture& log, const std::string& name) {
    std::istringstream lines(log.text());
    for (std::string line; std::getline(lines, line);)
      if (line.find("[SEARCHABLE] " + name) != std::string::npos) return line;
    return "";
  }

  test::TempHome home_;
  fs::path docs_;
  std::shared_ptr<test::StandInBackend> backend_ = std::make_shared<test::StandInBackend>();
};

// Scanned pages past the cap are not read and are counted; a page with a
// text layer after them still is.
TEST_F(LongScanTest, TheOcrPageCapEndsTheScanAndTheLogCountsThePagesPastIt) {
  const fs::path file = docs_ / "scan.pdf";
  test::write_pdf(file, {scan("The walrus report for the northern harbour office", 200),
                         scan("The pelican report for the southern harbour office", 200),
                         scan("The giraffe report for the eastern harbour office", 200),
                         scan("The dolphin report for the western harbour office", 200),
                         text_layer("Zeppelin hangar inventory and closing remarks")});
  auto orchestrator = make({{"max_ocr_pages", 2}});
  test::LogCapture log;
  ASSERT_TRUE(orchestrator->_process_file_sync(file.string())) << log.text();
  EXPECT_EQ(orchestrator->stats().failed, 0);

  EXPECT_EQ(hits(*orchestrator, "walrus"), 1u);
  EXPECT_EQ(hits(*orchestrator, "pelican"), 1u);
  EXPECT_EQ(hits(*orchestrator, "giraffe"), 0u);
  EXPECT_EQ(hits(*orchestrator, "dolphin"), 0u);
  EXPECT_EQ(hits(*orchestrator, "zeppelin"), 1u);
  const std::string line = searchable_line(log, "scan.pdf");
  EXPECT_NE(line.find("; 2 page(s) without selectable text past the OCR cap of 2 not read)"), std::string::npos)
      << line;
  expect_indexed_and_tagged(*orchestrator, file);
}

// The deadline ends the reading part-way: the pages read before it are
// searchable, the rest are not, and the log says how far the reading got.
TEST_F(LongScanTest, TheDeadlineKeepsThePagesReadBeforeIt) {
  const fs::path file = docs_ / "long.pdf";
  write_long_scan(file);
  auto orchestrator = make({{"extract_deadline_seconds", 2}});
  test::LogCapture log;
  ASSERT_TRUE(orchestrator->_process_file_sync(file.string())) << log.text();
  EXPECT_EQ(orchestrator->stats().failed, 0);

  EXPECT_EQ(hits(*orchestrator, "albatross"), 1u);
  EXPECT_EQ(hits(*orchestrator, "zeppelin"), 0u);
  const std::string line = searchable_line(log, "long.pdf");
  std::smatch read;
  ASSERT_TRUE(std::regex_search(
      line, read,
      std::regex("words; read (\\d+) of " + std::to_string(kLongScanPages) +
                 " pages: reading it took longer than 2 s\\)")))
      << line;
  EXPECT_GE(std::stoi(read[1]), 1);
  EXPECT_LT(std::stoi(read[1]), kLongScanPages);
  expect_indexed_and_tagged(*orchestrator, file);
}

// kavrel-extract reads a long scan as the service does: the pages read
// before the deadline, and a note of where the whole text ends.
TEST_F(LongScanTest, TheExtractToolKeepsThePagesReadBeforeTheDeadline) {
  const fs::path file = docs_ / "long.pdf";
  write_long_scan(file);
  write_config({{"extract_deadline_seconds", 2}});
  const auto result = test::run_program(KAVREL_EXTRACT_PATH, {file.string()});
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_NE(result.out.find("[Page 1]\nAlbatross survey notes"), std::string::npos) << result.out;
  EXPECT_EQ(result.out.find("Zeppelin"), std::string::npos);
  EXPECT_TRUE(std::regex_search(result.err, std::regex("Whole text incomplete: read \\d+ of " +
                                                        std::to_string(kLongScanPages) +
                                                        " pages: reading it took longer than 2 s\n")))
      << result.err;
}

}  // namespace
}  // namespace kavrel
