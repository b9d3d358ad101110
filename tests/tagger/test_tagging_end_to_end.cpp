// The service tags a small mixed tree with a real model: kavrelcli --once
// --no-tray in a temporary home with the tiny story model as its text model.
// The model is loaded once, every file with text goes through it, no answer
// ends in a parse fallback, and the index holds the records made from them.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "service/channel_support.h"
#include "support/run_program.h"
#include "store/config_loader.h"
#include "store/database.h"
#include "support/temp_home.h"

namespace kavrel {
namespace {

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

std::size_t count_containing(const std::vector<std::string>& lines, const std::string& needle) {
  return static_cast<std::size_t>(
      std::count_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.find(needle) != l.npos; }));
}

TEST(TaggingEndToEnd, OnceRunTagsEveryFileThroughTheModel) {
  test::TempHome home;
  const auto docs = home.root() / "docs";
  const auto data_dir = home.data_dir();

  // Eligible files of several readers, one in a subfolder.
  const std::vector<std::pair<std::string, std::string>> eligible = {
      {"story.txt", "Once upon a time there was a little cat who liked to play in the sun."},
      {"notes.md", "# Meeting notes\n\nAlice and Bob agreed on the budget for 2025.\n"},
      {"amounts.csv", "item,amount\nrent,1200\npower,80\n"},
      {"config.json", R"({"name": "kavrel", "version": 3, "owner": "Zoë"})"},
      {"sub/letter.txt", "Dear Sam,\nthank you for the lovely birthday present.\nLove, Tim"},
  };
  for (const auto& [name, text] : eligible) test::write_text(docs / name, text);
  // Not eligible: hidden, an ignored extension, an extension not watched.
  test::write_text(docs / ".hidden.txt", "secret");
  test::write_text(docs / "draft.tmp", "temporary");
  test::write_text(docs / "picture.bmp", "BM");

  Config config = get_default_config();
  config["watched_folders"] = {docs.string()};
  config["file_extensions"] = {".txt", ".md", ".csv", ".json"};
  config["command_port"] = test::free_port();
  config["use_gpu"] = false;
  config["context_size"] = 4096;
  config["download_models"] = false;
  config["model_path"] = KAVREL_TEST_MODEL;
  // Present (so nothing is downloaded) but no vision model: its load fails and is logged.
  config["vision_model_path"] = "models/vision.gguf";
  config["vision_projector_path"] = "models/proj.gguf";
  for (const char* name : {"vision.gguf", "proj.gguf"})
    test::write_text(data_dir / "models" / name, std::string(1048576, 'v'));
  test::write_text(home.config_dir() / "config.json", format_config_text(config));

  const auto run = test::run_program(KAVRELCLI_PATH, {"--once", "--no-tray"}, std::chrono::seconds(500));
  SCOPED_TRACE(run.err);
  ASSERT_EQ(run.status, 0);
  const auto log = lines_of(run.err);

  EXPECT_EQ(count_containing(log, "Loading text model from " + std::string(KAVREL_TEST_MODEL)), 1u);
  EXPECT_EQ(count_containing(log, "Text model loaded successfully"), 1u);
  EXPECT_EQ(count_containing(log, "Unloading text model"), 0u);
  for (const auto& [name, text] : eligible) {
    const std::string file_name = std::filesystem::path(name).filename().string();
    EXPECT_EQ(count_containing(log, "Tagging text file: " + file_name), 1u) << file_name;
    EXPECT_EQ(count_containing(log, "Successfully tagged " + file_name + ":"), 1u) << file_name;
  }
  EXPECT_EQ(count_containing(log, "Successfully tagged "), eligible.size());
  // Zero parse fallbacks: every answer was a whole record.
  for (const char* fallback : {"Failed to parse", "Raw response for", "Could not recover a dict",
                               "Empty response from model", "Error tagging file"})
    EXPECT_EQ(count_containing(log, fallback), 0u) << fallback;

  Config db_config = config;
  db_config["database_path"] = (data_dir / "file_index.db").string();
  const FileDatabase db(db_config);
  std::set<std::string> expected;
  for (const auto& [name, text] : eligible) expected.insert((docs / name).string());
  EXPECT_EQ(db.get_all_file_paths(), expected);
  for (const auto& path : expected) {
    const auto record = db.get_file_by_path(path);
    ASSERT_TRUE(record.has_value()) << path;
    const std::string summary = record->at("summary").get<std::string>();
    for (const char* fallback : {"Could not parse LLM response", "Model not available", "Unable to process",
                                 "Error during processing", "No text content available"})
      EXPECT_EQ(summary.find(fallback), std::string::npos) << path << ": " << summary;
    EXPECT_TRUE(record->at("keywords").is_array()) << path;
    EXPECT_FALSE(record->at("keywords").empty()) << path;
  }
}

}  // namespace
}  // namespace kavrel
