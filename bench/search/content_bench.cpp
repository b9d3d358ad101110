// Search over the stored texts, and what keeping them costs on disk.
//
//   content_bench [DOCUMENTS] [REPEATS]      (defaults: 100000 documents, 200 repeats)
//
// Builds an index of DOCUMENTS files with about 2 KB of text each (a Zipf
// vocabulary of 3,000 words, so common words are common and rare ones rare)
// and short metadata drawn from other words, so that the texts alone match.
// Then, for a one-word prefix, two words and a phrase, it times
// SearchEngine::search_all (limit 50, as the window asks) and the bare FTS5
// statement that returns the same 50 rows with the same snippets from the
// same file, and prints p50 and p95 of both, their ratio (goal: p95 at most
// 1.2x) and the CPU time beside the wall time. Last, the index size: bytes of
// database per byte of stored text.

#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include <fmt/core.h>
#include <spdlog/spdlog.h>

#include "search/engine.h"
#include "store/content_index.h"
#include "store/database.h"

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;
using Clock = std::chrono::steady_clock;

namespace {

double cpu_seconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

struct Vocabulary {
  std::vector<std::string> words;
  std::discrete_distribution<std::size_t> zipf;

  explicit Vocabulary(std::size_t size) {
    const char* consonants = "bcdfghklmnprstvz";
    const char* vowels = "aeiou";
    for (std::size_t i = 0; words.size() < size; ++i) {
      std::string word;
      for (std::size_t v = i, syllables = 0; syllables < 1 + i % 3 + (i > 400); ++syllables, v /= 80)
        word += std::string(1, consonants[v % 16]) + vowels[(v / 16) % 5];
      words.push_back(word + (i % 7 == 0 ? "n" : ""));
    }
    std::sort(words.begin(), words.end());
    words.erase(std::unique(words.begin(), words.end()), words.end());
    std::shuffle(words.begin(), words.end(), std::mt19937(11));
    std::vector<double> weights;
    for (std::size_t r = 1; r <= words.size(); ++r) weights.push_back(1.0 / static_cast<double>(r));
    zipf = std::discrete_distribution<std::size_t>(weights.begin(), weights.end());
  }
  const std::string& pick(std::mt19937& rng) { return words[zipf(rng)]; }
};

struct Latency {
  std::vector<double> wall_ms;
  double cpu_s = 0;
  double wall_s = 0;
  double percentile(double p) {
    std::sort(wall_ms.begin(), wall_ms.end());
    return wall_ms[std::min(wall_ms.size() - 1,
                            static_cast<std::size_t>(p * static_cast<double>(wall_ms.size())))];
  }
};

template <class F>
Latency measure(int repeats, F&& run) {
  Latency latency;
  run();  // warm the page cache
  const double cpu_start = cpu_seconds();
  const auto wall_start = Clock::now();
  for (int i = 0; i < repeats; ++i) {
    const auto start = Clock::now();
    run();
    latency.wall_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  }
  latency.wall_s = std::chrono::duration<double>(Clock::now() - wall_start).count();
  latency.cpu_s = cpu_seconds() - cpu_start;
  return latency;
}

void build_index(kavrel::FileDatabase& db, int documents, std::int64_t& text_bytes) {
  std::mt19937 rng(12345);
  Vocabulary body_words(3000);
  const std::vector<std::string> meta_words = {"invoice", "contract", "receipt", "letter", "statement",
                                               "manual",  "policy",   "notice",  "plan",   "minutes"};
  auto conn = db._get_connection(kavrel::sqlite::TransactionMode::immediate);
  auto insert = conn.prepare(
      "INSERT INTO indexed_files (file_path, file_name, extension, summary, document_type, tags, keywords, "
      "people_mentioned, indexed_at, file_hash, status_hint, monetary_amounts, email_addresses, "
      "phone_numbers, "
      "language, parent_folder, file_size_kb, word_count) VALUES (?, ?, '.txt', ?, 'Reports & Analysis', ?, "
      "?, "
      "'[]', ?, ?, 'final', '[]', '[]', '[]', 'English', ?, 2, ?)");
  const std::string stamp = kavrel::current_timestamp();
  for (int i = 0; i < documents; ++i) {
    std::string text;
    int words = 0;
    while (text.size() < 2000) {
      text += body_words.pick(rng);
      text += ++words % 15 == 0 ? ".\n" : " ";
    }
    const std::string name = fmt::format("document_{}.txt", i);
    const std::string summary = fmt::format("A {} about {}.", meta_words[i % meta_words.size()],
                                            meta_words[(i / 10) % meta_words.size()]);
    insert.reset();
    insert.bind_all(fmt::format("/bench/folder{}/{}", i % 300, name), name, summary,
                    fmt::format("[\"{}\"]", meta_words[(i / 3) % meta_words.size()]), "[]", stamp,
                    fmt::format("{:032x}", i), fmt::format("folder{}", i % 300), words);
    insert.run();
    kavrel::content_index::store(conn, conn.last_insert_rowid(), text);
    text_bytes += static_cast<std::int64_t>(text.size());
  }
  conn.execute("INSERT INTO content_fts(content_fts) VALUES ('optimize')");
}

// The most frequent body words make the heaviest queries; take them from the index itself.
std::vector<std::string> frequent_words(kavrel::FileDatabase& db) {
  auto conn = db._get_connection();
  conn.exec("CREATE VIRTUAL TABLE IF NOT EXISTS temp.content_vocab USING fts5vocab(main, content_fts, row)");
  std::vector<std::string> words;
  for (const auto& row : conn.query("SELECT term FROM temp.content_vocab ORDER BY doc DESC LIMIT 40"))
    words.push_back(row.get<std::string>("term"));
  return words;
}

}  // namespace

int main(int argc, char** argv) {
  const int documents = argc > 1 ? std::atoi(argv[1]) : 100000;
  const int repeats = argc > 2 ? std::atoi(argv[2]) : 200;
  spdlog::set_level(spdlog::level::warn);

  std::string pattern = (fs::temp_directory_path() / "kavrel-content-bench-XXXXXX").string();
  if (!mkdtemp(pattern.data())) return 1;
  const fs::path dir = pattern;
  const kavrel::Config config{{"database_path", (dir / "file_index.db").string()}};
  std::int64_t text_bytes = 0;
  {
    kavrel::FileDatabase db(config);
    const auto start = Clock::now();
    build_index(db, documents, text_bytes);
    fmt::print("Index of {} documents ({:.1f} MB of text) built in {:.1f} s\n", documents,
               static_cast<double>(text_bytes) / 1e6,
               std::chrono::duration<double>(Clock::now() - start).count());

    const auto words = frequent_words(db);
    if (words.size() < 40) return 1;
    // A prefix of a common word, two words that often meet, a phrase of the
    // first text's opening words (so that it matches at least once).
    auto conn = db._get_connection();
    const std::string first_text =
        conn.query_value<std::string>("SELECT body FROM content_fts LIMIT 1").value_or("");
    std::string phrase;
    {
      std::size_t spaces = 0, end = 0;
      while (end < first_text.size() && spaces < 2) spaces += first_text[end++] == ' ';
      phrase = "\"" + first_text.substr(0, end ? end - 1 : 0) + "\"";
    }
    const std::vector<std::pair<std::string, std::string>> queries = {
        {"one-word prefix", words[5].substr(0, std::max<std::size_t>(2, words[5].size() - 1))},
        {"two words", words[10] + " " + words[20]},
        {"phrase", phrase},
    };

    const kavrel::SearchEngine engine(config);
    fmt::print("\n{:<16} {:>22} {:>22} {:>13} {:>13}\n", "query", "search_all p50/p95 ms",
               "bare FTS5 p50/p95 ms", "p95 ratio", "cpu/wall");
    for (const auto& [label, query] : queries) {
      const std::string expression = kavrel::SearchEngine::_preprocess_query(query);
      std::size_t engine_rows = 0, bare_rows = 0;
      auto ours = measure(repeats, [&] { engine_rows = engine.search_all(query, 50).size(); });
      auto bare_conn = db._get_connection();
      auto statement = bare_conn.prepare(
          "SELECT f.file_path, f.file_name, f.extension, f.summary, f.document_type, f.tags, f.keywords, "
          "f.people_mentioned, f.date_hint, f.indexed_at, f.client_or_org, f.location_hint, f.status_hint, "
          "f.monetary_amounts, f.email_addresses, f.phone_numbers, f.language, f.parent_folder, "
          "f.file_size_kb, "
          "f.word_count, f.project_name, c.rank, snippet(content_fts, 0, char(2), char(3), '\xE2\x80\xA6', "
          "12) "
          "FROM content_fts c JOIN indexed_files f ON f.id = c.rowid WHERE content_fts MATCH ? ORDER BY "
          "c.rank "
          "LIMIT 50");
      auto bare = measure(repeats, [&] {
        statement.reset();
        statement.bind(1, expression);
        bare_rows = statement.all().size();
      });
      fmt::print("{:<16} {:>10.2f} / {:>9.2f} {:>10.2f} / {:>9.2f} {:>12.2f}x {:>6.2f}/{:.2f}\n", label,
                 ours.percentile(0.5), ours.percentile(0.95), bare.percentile(0.5), bare.percentile(0.95),
                 ours.percentile(0.95) / bare.percentile(0.95), ours.cpu_s / ours.wall_s,
                 bare.cpu_s / bare.wall_s);
      fmt::print("{:<16} query {:?}: {} rows from search_all, {} from the bare statement\n", "", query,
                 engine_rows, bare_rows);
    }
  }

  std::int64_t db_bytes = 0;
  for (const char* suffix : {"", "-wal"}) {
    std::error_code ec;
    const auto size = fs::file_size(fs::path(config["database_path"].get<std::string>() + suffix), ec);
    if (!ec) db_bytes += static_cast<std::int64_t>(size);
  }
  fmt::print(
      "\nIndex size: {:.1f} MB for {:.1f} MB of stored text = {:.2f} bytes of database per byte of text\n",
      static_cast<double>(db_bytes) / 1e6, static_cast<double>(text_bytes) / 1e6,
      static_cast<double>(db_bytes) / static_cast<double>(text_bytes));
  std::error_code ec;
  fs::remove_all(dir, ec);
  return 0;
}
