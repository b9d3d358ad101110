/*
 * The fixture sends the default logger into a string stream and fills config_ with paths inside a
 * temporary home, so components given that configuration work on throwaway files. A test calls
 * create_index() first, because add_row() inserts by plain SQL into a table that must already
 * exist. The clock and the default logger are process-wide; TearDown() resets both, so a time set
 * with pin_clock() does not reach the next test.
 */
#pragma once
// Shared pieces of the reminder tests: a temporary home with an index file,
// rows written with chosen values, a pinned clock and a captured log.

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>
#include <nlohmann/json.hpp>

#include "common/local_clock.h"
#include "store/config_loader.h"
#include "store/database.h"
#include "store/sqlite.h"
#include "support/temp_home.h"

namespace kavrel::test {

inline LocalTime local_at(int y, unsigned m, unsigned d, int hour = 12, int minute = 0, int second = 0) {
  using namespace std::chrono;
  // The time of day is added to midnight of the date, so local_at(2024, 3, 5) is noon on 5 March
  // 2024 and an hour of 24 would give midnight of the next day.
  return LocalTime{local_days{year{y} / month{m} / day{d}}} + hours{hour} + minutes{minute} + seconds{second};
}

inline void pin_clock(LocalTime time) {
  // The time is captured by value, so the clock keeps returning it after the caller's variable is
  // gone, and it stands still until it is set again.
  set_local_clock([time] { return time; });
}

// A temporary home holding an index, with the reminders' settings pointing into it.
class RemindersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    log_sink_ = std::make_shared<spdlog::sinks::ostream_sink_mt>(log_);
    auto logger = std::make_shared<spdlog::logger>("test", log_sink_);
    logger->set_level(spdlog::level::debug);
    // The old logger must be fetched before the new one is installed, or TearDown() would have
    // nothing to go back to.
    previous_logger_ = spdlog::default_logger();
    spdlog::set_default_logger(logger);

    std::filesystem::create_directories(home_.data_dir());
    config_ = nlohmann::ordered_json::object();
    config_["database_path"] = database_path().string();
    config_["alert_last_sent_path"] = alert_state_path().string();
    config_["digest_last_sent_path"] = digest_state_path().string();
  }

  void TearDown() override {
    set_local_clock({});
    spdlog::set_default_logger(previous_logger_);
  }

  std::filesystem::path database_path() const { return home_.data_dir() / "file_index.db"; }
  std::filesystem::path alert_state_path() const {
    return home_.data_dir() / "state" / "alert_last_sent.json";
  }
  std::filesystem::path digest_state_path() const {
    return home_.data_dir() / "state" / "digest_last_sent.json";
  }

  // The index as the store creates it; rows are then written with chosen values.
  void create_index() { FileDatabase store(config_); }

  // Inserts one row; the NOT NULL columns get placeholder values unless given.
  std::int64_t add_row(nlohmann::ordered_json values) {
    // Counting up first gives the first row number 1, so by default it is /docs/1/file1.pdf. The
    // number in the directory keeps default paths apart even when rows share a given file_name.
    ++rows_added_;
    if (!values.contains("file_name")) values["file_name"] = "file" + std::to_string(rows_added_) + ".pdf";
    if (!values.contains("file_path")) {
      values["file_path"] =
          "/docs/" + std::to_string(rows_added_) + "/" + values["file_name"].get<std::string>();
    }
    if (!values.contains("indexed_at")) values["indexed_at"] = "2020-01-01T00:00:00";
    if (!values.contains("file_hash")) values["file_hash"] = std::string(32, 'a');
    std::string columns, marks;
    for (const auto& [name, value] : values.items()) {
      // Parameters can stand for values only, so the column names go into the SQL text; a key that
      // is not a column makes prepare() fail.
      columns += (columns.empty() ? "" : ", ") + name;
      marks += marks.empty() ? "?" : ", ?";
    }
    sqlite::Connection db(database_path());
    auto insert = db.prepare("INSERT INTO indexed_files (" + columns + ") VALUES (" + marks + ")");
    int index = 0;
    // Both loops walk the same JSON object in the same order, so parameter n meets the nth column.
    for (const auto& [name, value] : values.items()) insert.bind(++index, value);
    insert.run();
    // SQLite tracks the last row id per connection, so it is read from the one that did the
    // insert.
    return db.last_insert_rowid();
  }

  // config.json in the temporary home, for the components that load it themselves.
  void write_config_file(const nlohmann::ordered_json& settings) {
    std::filesystem::create_directories(home_.config_dir());
    write_text(home_.config_dir() / "config.json", settings.dump(2));
  }

  std::size_t log_count(const std::string& text) {
    const std::string log = log_text();
    std::size_t count = 0;
    // The search resumes one character after each hit, so overlapping matches count: "aa" occurs
    // twice in "aaa".
    for (auto at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++count;
    return count;
  }

  std::string log_text() {
    log_sink_->flush();
    return log_.str();
  }

  static void write_text(const std::filesystem::path& path, const std::string& content) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
  }

  static std::string read_text(const std::filesystem::path& path) {
    // A file that does not exist reads as an empty string, just like an empty one.
    std::ifstream in(path, std::ios::binary);
    std::stringstream buffer;
    buffer << in.rdbuf();
    return buffer.str();
  }

  TempHome home_;
  Config config_;

 private:
  // The sink writes into this stream by reference, so the stream is declared first and destroyed
  // after it.
  std::ostringstream log_;
  std::shared_ptr<spdlog::sinks::ostream_sink_mt> log_sink_;
  std::shared_ptr<spdlog::logger> previous_logger_;
  int rows_added_ = 0;
};

}  // namespace kavrel::test
