// FileDatabase against a real database file in a temporary home: the schema,
// the stored encodings, writes that keep the full-text index in step, and
// every query's selection and order.

#include <chrono>
#include <fstream>
#include <functional>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include "store/database.h"
#include "support/temp_home.h"

namespace kavrel {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;
using ::testing::ElementsAre;
using ::testing::UnorderedElementsAre;

// Routes spdlog's default logger into a string for one test.
class LogCapture {
 public:
  // The default logger is process-wide, so the current one is saved before the capturing logger
  // replaces it. The sink keeps a reference to stream_ and not a copy, so stream_ has to outlive
  // each message that is logged through it.
  LogCapture() : previous_(spdlog::default_logger()) {
    auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(stream_);
    // The pattern leaves just the level and the message, with no time or logger name. Tests can
    // therefore match whole prefixes such as "info - Cleared 2 records from database".
    sink->set_pattern("%l - %v");
    spdlog::set_default_logger(std::make_shared<spdlog::logger>("capture", sink));
  }
  // The body of the destructor runs before the members are destroyed, so the old logger is back in
  // place while stream_ still exists.
  ~LogCapture() { spdlog::set_default_logger(previous_); }
  std::string text() const { return stream_.str(); }

 private:
  std::ostringstream stream_;
  std::shared_ptr<spdlog::logger> previous_;
};

// Each test gets its own temporary home and its own database file, so rows, row ids and file modes
// start fresh. The helpers fall in two groups: add() goes through the public write path, while
// set_indexed_at() and raw_row() use SQL directly to set or read what the public methods hide.
class FileDatabaseTest : public ::testing::Test {
 protected:
  FileDatabaseTest() : db_(config()) {}

  // The path is built from home_ on each call and comes out the same each time. A test can
  // therefore open a second FileDatabase on the same file with config(), or change one key of the
  // copy to point elsewhere.
  Config config() const {
    Config c;
    c["database_path"] = (home_.root() / "data" / "index" / "file_index.db").string();
    return c;
  }

  // Writes a real file and returns its path.
  fs::path write_file(const std::string& name, const std::string& content) {
    const fs::path path = home_.root() / "docs" / name;
    fs::create_directories(path.parent_path());
    // The stream is a temporary that closes at the end of this statement, so the content is
    // flushed before a caller hashes the file. Binary mode keeps the bytes as given.
    std::ofstream(path, std::ios::binary) << content;
    return path;
  }

  // Indexes a path that need not exist (the hash is given).
  void add(const std::string& path, json metadata,
           const std::string& hash = "0123456789abcdef0123456789abcdef") {
    // Passing a hash keeps upsert_file from reading the file, which would fail for a path that
    // does not exist. All rows added with the default argument share one hash and so count as
    // duplicates of each other; the duplicate tests pass their own hashes for that reason.
    db_.upsert_file(path, metadata, hash);
  }

  // An upsert stamps the row with the current time, and rows added in a quick loop would lie too
  // close together to test an order by age. Overwriting the column gives each row a known place.
  // The stamps compare as text, so use the same year-first, zero-padded form as
  // format_timestamp().
  void set_indexed_at(const std::string& path, const std::string& stamp) {
    auto conn = db_._get_connection();
    conn.execute("UPDATE indexed_files SET indexed_at = ? WHERE file_path = ?", stamp, path);
  }

  // Reads the row without decode_list_columns(), so a list column appears as its stored text, for
  // example "[]" and not an empty array. A path with no row gives JSON null, which still compares
  // and prints.
  json raw_row(const std::string& path) {
    auto conn = db_._get_connection();
    auto row = conn.query_one("SELECT * FROM indexed_files WHERE file_path = ?", path);
    return row ? std::move(*row).json() : json(nullptr);
  }

  // FTS5 compares its index with the content table entry by entry.
  void expect_fts_consistent() {
    // The insert adds no row. Naming the table as its own column makes FTS5 run the value as a
    // command, and a failed check comes back as an SQL error, so the absence of an exception is
    // the pass.
    auto conn = db_._get_connection();
    EXPECT_NO_THROW(conn.execute("INSERT INTO files_fts(files_fts) VALUES ('integrity-check')"));
  }

  // Keeps the order of the records, so ElementsAre on the result checks the query's sort order as
  // well as its selection.
  static std::vector<std::string> paths_of(const std::vector<FileRecord>& records) {
    std::vector<std::string> paths;
    for (const auto& r : records) paths.push_back(r["file_path"].get<std::string>());
    return paths;
  }

  // Gives the keys in the order in which the record holds them. That works because json is
  // ordered_json here; the plain nlohmann::json type sorts its keys and would hide a wrong column
  // order.
  static std::vector<std::string> keys_of(const json& record) {
    std::vector<std::string> keys;
    for (const auto& [key, value] : record.items()) keys.push_back(key);
    return keys;
  }

  // home_ has to stay above db_. Members are built in declaration order, and the initializer of
  // db_ calls config(), which reads home_. Destruction runs the other way round, so the database
  // object goes while the home still exists.
  test::TempHome home_;
  FileDatabase db_;
};

// The order matters: it is compared with the table's own column order and with the key order of
// full records. A new column has to be entered at its position in the table, and it then flows
// into listing_columns() as well unless that function leaves it out.
const std::vector<std::string> kAllColumns = {"id",
                                              "file_path",
                                              "file_name",
                                              "extension",
                                              "summary",
                                              "document_type",
                                              "tags",
                                              "keywords",
                                              "people_mentioned",
                                              "date_hint",
                                              "indexed_at",
                                              "file_hash",
                                              "client_or_org",
                                              "location_hint",
                                              "status_hint",
                                              "monetary_amounts",
                                              "email_addresses",
                                              "phone_numbers",
                                              "language",
                                              "parent_folder",
                                              "file_size_kb",
                                              "word_count",
                                              "project_name",
                                              "expiry_year"};

// The 22 columns that the pattern searches return: all 24 without the hash and the expiry year.
// Full-text search returns the same list without id and with search_rank at the end. Filtering
// kAllColumns keeps the two lists in one order.
std::vector<std::string> listing_columns() {
  std::vector<std::string> cols;
  for (const auto& c : kAllColumns)
    if (c != "file_hash" && c != "expiry_year") cols.push_back(c);
  return cols;
}

// ------------------------------------------------------------ construction

TEST_F(FileDatabaseTest, SchemaHasTheColumnsIndexesAndTriggers) {
  auto conn = db_._get_connection();
  std::vector<std::string> columns;
  // cid is the column's position in the table, so sorting by it makes the comparison cover order
  // as well as names.
  for (const auto& row : conn.query("SELECT name FROM pragma_table_info('indexed_files') ORDER BY cid"))
    columns.push_back(row.get<std::string>("name"));
  EXPECT_EQ(columns, kAllColumns);

  std::vector<std::string> indexes;
  // The name pattern leaves out the indexes that SQLite creates by itself for unique constraints,
  // whose names start with "sqlite_autoindex". Sorting by name makes the result independent of the
  // order of creation.
  for (const auto& row :
       conn.query("SELECT name FROM sqlite_master WHERE type = 'index' AND name LIKE 'idx%' ORDER BY name"))
    indexes.push_back(row.get<std::string>("name"));
  EXPECT_THAT(indexes, ElementsAre("idx_date_hint", "idx_document_type", "idx_expiry", "idx_extension",
                                   "idx_file_hash", "idx_file_path", "idx_indexed_at", "idx_parent_folder",
                                   "idx_status_hint"));

  std::vector<std::string> fts_columns;
  for (const auto& row : conn.query("SELECT name FROM pragma_table_info('files_fts') ORDER BY cid"))
    fts_columns.push_back(row.get<std::string>("name"));
  EXPECT_THAT(fts_columns, ElementsAre("file_name", "summary", "tags", "keywords", "document_type",
                                       "client_or_org", "location_hint", "project_name", "parent_folder"));

  std::vector<std::string> triggers;
  // This query has no table filter, so a trigger added for any table in this database file changes
  // the list, even one that has nothing to do with file records.
  for (const auto& row : conn.query("SELECT name FROM sqlite_master WHERE type = 'trigger' ORDER BY name"))
    triggers.push_back(row.get<std::string>("name"));
  // content_delete belongs to the content index's tables (test_content_index.cpp).
  EXPECT_THAT(triggers,
              ElementsAre("contact_fts_delete", "contact_fts_insert", "contact_fts_update", "content_delete",
                          "files_fts_delete", "files_fts_insert", "files_fts_update", "index_tallies_delete",
                          "index_tallies_insert", "index_tallies_update", "waiting_model_file_delete",
                          "waiting_model_wait_end"));
  // The journal mode is stored in the database file, so a plain query on another connection sees
  // it. The checks on the -wal and -shm files in the next test depend on this mode.
  EXPECT_EQ(conn.query_value<std::string>("PRAGMA journal_mode"), "wal");
}

TEST_F(FileDatabaseTest, OwnerOnlyModesAfterConstruction) {
  const fs::path path = db_.db_path();
  struct stat st {};
  ASSERT_EQ(::stat(path.parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // Also the WAL side files present while another connection is open.
  auto open = db_._get_connection();
  // SQLite creates the side files when a WAL database is used and normally removes them when the
  // last connection closes. Writing a row and keeping this connection open makes sure that they
  // exist when the second FileDatabase is constructed and when stat looks for them.
  open.execute(
      "INSERT INTO indexed_files (file_path, file_name, indexed_at, file_hash) VALUES ('/p', 'p', 't', 'h')");
  open.commit();
  FileDatabase again(config());
  for (const char* suffix : {"-wal", "-shm"}) {
    const fs::path side = fs::path(path.string() + suffix);
    ASSERT_EQ(::stat(side.c_str(), &st), 0) << suffix;
    EXPECT_EQ(st.st_mode & 0777, 0600u) << suffix;
  }
}

TEST_F(FileDatabaseTest, DirectoryIsMadeOwnerOnlyOnlyWhenCreatedForTheIndex) {
  // A shared directory that the user made keeps its bits, the setgid bit included.
  const fs::path shared = home_.root() / "shared";
  fs::create_directories(shared);
  // The mode is set with chmod after creation because the umask would strip bits from the mode
  // given to mkdir. The leading 2 is the setgid bit, which is why the checks in this test mask
  // with 07777; a mask of 0777 would drop that bit and miss its loss.
  ASSERT_EQ(::chmod(shared.c_str(), 02770), 0);
  Config settings = config();
  settings["database_path"] = (shared / "index.db").string();
  FileDatabase in_shared(settings);
  struct stat st {};
  ASSERT_EQ(::stat(shared.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 02770u);

  // Neither "made" nor "for-the-index" exists yet, so the constructor has to create both levels.
  // This is the opposite case to the shared directory above: here the directory belongs to the
  // index and gets mode 0700.
  const fs::path fresh = home_.root() / "made" / "for-the-index";
  settings["database_path"] = (fresh / "index.db").string();
  FileDatabase in_fresh(settings);
  ASSERT_EQ(::stat(fresh.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
}

TEST_F(FileDatabaseTest, ReopeningKeepsRows) {
  add("/docs/a.txt", {{"summary", "kept"}});
  // The second object runs the whole construction on a file that already has the schema. Checking
  // both is_indexed() and search() shows that neither the table nor the full-text index was
  // rebuilt empty.
  FileDatabase again(config());
  EXPECT_TRUE(again.is_indexed("/docs/a.txt"));
  EXPECT_EQ(again.search("kept").size(), 1u);
}

TEST_F(FileDatabaseTest, DefaultConstructionUsesTheConfiguredPath) {
  FileDatabase from_config;
  EXPECT_EQ(from_config.db_path(), home_.data_dir() / "file_index.db");
  EXPECT_TRUE(fs::exists(from_config.db_path()));
}

TEST_F(FileDatabaseTest, FileThatIsNotADatabaseIsReportedAndLeftAlone) {
  const fs::path bogus = home_.root() / "other" / "bogus.db";
  fs::create_directories(bogus.parent_path());
  // The file must not be empty: SQLite takes a file of zero bytes as a new database and would
  // write to it. With 4096 bytes that lack the SQLite header, opening fails with SQLITE_NOTADB,
  // and the comparison at the end shows that not one byte changed.
  const std::string content(4096, 'x');
  std::ofstream(bogus, std::ios::binary) << content;
  Config c;
  c["database_path"] = bogus.string();
  try {
    FileDatabase db(c);
    FAIL() << "no error";
  } catch (const sqlite::Error& e) {
    EXPECT_EQ(e.code(), SQLITE_NOTADB);
    EXPECT_STREQ(e.what(), "file is not a database");
  }
  std::ifstream in(bogus, std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), content);
}

// ------------------------------------------------------------ encodings

TEST(IndexEncodings, PathRule) {
  const std::string cwd = fs::current_path().string();
  // Relative paths are joined to the working directory, "." parts and repeated or trailing slashes
  // go, and the root stays "/". A ".." part is kept: if /x is a symbolic link, "/x/../a.txt" and
  // "/a.txt" can be different files. Bytes that are not UTF-8, newlines and quotes pass through
  // unchanged.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"docs/a.txt", cwd + "/docs/a.txt"},
      {"./docs//a.txt", cwd + "/docs/a.txt"},
      {"/x/./y//a.txt", "/x/y/a.txt"},
      {"/x/../a.txt", "/x/../a.txt"},
      {"/x/y/", "/x/y"},
      {"//x///y", "/x/y"},
      {"/", "/"},
      {"/x/na\xffme\n'q\".txt", "/x/na\xffme\n'q\".txt"},
  };
  for (const auto& [given, expected] : cases) EXPECT_EQ(to_index_path(given), expected) << given;
}

TEST(IndexEncodings, SuffixRule) {
  // The suffix starts at the last dot of the final path component and is lower-cased. A dot that
  // opens the name, as in ".bashrc", or ends it, as in "notes.", gives no suffix. This differs
  // from std::filesystem's extension(), which keeps the case and returns "." for "notes.".
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"Report.PDF", ".pdf"}, {"archive.tar.gz", ".gz"}, {"README", ""}, {".bashrc", ""},
      {"notes.", ""},         {"/d.ir/file", ""},        {"a.b", ".b"},  {"..x", ".x"},
  };
  for (const auto& [name, expected] : cases) EXPECT_EQ(file_suffix(name), expected) << name;
}

TEST(IndexEncodings, TimestampFormat) {
  test::TempHome home;
  // The expected texts hold for UTC only, so the zone is fixed for this test. tzset() makes the C
  // library read the variable again, and the same pair of calls at the end puts the zone back for
  // later tests in the process.
  home.set("TZ", "UTC");
  tzset();
  using namespace std::chrono;
  const sys_seconds whole = sys_days(year{2024} / 5 / 1) + hours(10);
  // A whole second has no fraction, and any other time has six zero-padded digits, so 7
  // microseconds become ".000007". Both forms still sort by time as text: "10:00:00" is a prefix
  // of "10:00:00.000007" and so comes first.
  EXPECT_EQ(format_timestamp(whole), "2024-05-01T10:00:00");
  EXPECT_EQ(format_timestamp(whole + microseconds(512034)), "2024-05-01T10:00:00.512034");
  EXPECT_EQ(format_timestamp(whole + microseconds(7)), "2024-05-01T10:00:00.000007");
  home.unset("TZ");
  tzset();
}

TEST(IndexEncodings, JsonListText) {
  // The text differs from nlohmann's compact dump, which puts no space after the comma. Anything
  // that compares or matches the stored text depends on this spacing.
  EXPECT_EQ(to_json_list_text(json::array({"invoice", "passport"})), R"(["invoice", "passport"])");
  EXPECT_EQ(to_json_list_text(json::array()), "[]");
  // Characters outside ASCII are written as escapes, and those above U+FFFF as a surrogate pair.
  // For U+1F600, subtracting 0x10000 leaves 0xF600; its upper ten bits are 0x3D and its lower ten
  // 0x200, which gives d83d and de00.
  EXPECT_EQ(to_json_list_text(json::array({"M\xc3\xbcller", "\xf0\x9f\x98\x80"})),
            R"(["M\u00fcller", "\ud83d\ude00"])");
  EXPECT_EQ(to_json_list_text(json::array({"say \"hi\"\n"})), R"(["say \"hi\"\n"])");
  // Never throws on bytes that are not UTF-8.
  EXPECT_EQ(to_json_list_text(json::array({"a\xff"})), R"(["a\ufffd"])");
}

TEST(IndexEncodings, RecordDecodingRule) {
  struct Case {
    const char* column;
    json stored;
    json decoded;
  };
  // Null, empty or unparsable text in a list column becomes an empty array, so callers can loop
  // over it without a check. client_or_org and location_hint may hold either plain text or a list,
  // so text that is not JSON stays as it is. Valid JSON that is not a list is decoded too: the
  // stored text "x" with its quotes becomes the bare string x.
  const std::vector<Case> cases = {
      {"tags", nullptr, json::array()},
      {"tags", "", json::array()},
      {"tags", R"(["a", "b"])", json::array({"a", "b"})},
      {"tags", "not json", json::array()},
      {"phone_numbers", "[broken", json::array()},
      {"client_or_org", "Acme Ltd", "Acme Ltd"},
      {"location_hint", "Paris, France", "Paris, France"},
      {"client_or_org", R"(["Acme"])", json::array({"Acme"})},
      {"keywords", R"("x")", "x"},
      {"summary", "not json", "not json"},  // not a list column
  };
  for (const auto& c : cases) {
    // The nested braces make a JSON object with one key, because nlohmann reads a list of pairs
    // that start with a string as an object.
    FileRecord record = {{c.column, c.stored}};
    decode_list_columns(record);
    EXPECT_EQ(record[c.column], c.decoded) << c.column << " " << c.stored.dump();
  }
}

// ------------------------------------------------------------ hashing

TEST_F(FileDatabaseTest, HashStreamsTheWholeFile) {
  EXPECT_EQ(FileDatabase::_compute_file_hash(write_file("big.bin", std::string(20000, 'k'))),
            "04b2089ceea0b272f4ff9a53576eaaf6");
  // An empty file has a proper hash of 32 digits. Empty text is kept for failure, so callers can
  // tell an empty file from an unreadable one.
  EXPECT_EQ(FileDatabase::_compute_file_hash(write_file("empty", "")), "d41d8cd98f00b204e9800998ecf8427e");
}

TEST_F(FileDatabaseTest, HashFailurePrintsAndGivesEmptyText) {
  const fs::path missing = home_.root() / "missing.txt";
  const fs::path directory = home_.root();
  // The two paths fail in different ways: one does not exist, while the other exists but is a
  // directory and cannot be read as a file. Both give the same result, a printed message and empty
  // text, with no exception.
  for (const auto& path : {missing, directory}) {
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(FileDatabase::_compute_file_hash(path), "");
    const std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_THAT(out, ::testing::StartsWith("Error hashing file " + path.string() + ": ")) << out;
  }
}

// ------------------------------------------------------------ writes

TEST_F(FileDatabaseTest, EmptyMetadataStoresTheDefaults) {
  // An empty object means that no key is present, so each column gets its default. Lists become
  // the text "[]" and not null, while the optional single values stay null. The name, extension
  // and folder come from the path.
  add("/data/work/a.txt", json::object());
  const json row = raw_row("/data/work/a.txt");
  EXPECT_EQ(row["file_name"], "a.txt");
  EXPECT_EQ(row["extension"], ".txt");
  EXPECT_EQ(row["summary"], "");
  EXPECT_EQ(row["document_type"], "other");
  EXPECT_EQ(row["status_hint"], "unknown");
  EXPECT_EQ(row["language"], "unknown");
  EXPECT_EQ(row["file_size_kb"], 0);
  EXPECT_EQ(row["word_count"], 0);
  for (const char* c :
       {"tags", "keywords", "people_mentioned", "monetary_amounts", "email_addresses", "phone_numbers"})
    EXPECT_EQ(row[c], "[]") << c;
  for (const char* c : {"client_or_org", "location_hint", "date_hint", "project_name", "expiry_year"})
    EXPECT_TRUE(row[c].is_null()) << c;
  EXPECT_EQ(row["parent_folder"], "work");
  EXPECT_EQ(row["file_hash"], "0123456789abcdef0123456789abcdef");
  // The fraction is optional in the pattern because format_timestamp() leaves it out when the time
  // falls on a whole second.
  EXPECT_TRUE(std::regex_match(row["indexed_at"].get<std::string>(),
                               std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{6})?)")))
      << row["indexed_at"];
}

TEST_F(FileDatabaseTest, GivenValuesAreStoredAsGiven) {
  // The metadata mixes the cases in which a value is encoded, kept or replaced. A string in
  // client_or_org is stored bare and a list in location_hint as JSON text. An empty parent_folder
  // counts as not given, but a null status_hint does count as given: the default "unknown" is for
  // a missing key only.
  add("docs/b.PDF", {{"summary", "Contract"},
                     {"document_type", "contract"},
                     {"tags", {"M\xc3\xbcller", "legal"}},
                     {"client_or_org", "Acme Ltd"},
                     {"location_hint", {"Paris", "Lyon"}},
                     {"date_hint", "2024-05"},
                     {"parent_folder", ""},
                     {"file_size_kb", 12},
                     {"expiry_year", 2030},
                     {"status_hint", nullptr}});
  const std::string path = fs::current_path().string() + "/docs/b.PDF";
  const json row = raw_row(path);
  EXPECT_EQ(row["extension"], ".pdf");
  EXPECT_EQ(row["tags"], R"(["M\u00fcller", "legal"])");
  EXPECT_EQ(row["client_or_org"], "Acme Ltd");
  EXPECT_EQ(row["location_hint"], R"(["Paris", "Lyon"])");
  EXPECT_EQ(row["parent_folder"], "docs");    // empty value falls back to the folder name
  EXPECT_TRUE(row["status_hint"].is_null());  // a present key is used as given
  EXPECT_EQ(row["expiry_year"], 2030);

  // The lookup uses the same relative path as the write. It finds the row because both sides turn
  // the path into the absolute form of to_index_path() first.
  const auto record = db_.get_file_by_path("docs/b.PDF");
  ASSERT_TRUE(record);
  EXPECT_EQ(keys_of(*record), kAllColumns);
  EXPECT_EQ((*record)["tags"], json::array({"M\xc3\xbcller", "legal"}));
  EXPECT_EQ((*record)["client_or_org"], "Acme Ltd");
  EXPECT_EQ((*record)["location_hint"], json::array({"Paris", "Lyon"}));
  EXPECT_EQ((*record)["keywords"], json::array());
}

TEST_F(FileDatabaseTest, SecondUpsertKeepsTheIdAndReplacesTheIndexedWords) {
  add("/d/a.txt", {{"summary", "walrus contract"}});
  const json first = raw_row("/d/a.txt");
  // Moving the first stamp far into the past lets the later check demand a strictly newer time
  // without depending on the clock's resolution.
  set_indexed_at("/d/a.txt", "2000-01-01T00:00:00");
  add("/d/a.txt", {{"summary", "pelican invoice"}}, "ffffffffffffffffffffffffffffffff");
  const json second = raw_row("/d/a.txt");

  EXPECT_EQ(second["id"], first["id"]);
  EXPECT_GT(second["indexed_at"].get<std::string>(), "2000-01-01T00:00:00");
  EXPECT_EQ(second["file_hash"], "ffffffffffffffffffffffffffffffff");
  // The old word must be gone from the full-text index and not just from the row. An index that
  // kept its old entry would still return this row for "walrus".
  EXPECT_TRUE(db_.search("walrus").empty());
  EXPECT_EQ(db_.search("pelican").size(), 1u);
  EXPECT_EQ(db_.get_all_file_paths().size(), 1u);
  expect_fts_consistent();
}

TEST_F(FileDatabaseTest, UpsertWithoutAHashFailsBeforeWriting) {
  const fs::path missing = home_.root() / "gone.txt";
  ::testing::internal::CaptureStdout();
  try {
    // With no hash argument the file is hashed first, and the empty text for an unreadable file
    // becomes an exception before any row is written. Standard output is captured because the
    // failed hash also prints its message there.
    db_.upsert_file(missing, json::object());
    FAIL() << "no error";
  } catch (const std::invalid_argument& e) {
    EXPECT_EQ(std::string(e.what()), "Could not compute hash for file: " + missing.string());
  }
  ::testing::internal::GetCapturedStdout();
  EXPECT_FALSE(db_.is_indexed(missing));

  // Without a given hash the file itself is hashed.
  const fs::path real = write_file("real.txt", "hello\n");
  db_.upsert_file(real, json::object());
  EXPECT_EQ(raw_row(real.string())["file_hash"], "b1946ac92492d2347c6235b4d2611184");
}

// Paths holding quotes, newlines and bytes that are not UTF-8 are stored and
// found again byte for byte.
TEST_F(FileDatabaseTest, OddFileNamesRoundTrip) {
  // Each name aims at a different layer: quotes at the SQL text, a newline at line-based handling,
  // the bytes e9 and ff at UTF-8 conversion, and "%" and "_" at the LIKE patterns.
  const std::vector<std::string> names = {"it's \"quoted\".txt", "two\nlines.txt", "latin\xe9\xff.txt",
                                          "100% _done_.txt"};
  for (const auto& name : names) {
    const fs::path path = write_file(name, "content of " + name);
    db_.upsert_file(path, {{"summary", "oddity"}});
    EXPECT_TRUE(db_.is_indexed(path)) << name;
    EXPECT_FALSE(db_.file_changed(path)) << name;
    const auto record = db_.get_file_by_path(path);
    ASSERT_TRUE(record) << name;
    EXPECT_EQ((*record)["file_name"], name);
  }
  EXPECT_EQ(db_.search("oddity", 50).size(), names.size());
  EXPECT_EQ(db_.search_wildcard_like("%latin%").size(), 1u);
  // This compares the stored paths with the disk. If a single byte had changed on the way into the
  // database, the file would look missing and its row would be deleted.
  EXPECT_EQ(db_.delete_missing_files(), 0);
  const auto paths = db_.get_all_file_paths();
  EXPECT_TRUE(paths.count((home_.root() / "docs" / "latin\xe9\xff.txt").string()));
  expect_fts_consistent();
}

TEST_F(FileDatabaseTest, FileChanged) {
  const fs::path file = write_file("c.txt", "version one");
  EXPECT_TRUE(db_.file_changed(home_.root() / "nothing.txt"));  // not on disk
  EXPECT_TRUE(db_.file_changed(file));                          // never indexed
  EXPECT_TRUE(db_.file_changed(home_.root()));                  // unreadable (a directory)
  db_.upsert_file(file, json::object());
  EXPECT_FALSE(db_.file_changed(file));
  // The time is moved back by five hours while the content stays the same, so a comparison of
  // modification times would report a change here and a comparison of hashes does not.
  fs::last_write_time(file, fs::last_write_time(file) - std::chrono::hours(5));
  EXPECT_FALSE(db_.file_changed(file));  // time alone is no change
  // "version two" is as long as "version one", 11 bytes each, so the size alone could not reveal
  // this change.
  std::ofstream(file, std::ios::binary) << "version two";
  EXPECT_TRUE(db_.file_changed(file));
  const std::string fresh = FileDatabase::_compute_file_hash(file);
  EXPECT_TRUE(db_.file_changed(file, fresh));
  // A hash given by the caller stands in for reading the file. The disk now holds "version two",
  // but the hash passed here is the stored one of "version one", so the answer is no change.
  EXPECT_FALSE(db_.file_changed(file, raw_row(file.string())["file_hash"].get<std::string>()));
}

TEST_F(FileDatabaseTest, RenameMovesTheRow) {
  add("/old/dir/a.txt", {{"summary", "heron"}, {"parent_folder", "dir"}});
  const json before = raw_row("/old/dir/a.txt");
  // The row is updated in place and not deleted and added again, so its id and hash survive. The
  // file name and the parent folder are full-text columns too, so the index has to follow the
  // rename; the consistency check at the end covers that.
  EXPECT_TRUE(db_.rename_file_path("/old/dir/a.txt", "/new/place/b.md"));
  EXPECT_FALSE(db_.is_indexed("/old/dir/a.txt"));
  const json after = raw_row("/new/place/b.md");
  EXPECT_EQ(after["id"], before["id"]);
  EXPECT_EQ(after["file_hash"], before["file_hash"]);
  EXPECT_EQ(after["file_name"], "b.md");
  EXPECT_EQ(after["parent_folder"], "place");
  EXPECT_EQ(after["extension"], ".txt");  // only path, name, folder and time change
  EXPECT_EQ(db_.search("heron")[0]["file_path"], "/new/place/b.md");
  expect_fts_consistent();
}

TEST_F(FileDatabaseTest, RenameRefusals) {
  add("/r/one.txt", {{"summary", "first"}});
  add("/r/two.txt", {{"summary", "second"}});
  const json one = raw_row("/r/one.txt");
  const json two = raw_row("/r/two.txt");
  LogCapture log;
  // The target path already has a row, and a rename over it would lose that record. The call
  // returns false with a log message, and comparing whole rows shows that even indexed_at is
  // untouched on both sides.
  EXPECT_FALSE(db_.rename_file_path("/r/one.txt", "/r/two.txt"));
  EXPECT_THAT(log.text(), ::testing::HasSubstr("Cannot rename: new path already exists in DB: /r/two.txt"));
  EXPECT_EQ(raw_row("/r/one.txt"), one);
  EXPECT_EQ(raw_row("/r/two.txt"), two);
  // A source path without a row also gives false, and no row is created under the new path.
  EXPECT_FALSE(db_.rename_file_path("/r/none.txt", "/r/three.txt"));
  EXPECT_FALSE(db_.is_indexed("/r/three.txt"));
}

TEST_F(FileDatabaseTest, DeleteRemovesTheFullTextEntry) {
  add("/d/x.txt", {{"summary", "marmot"}});
  EXPECT_TRUE(db_.delete_file("/d/x.txt"));
  // The return value says whether a row was removed, so deleting the same path again gives false
  // and not an error.
  EXPECT_FALSE(db_.delete_file("/d/x.txt"));
  EXPECT_TRUE(db_.search("marmot").empty());
  expect_fts_consistent();
}

TEST_F(FileDatabaseTest, DeleteMissingFiles) {
  // This file has to exist on disk, since the clean-up keeps rows whose file is present. The other
  // two rows come from add(), which needs no file behind the path.
  const fs::path kept = write_file("kept.txt", "k");
  db_.upsert_file(kept, json::object());
  add((home_.root() / "gone1.txt").string(), {{"summary", "vanished"}});
  add((home_.root() / "gone2.txt").string(), {{"summary", "vanished"}});
  EXPECT_EQ(db_.delete_missing_files(), 2);
  EXPECT_THAT(db_.get_all_file_paths(), ElementsAre(kept.string()));
  EXPECT_TRUE(db_.search("vanished").empty());
  expect_fts_consistent();
}

TEST_F(FileDatabaseTest, ClearAllEmptiesTheFullTextIndex) {
  add("/c/1.txt", {{"summary", "ocelot"}});
  add("/c/2.txt", {{"summary", "ocelot"}});
  LogCapture log;
  EXPECT_EQ(db_.clear_all(), 2);
  EXPECT_THAT(log.text(), ::testing::HasSubstr("info - Cleared 2 records from database"));
  EXPECT_TRUE(db_.get_all_file_paths().empty());
  EXPECT_TRUE(db_.search("ocelot").empty());
  expect_fts_consistent();
  // The row ids go on: never reused after a deletion.
  add("/c/3.txt", {{"summary", "ocelot"}});
  // SQLite numbers the first row of an emptied table 1 again unless the table is declared with
  // AUTOINCREMENT. An id above 2 shows that an id held from before the clearing cannot come to
  // mean another file.
  EXPECT_GT(raw_row("/c/3.txt")["id"].get<int>(), 2);
  EXPECT_EQ(db_.clear_all(), 1);
}

TEST_F(FileDatabaseTest, OptimizeAndVacuumKeepTheIndexUsable) {
  // VACUUM can renumber the rows of a table that has no explicit integer primary key, and the
  // full-text entries refer to rows by number. Searching afterwards with a limit well above 20
  // shows that all entries still find their rows.
  for (int i = 0; i < 20; ++i) add("/o/" + std::to_string(i), {{"summary", "badger " + std::to_string(i)}});
  db_.optimize_fts();
  db_.vacuum();
  EXPECT_EQ(db_.search("badger", 100).size(), 20u);
  expect_fts_consistent();
}

// A writer that finds the index locked waits about 5 s, then the busy error
// reaches it and nothing is written.
TEST_F(FileDatabaseTest, LockedDatabaseGivesTheBusyErrorAfterTheWait) {
  sqlite::Connection holder(db_.db_path());
  // An immediate transaction takes the write lock at once, without waiting for a first write.
  // SQLite allows one writer at a time, so the upsert below has to wait for this connection.
  sqlite::Transaction lock(holder, sqlite::TransactionMode::immediate);
  const auto start = std::chrono::steady_clock::now();
  try {
    add("/busy.txt", json::object());
    FAIL() << "no error";
  } catch (const sqlite::Error& e) {
    EXPECT_EQ(e.code(), SQLITE_BUSY);
  }
  const auto waited = std::chrono::steady_clock::now() - start;
  // The lower bound sits a little under the wait of about 5 s to allow for timer slack. The upper
  // bound leaves room for a slow machine but fails if the wait were run three times over.
  EXPECT_GE(waited, std::chrono::milliseconds(4500));
  EXPECT_LT(waited, std::chrono::seconds(15));
  lock.rollback();
  EXPECT_FALSE(db_.is_indexed("/busy.txt"));
}

// ------------------------------------------------------------ full-text search

TEST_F(FileDatabaseTest, SearchRanksBestFirstWithTheRankedColumns) {
  add("/s/weak.txt", {{"summary", "one mention of lynx among many other words here"}});
  add("/s/strong.txt", {{"summary", "lynx lynx lynx"}, {"tags", {"lynx"}}});
  add("/s/none.txt", {{"summary", "nothing"}});
  // The blanks around the word are trimmed before the query runs. FTS5 ranks are negative and
  // smaller means better, so ascending order puts the best match first: strong.txt has the word
  // more often, in a shorter text and in its tags as well.
  const auto results = db_.search("  lynx ");
  ASSERT_EQ(results.size(), 2u);
  EXPECT_THAT(paths_of(results), ElementsAre("/s/strong.txt", "/s/weak.txt"));
  auto expected = listing_columns();
  expected.erase(expected.begin());  // no id
  expected.push_back("search_rank");
  EXPECT_EQ(keys_of(results[0]), expected);
  EXPECT_LT(results[0]["search_rank"].get<double>(), results[1]["search_rank"].get<double>());
  EXPECT_LT(results[1]["search_rank"].get<double>(), 0);
  EXPECT_EQ(results[0]["tags"], json::array({"lynx"}));
  EXPECT_EQ(db_.search("lyn*", 1).size(), 1u);
  EXPECT_TRUE(db_.search("   ").empty());
}

TEST_F(FileDatabaseTest, RejectedExpressionGivesEmptyResultAndWarning) {
  add("/s/a.txt", {{"summary", "quote"}});
  // Four ways for FTS5 to reject an expression: an open quote, operators without operands, a
  // column filter without a term and a column that does not exist. These count as the user's input
  // and give an empty list, unlike the damaged index in the next test.
  for (const std::string query : {"\"unbalanced", "AND OR", "summary:(", "nosuchcolumn:x"}) {
    LogCapture log;
    EXPECT_TRUE(db_.search(query).empty()) << query;
    EXPECT_THAT(log.text(), ::testing::HasSubstr("warning - FTS5 query failed: " + query + " - ")) << query;
    EXPECT_TRUE(db_.search_filtered(query).empty()) << query;
  }
}

// A damaged full-text index is not a query problem: the error reaches the
// caller, which can fall back to the pattern searches.
TEST_F(FileDatabaseTest, CorruptIndexReachesTheCaller) {
  add("/s/a.txt", {{"summary", "quokka"}});
  {
    // The inner block closes this connection before the search runs. files_fts_data is the table
    // in which FTS5 keeps its own index, so the damage leaves the rows of indexed_files intact.
    auto conn = db_._get_connection();
    conn.execute("UPDATE files_fts_data SET block = x'00ff00ff00ff' WHERE id > 1");
  }
  EXPECT_THROW(db_.search("quokka"), sqlite::Error);
}

// ------------------------------------------------------------ filtered search

class FilteredSearchTest : public FileDatabaseTest {
 protected:
  // Row i holds the word "gecko" i times in a summary of fixed length, so a
  // larger i ranks better; smaller i is indexed more recently.
  void add_geckos(int count) {
    // Each summary has 40 words, so text length does not affect the rank and only the number of
    // geckos does. Keep count at 40 or below: past that, all summaries would be the same and the
    // ranks would tie.
    for (int i = 1; i <= count; ++i) {
      std::string summary;
      for (int w = 0; w < 40; ++w) summary += (w < i ? "gecko " : "filler ");
      const std::string path = "/g/" + std::to_string(i);
      add(path, {{"summary", summary}, {"document_type", i % 2 == 0 ? "even" : "odd"}});
      char stamp[32];
      // Row 1 gets minute 59 and row 30 gets minute 30, so age and rank run in opposite
      // directions. The two-digit padding keeps the text order equal to the time order.
      std::snprintf(stamp, sizeof stamp, "2024-01-01T00:%02d:00", 60 - i);
      set_indexed_at(path, stamp);
    }
  }
};

// The limit works in two steps, twice the limit by rank and then the limit by age, and the
// survivors are shown by rank again. Rank alone would give rows 30 to 21 and age alone rows 1 to
// 10, so neither simple order can produce the expected rows 20 to 11.
TEST_F(FilteredSearchTest, CandidatesAreTwiceTheLimitThenNewestThenRank) {
  add_geckos(30);
  const auto results = db_.search_filtered("gecko", {}, 10);
  // Candidates are rows 11..30; the newest ten of them are 11..20.
  EXPECT_THAT(paths_of(results), ElementsAre("/g/20", "/g/19", "/g/18", "/g/17", "/g/16", "/g/15", "/g/14",
                                             "/g/13", "/g/12", "/g/11"));
  EXPECT_EQ(keys_of(results[0]).size(), kAllColumns.size() + 1);
  EXPECT_EQ(keys_of(results[0]).back(), "search_rank");
  EXPECT_LT(results[0]["search_rank"].get<double>(), 0);

  // The filter applies after the candidates are chosen. Limit 3 gives six candidates, and the
  // three even ones all fit. Filtering first would take 30, 28, 26, 24, 22 and 20 as candidates
  // and return the newest three, 24, 22 and 20.
  const auto even = db_.search_filtered("gecko", {.doc_type = "even"}, 3);
  // Candidates 25..30; even ones 26, 28, 30; all kept.
  EXPECT_THAT(paths_of(even), ElementsAre("/g/30", "/g/28", "/g/26"));
  EXPECT_TRUE(db_.search_filtered("gecko", {.doc_type = "Even"}, 3).empty());
  EXPECT_TRUE(db_.search_filtered("nomatch", {}, 3).empty());
}

TEST_F(FilteredSearchTest, EmptyExpressionListsNewestWithRankZero) {
  add_geckos(5);
  // With nothing to match there is no rank to sort by, so the newest rows come first and
  // search_rank is filled with 0. The records keep the same 25 keys, and callers need no special
  // case.
  const auto results = db_.search_filtered("  ", {}, 3);
  EXPECT_THAT(paths_of(results), ElementsAre("/g/1", "/g/2", "/g/3"));
  for (const auto& r : results) EXPECT_EQ(r["search_rank"], 0);
  EXPECT_EQ(keys_of(results[0]).size(), kAllColumns.size() + 1);
  EXPECT_THAT(paths_of(db_.search_filtered("", {.doc_type = "odd"}, 10)),
              ElementsAre("/g/1", "/g/3", "/g/5"));
}

TEST_F(FileDatabaseTest, FiltersCompareAsText) {
  add("/f/a", {{"date_hint", "2024-05"}, {"status_hint", "final"}, {"language", "English"}});
  add("/f/b", {{"date_hint", "2024"}, {"status_hint", "draft"}, {"language", "english"}});
  add("/f/c", {{"date_hint", "2023-12"}, {"status_hint", "final"}, {"language", "English"}});
  // This row has no date, so its date_hint is null. A comparison with null is not true in SQL, so
  // the row drops out whenever a date bound is set.
  add("/f/d", {{"status_hint", "final"}});
  struct Case {
    const char* label;
    SearchFilters filters;
    std::vector<std::string> expected;
  };
  // Dates are compared as text, and a longer text is greater than its own prefix. "2024-05" is
  // therefore above the bound "2024": date_to 2024 leaves out /f/a, while date_from 2024 includes
  // it. The value with quotes in it is compared as one literal string and matches no document
  // type.
  const std::vector<Case> cases = {
      {"to 2024", {.date_to = "2024"}, {"/f/b", "/f/c"}},
      {"from 2024", {.date_from = "2024"}, {"/f/a", "/f/b"}},
      {"from 2023-12 to 2024", {.date_from = "2023-12", .date_to = "2024"}, {"/f/b", "/f/c"}},
      {"status", {.status = "final"}, {"/f/a", "/f/c", "/f/d"}},
      {"language exact", {.language = "English"}, {"/f/a", "/f/c"}},
      {"all together", {.date_from = "2024", .status = "final", .language = "English"}, {"/f/a"}},
      {"none", {}, {"/f/a", "/f/b", "/f/c", "/f/d"}},
      {"hostile value", {.doc_type = "x' OR '1'='1"}, {}},
  };
  for (const auto& c : cases) {
    auto got = paths_of(db_.search_filtered("", c.filters, 20));
    // The rows were indexed moments apart and their order is not the point here, so both sides are
    // compared in path order.
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, c.expected) << c.label;
    // The pattern "%" matches all rows, which leaves the selection to the filters. Both searches
    // have to agree on each case.
    auto like = paths_of(db_.search_wildcard_like_filtered("%", c.filters, 20));
    std::sort(like.begin(), like.end());
    EXPECT_EQ(like, c.expected) << c.label << " (pattern search)";
  }
}

// ------------------------------------------------------------ pattern searches

TEST_F(FileDatabaseTest, WildcardPatterns) {
  add("/w/Report 2024.pdf", {{"summary", "yearly"}});
  add("/w/notes.txt", {{"tags", {"report"}}});
  add("/w/50% off.txt", {{"keywords", {"it's"}}});
  set_indexed_at("/w/Report 2024.pdf", "2024-01-03T00:00:00");
  set_indexed_at("/w/notes.txt", "2024-01-02T00:00:00");
  set_indexed_at("/w/50% off.txt", "2024-01-01T00:00:00");

  EXPECT_THAT(paths_of(db_.search_wildcard_like("%")),
              ElementsAre("/w/Report 2024.pdf", "/w/notes.txt", "/w/50% off.txt"));
  EXPECT_THAT(paths_of(db_.search_wildcard_like("%", 2)), ElementsAre("/w/Report 2024.pdf", "/w/notes.txt"));
  // The pattern has to match a whole column, not a part of it. "report%" finds the file name that
  // starts with "Report", since LIKE ignores ASCII case, but not the tag, whose stored text starts
  // with a bracket and a quote. Adding "%" in front finds both.
  EXPECT_THAT(paths_of(db_.search_wildcard_like("report%")), ElementsAre("/w/Report 2024.pdf"));
  EXPECT_THAT(paths_of(db_.search_wildcard_like("%report%")),
              ElementsAre("/w/Report 2024.pdf", "/w/notes.txt"));
  EXPECT_THAT(paths_of(db_.search_wildcard_like("%it's%")), ElementsAre("/w/50% off.txt"));
  EXPECT_THAT(paths_of(db_.search_wildcard_like("n_tes%")), ElementsAre("/w/notes.txt"));
  EXPECT_TRUE(db_.search_wildcard_like("\xff%").empty());

  const auto records = db_.search_wildcard_like("%report%");
  EXPECT_EQ(keys_of(records[0]), listing_columns());
  EXPECT_EQ(records[1]["tags"], json::array({"report"}));
}

TEST_F(FileDatabaseTest, SubstringFallback) {
  add("/l/alpha.txt", {{"summary", "Quarterly review"}});
  add("/l/beta.txt", {{"document_type", "review"}});
  add("/l/gamma.txt", {{"keywords", {"review"}}});  // keywords are not searched here
  add("/l/100%.txt", {{"summary", "x"}});
  // Only alpha gets an old stamp, so beta is the newer of the two matches and comes first in the
  // result below.
  set_indexed_at("/l/alpha.txt", "2024-01-01T00:00:00");

  EXPECT_THAT(paths_of(db_.search_like_fallback(" REVIEW ")), ElementsAre("/l/beta.txt", "/l/alpha.txt"));
  EXPECT_TRUE(db_.search_like_fallback("  ").empty());
  // The text goes into the LIKE pattern without escaping, so "a_p" matches the "alp" in alpha.txt.
  // In the same way the "%" in the next search acts as a wildcard, and the row is found through
  // "100".
  EXPECT_EQ(db_.search_like_fallback("a_p").size(), 1u);  // "_" is a wildcard
  EXPECT_EQ(db_.search_like_fallback("100%").size(), 1u);
  EXPECT_EQ(keys_of(db_.search_like_fallback("alpha")[0]), listing_columns());
}

TEST_F(FileDatabaseTest, LanguagesAreDistinctInByteOrder) {
  add("/g/1", {{"language", "English"}});
  add("/g/2", {{"language", "french"}});
  add("/g/3", {{"language", "English"}});
  add("/g/4", {{"language", ""}});
  add("/g/5", {{"language", nullptr}});
  add("/g/6", {{"language", "German"}});
  // Repeated values collapse to one, and both the empty text and null are left out. In byte order
  // capitals come before small letters, so "German" precedes "french".
  EXPECT_THAT(db_.get_languages(), ElementsAre("English", "German", "french"));
}

TEST_F(FileDatabaseTest, RecentFilesAndListingByType) {
  add("/r/new.txt", {{"document_type", "invoice"}, {"summary", "n"}});
  add("/r/mid.txt", {{"document_type", "invoice"}});
  add("/r/old.txt", {{"document_type", "Invoice"}});
  // The stamps come from format_timestamp() so that they have the same form as those an upsert
  // writes. At three and nine days old, one row falls inside the default window and the other
  // outside it.
  set_indexed_at("/r/mid.txt",
                 format_timestamp(std::chrono::system_clock::now() - std::chrono::hours(24 * 3)));
  set_indexed_at("/r/old.txt",
                 format_timestamp(std::chrono::system_clock::now() - std::chrono::hours(24 * 9)));

  const auto recent = db_.get_recent_files();
  EXPECT_THAT(paths_of(recent), ElementsAre("/r/new.txt", "/r/mid.txt"));
  EXPECT_THAT(keys_of(recent[0]),
              ElementsAre("file_path", "file_name", "extension", "summary", "document_type", "date_hint",
                          "indexed_at", "parent_folder", "status_hint", "project_name"));
  EXPECT_EQ(recent[0]["summary"], "n");
  EXPECT_EQ(db_.get_recent_files(365, 1).size(), 1u);
  // A window of two days leaves out mid.txt, which is three days old, so only the row added just
  // now remains.
  EXPECT_EQ(db_.get_recent_files(2).size(), 1u);

  const auto invoices = db_.search_by_type("invoice");
  // The type is compared with its case, so old.txt with "Invoice" is not listed.
  EXPECT_THAT(paths_of(invoices), ElementsAre("/r/new.txt", "/r/mid.txt"));
  EXPECT_THAT(keys_of(invoices[0]), ElementsAre("file_path", "file_name", "extension", "summary",
                                                "document_type", "date_hint", "indexed_at"));
  EXPECT_EQ(db_.search_by_type("invoice", 1).size(), 1u);
}

// ------------------------------------------------------------ duplicates

TEST_F(FileDatabaseTest, DuplicateGroupsOrderedByFirstMemberSize) {
  add("/dup/b10", {{"file_size_kb", 10}}, "hash10");
  add("/dup/a10", {{"file_size_kb", 10}}, "hash10");
  for (const char* p : {"/dup/c5", "/dup/a5", "/dup/b5"}) add(p, {{"file_size_kb", 5}}, "hash05");
  add("/dup/single", {{"file_size_kb", 99}}, "lonely");
  // Files with the same hash form a group, and a hash held by one file forms none, so the 99 KB
  // single file is absent. Groups are ordered by the size of their first member, 10 before 5, and
  // the members of each group by path.
  const auto groups = db_.find_duplicates();
  ASSERT_EQ(groups.size(), 2u);
  EXPECT_THAT(paths_of(groups[0]), ElementsAre("/dup/a10", "/dup/b10"));
  EXPECT_THAT(paths_of(groups[1]), ElementsAre("/dup/a5", "/dup/b5", "/dup/c5"));
  EXPECT_EQ(keys_of(groups[0][0]), kAllColumns);
  EXPECT_EQ(groups[0][0]["tags"], "[]");  // undecoded
}

TEST_F(FileDatabaseTest, DuplicateSelectionIsByTotalSize) {
  add("/dup/x1", {{"file_size_kb", 10}}, "big");
  add("/dup/x2", {{"file_size_kb", 10}}, "big");
  for (int i = 0; i < 5; ++i) add("/dup/y" + std::to_string(i), {{"file_size_kb", 5}}, "many");
  // The limit picks groups by total size, but the chosen groups are then ordered by the size of
  // one member. "many" has 5 x 5 = 25 KB against 2 x 10 = 20 KB for "big", so it wins the single
  // place; with two places "big" comes first, since 10 is more than 5.
  const auto one = db_.find_duplicates(1);
  ASSERT_EQ(one.size(), 1u);
  EXPECT_EQ(one[0].size(), 5u);
  EXPECT_EQ(one[0][0]["file_hash"], "many");
  const auto both = db_.find_duplicates(2);
  ASSERT_EQ(both.size(), 2u);
  EXPECT_EQ(both[0][0]["file_hash"], "big");
}

TEST_F(FileDatabaseTest, EqualSizedGroupsStayInHashOrder) {
  // The hashes are added out of order, so the expected order cannot come from insertion. Each
  // group's first member by path has 7 KB and the second has no size, which makes the three groups
  // tie. The group with no sizes at all sorts after them.
  for (const char* hash : {"ccc", "aaa", "bbb"}) {
    add(std::string("/eq/") + hash + "1", {{"file_size_kb", 7}}, hash);
    add(std::string("/eq/") + hash + "2", {{"file_size_kb", nullptr}}, hash);
  }
  add("/eq/n1", {{"file_size_kb", nullptr}}, "nnn");
  add("/eq/n2", {{"file_size_kb", nullptr}}, "nnn");
  std::vector<std::string> order;
  for (const auto& g : db_.find_duplicates()) order.push_back(g[0]["file_hash"]);
  EXPECT_THAT(order, ElementsAre("aaa", "bbb", "ccc", "nnn"));
  EXPECT_TRUE(FileDatabase(config()).find_duplicates(0).empty());
}

// ------------------------------------------------------------ statistics

TEST_F(FileDatabaseTest, StatisticsOfAnEmptyIndex) {
  // With no rows, sums and counts are 0 and not null, and the groupings are empty objects. Only
  // last_indexed is null, since there is no time to report.
  const json stats = db_.get_all_stats();
  const json expected = {{"total_files", 0},
                         {"by_document_type", json::object()},
                         {"by_extension", json::object()},
                         {"by_status", json::object()},
                         {"last_indexed", nullptr},
                         {"unique_tags_count", 0},
                         {"unique_tags_sample", json::array()},
                         {"total_size_mb", 0},
                         {"waiting_for_model", 0}};
  EXPECT_EQ(stats, expected);
}

TEST_F(FileDatabaseTest, StatisticsCountsAndOrder) {
  int n = 0;
  // The counter makes each path unique and numbers the files from f0, which is how the first PDF
  // can be addressed by name further down.
  auto next = [&](const std::string& ext) { return "/st/f" + std::to_string(n++) + ext; };
  for (int i = 0; i < 3; ++i)
    add(next(".pdf"), {{"document_type", "invoice"}, {"tags", {"tax", "2024"}}, {"file_size_kb", 1000}});
  for (int i = 0; i < 2; ++i) add(next(".txt"), {{"document_type", "note"}, {"tags", {"tax", "todo"}}});
  add(next(""), {{"document_type", ""}, {"status_hint", "final"}, {"file_size_kb", 30}});
  {
    auto conn = db_._get_connection();
    // Replaces the tags of the one file without an extension by text that is not JSON. The
    // statistics have to pass over it and still count the tags of the other rows.
    conn.execute("UPDATE indexed_files SET tags = 'not json' WHERE extension = ''");
  }
  set_indexed_at("/st/f0.pdf", "2099-01-01T00:00:00");

  const json stats = db_.get_all_stats();
  EXPECT_THAT(keys_of(stats),
              ElementsAre("total_files", "by_document_type", "by_extension", "by_status", "last_indexed",
                          "unique_tags_count", "unique_tags_sample", "total_size_mb", "waiting_for_model"));
  EXPECT_EQ(stats["total_files"], 6);
  // Comparing the dumped text checks the order too, with the most frequent value first. The counts
  // add up to 5 of the 6 files because the empty document type is left out, whereas the empty
  // extension in the next check has its own entry.
  EXPECT_EQ(stats["by_document_type"].dump(), R"({"invoice":3,"note":2})");
  EXPECT_EQ(stats["by_extension"].dump(), R"({".pdf":3,".txt":2,"":1})");
  EXPECT_EQ(stats["by_status"].dump(), R"({"unknown":5,"final":1})");
  EXPECT_EQ(stats["last_indexed"], "2099-01-01T00:00:00");
  EXPECT_EQ(stats["unique_tags_count"], 3);
  EXPECT_THAT(stats["unique_tags_sample"].get<std::vector<std::string>>(),
              UnorderedElementsAre("tax", "2024", "todo"));
  EXPECT_DOUBLE_EQ(stats["total_size_mb"].get<double>(), 2.96);  // 3030 / 1024 = 2.958...
}

TEST_F(FileDatabaseTest, StatisticsKeepOnlyTheTenCommonestExtensions) {
  // Extension number e gets e + 1 files, so .e0 has one and .e11 has twelve and no two tie. Of the
  // twelve extensions the ten most frequent are .e2 to .e11, which leaves out .e0 and .e1.
  for (int e = 0; e < 12; ++e)
    for (int i = 0; i <= e; ++i)
      add("/x/" + std::to_string(e) + "_" + std::to_string(i) + ".e" + std::to_string(e), {});
  const json by_ext = db_.get_all_stats()["by_extension"];
  ASSERT_EQ(by_ext.size(), 10u);
  EXPECT_EQ(by_ext.begin().key(), ".e11");
  EXPECT_FALSE(by_ext.contains(".e0"));
  EXPECT_FALSE(by_ext.contains(".e1"));
}

}  // namespace
}  // namespace kavrel
