/*
 * SetUp() makes the folder, loads the configuration and gives the same one to the database and the
 * engine, so rows that add() writes through the first are what searches on the second read.
 */
#pragma once
// A search engine over a real index file in a temporary home, with a folder of documents.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "search/engine.h"
#include "store/config_loader.h"
#include "store/database.h"
#include "support/temp_home.h"

namespace kavrel {

class EngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    docs_ = home_.root() / "docs";
    std::filesystem::create_directories(docs_);
    config_ = load_config();
    db_ = std::make_unique<FileDatabase>(config_);
    engine_ = std::make_unique<SearchEngine>(config_);
  }

  std::filesystem::path add(const std::string& name, nlohmann::ordered_json metadata,
                            const std::string& content = "x") {
    const std::filesystem::path path = docs_ / name;
    std::ofstream(path) << content;
    // The hash is built from the name, so files that share the default content still differ in
    // hash.
    db_->upsert_file(path, metadata, "hash-" + name);
    return path;
  }

  // Declared first, so the home exists before the other members and is destroyed after the
  // database and the engine.
  test::TempHome home_;
  std::filesystem::path docs_;
  Config config_;
  std::unique_ptr<FileDatabase> db_;
  std::unique_ptr<SearchEngine> engine_;
};

}  // namespace kavrel
