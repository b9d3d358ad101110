// Index store speed on an index of 100,000 rows of realistic metadata.
//
// Goals: search p95 at most 1.2 times the bare FTS5 statement that returns
// the same rows (measured in the same run, alternating call by call);
// search_all p95 under 10 ms for one word and for two words; get_all_stats
// and find_duplicates under 20 ms; upsert_file at least 2,000 rows/s, each
// row its own committed transaction. Each latency figure is given as wall
// time (p50_ms, p95_ms) with the calling thread's CPU time beside it
// (cpu_p50_ms, cpu_p95_ms); comparisons add ref_* figures and ratio_p50,
// ratio_p95.
//
// Run: build/bench/store_bench [--benchmark_filter=...] [--store_rows=N]
// The index is built once per run in a temporary directory (bulk insert in
// one transaction through the same triggers) and removed at exit. The same
// file builds against the tree before the per-thread connections (the
// service's figures then use per-call connections, as that code did).

#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <spdlog/spdlog.h>

#if __has_include("store/database.h")
#include "store/database.h"
#else
#include "indexer/database.h"
#endif
#include "search/engine.h"

#if __has_include("store/thread_connections.h") || __has_include("indexer/thread_connections.h")
#define KAVREL_BENCH_PER_THREAD 1
#endif

namespace {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;
using kavrel::FileDatabase;

int kRows = 100'000;  // --store_rows=N

// --store_db=<path>: keep the index in that file and reuse it on later runs.
std::string g_kept_db;

const std::vector<std::string> kTypes = {"invoice",     "contract",    "receipt", "letter",
                                         "report",      "certificate", "manual",  "statement",
                                         "id_document", "medical",     "other"};
const std::vector<std::string> kStatuses = {"draft", "final", "signed", "expired", "unknown"};
const std::vector<std::string> kLanguages = {"English", "German", "French", "Spanish", "Italian", "Dutch"};
const std::vector<std::string> kExtensions = {".pdf", ".docx", ".txt",  ".xlsx", ".jpg",  ".png",
                                              ".md",  ".csv",  ".pptx", ".odt",  ".json", ".xml"};
const std::vector<std::string> kWords = {
    "invoice",    "payment",     "tax",          "report",     "annual",       "quarterly",   "contract",
    "agreement",  "lease",       "rental",       "insurance",  "policy",       "premium",     "renewal",
    "bank",       "statement",   "account",      "balance",    "salary",       "employment",  "offer",
    "letter",     "medical",     "doctor",       "hospital",   "prescription", "passport",    "identity",
    "license",    "vehicle",     "registration", "mortgage",   "loan",         "credit",      "card",
    "utility",    "electricity", "water",        "gas",        "internet",     "phone",       "subscription",
    "receipt",    "purchase",    "order",        "delivery",   "warranty",     "manual",      "product",
    "service",    "maintenance", "repair",       "school",     "university",   "certificate", "diploma",
    "transcript", "pension",     "retirement",   "investment", "portfolio",    "dividend",    "shares",
    "travel",     "booking",     "flight",       "hotel",      "ticket",       "visa",        "embassy",
    "court",      "notice",      "fine",         "penalty",    "appeal",       "claim",       "refund",
    "project",    "proposal",    "budget",       "estimate",   "quote",        "meeting",     "minutes",
    "agenda",     "plan",        "summary",      "review",     "audit",        "compliance",  "invitation",
    "wedding",    "birthday",    "photo",        "family",     "house",        "apartment",   "garden",
    "kitchen",    "renovation",  "architect",    "builder",    "permit",       "deadline",    "expiry",
    "signed",     "draft",       "copy",         "original",   "scan",         "monthly",     "yearly",
    "client",     "supplier",    "customer",     "vendor",     "partner",      "company",     "office",
    "home",       "personal"};
const std::vector<std::string> kOrgs = {
    "Acme Ltd",          "Globex",       "Initech",    "Umbrella Corp",       "Stark Industries",
    "Wayne Enterprises", "City Council", "Tax Office", "Health Insurance AG", "First National Bank"};
const std::vector<std::string> kPlaces = {"Berlin", "Munich", "Paris",  "London",    "Madrid",
                                          "Rome",   "Vienna", "Zurich", "Amsterdam", "Brussels"};
const std::vector<std::string> kPeople = {"Anna Schmidt", "John Smith",  "Marie Dubois", "Luca Rossi",
                                          "Eva Novak",    "Peter Jones", "Sara Berg",    "Tom Weber"};

// The store as the service uses it: one kept connection per thread.
std::unique_ptr<FileDatabase> service_store(const kavrel::Config& config) {
#ifdef KAVREL_BENCH_PER_THREAD
  return std::make_unique<FileDatabase>(config, kavrel::ConnectionUse::per_thread);
#else
  return std::make_unique<FileDatabase>(config);
#endif
}

struct Bench {
  fs::path dir;
  std::unique_ptr<FileDatabase> db;              // the service's store
  std::unique_ptr<FileDatabase> window;          // the search window's (short-lived connections)
  std::unique_ptr<kavrel::SearchEngine> engine;  // over the same file, built on first use
  std::mt19937 rng{12345};

  kavrel::SearchEngine& search_engine() {
    if (!engine)
      engine =
          std::make_unique<kavrel::SearchEngine>(kavrel::Config{{"database_path", db->db_path().string()}});
    return *engine;
  }

  Bench() {
    build_vocabulary();
    kavrel::Config config;
    if (!g_kept_db.empty()) {
      const bool existed = fs::exists(g_kept_db);
      config["database_path"] = g_kept_db;
      db = service_store(config);
      window = std::make_unique<FileDatabase>(config);
      if (!existed) populate();
      return;
    }
    std::string pattern = (fs::temp_directory_path() / "kavrel-store-bench-XXXXXX").string();
    if (!mkdtemp(pattern.data())) std::abort();
    dir = pattern;
    config["database_path"] = (dir / "file_index.db").string();
    db = service_store(config);
    window = std::make_unique<FileDatabase>(config);
    populate();
  }

  void populate() { fill(); }
  ~Bench() {
    engine.reset();
    window.reset();
    db.reset();
    std::error_code ec;
    if (!dir.empty()) fs::remove_all(dir, ec);
  }

  template <class T>
  const T& pick(const std::vector<T>& v) {
    return v[std::uniform_int_distribution<std::size_t>(0, v.size() - 1)(rng)];
  }
  // Word choice skewed towards the front of the list, as real text is.
  // Summaries, tags and keywords draw from a Zipf-distributed vocabulary:
  // ten function words first, then the domain words spread over ranks 11 to
  // about 540 among 3,000 made-up words, as in a real personal collection.
  std::vector<std::string> vocabulary;
  std::discrete_distribution<std::size_t> zipf;

  void build_vocabulary() {
    vocabulary = {"the", "for", "of", "and", "from", "with", "to", "in", "on", "by"};
    std::vector<std::string> domain = kWords;
    std::shuffle(domain.begin(), domain.end(), std::mt19937(7));
    const char* consonants = "bcdfghklmnprstvz";
    const char* vowels = "aeiou";
    std::size_t next_domain = 0;
    for (int i = 0; vocabulary.size() < 3000 + kWords.size(); ++i) {
      if (i % 4 == 0 && next_domain < domain.size()) {
        vocabulary.push_back(domain[next_domain++]);
        continue;
      }
      std::string made_up;
      for (int v = i, syllables = 0; syllables < 3; ++syllables, v /= 80)
        made_up += std::string(1, consonants[v % 16]) + vowels[(v / 16) % 5];
      vocabulary.push_back(made_up + "x");
    }
    std::vector<double> weights;
    for (std::size_t r = 1; r <= vocabulary.size(); ++r) weights.push_back(1.0 / static_cast<double>(r));
    zipf = std::discrete_distribution<std::size_t>(weights.begin(), weights.end());
  }

  const std::string& word() { return vocabulary[zipf(rng)]; }
  json list_of(int n, const std::vector<std::string>& from) {
    json list = json::array();
    for (int i = 0; i < n; ++i) list.push_back(pick(from));
    return list;
  }
  json word_list(int n) {
    json list = json::array();
    for (int i = 0; i < n; ++i) list.push_back(word());
    return list;
  }

  json metadata(int i) {
    std::string summary;
    const int length = std::uniform_int_distribution<int>(15, 35)(rng);
    for (int w = 0; w < length; ++w) summary += (w ? " " : "") + word();
    summary += ".";
    const int year = 2015 + i % 12;
    return {{"summary", summary},
            {"document_type", pick(kTypes)},
            {"tags", word_list(std::uniform_int_distribution<int>(3, 6)(rng))},
            {"keywords", word_list(5)},
            {"people_mentioned", list_of(i % 3, kPeople)},
            {"date_hint",
             i % 4 == 0 ? json(nullptr) : json(std::to_string(year) + "-0" + std::to_string(1 + i % 9))},
            {"client_or_org", list_of(1 + i % 2, kOrgs)},
            {"location_hint", list_of(i % 2, kPlaces)},
            {"status_hint", pick(kStatuses)},
            {"monetary_amounts", i % 3 == 0 ? json::array({"1,250.00 EUR"}) : json::array()},
            {"email_addresses", i % 5 == 0 ? json::array({"someone@example.org"}) : json::array()},
            {"phone_numbers", json::array()},
            {"language", pick(kLanguages)},
            {"file_size_kb", std::uniform_int_distribution<int>(1, 20000)(rng)},
            {"word_count", std::uniform_int_distribution<int>(10, 20000)(rng)},
            {"project_name", i % 7 == 0 ? json("Project " + std::to_string(i % 40)) : json(nullptr)},
            {"expiry_year", i % 6 == 0 ? json(year + 5) : json(nullptr)}};
  }

  static std::string hash_for(int i) {
    // About one row in twenty shares its content with another row.
    const int key = i % 20 == 0 ? i / 40 : i + 1'000'000;
    char hex[33];
    std::snprintf(hex, sizeof hex, "%032x", key);
    return hex;
  }

  void fill() {
    const auto start = std::chrono::steady_clock::now();
    auto conn = db->_get_connection(kavrel::sqlite::TransactionMode::immediate);
    auto insert = conn.prepare(
        "INSERT INTO indexed_files (file_path, file_name, extension, summary, document_type, tags, keywords, "
        "people_mentioned, date_hint, indexed_at, file_hash, client_or_org, location_hint, status_hint, "
        "monetary_amounts, email_addresses, phone_numbers, language, parent_folder, file_size_kb, "
        "word_count, "
        "project_name, expiry_year) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, "
        "?, ?)");
    const auto now = std::chrono::system_clock::now();
    for (int i = 0; i < kRows; ++i) {
      const json m = metadata(i);
      const std::string folder = "folder" + std::to_string(i % 300);
      const std::string name = "document_" + std::to_string(i) + pick(kExtensions);
      const auto when =
          now - std::chrono::minutes(std::uniform_int_distribution<int>(0, 2 * 365 * 24 * 60)(rng));
      insert.reset();
      insert.bind_all(
          "/home/user/Documents/" + folder + "/" + name, name, kavrel::file_suffix(name), m["summary"],
          m["document_type"], kavrel::to_json_list_text(m["tags"]), kavrel::to_json_list_text(m["keywords"]),
          kavrel::to_json_list_text(m["people_mentioned"]), m["date_hint"], kavrel::format_timestamp(when),
          hash_for(i), kavrel::to_json_list_text(m["client_or_org"]),
          kavrel::to_json_list_text(m["location_hint"]), m["status_hint"],
          kavrel::to_json_list_text(m["monetary_amounts"]), kavrel::to_json_list_text(m["email_addresses"]),
          kavrel::to_json_list_text(m["phone_numbers"]), m["language"], folder, m["file_size_kb"],
          m["word_count"], m["project_name"], m["expiry_year"]);
      insert.run();
    }
    conn.commit();
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::fprintf(stderr, "built %d rows in %.1f s\n", kRows, seconds);
  }
};

Bench& bench() {
  static Bench instance;
  return instance;
}

// CPU time of the calling thread (CLOCK_THREAD_CPUTIME_ID) or of the whole
// process (CLOCK_PROCESS_CPUTIME_ID), in milliseconds.
double cpu_ms(clockid_t clock = CLOCK_THREAD_CPUTIME_ID) {
  timespec t{};
  clock_gettime(clock, &t);
  return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
}

// Wall and CPU time of a series of calls.
struct Samples {
  std::vector<double> wall, cpu;

  template <class F>
  auto measure(F&& call) {
    const double cpu_start = cpu_ms();
    const auto start = std::chrono::steady_clock::now();
    auto result = call();
    wall.push_back(
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    cpu.push_back(cpu_ms() - cpu_start);
    return result;
  }
  static double at(std::vector<double> v, double q) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, static_cast<std::size_t>(q * static_cast<double>(v.size())))];
  }
  void report(benchmark::State& state, const std::string& prefix = "") const {
    state.counters[prefix + "p50_ms"] = at(wall, 0.50);
    state.counters[prefix + "p95_ms"] = at(wall, 0.95);
    state.counters[prefix + "cpu_p50_ms"] = at(cpu, 0.50);
    state.counters[prefix + "cpu_p95_ms"] = at(cpu, 0.95);
  }
};

// Times each call and reports the median and 95th percentile, wall and CPU.
template <class F>
void timed(benchmark::State& state, F&& call) {
  Samples samples;
  std::size_t results = 0;
  for (auto _ : state) results = samples.measure(call);
  samples.report(state);
  state.counters["results"] = static_cast<double>(results);
}

// Times `call` against `reference`, alternating which goes first, so that
// both meet the same machine load; reports both and their ratios.
template <class R, class F>
void compared(benchmark::State& state, R&& reference, F&& call) {
  Samples ours, ref;
  std::size_t results = 0, ref_results = 0;
  bool reference_first = true;
  for (auto _ : state) {
    if (reference_first) ref_results = ref.measure(reference);
    results = ours.measure(call);
    if (!reference_first) ref_results = ref.measure(reference);
    reference_first = !reference_first;
  }
  ours.report(state);
  ref.report(state, "ref_");
  state.counters["ratio_p50"] = Samples::at(ours.wall, 0.5) / std::max(1e-9, Samples::at(ref.wall, 0.5));
  state.counters["ratio_p95"] = Samples::at(ours.wall, 0.95) / std::max(1e-9, Samples::at(ref.wall, 0.95));
  state.counters["cpu_ratio_p50"] = Samples::at(ours.cpu, 0.5) / std::max(1e-9, Samples::at(ref.cpu, 0.5));
  state.counters["results"] = static_cast<double>(results);
  if (results != ref_results) state.SkipWithError("the reference returned another number of rows");
}

// The expressions the search engine builds for "invoice" and "tax report".
constexpr const char* kPrefixQuery = "\"invoice\"*";
constexpr const char* kTwoWordQuery = "\"tax\" AND \"report\"";

// How many rows an expression matches: ranking cost grows with it.
double matches(const char* query, const char* table = "files_fts") {
  auto conn = bench().db->_get_connection();
  return static_cast<double>(
      conn.query_value<std::int64_t>(
              std::string("SELECT COUNT(*) FROM ") + table + " WHERE " + table + " MATCH ?", query)
          .value_or(0));
}

// The bare statement: the one search runs, prepared once on a connection
// that stays open, its rows stepped through and their columns read, with
// nothing turned into records.
class BareFts {
 public:
  explicit BareFts(const char* table = "files_fts")
      : conn_(bench().db->db_path()),
        stmt_(conn_.prepare(
            std::string("SELECT f.file_path, f.file_name, f.extension, f.summary, f.document_type, "
                        "f.tags, f.keywords, f.people_mentioned, f.date_hint, f.indexed_at, "
                        "f.client_or_org, f.location_hint, f.status_hint, f.monetary_amounts, "
                        "f.email_addresses, f.phone_numbers, f.language, f.parent_folder, "
                        "f.file_size_kb, f.word_count, f.project_name, ") +
            table + ".rank AS search_rank FROM " + table + " JOIN indexed_files f ON f.id = " + table +
            ".rowid WHERE " + table + " MATCH ? ORDER BY " + table + ".rank LIMIT ?")) {}

  std::size_t run(const char* query, int limit) {
    stmt_.reset();
    stmt_.bind_all(query, limit);
    std::size_t rows = 0;
    while (stmt_.step()) {
      for (int c = 0; c < stmt_.column_count(); ++c) benchmark::DoNotOptimize(column_bytes(c));
      ++rows;
    }
    return rows;
  }

 private:
  std::size_t column_bytes(int c) { return stmt_.column_text(c).size(); }
  kavrel::sqlite::Connection conn_;
  kavrel::sqlite::Statement stmt_;
};

// search as the window calls it (a connection per call) and as the service
// would (its thread's kept connection), each against the bare statement.
void BM_search_prefix_vs_bare(benchmark::State& state) {
  auto& b = bench();
  BareFts bare;
  compared(
      state, [&] { return bare.run(kPrefixQuery, 50); },
      [&] { return b.window->search(kPrefixQuery, 50).size(); });
  state.counters["matches"] = matches(kPrefixQuery);
}
void BM_search_prefix_vs_bare_kept_connection(benchmark::State& state) {
  auto& b = bench();
  BareFts bare;
  compared(
      state, [&] { return bare.run(kPrefixQuery, 50); },
      [&] { return b.db->search(kPrefixQuery, 50).size(); });
}
void BM_search_two_words_vs_bare(benchmark::State& state) {
  auto& b = bench();
  BareFts bare;
  compared(
      state, [&] { return bare.run(kTwoWordQuery, 50); },
      [&] { return b.window->search(kTwoWordQuery, 50).size(); });
  state.counters["matches"] = matches(kTwoWordQuery);
}
// A word of middling frequency, for the cost per match.
void BM_search_prefix_rarer_vs_bare(benchmark::State& state) {
  auto& b = bench();
  BareFts bare;
  compared(
      state, [&] { return bare.run("\"warranty\"*", 50); },
      [&] { return b.window->search("\"warranty\"*", 50).size(); });
  state.counters["matches"] = matches("\"warranty\"*");
}

// A prefix index on a copy of files_fts (prefix='2 3 4'): the bare statement
// on each table for a long and a short prefix, alternating, and the size of
// each table's index. The copy is dropped at the end.
void BM_prefix_index_experiment(benchmark::State& state) {
  auto& b = bench();
  {
    auto conn = b.db->_get_connection(kavrel::sqlite::TransactionMode::immediate);
    conn.exec(
        "DROP TABLE IF EXISTS files_fts_prefix;"
        "CREATE VIRTUAL TABLE files_fts_prefix USING fts5(file_name, summary, tags, keywords, document_type, "
        "client_or_org, location_hint, project_name, parent_folder, content='indexed_files', "
        "content_rowid='id', "
        "prefix='2 3 4');"
        "INSERT INTO files_fts_prefix(files_fts_prefix) VALUES ('rebuild');");
  }
  const char* query = state.range(0) == 0 ? kPrefixQuery : "\"inv\"*";
  BareFts plain, prefixed("files_fts_prefix");
  compared(
      state, [&] { return plain.run(query, 50); }, [&] { return prefixed.run(query, 50); });
  auto conn = b.db->_get_connection();
  const auto bytes = [&](const char* table) {
    return static_cast<double>(
        conn.query_value<std::int64_t>(std::string("SELECT SUM(LENGTH(block)) FROM ") + table + "_data")
            .value_or(0));
  };
  state.counters["plain_index_mb"] = bytes("files_fts") / 1048576.0;
  state.counters["prefix_index_mb"] = bytes("files_fts_prefix") / 1048576.0;
  state.counters["matches"] = matches(query);
  state.SetLabel(query);
  conn.exec("DROP TABLE files_fts_prefix");
}

void BM_search_filtered_prefix(benchmark::State& state) {
  auto& b = bench();
  timed(state, [&] { return b.window->search_filtered(kPrefixQuery, {.status = "final"}, 50).size(); });
}
void BM_search_filtered_two_words(benchmark::State& state) {
  auto& b = bench();
  timed(state, [&] { return b.window->search_filtered(kTwoWordQuery, {.language = "English"}, 50).size(); });
}
void BM_search_wildcard_like_all(benchmark::State& state) {
  auto& b = bench();
  timed(state, [&] { return b.window->search_wildcard_like("%", 50).size(); });
}
void BM_search_wildcard_like_word(benchmark::State& state) {
  auto& b = bench();
  timed(state, [&] { return b.window->search_wildcard_like("%warranty%", 50).size(); });
}
// The service's callers (tray, status, maintenance) and the window's.
void BM_find_duplicates(benchmark::State& state) {
  auto& b = bench();
  timed(state, [&] { return b.db->find_duplicates(50).size(); });
}
void BM_find_duplicates_window(benchmark::State& state) {
  auto& b = bench();
  timed(state, [&] { return b.window->find_duplicates(30).size(); });
}
void BM_get_all_stats(benchmark::State& state) {
  auto& b = bench();
  timed(state, [&] { return b.db->get_all_stats()["total_files"].get<std::size_t>(); });
}
void BM_get_all_stats_window(benchmark::State& state) {
  auto& b = bench();
  timed(state, [&] { return b.window->get_all_stats()["total_files"].get<std::size_t>(); });
}
// The fixed cost of one operation: with a connection per call (open,
// pragmas, schema read, lookup, commit, close) and on a kept connection.
void BM_is_indexed_window(benchmark::State& state) {
  auto& b = bench();
  timed(state,
        [&] { return std::size_t{b.window->is_indexed("/home/user/Documents/folder1/document_1.pdf")}; });
}
void BM_is_indexed(benchmark::State& state) {
  auto& b = bench();
  timed(state, [&] { return std::size_t{b.db->is_indexed("/home/user/Documents/folder1/document_1.pdf")}; });
}

// Rows per second of wall time, of the writing thread's CPU time, and of the
// whole process's CPU time (which includes the log checkpoints made on
// another thread).
template <class F>
void writes(benchmark::State& state, F&& write) {
  Samples samples;
  const double process_start = cpu_ms(CLOCK_PROCESS_CPUTIME_ID);
  for (auto _ : state) samples.measure(write);
  const double process_ms = cpu_ms(CLOCK_PROCESS_CPUTIME_ID) - process_start;
  samples.report(state);
  state.counters["rows_per_process_cpu_s"] =
      static_cast<double>(samples.cpu.size()) / std::max(1e-9, process_ms / 1e3);
  double wall = 0, cpu = 0;
  for (const double ms : samples.wall) wall += ms;
  for (const double ms : samples.cpu) cpu += ms;
  state.counters["rows_per_s"] = static_cast<double>(samples.wall.size()) / std::max(1e-9, wall / 1e3);
  state.counters["rows_per_cpu_s"] = static_cast<double>(samples.cpu.size()) / std::max(1e-9, cpu / 1e3);
}

void BM_upsert_file(benchmark::State& state) {
  auto& b = bench();
  static int next = kRows;
  std::vector<json> prepared;
  for (int i = 0; i < 64; ++i) prepared.push_back(b.metadata(i));
  writes(state, [&] {
    const int i = next++;
    b.db->upsert_file("/home/user/Documents/new/doc_" + std::to_string(i) + ".pdf",
                      prepared[static_cast<std::size_t>(i) % prepared.size()], Bench::hash_for(i));
    return std::size_t{1};
  });
}
void BM_upsert_file_update(benchmark::State& state) {
  auto& b = bench();
  int i = 0;
  const json m = b.metadata(1);
  writes(state, [&] {
    b.db->upsert_file(
        "/home/user/Documents/folder" + std::to_string(i % 300) + "/document_" + std::to_string(i) + ".pdf",
        m, Bench::hash_for(i));
    ++i;
    return std::size_t{1};
  });
}
// The same writes while another connection stays open (as while the search
// window reads).
void BM_upsert_file_with_open_reader(benchmark::State& state) {
  auto& b = bench();
  kavrel::sqlite::Connection reader(b.db->db_path());
  reader.query("SELECT COUNT(*) FROM indexed_files");
  static int next = 2 * kRows;
  const json m = b.metadata(2);
  writes(state, [&] {
    const int i = next++;
    b.db->upsert_file("/home/user/Documents/other/doc_" + std::to_string(i) + ".pdf", m, Bench::hash_for(i));
    return std::size_t{1};
  });
}

// The search window's merged search: full text plus the contact columns, ordered.
void BM_engine_search_all_prefix(benchmark::State& state) {
  auto& engine = bench().search_engine();
  timed(state, [&] { return engine.search_all("invoice", 50).size(); });
}
void BM_engine_search_all_two_words(benchmark::State& state) {
  auto& engine = bench().search_engine();
  timed(state, [&] { return engine.search_all("tax report", 50).size(); });
}
// Words found in the contact columns: a common one, a rare one, a short one.
void BM_engine_search_all_contact_word(benchmark::State& state) {
  auto& engine = bench().search_engine();
  const char* words[] = {"smith", "example", "eur", "an"};
  const char* word = words[state.range(0)];
  timed(state, [&] { return engine.search_all(word, 50).size(); });
  state.SetLabel(word);
}
void BM_engine_search_all_star(benchmark::State& state) {
  auto& engine = bench().search_engine();
  timed(state, [&] { return engine.search_all("*", 50).size(); });
}

BENCHMARK(BM_search_prefix_vs_bare)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_search_prefix_vs_bare_kept_connection)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_search_two_words_vs_bare)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_search_prefix_rarer_vs_bare)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_engine_search_all_prefix)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_engine_search_all_two_words)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_engine_search_all_contact_word)->DenseRange(0, 3)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_engine_search_all_star)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_search_filtered_prefix)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_search_filtered_two_words)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_search_wildcard_like_all)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_search_wildcard_like_word)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_find_duplicates)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_find_duplicates_window)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_get_all_stats)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_get_all_stats_window)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_is_indexed_window)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_is_indexed)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_upsert_file)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_upsert_file_update)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_upsert_file_with_open_reader)->Unit(benchmark::kMillisecond)->UseRealTime();
// Last: the copy it builds and drops leaves free pages that later writes would reuse.
BENCHMARK(BM_prefix_index_experiment)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  spdlog::set_level(spdlog::level::warn);
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg.rfind("--store_db=", 0) == 0 || arg.rfind("--store_rows=", 0) == 0) {
      if (arg[8] == 'd')
        g_kept_db = arg.substr(11);
      else
        kRows = std::atoi(arg.c_str() + 13);
      for (int j = i; j + 1 < argc; ++j) argv[j] = argv[j + 1];
      --argc;
      --i;
    }
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
