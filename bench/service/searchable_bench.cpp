// Time until a first run makes every document searchable, with a model that
// takes one second per call.
//
//   searchable_bench [DOCUMENTS]      (default 2000)
//
// Writes DOCUMENTS documents of the supported text kinds (.txt, .md, .csv,
// .json, .xml, .docx, .odt, .xlsx), each holding one word no other document
// has. Reference: `kavrel-extract FILE` run over every file in turn, and the
// extractor called in-process over every file. Then the service starts on
// the folder (scan, watcher, worker) with a scripted model that sleeps 1 s
// per answer, and the clock runs until every document is found by its own
// word through the content search. Goal: at most 1.3x the kavrel-extract
// time. The run is stopped there, while tagging goes on; the report says how
// many files the model had tagged by then. CPU time is printed beside wall
// time.

#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

#include <fmt/core.h>
#include <spdlog/spdlog.h>

#include "extract/extract_fixtures.h"
#include "extract/extractor.h"
#include "service/orchestrator.h"
#include "store/config_loader.h"
#include "store/database.h"
#include "support/temp_home.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

class SlowBackend : public kavrel::ModelBackend {
 public:
  std::unique_ptr<kavrel::TextModel> load_text_model(const kavrel::TextModelSettings&) override {
    struct Model : kavrel::TextModel {
      std::string complete(const std::string&, const kavrel::CompletionSettings&) override {
        std::this_thread::sleep_for(1s);
        return R"({"summary": "benchmark document", "document_type": "notes", "tags": ["bench"]})";
      }
    };
    return std::make_unique<Model>();
  }
  std::unique_ptr<kavrel::VisionModel> load_vision_model(const kavrel::VisionModelSettings&) override {
    throw kavrel::ModelError("no vision model in the benchmark");
  }
};

double cpu_seconds() {
  rusage self{}, children{};
  getrusage(RUSAGE_SELF, &self);
  getrusage(RUSAGE_CHILDREN, &children);
  const auto seconds = [](const rusage& u) {
    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
  };
  return seconds(self) + seconds(children);
}

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// A word no other document holds: letters only, so no tokenizer splits it.
std::string own_word(int i) {
  std::string word = "qz";
  for (int v = i; word.size() < 8; v /= 26) word += static_cast<char>('a' + v % 26);
  return word;
}

std::string filler(int i, int words) {
  static const char* kWords[] = {"report",  "budget", "meeting", "client",
                                 "invoice", "garden", "travel",  "notes"};
  std::string text;
  for (int w = 0; w < words; ++w) text += std::string(kWords[(i + w * 3) % 8]) + (w % 12 == 11 ? ".\n" : " ");
  return text;
}

std::string xml_escape_free(const std::string& text) { return text; }  // the words need no escaping

// The filler's line breaks written as JSON escapes: a raw one is not JSON.
std::string json_string_free(std::string text) {
  for (auto at = text.find('\n'); at != std::string::npos; at = text.find('\n', at + 2))
    text.replace(at, 1, "\\n");
  return text;
}

fs::path write_document(const fs::path& dir, int i) {
  const std::string word = own_word(i);
  const std::string body = filler(i, 120) + word + " " + filler(i + 1, 120);
  switch (i % 8) {
    case 0: {
      const fs::path path = dir / fmt::format("doc{:05}.txt", i);
      std::ofstream(path) << body;
      return path;
    }
    case 1: {
      const fs::path path = dir / fmt::format("doc{:05}.md", i);
      std::ofstream(path) << "# Notes " << i << "\n\n" << body;
      return path;
    }
    case 2: {
      const fs::path path = dir / fmt::format("doc{:05}.csv", i);
      std::ofstream out(path);
      out << "date,item,amount\n";
      for (int r = 0; r < 30; ++r)
        out << "2024-01-" << (r % 28) + 1 << "," << (r == 17 ? word : "item") << "," << r << "\n";
      return path;
    }
    case 3: {
      const fs::path path = dir / fmt::format("doc{:05}.json", i);
      std::ofstream(path) << R"({"title": "Record )" << i << R"(", "note": ")" << word << R"(", "text": ")"
                          << json_string_free(filler(i, 100)) << "\"}";
      return path;
    }
    case 4: {
      const fs::path path = dir / fmt::format("doc{:05}.xml", i);
      std::ofstream(path) << "<doc><title>Record " << i << "</title><p>" << xml_escape_free(body)
                          << "</p></doc>";
      return path;
    }
    case 5:
      return kavrel::test::write_zip(
          dir / fmt::format("doc{:05}.docx", i),
          {{"word/document.xml",
            R"(<?xml version="1.0" encoding="UTF-8"?><w:document xmlns:w="http://schemas.openxmlformats.org/wordprocessingml/2006/main"><w:body><w:p><w:r><w:t>)" +
                body + "</w:t></w:r></w:p></w:body></w:document>"}});
    case 6:
      return kavrel::test::write_zip(
          dir / fmt::format("doc{:05}.odt", i),
          {{"content.xml",
            R"(<?xml version="1.0"?><office:document-content xmlns:office="urn:oasis:names:tc:opendocument:xmlns:office:1.0" xmlns:text="urn:oasis:names:tc:opendocument:xmlns:text:1.0"><office:body><office:text><text:p>)" +
                body + "</text:p></office:text></office:body></office:document-content>"}});
    default: {
      std::string rows;
      for (int r = 1; r <= 20; ++r)
        rows += fmt::format(R"(<row r="{0}"><c r="A{0}" t="inlineStr"><is><t>{1}</t></is></c></row>)", r,
                            r == 9 ? word : "entry");
      return kavrel::test::write_zip(
          dir / fmt::format("doc{:05}.xlsx", i),
          {{"xl/workbook.xml",
            R"(<workbook xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main" xmlns:r="http://schemas.openxmlformats.org/officeDocument/2006/relationships"><sheets><sheet name="S" sheetId="1" r:id="rId1"/></sheets></workbook>)"},
           {"xl/_rels/workbook.xml.rels",
            R"(<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships"><Relationship Id="rId1" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/worksheet" Target="worksheets/sheet1.xml"/></Relationships>)"},
           {"xl/worksheets/sheet1.xml",
            R"(<worksheet xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main"><sheetData>)" +
                rows + "</sheetData></worksheet>"}});
    }
  }
}

void write_config(const kavrel::test::TempHome& home, const fs::path& folder) {
  kavrel::Config config = kavrel::get_default_config();
  config["watched_folders"] = {folder.string()};
  config["file_extensions"] = {".txt", ".md", ".csv", ".json", ".xml", ".docx", ".odt", ".xlsx"};
  config["idle_unload_minutes"] = 0;
  config["download_models"] = false;
  config["model_path"] = (home.root() / "model.gguf").string();
  fs::create_directories(home.config_dir());
  std::ofstream(home.config_dir() / "config.json") << kavrel::format_config_text(config);
  std::ofstream(home.root() / "model.gguf") << "m";
}

}  // namespace

int main(int argc, char** argv) {
  const int documents = argc > 1 ? std::atoi(argv[1]) : 2000;
  spdlog::set_level(spdlog::level::warn);
  kavrel::test::TempHome home;
  const fs::path folder = home.root() / "documents";
  fs::create_directories(folder);
  std::vector<fs::path> files;
  for (int i = 0; i < documents; ++i) files.push_back(write_document(folder, i));
  write_config(home, folder);
  // The service reads through the same worker program as the reference.
  home.set("KAVREL_EXTRACT_WORKER", KAVREL_EXTRACT_PATH);
  std::system(fmt::format("cat '{}'/* > /dev/null", folder.string()).c_str());

  // References.
  double cpu = cpu_seconds();
  auto start = Clock::now();
  for (const auto& file : files)
    std::system(fmt::format("'{}' '{}' > /dev/null 2>&1", KAVREL_EXTRACT_PATH, file.string()).c_str());
  const double tool = seconds_since(start);
  const double tool_cpu = cpu_seconds() - cpu;
  cpu = cpu_seconds();
  start = Clock::now();
  kavrel::ExtractionLimits limits;
  limits.max_chars = 5000;
  limits.max_content_chars = kavrel::DEFAULT_MAX_CONTENT_CHARS;
  for (const auto& file : files) kavrel::extract_document(file, limits);
  const double in_process = seconds_since(start);
  const double in_process_cpu = cpu_seconds() - cpu;

  // The service's first run.
  cpu = cpu_seconds();
  start = Clock::now();
  kavrel::FileIndexerOrchestrator orchestrator(std::make_shared<SlowBackend>());
  std::thread starter([&] { orchestrator.start(); });
  kavrel::FileDatabase db(kavrel::load_config());
  double searchable = 0;
  for (;;) {
    std::this_thread::sleep_for(20ms);
    auto conn = db._get_connection();
    if (conn.query_value<std::int64_t>("SELECT COUNT(*) FROM content_fts").value_or(0) >= documents) {
      searchable = seconds_since(start);
      break;
    }
    if (seconds_since(start) > 3600) break;
  }
  const double searchable_cpu = cpu_seconds() - cpu;
  const std::int64_t waiting = db.count_waiting_for_model();
  int found = 0;
  for (int i = 0; i < documents; ++i)
    found += db.search_content("\"" + own_word(i) + "\"", 2).size() == 1 ? 1 : 0;
  starter.join();
  orchestrator.stop();

  fmt::print("{} documents of 8 kinds, model 1 s per call\n", documents);
  fmt::print("kavrel-extract over every file:   {:8.2f} s wall, {:8.2f} s CPU\n", tool, tool_cpu);
  fmt::print("extractor in-process:             {:8.2f} s wall, {:8.2f} s CPU\n", in_process, in_process_cpu);
  fmt::print(
      "service until all searchable:     {:8.2f} s wall, {:8.2f} s CPU (from the call to start)\n",
      searchable, searchable_cpu);
  fmt::print("ratio to kavrel-extract: {:.2f}x (goal <= 1.3x); to in-process extraction: {:.2f}x\n",
             searchable / tool, searchable / in_process);
  fmt::print("found by their own word: {} of {}; tagged by then: {}, still waiting for the model: {}\n",
             found, documents, documents - waiting, waiting);
  return found == documents ? 0 : 1;
}
