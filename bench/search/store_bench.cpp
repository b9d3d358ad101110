// Index store speed on an index of 100,000 rows of realistic metadata.
//
// Goals: search p95 < 5 ms, search_filtered p95 < 20 ms, upsert_file at
// least 500 rows/s with its own connection and transaction per call.
// Latency benchmarks report p50_ms and p95_ms over their iterations.
//
// Run: build/bench/store_bench [--benchmark_filter=...]
// The index is built once per run in a temporary directory (bulk insert in
// one transaction through the same triggers) and removed at exit.

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <spdlog/spdlog.h>

#include "search/engine.h"
#include "store/database.h"

namespace {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;
using kavrel::FileDatabase;

constexpr int kRows = 100'000;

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

struct Bench {
  fs::path dir;
  std::unique_ptr<FileDatabase> db;
  std::unique_ptr<kavrel::SearchEngine> engine;  // over the same file, built on first use
  std::mt19937 rng{12345};

  kavrel::SearchEngine& search_engine() {
    if (!engine) engine = std::make_unique<kavrel::SearchEngine>(kavrel::Config{{"database_path", db->db_path().string()}});
    return *engine;
  }

  Bench() {
    build_vocabulary();
    kavrel::Config config;
    if (!g_kept_db.empty()) {
      const bool existed = fs::exists(g_kept_db);
      config["database_path"] = g_kept_db;
      db = std::make_unique<FileDatabase>(config);
      if (!existed) populate();
      return;
    }
    std::string pattern = (fs::temp_directory_path() / "kavrel-store-bench-XXXXXX").string();
    if (!mkdtemp(pattern.data())) std::abort();
    dir = pattern;
    config["database_path"] = (dir / "file_index.db").string();
    db = std::make_unique<FileDatabase>(config);
    populate();
  }

  void populate() { fill(); }
  ~Bench() {
    engine.reset();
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

// Times each call and reports the median and 95th percentile.
template <class F>
void timed(benchmark::State& state, F&& call) {
  std::vector<double> ms;
  std::size_t results = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    results = call();
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
  }
  std::sort(ms.begin(), ms.end());
  auto at = [&](double q) { return ms[std::min(ms.size() - 1, static_cast<std::size_t>(q * ms.size()))]; };
  state.counters["p50_ms"] = at(0.50);
  state.counters["p95_ms"] = at(0.95);
  state.counters["results"] = static_cast<double>(results);
}

// The expressions the search engine builds for "invoice" and "tax report".
constexpr const char* kPrefixQuery = "\"invoice\"*";
constexpr const char* kTwoWordQuery = "\"tax\" AND \"report\"";

// How many rows an expression matches: ranking cost grows with it.
double matches(const char* query) {
  auto conn = bench().db->_get_connection();
  return static_cast<double>(
      conn.query_value<std::int64_t>("SELECT COUNT(*) FROM files_fts WHERE files_fts MATCH ?", query)
          .value_or(0));
}

void BM_search_prefix(benchmark::State& state) {
  auto& b = bench();
  timed(state, [&] { return b.db->search(kPrefixQuery, 50).size(); });
  state.counters["matches"] = matches(kPrefixQuery);
}
void BM_search_two_words(benchmark::State& state) {
  auto& b = bench();
  timed(state, [&] { return b.db->search(kTwoWordQuery, 50).size(); });
  state.counters["matches"] = matches(kTwoWordQuery);
}
// A word of middling frequency, for the cost per match.
void BM_search_prefix_rarer(benchmark::State& state) {
  auto& b = bench();
  timed(state, [&] { return b.db->search("\"warranty\"*", 50).size(); });
  state.counters["matches"] = matches("\"warranty\"*");
}
void BM_search_filtered_prefix(benchmark::State& state) {
  auto& b = bench();
  timed(state, [&] { return b.db->search_filtered(kPrefixQuery, {.status = "final"}, 50).size(); });
}
void BM_search_filtered_two_words(benchmark::State& state) {
  auto& b = bench();
  timed(state, [&] { return b.db->search_filtered(kTwoWordQuery, {.language = "English"}, 50).size(); });
}
void BM_search_filtered_no_filter(benchmark::State& state) {
  auto& b = bench();
  timed(state, [&] { return b.db->search_filtered(kPrefixQuery, {}, 50).size(); });
}
void BM_search_wildcard_like_all(benchmark::State& state) {
  auto& b = bench();
  timed(state, [&] { return b.db->search_wildcard_like("%", 50).size(); });
}
void BM_search_wildcard_like_word(benchmark::State& state) {
  auto& b = bench();
  timed(state, [&] { return b.db->search_wildcard_like("%warranty%", 50).size(); });
}
void BM_find_duplicates(benchmark::State& state) {
  auto& b = bench();
  timed(state, [&] { return b.db->find_duplicates(50).size(); });
}
void BM_get_all_stats(benchmark::State& state) {
  auto& b = bench();
  timed(state, [&] { return b.db->get_all_stats()["total_files"].get<std::size_t>(); });
}
// The fixed cost every operation pays: open, pragmas, schema read, one
// indexed lookup, commit, close.
void BM_is_indexed(benchmark::State& state) {
  auto& b = bench();
  timed(state, [&] { return std::size_t{b.db->is_indexed("/home/user/Documents/folder1/document_1.pdf")}; });
}
void BM_upsert_file(benchmark::State& state) {
  auto& b = bench();
  static int next = kRows;
  std::vector<json> prepared;
  for (int i = 0; i < 64; ++i) prepared.push_back(b.metadata(i));
  timed(state, [&] {
    const int i = next++;
    b.db->upsert_file("/home/user/Documents/new/doc_" + std::to_string(i) + ".pdf",
                      prepared[static_cast<std::size_t>(i) % prepared.size()], Bench::hash_for(i));
    return std::size_t{1};
  });
  state.counters["rows_per_s"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
void BM_upsert_file_update(benchmark::State& state) {
  auto& b = bench();
  int i = 0;
  const json m = b.metadata(1);
  timed(state, [&] {
    b.db->upsert_file(
        "/home/user/Documents/folder" + std::to_string(i % 300) + "/document_" + std::to_string(i) + ".pdf",
        m, Bench::hash_for(i));
    ++i;
    return std::size_t{1};
  });
  state.counters["rows_per_s"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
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
void BM_engine_search_all_star(benchmark::State& state) {
  auto& engine = bench().search_engine();
  timed(state, [&] { return engine.search_all("*", 50).size(); });
}

BENCHMARK(BM_search_prefix)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_engine_search_all_prefix)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_engine_search_all_two_words)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_engine_search_all_star)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_search_two_words)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_search_prefix_rarer)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_search_filtered_prefix)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_search_filtered_two_words)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_search_filtered_no_filter)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_search_wildcard_like_all)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_search_wildcard_like_word)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_find_duplicates)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_get_all_stats)->Unit(benchmark::kMillisecond);
// The same writes while another connection stays open (as while the search
// window reads): the closing writer then skips the WAL checkpoint.
void BM_upsert_file_with_open_reader(benchmark::State& state) {
  auto& b = bench();
  kavrel::sqlite::Connection reader(b.db->db_path());
  reader.query("SELECT COUNT(*) FROM indexed_files");
  static int next = 2 * kRows;
  const json m = b.metadata(2);
  timed(state, [&] {
    const int i = next++;
    b.db->upsert_file("/home/user/Documents/other/doc_" + std::to_string(i) + ".pdf", m, Bench::hash_for(i));
    return std::size_t{1};
  });
  state.counters["rows_per_s"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

BENCHMARK(BM_is_indexed)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_upsert_file)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_upsert_file_update)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_upsert_file_with_open_reader)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  spdlog::set_level(spdlog::level::warn);
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg.rfind("--store_db=", 0) == 0) {
      g_kept_db = arg.substr(11);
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
