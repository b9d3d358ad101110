// How fast search_all answers every kind of query on a large index, before
// and after, and what keeping the texts costs on disk.
//
//   content_bench [DOCUMENTS] [REPEATS] [INDEX_DIR] [KIND...]
//       defaults: 100000 documents, 40 repeats, a temporary directory, every
//       kind of query; naming kinds ("contact", "phrase") runs those alone
//       and skips the old statements, for work on one of them
//
// Builds (or, when INDEX_DIR already holds one of the same size, reuses) an
// index of DOCUMENTS files of 2 to 20 KB of text each (log-uniform sizes; a
// Zipf vocabulary of 60,000 words under the twenty commonest English ones)
// with metadata as the model writes it: file names, summaries, types, tags,
// people, e-mail addresses, phone numbers and amounts. Then, for one letter,
// two letters, the commonest word, a rare word, two words, a phrase, a
// person's name (a contact word) and "*", it prints p50 and p95 of the wall
// time and the CPU time per query of:
//   now     SearchEngine::search_all(query, 50), as the window runs it;
//   before  the statements search_all ran before (every match ranked, one
//           snippet statement per metadata match), on the same index.
// Last, the bytes of database per byte of text.

#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <fmt/core.h>
#include <spdlog/spdlog.h>

#include "common/text.h"
#include "search/engine.h"
#include "store/content_index.h"
#include "store/database.h"

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;
using Clock = std::chrono::steady_clock;

namespace {

// User plus system time of the whole process, so work done on other threads is included and the
// figure can exceed the wall time.
double cpu_seconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// The order matters: position sets the Zipf rank, so "the" gets weight 1, "of" 1/2 and "and" 1/3.
const std::vector<std::string> kCommonWords = {"the", "of",  "and", "to", "a",   "in",   "is", "that", "for", "it",
                                               "as",  "with", "be", "on", "not", "this", "by", "are",  "or",  "at"};

// Everything here follows from the size and a fixed shuffle seed, so two instances of the same
// size hold the same words at the same ranks. That lets main choose query words for an index that
// build_index filled earlier.
struct Vocabulary {
  std::vector<std::string> words;
  std::discrete_distribution<std::size_t> zipf;

  explicit Vocabulary(std::size_t size) {
    const char* consonants = "bcdfghklmnprstvz";
    const char* vowels = "aeiou";
    std::set<std::string> seen(kCommonWords.begin(), kCommonWords.end());
    std::vector<std::string> made;
    // Runs until enough distinct words exist, not for a fixed number of steps, since some values
    // of i repeat a word already made.
    for (std::size_t i = 0; made.size() + kCommonWords.size() < size; ++i) {
      std::string word;
      // Reads i as digits in base 80, one syllable (16 consonants times 5 vowels) per digit. For i
      // = 85 there are two syllables: 85 gives "ha", then 85 / 80 = 1 gives "ca", so the word is
      // "haca".
      for (std::size_t v = i, syllables = 0; syllables < 1 + i % 4; ++syllables, v /= 80)
        word += std::string(1, consonants[v % 16]) + vowels[(v / 16) % 5];
      if (i % 7 == 0) word += "n";
      // Both i = 0 and i = 560 spell "ban"; the set lets only the first through.
      if (seen.insert(word).second) made.push_back(word);
    }
    // Without the shuffle, frequency would follow the order of generation and its regular pattern
    // of word lengths.
    std::shuffle(made.begin(), made.end(), std::mt19937(11));
    words = kCommonWords;
    words.insert(words.end(), made.begin(), made.end());
    std::vector<double> weights;
    // The distribution normalises these itself. In a vocabulary of 60,000 the first word is drawn
    // 60,000 times as often as the last.
    for (std::size_t r = 1; r <= words.size(); ++r) weights.push_back(1.0 / static_cast<double>(r));
    zipf = std::discrete_distribution<std::size_t>(weights.begin(), weights.end());
  }
  const std::string& pick(std::mt19937& rng) { return words[zipf(rng)]; }
};

const std::vector<std::string> kTypes = {"Financial",          "Legal & Contracts", "Reports & Analysis",
                                         "Personal & Correspondence", "Technical",  "Medical & Health"};
const std::vector<std::string> kTopics = {"invoice", "contract", "receipt", "letter", "statement",
                                          "manual",  "policy",   "notice",  "plan",   "minutes",
                                          "report",  "lease",    "payslip", "offer",  "warranty"};
const std::vector<std::string> kOrgs = {"Acme Ltd", "Northwind", "Globex", "Initech", "Umbrella Health",
                                        "City Council", "Harbour Bank", "Stark Energy"};
const std::vector<std::string> kFirst = {"Anna", "Ben", "Chloe", "David", "Elena", "Farid", "Grace", "Hugo",
                                         "Ines", "Jonas", "Kemal", "Lena", "Marco", "Nadia", "Oskar", "Priya"};
const std::vector<std::string> kLast = {"Schmidt", "Okonkwo", "Novak", "Larsen", "Moreau", "Rossi",
                                        "Haddad", "Kowalski", "Tanaka", "Fischer", "Silva", "Dubois"};

// Both vectors get one entry per timed run, in the same order until percentile sorts one of them
// in place.
struct Latency {
  std::vector<double> wall_ms;
  std::vector<double> cpu_ms;
  double percentile(std::vector<double>& values, double p) const {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    // With 5 runs, p = 0.5 picks index 2 and p = 0.95 index 4, the slowest. The min keeps p = 1
    // inside the vector.
    return values[std::min(values.size() - 1, static_cast<std::size_t>(p * static_cast<double>(values.size())))];
  }
};

template <class F>
Latency measure(int repeats, F&& run) {
  Latency latency;
  // With no repeats not even the warm-up call happens, and percentile later answers 0 for the
  // empty vectors.
  if (repeats == 0) return latency;
  run();  // warm the page cache
  for (int i = 0; i < repeats; ++i) {
    // The CPU clock is read outside the wall-clock interval, so the cost of getrusage does not
    // count as wall time.
    const double cpu_start = cpu_seconds();
    const auto start = Clock::now();
    run();
    latency.wall_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    latency.cpu_ms.push_back((cpu_seconds() - cpu_start) * 1000);
  }
  return latency;
}

std::int64_t build_index(kavrel::FileDatabase& db, int documents) {
  // A fixed seed makes sizes and texts repeat from build to build; the metadata depends on i
  // alone, apart from the time stamp, size and word count.
  std::mt19937 rng(12345);
  Vocabulary body_words(60000);
  // Drawing the logarithm evenly favours small files: half the sizes fall below about 6,300 bytes,
  // the geometric mean of the two ends.
  std::uniform_real_distribution<double> log_size(std::log(2000.0), std::log(20000.0));
  std::int64_t text_bytes = 0;
  const std::string stamp = kavrel::current_timestamp();
  const int per_transaction = 2000;
  for (int first = 0; first < documents; first += per_transaction) {
    // Each batch of up to 2,000 documents shares one connection and one transaction, which avoids
    // a commit per row. Immediate mode takes SQLite's write lock at the start instead of at the
    // first insert.
    auto conn = db._get_connection(kavrel::sqlite::TransactionMode::immediate);
    // Prepared once per batch. Three columns are literals, so bind_all below must supply sixteen
    // values in column order.
    auto insert = conn.prepare(
        "INSERT INTO indexed_files (file_path, file_name, extension, summary, document_type, tags, keywords, "
        "people_mentioned, indexed_at, file_hash, client_or_org, status_hint, monetary_amounts, "
        "email_addresses, phone_numbers, language, parent_folder, file_size_kb, word_count) "
        "VALUES (?, ?, '.pdf', ?, ?, ?, ?, ?, ?, ?, ?, 'final', ?, ?, ?, 'English', ?, ?, ?)");
    for (int i = first; i < std::min(documents, first + per_transaction); ++i) {
      const auto size = static_cast<std::size_t>(std::exp(log_size(rng)));
      std::string text;
      int words = 0;
      // The text ends with the first word that reaches the target, so it can run slightly over;
      // text_bytes therefore adds up real lengths, not targets.
      while (text.size() < size) {
        text += body_words.pick(rng);
        text += ++words % 15 == 0 ? ".\n" : " ";
      }
      // Different divisors keep the fields from changing in step. Document 100 gets "report",
      // "Harbour Bank", "Ben" and "Fischer".
      const std::string& topic = kTopics[i % kTopics.size()];
      const std::string& org = kOrgs[(i / 7) % kOrgs.size()];
      const std::string first_name = kFirst[(i / 3) % kFirst.size()];
      const std::string last_name = kLast[(i / 11) % kLast.size()];
      // Only the first word of the organisation is used, so document 100 is
      // report_Harbour_2020-05_100.pdf. The trailing i keeps names, and with them paths, distinct.
      const std::string name = fmt::format("{}_{}_{:04}-{:02}_{}.pdf", topic, org.substr(0, org.find(' ')),
                                           2010 + i % 15, 1 + i % 12, i);
      // Starting at index 20 skips the common English words, so each summary ends in one of 500
      // made-up words.
      const std::string summary = fmt::format("{} from {} to {} {} about the {} of {}.", topic, org,
                                              first_name, last_name, kTopics[(i / 5) % kTopics.size()],
                                              body_words.words[20 + (i % 500)]);
      // SQLite refuses new bindings on a statement that has been stepped and not reset.
      insert.reset();
      insert.bind_all(
          fmt::format("/home/user/Documents/{}/{}", kTypes[i % kTypes.size()], name), name, summary,
          kTypes[i % kTypes.size()], fmt::format("[\"{}\", \"{}\"]", topic, org),
          fmt::format("[\"{}\"]", kTopics[(i / 2) % kTopics.size()]),
          fmt::format("[\"{} {}\"]", first_name, last_name), stamp, fmt::format("{:032x}", i), org,
          fmt::format("[\"{}.{:02} EUR\"]", 10 + i % 990, i % 100),
          fmt::format("[\"{}.{}@example.org\"]", kavrel::ascii_lower(first_name), kavrel::ascii_lower(last_name)),
          fmt::format("[\"+49 30 {:07}\"]", i), kTypes[i % kTypes.size()],
          static_cast<std::int64_t>(size / 1024), words);
      insert.run();
      // The row id must be read before any other insert on this connection. It ties the text to
      // its indexed_files row, the link the content joins rely on.
      kavrel::content_index::store(conn, conn.last_insert_rowid(), text);
      text_bytes += static_cast<std::int64_t>(text.size());
    }
  }
  return text_bytes;
}

// The statements search_all ran before: every match ranked, and one snippet
// statement per metadata match. Kept here to measure against.
std::size_t search_all_before(kavrel::FileDatabase& db, const std::string& query) {
  // Any query containing a star is answered as a listing of everything, without full-text search.
  const std::string text = kavrel::trim(query);
  if (text.find('*') != std::string::npos) return db.search_wildcard_like("%", 50).size();
  const std::string expression = kavrel::SearchEngine::_preprocess_query(text);
  auto conn = db._get_connection();
  // ids keeps the metadata matches in rank order for the snippet pass; taken holds paths, so a
  // file found in several ways counts once.
  std::vector<std::int64_t> ids;
  std::set<std::string> taken;
  // An expression that FTS5 rejects ends this stage only; the later stages still run with what was
  // gathered.
  try {
    auto stmt = conn.prepare(
        "SELECT f.id, f.file_path, f.file_name, f.summary, files_fts.rank FROM files_fts JOIN indexed_files f "
        "ON f.id = files_fts.rowid WHERE files_fts MATCH ? ORDER BY files_fts.rank LIMIT 50");
    stmt.bind(1, expression);
    while (stmt.step()) {
      ids.push_back(stmt.column_int64(0));
      taken.insert(stmt.column_text(1));
    }
  } catch (const kavrel::sqlite::Error&) {
  }
  for (const auto& record : db.search_contact_fields(kavrel::ascii_lower(text), 50))
    taken.insert(record.value("file_path", ""));
  try {
    auto stmt = conn.prepare(
        "SELECT snippet(content_fts, 0, char(2), char(3), '\xE2\x80\xA6', 12) FROM content_fts "
        "WHERE content_fts MATCH ? AND rowid = ?");
    // One statement is rebound for each id. The snippet is not read, because only the cost of
    // producing it matters here.
    for (const auto id : ids) {
      stmt.reset();
      stmt.bind_all(expression, id);
      stmt.step();
    }
  } catch (const kavrel::sqlite::Error&) {
  }
  // Goes negative when metadata and contact matches together exceed 50 files, and the content
  // search is then skipped.
  const auto room = 50 - static_cast<std::int64_t>(taken.size());
  std::size_t rows = taken.size();
  if (room > 0) {
    try {
      auto stmt = conn.prepare(
          "SELECT f.file_path, c.rank, snippet(content_fts, 0, char(2), char(3), '\xE2\x80\xA6', 12) "
          "FROM content_fts c JOIN indexed_files f ON f.id = c.rowid WHERE content_fts MATCH ? "
          "ORDER BY c.rank LIMIT ?");
      // The content search may return files already taken, so the limit leaves space for them:
      // with 30 taken, room is 20 and 50 rows are asked for, of which only new paths are counted.
      stmt.bind_all(expression, room + static_cast<std::int64_t>(taken.size()));
      while (stmt.step()) rows += taken.count(stmt.column_text(0)) ? 0 : 1;
    } catch (const kavrel::sqlite::Error&) {
    }
  }
  // Metadata and contacts can each bring up to 50 files, so the sum needs this cap.
  return std::min<std::size_t>(rows, 50);
}

}  // namespace

int main(int argc, char** argv) {
  const int documents = argc > 1 ? std::atoi(argv[1]) : 100000;
  const int repeats = argc > 2 ? std::atoi(argv[2]) : 40;
  spdlog::set_level(spdlog::level::warn);

  fs::path dir;
  // A directory named by the caller is kept for later runs; a temporary one is deleted at the end.
  bool keep = argc > 3;
  if (keep) {
    dir = argv[3];
    fs::create_directories(dir);
  } else {
    std::string pattern = (fs::temp_directory_path() / "kavrel-content-bench-XXXXXX").string();
    // mkdtemp replaces the X characters in place, so afterwards pattern holds the real path.
    if (!mkdtemp(pattern.data())) return 1;
    dir = pattern;
  }
  const kavrel::Config config{{"database_path", (dir / "file_index.db").string()}};
  const fs::path marker = dir / "documents.txt";
  std::int64_t text_bytes = 0;
  {
    std::ifstream in(marker);
    int kept_documents = 0;
    // The stored byte count is needed as well as the document count, since the closing ratio must
    // work without rebuilding the texts.
    if (in >> kept_documents >> text_bytes && kept_documents == documents) {
      fmt::print("Reusing the index of {} documents in {}\n", documents, dir.string());
    } else {
      // The write-ahead log and shared-memory files go too, as a leftover log belongs to the
      // deleted database and not to the new one.
      for (const char* suffix : {"", "-wal", "-shm"}) fs::remove(fs::path((dir / "file_index.db").string() + suffix));
      // Lives only inside this block, so the building instance is gone before the one used for
      // measuring is opened.
      kavrel::FileDatabase db(config);
      const auto start = Clock::now();
      text_bytes = build_index(db, documents);
      fmt::print("Index of {} documents ({:.1f} MB of text) built in {:.1f} s\n", documents, text_bytes / 1e6,
                 std::chrono::duration<double>(Clock::now() - start).count());
      // Written only after build_index has returned, so a first build that stops early leaves no
      // marker and is done again.
      std::ofstream(marker) << documents << " " << text_bytes << "\n";
    }
  }

  kavrel::FileDatabase db(config);
  const kavrel::SearchEngine engine(config);
  // A rare word: one the vocabulary's long tail gives a few documents.
  std::string rare = "zozuzan";
  {
    auto conn = db._get_connection();
    // The row form of fts5vocab lists each term with the number of documents holding it. Being in
    // temp, the table adds nothing to the database file whose size is reported.
    conn.exec("CREATE VIRTUAL TABLE IF NOT EXISTS temp.content_vocab USING fts5vocab(main, content_fts, row)");
    // On an index too small to have such a term, rare keeps its preset word.
    if (auto word = conn.query_value<std::string>(
            "SELECT term FROM temp.content_vocab WHERE term > 'mu' AND doc BETWEEN 3 AND 6 LIMIT 1"))
      rare = *word;
  }
  // Must have the size build_index uses, or the ranks below would name other words than the texts
  // contain. Index 300, for instance, has weight 1/301.
  const Vocabulary words(60000);
  const std::vector<std::pair<std::string, std::string>> queries = {
      {"one letter", "m"},
      {"two letters", "de"},
      {"commonest word", "the"},
      {"rare word", rare},
      {"two words", words.words[300] + " " + words.words[700]},
      {"phrase", "\"" + words.words[25] + " " + words.words[30] + "\""},
      {"contact word", "okonkwo"},
      {"everything", "*"},
  };
  double load[3] = {0, 0, 0};
  // Printed with the results because other work on the machine distorts the timings.
  getloadavg(load, 3);
  fmt::print("Load average {:.2f} {:.2f} {:.2f}; {} repeats now, {} before\n\n", load[0], load[1], load[2],
             repeats, std::max(3, repeats / 8));
  fmt::print("{:<15} {:<22} {:>6} {:>24} {:>24}\n", "query", "text", "rows", "now p50/p95 wall (cpu)",
             "before p50/p95 wall (cpu)");
  // With fewer than four arguments the min makes both pointers equal, giving an empty list and not
  // a start beyond the array.
  const std::vector<std::string> kinds(argv + std::min(argc, 4), argv + argc);
  for (const auto& [label, query] : queries) {
    // A kind matches any label that contains it: "word" runs the commonest, rare, two-word and
    // contact queries.
    if (!kinds.empty() && std::none_of(kinds.begin(), kinds.end(),
                                       [&](const std::string& kind) { return label.find(kind) != std::string::npos; }))
      continue;
    std::size_t rows = 0, before_rows = 0;
    auto now = measure(repeats, [&] { rows = engine.search_all(query, 50).size(); });
    // The older statements get fewer runs, 5 for the default 40 and at least 3. When kinds are
    // named they get none, and their columns show 0.0.
    auto before = measure(kinds.empty() ? std::max(3, repeats / 8) : 0,
                          [&] { before_rows = search_all_before(db, query); });
    // The CPU figure in brackets is the 95th percentile, not the median.
    fmt::print("{:<15} {:<22} {:>6} {:>8.1f} /{:>7.1f} ({:>5.1f}) {:>8.1f} /{:>7.1f} ({:>5.1f})\n", label,
               query.substr(0, 22), rows, now.percentile(now.wall_ms, 0.5), now.percentile(now.wall_ms, 0.95),
               now.percentile(now.cpu_ms, 0.95), before.percentile(before.wall_ms, 0.5),
               before.percentile(before.wall_ms, 0.95), before.percentile(before.cpu_ms, 0.95));
    (void)before_rows;
  }

  std::int64_t db_bytes = 0;
  // The databases are still open, so recent pages may exist only in the log, which is why it is
  // counted. If there is no log, file_size sets ec and nothing is added.
  for (const char* suffix : {"", "-wal"}) {
    std::error_code ec;
    const auto size = fs::file_size(fs::path(config["database_path"].get<std::string>() + suffix), ec);
    if (!ec) db_bytes += static_cast<std::int64_t>(size);
  }
  fmt::print(
      "\nIndex size: {:.1f} MB for {:.1f} MB of stored text = {:.2f} bytes of database per byte of text\n",
      db_bytes / 1e6, text_bytes / 1e6, static_cast<double>(db_bytes) / static_cast<double>(text_bytes));
  if (!keep) {
    // With an error code, a failed clean-up neither throws nor changes the exit status.
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  return 0;
}
