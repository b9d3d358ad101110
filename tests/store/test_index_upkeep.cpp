// The tables the index keeps beside indexed_files: the trigram index over
// the contact columns and the running tallies behind the statistics and the
// duplicate groups. Each is checked against a plain query over every row of
// the same database, through writes of every kind, and on a database of an
// earlier version that lacks them.

#include <random>
#include <set>
#include <string>
#include <vector>

#include <fmt/core.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "store/content_index.h"
#include "store/database.h"
#include "support/temp_home.h"

namespace kavrel {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;

// Fills a database and compares what FileDatabase answers from its side tables with the same
// answer worked out by plain SQL over indexed_files. The helpers named after reading every row
// produce the expected values, and expect_tallies_match and expect_fts_consistent bundle the
// checks. A test writes through upsert_file or direct SQL, then compares, so a side table that
// misses a write shows up as a difference. Both sides read the same file through db_, which one
// test closes and reopens to exercise the upgrade on open.
class IndexUpkeepTest : public ::testing::Test {
 protected:
  // The path depends on home_ alone, so a second FileDatabase built from config() opens the same
  // file again.
  Config config() const { return Config{{"database_path", (home_.root() / "file_index.db").string()}}; }

  // The contact search as it was before the trigram index: LIKE over every row.
  std::vector<std::string> contacts_by_reading_every_row(const std::string& text, int limit = 1000) {
    auto conn = db_->_get_connection();
    std::vector<std::string> paths;
    // The text goes into the pattern unescaped, so % and _ inside it stay wildcards: "0%" becomes
    // "%0%%" and finds any value containing a 0. LIKE ignores case for ASCII letters only. The id
    // breaks ties between equal time stamps, which makes the order fully determined.
    for (const auto& row : conn.query(
             "SELECT file_path FROM indexed_files WHERE email_addresses LIKE ?1 OR phone_numbers LIKE ?1 "
             "OR monetary_amounts LIKE ?1 OR people_mentioned LIKE ?1 ORDER BY indexed_at DESC, id DESC "
             "LIMIT ?2",
             "%" + text + "%", limit))
      paths.push_back(row.get<std::string>("file_path"));
    return paths;
  }

  // Keeps the order in which the records arrive, so comparing with the list above checks ranking
  // and limit as well as membership.
  std::vector<std::string> contacts(const std::string& text, int limit = 1000) {
    std::vector<std::string> paths;
    for (const auto& record : db_->search_contact_fields(text, limit))
      paths.push_back(record["file_path"].get<std::string>());
    return paths;
  }

  // The statistics and the duplicate hashes as computed from every row.
  json stats_by_reading_every_row() {
    auto conn = db_->_get_connection();
    json expected = json::object();
    expected["total_files"] = *conn.query_value<std::int64_t>("SELECT COUNT(*) FROM indexed_files");
    // Turns two-column rows into an object, first column as key. The json type here keeps
    // insertion order, so the ORDER BY of each query survives into the object and can be compared
    // later.
    const auto mapping = [&](const std::string& sql) {
      json m = json::object();
      for (const auto& row : conn.query(sql)) m[row[std::size_t{0}].get<std::string>()] = row[std::size_t{1}];
      return m;
    };
    // Leaves out both NULL and empty types, whereas the status query below leaves out NULL only
    // and would count an empty status under the key "".
    expected["by_document_type"] = mapping(
        "SELECT document_type, COUNT(*) AS n FROM indexed_files WHERE document_type IS NOT NULL AND "
        "document_type != '' GROUP BY document_type ORDER BY n DESC, document_type");
    // Ties in the count are settled by name; without that, which extensions make the ten could
    // vary between two correct answers.
    expected["by_extension"] = mapping(
        "SELECT extension, COUNT(*) AS n FROM indexed_files WHERE extension IS NOT NULL GROUP BY extension "
        "ORDER BY n DESC, extension LIMIT 10");
    expected["by_status"] = mapping(
        "SELECT status_hint, COUNT(*) AS n FROM indexed_files WHERE status_hint IS NOT NULL GROUP BY "
        "status_hint ORDER BY n DESC, status_hint");
    // json_each fails on malformed text, and one test stores 'not json' as tags. The CASE swaps
    // such values, and valid JSON that is not an array, for '[]', which adds no tags. DISTINCT is
    // case-sensitive, so "tax" and "Tax" count as two.
    expected["unique_tags_count"] = *conn.query_value<std::int64_t>(
        "SELECT COUNT(*) FROM (SELECT DISTINCT t.value FROM indexed_files AS f, json_each(CASE WHEN f.tags "
        "IS "
        "NOT NULL AND json_valid(f.tags) THEN CASE WHEN json_type(f.tags) = 'array' THEN f.tags ELSE '[]' "
        "END "
        "ELSE '[]' END) AS t)");
    // SUM is NULL when there are no rows or every size is NULL; the total is then 0.0. Otherwise
    // kilobytes become megabytes with two decimals: 3000 / 1024 = 2.9297, times 100 rounds to 293,
    // giving 2.93.
    const auto total_kb = conn.query_value<double>("SELECT SUM(file_size_kb) FROM indexed_files");
    expected["total_size_mb"] =
        total_kb && *total_kb != 0 ? std::round(*total_kb / 1024.0 * 100.0) / 100.0 : 0.0;
    return expected;
  }

  // Ranks hashes shared by two or more rows by total size, then by number of rows, then by the
  // hash itself. The last key matters when the limit cuts between groups that are otherwise equal.
  std::vector<std::string> duplicate_hashes_by_reading_every_row(int groups) {
    auto conn = db_->_get_connection();
    std::vector<std::string> hashes;
    for (const auto& row : conn.query("SELECT file_hash FROM indexed_files WHERE file_hash IS NOT NULL AND "
                                      "file_hash != '' GROUP BY file_hash HAVING COUNT(*) >= 2 ORDER BY "
                                      "SUM(file_size_kb) DESC, COUNT(*) DESC, file_hash LIMIT ?",
                                      groups))
      hashes.push_back(row.get<std::string>("file_hash"));
    return hashes;
  }

  // Runs after any write and needs no knowledge of what was written, because the expected side is
  // computed afresh from the current rows.
  void expect_tallies_match() {
    const json stats = db_->get_all_stats();
    const json expected = stats_by_reading_every_row();
    // Walks the expected keys, so each figure computed above must be present and equal, while
    // additional keys in the statistics are ignored.
    for (const auto& [key, value] : expected.items()) {
      if (key == "total_size_mb") {
        EXPECT_DOUBLE_EQ(stats[key].get<double>(), value.get<double>());
      } else {
        // Comparing the dumped text also compares the order of the keys, so a mapping with the
        // right counts in the wrong ranking fails.
        EXPECT_EQ(stats[key].dump(), value.dump()) << key;
      }
    }
    // The sample holds at most 20 tags: 5 distinct tags give 5 entries, 25 give 20.
    EXPECT_EQ(stats["unique_tags_sample"].size(), std::min<std::size_t>(20, expected["unique_tags_count"]));
    std::set<std::string> found_hashes;
    std::vector<std::string> found;
    // One record is enough to identify a group, as its members share a hash. Reading front()
    // requires that no group comes back empty.
    for (const auto& group : db_->find_duplicates(1000)) found_hashes.insert(group.front()["file_hash"]);
    const auto wanted = duplicate_hashes_by_reading_every_row(1000);
    EXPECT_EQ(found_hashes, std::set<std::string>(wanted.begin(), wanted.end()));
    // With fewer groups asked for, the same selection (largest total size first).
    for (const auto& group : db_->find_duplicates(3)) found.push_back(group.front()["file_hash"]);
    // Compared as sets: this checks which three groups are chosen, not the order they are returned
    // in.
    const auto top = duplicate_hashes_by_reading_every_row(3);
    EXPECT_EQ(std::set<std::string>(found.begin(), found.end()),
              std::set<std::string>(top.begin(), top.end()));
  }

  // Writing a command word into the column named after the table makes FTS5 run that command
  // instead of storing text. The statement fails if the check finds the index inconsistent.
  void expect_fts_consistent() {
    auto conn = db_->_get_connection();
    EXPECT_NO_THROW(conn.execute("INSERT INTO contact_fts(contact_fts) VALUES ('integrity-check')"));
    EXPECT_NO_THROW(conn.execute("INSERT INTO files_fts(files_fts) VALUES ('integrity-check')"));
  }

  // A mixed collection: contact values with case, digits, punctuation,
  // quotes and non-ASCII; sizes, types and tags that collide.
  void fill(int rows, unsigned seed) {
    // The generator yields the same sequence for a given seed everywhere, and plain modulo
    // replaces the library distributions, whose results may differ between implementations. A
    // failing collection can therefore be reproduced from its seed.
    std::mt19937 random(seed);
    const std::vector<std::string> people = {"Anna Schmidt", "JOHN SMITH", "Zoë Ölberg", "O'Brien", "Li"};
    const std::vector<std::string> mails = {"anna@example.org", "Sales@Acme.COM", "x_y@z.io", "50%@off.shop"};
    const std::vector<std::string> phones = {"+49 30 1234567", "(555) 010-9999", "12"};
    const std::vector<std::string> amounts = {"1,250.00 EUR", "$ 99.95", "100%", "say \"hi\""};
    const std::vector<std::string> types = {"invoice", "contract", "", "note"};
    const std::vector<std::string> tags = {"tax", "2024", "Tax", "ünï", "todo"};
    const auto pick = [&](const std::vector<std::string>& from) { return from[random() % from.size()]; };
    for (int i = 0; i < rows; ++i) {
      // Phones and tags are picked twice from short lists, so one row may carry the same value
      // twice, which tests that a repeated tag is not counted as a new one.
      json m = {{"document_type", pick(types)},
                {"status_hint", pick({"draft", "final", ""})},
                {"people_mentioned", json::array({pick(people)})},
                {"email_addresses", random() % 2 ? json::array({pick(mails)}) : json::array()},
                {"phone_numbers", json::array({pick(phones), pick(phones)})},
                {"monetary_amounts", random() % 3 ? json::array({pick(amounts)}) : json::array()},
                {"tags", json::array({pick(tags), pick(tags)})},
                {"file_size_kb", static_cast<int>(random() % 50)}};
      // Only the last character varies, over 12 letters from 'a' to 'l', so any collection of more
      // than 12 rows is certain to contain duplicates.
      const std::string hash = std::string(31, 'a') + static_cast<char>('a' + random() % 12);
      // Path and extension depend on i alone: f1 gets .pdf, f3 gets .TXT, f6 gets none. A later
      // fill with another seed thus writes to the same paths and acts as an update of those rows.
      db_->upsert_file("/docs/f" + std::to_string(i) + (i % 3 ? ".pdf" : i % 2 ? ".TXT" : ""), m, hash);
    }
  }

  // Must stay declared before db_: members are initialised in this order and the initialiser of
  // db_ calls config(), which reads home_. Destruction runs in reverse, so the database goes
  // before its directory.
  test::TempHome home_;
  // Held by pointer so that a test can destroy the database and open it again in mid-run.
  std::unique_ptr<FileDatabase> db_ = std::make_unique<FileDatabase>(config());
};

TEST_F(IndexUpkeepTest, ContactSearchFindsWhatReadingEveryRowFinds) {
  fill(120, 1);
  // Words of three characters or more use the index; the rest read every row.
  for (const std::string text : {"anna",       "smith",        "schmidt", "acme.com",
                                 "sales@",     "example",      "+49 30",  "010-",
                                 "1,250",      "99.95",        "eur",     "o'brien",
                                 "say \"hi\"", "\"",           "%",       "_",
                                 "x_y",        "50%@",         "0%",      "1%5",
                                 "z\\u00eb",   "\\u00f6lberg", "zoë",     "nobody here",
                                 "li",         "12",           "a",       "anna schmidt\"]",
                                 "[\"anna",    "y@z",          "30 12"}) {
    EXPECT_EQ(contacts(text), contacts_by_reading_every_row(text)) << text;
  }
  // The trigram index knows nothing shorter than three characters, so a two-character text yields
  // an empty expression.
  EXPECT_EQ(contact_index_expression("ab"), "");
  // Inside an FTS5 string a double quote is written twice.
  EXPECT_EQ(contact_index_expression("say \"hi\""), "\"say \"\"hi\"\"\"");
  // The wildcards _ and % split the text into "ab", "cde" and "fghi"; "ab" is too short and is
  // dropped, and the others must both occur.
  EXPECT_EQ(contact_index_expression("ab_cde%fghi"), "\"cde\" AND \"fghi\"");
}

TEST_F(IndexUpkeepTest, ContactSearchKeepsNewestFirstAndTheLimit) {
  fill(40, 2);
  const auto all = contacts_by_reading_every_row("123");
  // More than five matches are needed for the limit to cut anything, and for begin() + 5 to be a
  // valid iterator.
  ASSERT_GT(all.size(), 5u);
  std::vector<std::string> first;
  for (const auto& record : db_->search_contact_fields("123", 5)) first.push_back(record["file_path"]);
  EXPECT_EQ(first, std::vector<std::string>(all.begin(), all.begin() + 5));
}

TEST_F(IndexUpkeepTest, ContactSearchWithThousandsOfCandidatesKeepsTheOrder) {
  fill(30, 7);
  {
    // Many rows at once, several sharing a time stamp.
    auto conn = db_->_get_connection(sqlite::TransactionMode::immediate);
    // The nine dates are shared by about 289 rows each, so the id has to decide the order within a
    // date. Every fifth row names Bob and every seventh has the schmidt address: row 35 has both
    // and matches "schmidt" through its address alone.
    for (int i = 0; i < 2600; ++i)
      conn.execute(
          "INSERT INTO indexed_files (file_path, file_name, indexed_at, file_hash, people_mentioned, "
          "email_addresses) VALUES (?, 'x.txt', ?, 'dddd', ?, ?)",
          "/bulk/x" + std::to_string(i) + ".txt", "2030-01-0" + std::to_string(1 + i % 9) + "T00:00:00",
          i % 5 ? "[\"Anna Schmidt\"]" : "[\"Bob\"]", i % 7 ? "[]" : "[\"schmidt@example.org\"]");
  }
  // 5000 exceeds the 2630 rows stored, so nothing is cut, while a limit of 1 must pick the right
  // row among many with the same time stamp.
  for (const int limit : {1, 50, 5000})
    for (const std::string text : {"schmidt", "anna s", "a schmidt\"]", "bob", "schmidt@"})
      EXPECT_EQ(contacts(text, limit), contacts_by_reading_every_row(text, limit)) << text << " " << limit;
}

TEST_F(IndexUpkeepTest, TalliesFollowEveryKindOfWrite) {
  fill(150, 3);
  expect_tallies_match();
  // Updates through upsert, the detail dialog's own statements, renames and deletes.
  fill(60, 4);
  {
    auto conn = db_->_get_connection();
    // The type 'letter' does not occur in fill, so a new key has to appear while the counts of the
    // replaced types go down.
    conn.execute(
        "UPDATE indexed_files SET tags = '[\"edited\", \"tax\"]', document_type = 'letter' WHERE id % 7 = 0");
    // Unreadable tags must stop counting and a NULL size must leave the total. Rows whose id is
    // divisible by both 7 and 11 lose the tags set just before.
    conn.execute("UPDATE indexed_files SET tags = 'not json', file_size_kb = NULL WHERE id % 11 = 0");
    // Takes rows out of their old groups and into a new one, so the figures of both hashes have to
    // change.
    conn.execute("UPDATE indexed_files SET file_hash = 'bbbb' WHERE id % 13 = 0");
    conn.execute("UPDATE indexed_files SET email_addresses = '[\"new@example.org\"]' WHERE id % 5 = 0");
  }
  // Only the case of the extension differs between the two names, along with the folder.
  EXPECT_TRUE(db_->rename_file_path("/docs/f1.pdf", "/docs/moved/f1.PDF"));
  EXPECT_TRUE(db_->delete_file("/docs/f2.pdf"));
  expect_tallies_match();
  expect_fts_consistent();
  EXPECT_EQ(contacts("new@"), contacts_by_reading_every_row("new@"));

  EXPECT_GT(db_->clear_all(), 0);
  expect_tallies_match();
  const json empty = db_->get_all_stats();
  // Fixed values here, since the comparison above would also pass if both sides were wrong in the
  // same way.
  EXPECT_EQ(empty["total_files"], 0);
  EXPECT_EQ(empty["unique_tags_count"], 0);
  EXPECT_TRUE(db_->find_duplicates().empty());
}

TEST_F(IndexUpkeepTest, AnEarlierDatabaseIsBroughtUpToDateOnOpen) {
  fill(80, 5);
  const json stats_before = db_->get_all_stats();
  const auto found_before = contacts("smith");
  const auto metadata_paths = [&](const std::string& expression) {
    std::set<std::string> paths;
    for (const auto& record : db_->search(expression, 1000)) paths.insert(record["file_path"]);
    return paths;
  };
  // Only the tags "tax" and "Tax" begin with "ta".
  const auto tagged_tax = [&] {
    // The quotes in the pattern keep longer tags out, and LIKE ignores ASCII case, so "tax" and
    // "Tax" are both found.
    auto conn = db_->_get_connection();
    std::set<std::string> paths;
    for (const auto& row : conn.query("SELECT file_path FROM indexed_files WHERE tags LIKE '%\"tax\"%'"))
      paths.insert(row.get<std::string>("file_path"));
    return paths;
  };
  const auto short_prefix_before = metadata_paths("\"ta\"*");
  // An empty set would make the later comparisons pass without proving anything.
  ASSERT_FALSE(short_prefix_before.empty());
  ASSERT_EQ(short_prefix_before, tagged_tax());
  {
    // What an earlier version left: indexed_files and files_fts only, the
    // latter without prefix indexes.
    auto conn = db_->_get_connection(sqlite::TransactionMode::immediate);
    // The triggers go first: one left behind that writes to a dropped table would make the insert
    // further down fail.
    for (const auto& row : conn.query("SELECT name FROM sqlite_master WHERE type = 'trigger'"))
      conn.exec("DROP TRIGGER " + row.get<std::string>("name"));
    for (const char* table : {"contact_fts", "index_tallies", "tag_tallies", "hash_tallies", "content_fts",
                              "pending_tagging", "files_fts"})
      conn.exec(std::string("DROP TABLE ") + table);
    // The 'rebuild' command fills the new table from indexed_files, and the insert trigger then
    // carries the row added next into it.
    conn.exec(
        "CREATE VIRTUAL TABLE files_fts USING fts5(file_name, summary, tags, keywords, document_type, "
        "client_or_org, location_hint, project_name, parent_folder, content='indexed_files', content_rowid='id');"
        "INSERT INTO files_fts(files_fts) VALUES ('rebuild');"
        "CREATE TRIGGER files_fts_insert AFTER INSERT ON indexed_files BEGIN "
        "INSERT INTO files_fts(rowid, file_name, summary, tags, keywords, document_type, client_or_org, "
        "location_hint, project_name, parent_folder) VALUES (new.id, new.file_name, new.summary, new.tags, "
        "new.keywords, new.document_type, new.client_or_org, new.location_hint, new.project_name, "
        "new.parent_folder); END;");
    // Written while the tallies and contact_fts do not exist, so only the upgrade on open can
    // account for this row. Its name makes it match "smith".
    conn.execute(
        "INSERT INTO indexed_files (file_path, file_name, indexed_at, file_hash, people_mentioned) "
        "VALUES ('/docs/old.txt', 'old.txt', '2020-01-01T00:00:00', 'cccc', '[\"Jane Smith\"]')");
  }
  // Destroys the old object first; assigning straight away would open the file a second time while
  // the first object still lived.
  db_.reset();
  db_ = std::make_unique<FileDatabase>(config());
  expect_tallies_match();
  expect_fts_consistent();
  {
    auto conn = db_->_get_connection();
    EXPECT_EQ(conn.query_value<std::int64_t>("SELECT COUNT(*) FROM sqlite_master WHERE name IN "
                                             "('content_fts', 'pending_tagging', 'content_delete')"),
              3);
  }
  // One more than before, for old.txt.
  EXPECT_EQ(db_->get_all_stats()["total_files"], stats_before["total_files"].get<int>() + 1);
  const auto found_after = contacts("smith");
  EXPECT_EQ(found_after, contacts_by_reading_every_row("smith"));
  EXPECT_EQ(found_after.size(), found_before.size() + 1);
  {
    auto conn = db_->_get_connection();
    // The definition created by hand above has no prefix option, so finding the word shows that
    // files_fts was replaced. A missing table gives "" and fails the match.
    EXPECT_THAT(conn.query_value<std::string>("SELECT sql FROM sqlite_master WHERE name = 'files_fts'").value_or(""),
                ::testing::HasSubstr("prefix"));
  }
  // old.txt has no tags, so the set must be unchanged.
  EXPECT_EQ(metadata_paths("\"ta\"*"), short_prefix_before);
  // Later writes keep the new tables in step.
  fill(20, 6);
  expect_tallies_match();
  expect_fts_consistent();
  // Compared with the current rows rather than the earlier set, because the fill has just given
  // the first 20 files new tags.
  EXPECT_EQ(metadata_paths("\"ta\"*"), tagged_tax());
}

// One or two characters are in nearly every address, and the trigram index
// cannot narrow them down: only the newest RANKED_CANDIDATES rows are read.
TEST_F(IndexUpkeepTest, OneOrTwoCharactersSearchTheNewestRowsOnly) {
  {
    auto conn = db_->_get_connection(sqlite::TransactionMode::immediate);
    // Each row is one second newer than the last: i = 3725 becomes 01:02:05. The newest
    // RANKED_CANDIDATES rows begin at i = 300, so the 200 rows naming Qi Wu lie outside them.
    for (int i = 0; i < RANKED_CANDIDATES + 300; ++i)
      conn.execute(
          "INSERT INTO indexed_files (file_path, file_name, indexed_at, file_hash, people_mentioned) "
          "VALUES (?, 'x.txt', ?, 'dddd', ?)",
          "/bulk/x" + std::to_string(i) + ".txt",
          fmt::format("2030-01-01T{:02}:{:02}:{:02}", i / 3600, i / 60 % 60, i % 60),
          i < 200 ? "[\"Qi Wu\"]" : "[\"Bob\"]");
  }
  // Shows that the matches exist, so the empty results below come from the restriction to the
  // newest rows.
  EXPECT_EQ(contacts_by_reading_every_row("qi").size(), 200u);
  EXPECT_TRUE(contacts("qi").empty());
  EXPECT_TRUE(contacts("q").empty());
  for (const int limit : {1, 50})
    for (const std::string text : {"bo", "b"}) EXPECT_EQ(contacts(text, limit), contacts_by_reading_every_row(text, limit)) << text;
  // Three characters use the index, which reads every matching row.
  EXPECT_EQ(contacts("qi "), contacts_by_reading_every_row("qi "));
}

}  // namespace
}  // namespace kavrel
