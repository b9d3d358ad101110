// Ranking quality on real text nobody here wrote: the changelogs, licences and
// READMEs of the packages installed on this machine.
//
//   known_item_bench [QUERIES] [DOC_ROOT] [KEEP_DB]
//       defaults: 200 queries, /usr/share/doc, the index removed at the end
//
// Each text (gzip-compressed ones unpacked) is indexed as extraction stores
// it. Then QUERIES known-item queries are drawn, each two words of one text
// that few other texts hold (in 2 to 10 texts; four letters or more), and the
// search must find the text they came from. Printed: success at 1 and at 10 and
// the mean reciprocal rank (within the window's 50 rows), for search_all as
// the window runs it and for the bare FTS5 ranking of the texts over every
// match (the ranking before candidates were bounded).

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <fmt/core.h>
#include <spdlog/spdlog.h>

#include "search/engine.h"
#include "store/content_index.h"
#include "store/database.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

std::string read_text(const fs::path& path) {
  std::string text;
  if (path.extension() != ".gz") {
    std::ifstream in(path, std::ios::binary);
    text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return text;
  }
  const std::string command = "gzip -dc '" + path.string() + "' 2>/dev/null";
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) return text;
  std::array<char, 65536> buffer{};
  std::size_t n = 0;
  while ((n = fread(buffer.data(), 1, buffer.size(), pipe)) > 0 && text.size() < 4'000'000)
    text.append(buffer.data(), n);
  pclose(pipe);
  return text;
}

// The texts: every changelog, copyright and README under the root, as files.
std::vector<fs::path> corpus_files(const fs::path& root) {
  std::vector<fs::path> files;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, fs::directory_options::skip_permission_denied, ec);
       it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (ec) break;
    if (!it->is_regular_file(ec) || it->is_symlink(ec)) continue;
    const std::string name = it->path().filename().string();
    if (name.rfind("changelog", 0) == 0 || name == "copyright" || name.rfind("README", 0) == 0 ||
        name.rfind("NEWS", 0) == 0)
      files.push_back(it->path());
  }
  std::sort(files.begin(), files.end());
  return files;
}

std::set<std::string> words_of(const std::string& text) {
  std::set<std::string> words;
  std::string word;
  for (const char c : text + " ") {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) {
      word += static_cast<char>(c | 0x20);
    } else {
      if (word.size() >= 4 && word.size() <= 20) words.insert(word);
      word.clear();
    }
  }
  return words;
}

struct Figures {
  int at1 = 0, at10 = 0, found = 0;
  double reciprocal = 0;
  void add(int rank) {  // 1-based; 0 for not found
    if (rank == 0) return;
    ++found;
    at1 += rank == 1;
    at10 += rank <= 10;
    reciprocal += 1.0 / rank;
  }
  void print(const char* label, int queries) const {
    fmt::print("{:<34} success@1 {:5.1f}%  success@10 {:5.1f}%  MRR {:.3f}  (found in 50: {})\n", label,
               100.0 * at1 / queries, 100.0 * at10 / queries, reciprocal / queries, found);
  }
};

}  // namespace

int main(int argc, char** argv) {
  const int wanted = argc > 1 ? std::atoi(argv[1]) : 200;
  const fs::path root = argc > 2 ? fs::path(argv[2]) : fs::path("/usr/share/doc");
  spdlog::set_level(spdlog::level::warn);

  std::string pattern = (fs::temp_directory_path() / "kavrel-known-item-XXXXXX").string();
  if (!mkdtemp(pattern.data())) return 1;
  const fs::path dir = pattern;
  // KEEP_DB: where the index is written and left, for cli_bench.sh's timings.
  const fs::path db_path = argc > 3 ? fs::path(argv[3]) : dir / "file_index.db";
  const kavrel::Config config{{"database_path", db_path.string()}};

  const auto files = corpus_files(root);
  std::vector<std::string> paths;
  std::vector<std::set<std::string>> doc_words;
  std::map<std::string, int> document_frequency;
  std::int64_t text_bytes = 0;
  {
    // One kept connection for all the writes, as the service keeps its own.
    kavrel::FileDatabase db(config, kavrel::ConnectionUse::per_thread);
    const auto start = Clock::now();
    for (const auto& file : files) {
      const std::string text = read_text(file);
      if (text.size() < 200) continue;
      const std::string cleaned = kavrel::content_index::clean_content(text, 1'000'000);
      // Paths keep the package folder as the file name's prefix, as a user's files would have names.
      const std::string path = file.string();
      db.write_extracted(path, {{"file_size_kb", static_cast<std::int64_t>(text.size() / 1024)}},
                         fmt::format("{:032x}", paths.size()), cleaned, "");
      text_bytes += static_cast<std::int64_t>(cleaned.size());
      paths.push_back(path);
      doc_words.push_back(words_of(cleaned));
      for (const auto& word : doc_words.back()) ++document_frequency[word];
    }
    fmt::print("Indexed {} texts ({:.1f} MB) from {} in {:.1f} s\n", paths.size(), text_bytes / 1e6,
               root.string(), std::chrono::duration<double>(Clock::now() - start).count());
  }

  // The queries, drawn reproducibly.
  std::mt19937 rng(2026);
  std::vector<std::pair<std::string, std::size_t>> queries;
  std::vector<std::size_t> order(paths.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::shuffle(order.begin(), order.end(), rng);
  for (const std::size_t doc : order) {
    if (static_cast<int>(queries.size()) == wanted) break;
    std::vector<std::string> rare;
    for (const auto& word : doc_words[doc]) {
      const int df = document_frequency[word];
      if (df >= 2 && df <= 10) rare.push_back(word);
    }
    if (rare.size() < 2) continue;
    std::shuffle(rare.begin(), rare.end(), rng);
    queries.emplace_back(rare[0] + " " + rare[1], doc);
  }
  const int n = static_cast<int>(queries.size());
  fmt::print("{} known-item queries of two words found in 2 to 10 texts each\n\n", n);

  const kavrel::SearchEngine engine(config);
  kavrel::FileDatabase db(config);
  auto conn = db._get_connection();
  auto unbounded = conn.prepare(
      "SELECT f.file_path FROM content_fts c JOIN indexed_files f ON f.id = c.rowid "
      "WHERE content_fts MATCH ? ORDER BY c.rank LIMIT 50");
  Figures ours, bare;
  for (const auto& [query, doc] : queries) {
    const auto records = engine.search_all(query, 50);
    int rank = 0;
    for (std::size_t i = 0; i < records.size() && !rank; ++i)
      if (records[i].value("file_path", "") == paths[doc]) rank = static_cast<int>(i) + 1;
    ours.add(rank);

    unbounded.reset();
    unbounded.bind(1, kavrel::SearchEngine::_preprocess_query(query));
    rank = 0;
    for (int i = 1; unbounded.step() && !rank; ++i)
      if (unbounded.column_text(0) == paths[doc]) rank = i;
    bare.add(rank);
  }
  ours.print("search_all (window, limit 50)", n);
  bare.print("FTS5 rank over every match", n);

  std::error_code ec;
  fs::remove_all(dir, ec);
  return 0;
}
