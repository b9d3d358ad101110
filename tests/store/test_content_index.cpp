// The content index against a real database file: the tables beside
// indexed_files and the upgrade of an index made before them, extraction's and
// tagging's writes, text search with snippets and passages, and every path by
// which a row leaves or moves taking its text and waiting state along.

#include <fstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/text.h"
#include "store/content_index.h"
#include "store/database.h"
#include "support/temp_home.h"

namespace kavrel {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;
using ::testing::ElementsAre;

constexpr const char* kHash = "0123456789abcdef0123456789abcdef";

// Snippets with the marks written as [ and ], for readable expectations.
std::string bracketed(const std::string& marked) {
  std::string out;
  for (const auto& run : content_index::marked_runs(marked))
    out += run.matched ? "[" + run.text + "]" : run.text;
  return out;
}

class ContentIndexTest : public ::testing::Test {
 protected:
  ContentIndexTest() : db_(config()) {}

  Config config() const {
    Config c;
    c["database_path"] = (home_.root() / "data" / "file_index.db").string();
    return c;
  }

  std::int64_t extracted(const std::string& path, const std::string& content,
                         const json& attributes = {{"file_size_kb", 3}, {"word_count", 7}}) {
    return db_.write_extracted(path, attributes, kHash, content, "model text of " + path);
  }

  std::int64_t count(const std::string& sql) {
    auto conn = db_._get_connection();
    return conn.query_value<std::int64_t>(sql).value_or(-1);
  }

  // A path as the index keeps it and hands it back: absolute in the system's own spelling,
  // so on Windows "/docs/a.txt" comes back with the current drive and backslashes.
  static std::string stored(const char* path) { return to_index_path(path); }

  std::vector<std::string> content_paths(const std::string& expression) {
    std::vector<std::string> paths;
    for (const auto& record : db_.search_content(expression, 50)) paths.push_back(record["file_path"]);
    return paths;
  }

  test::TempHome home_;
  FileDatabase db_;
};

// An index written by the version before content was kept: the same file
// with the new tables and trigger taken away again.
TEST_F(ContentIndexTest, OpeningAnEarlierIndexAddsTheContentTablesAndKeepsEveryRow) {
  db_.upsert_file("/docs/old.txt", {{"summary", "An old lease"}, {"tags", {"lease"}}}, kHash);
  {
    auto conn = db_._get_connection();
    conn.exec("DROP TRIGGER content_delete; DROP TABLE pending_tagging; DROP TABLE content_fts;");
  }
  const FileDatabase reopened(config());
  EXPECT_EQ(count("SELECT COUNT(*) FROM sqlite_master WHERE name IN ('content_fts', 'pending_tagging', "
                  "'content_delete')"),
            3);
  const auto old = reopened.get_file_by_path("/docs/old.txt");
  ASSERT_TRUE(old);
  EXPECT_EQ((*old)["summary"], "An old lease");
  EXPECT_EQ(reopened.search("\"lease\"*").size(), 1u);
  // Known but without a text: the next scan stores it without tagging again.
  const auto state = reopened.get_index_state("/docs/old.txt");
  ASSERT_TRUE(state);
  EXPECT_FALSE(state->has_content);
  EXPECT_FALSE(state->waiting);
  EXPECT_TRUE(reopened.write_content_only("/docs/old.txt", "The tenant pays the rent monthly"));
  EXPECT_THAT(content_paths("\"tenant\""), ElementsAre(stored("/docs/old.txt")));
  EXPECT_FALSE(reopened.get_index_state("/docs/old.txt")->waiting);
}

// An index whose content table was made without the prefix index: opening it
// rebuilds the table once, with every text, and the trigger still takes a
// deleted row's text along.
TEST_F(ContentIndexTest, OpeningAnIndexWithoutThePrefixIndexRebuildsItKeepingEveryText) {
  extracted("/docs/a.txt", "Alpine meadow survey");
  extracted("/docs/b.txt", "Harbour crane inspection");
  {
    auto conn = db_._get_connection();
    conn.exec(
        "DROP TRIGGER content_delete; ALTER TABLE content_fts RENAME TO content_kept;"
        "CREATE VIRTUAL TABLE content_fts USING fts5(body, tokenize = 'unicode61 remove_diacritics 2');"
        "INSERT INTO content_fts(rowid, body) SELECT rowid, body FROM content_kept; DROP TABLE content_kept;"
        "CREATE TRIGGER content_delete AFTER DELETE ON indexed_files BEGIN "
        "DELETE FROM content_fts WHERE rowid = old.id; DELETE FROM pending_tagging WHERE file_id = old.id; END;");
    ASSERT_TRUE(content_index::needs_upgrade(conn));
  }
  const FileDatabase reopened(config());
  {
    auto conn = db_._get_connection();
    EXPECT_FALSE(content_index::needs_upgrade(conn));
  }
  EXPECT_EQ(count("SELECT COUNT(*) FROM sqlite_master WHERE name LIKE 'content_fts_old%'"), 0);
  EXPECT_THAT(content_paths("\"a\"*"), ElementsAre(stored("/docs/a.txt")));
  EXPECT_THAT(content_paths("\"crane\""), ElementsAre(stored("/docs/b.txt")));
  EXPECT_TRUE(reopened.delete_file("/docs/b.txt"));
  EXPECT_EQ(count("SELECT COUNT(*) FROM content_fts"), 1);
}

TEST_F(ContentIndexTest, ExtractionWritesDefaultsTextAndWaitingState) {
  const auto id = extracted("/docs/new.txt", "Quarterly report on the Zürich office");
  const auto record = db_.get_file_by_path("/docs/new.txt");
  ASSERT_TRUE(record);
  EXPECT_EQ((*record)["id"], id);
  EXPECT_EQ((*record)["summary"], "");
  EXPECT_EQ((*record)["document_type"], "other");
  EXPECT_EQ((*record)["file_size_kb"], 3);
  EXPECT_EQ((*record)["file_hash"], kHash);
  EXPECT_EQ((*record)["parent_folder"], "docs");
  EXPECT_EQ(db_.count_waiting_for_model(), 1);
  EXPECT_EQ(db_.get_all_stats()["waiting_for_model"], 1);
  EXPECT_THAT(db_.get_waiting_ids(), ElementsAre(id));
  const auto pending = db_.get_pending_tagging(id);
  ASSERT_TRUE(pending);
  EXPECT_EQ(pending->file_path, stored("/docs/new.txt"));
  EXPECT_EQ(pending->model_text, "model text of /docs/new.txt");
}

TEST_F(ContentIndexTest, ReExtractionKeepsTheRecordUntilTheModelHasSeenTheNewText) {
  db_.upsert_file("/docs/a.txt", {{"summary", "Lease for the flat"}, {"document_type", "contract"}}, kHash);
  const auto before = db_.get_file_by_path("/docs/a.txt");
  db_.write_extracted("/docs/a.txt", {{"file_size_kb", 9}, {"word_count", 2}},
                      "ffffffffffffffffffffffffffffffff", "new words", "new words");
  const auto after = db_.get_file_by_path("/docs/a.txt");
  EXPECT_EQ((*after)["id"], (*before)["id"]);
  EXPECT_EQ((*after)["summary"], "Lease for the flat");
  EXPECT_EQ((*after)["file_size_kb"], 9);
  EXPECT_EQ((*after)["file_hash"], "ffffffffffffffffffffffffffffffff");
  EXPECT_TRUE(db_.get_index_state("/docs/a.txt")->waiting);
}

TEST_F(ContentIndexTest, TaggingFillsTheRecordKeepsAttributesAndEndsTheWait) {
  const auto id = extracted("/docs/inv.txt", "Invoice 42");
  const auto written = db_.write_tagged(id, {{"summary", "An invoice"},
                                             {"document_type", "invoice"},
                                             {"tags", {"billing"}},
                                             {"file_size_kb", 999}});
  ASSERT_TRUE(written);
  const auto record = db_.get_file_by_path("/docs/inv.txt");
  EXPECT_EQ((*record)["summary"], "An invoice");
  EXPECT_EQ((*record)["tags"], json({"billing"}));
  EXPECT_EQ((*record)["file_size_kb"], 3);  // the attributes extraction measured
  EXPECT_EQ((*record)["file_hash"], kHash);
  EXPECT_EQ(db_.count_waiting_for_model(), 0);
  EXPECT_EQ(db_.search("\"billing\"").size(), 1u);
  // Done once: a second answer for the same wait is not written.
  EXPECT_FALSE(db_.write_tagged(id, {{"summary", "Again"}}));
  EXPECT_EQ(db_.get_file_by_path("/docs/inv.txt")->value("summary", ""), "An invoice");
}

// A failure record replaces a file's text and wait: the model's answer to the
// earlier text must not land over it.
TEST_F(ContentIndexTest, AFailureRecordTakesTheTextAndTheWaitAway) {
  const auto id = extracted("/docs/bad.pdf", "words from an earlier reading");
  db_.write_unreadable("/docs/bad.pdf", {{"summary", std::string(UNREADABLE_SUMMARY_PREFIX) + "it hung"}},
                       "eeeeeeeeeeeeeeeeeeeeeeeeeeeeeeee");
  const auto state = db_.get_index_state("/docs/bad.pdf");
  ASSERT_TRUE(state);
  EXPECT_EQ(state->id, id);
  EXPECT_FALSE(state->has_content);
  EXPECT_FALSE(state->waiting);
  EXPECT_TRUE(state->unreadable);
  EXPECT_TRUE(db_.search_content("\"earlier\"", 5).empty());
  EXPECT_FALSE(db_.write_tagged(id, {{"summary", "Too late"}}));
  EXPECT_EQ(db_.get_file_by_path("/docs/bad.pdf")->value("summary", ""), "Could not read this file: it hung");
  // Any other summary is not a failure record.
  extracted("/docs/good.txt", "fine");
  EXPECT_FALSE(db_.get_index_state("/docs/good.txt")->unreadable);
}

TEST_F(ContentIndexTest, TextSearchMatchesWordsPrefixesAndLettersWithoutTheirAccents) {
  extracted("/docs/a.txt", "Meeting with Müller about the café renovation in Zürich");
  extracted("/docs/b.txt", "Renovation budget for the garden");
  EXPECT_THAT(content_paths("\"muller\""), ElementsAre(stored("/docs/a.txt")));
  EXPECT_THAT(content_paths("\"cafe\""), ElementsAre(stored("/docs/a.txt")));
  EXPECT_THAT(content_paths("\"zur\"*"), ElementsAre(stored("/docs/a.txt")));
  EXPECT_EQ(content_paths("\"renov\"*").size(), 2u);
  EXPECT_THAT(content_paths("\"renovation\" AND \"garden\""), ElementsAre(stored("/docs/b.txt")));
  EXPECT_TRUE(content_paths("\"nothing\"").empty());
  // FTS5 rejects it; the search answers nothing rather than failing.
  EXPECT_TRUE(content_paths("\"unbalanced").empty());
}

TEST_F(ContentIndexTest, SnippetsAreAboutTwelveWordsWithTheMatchesMarked) {
  std::string text;
  for (int i = 0; i < 200; ++i) text += "filler" + std::to_string(i) + " ";
  text += "the annual penguin census ";
  for (int i = 0; i < 200; ++i) text += "tail" + std::to_string(i) + " ";
  extracted("/docs/long.txt", text);
  const auto records = db_.search_content("\"penguin\"", 5);
  ASSERT_EQ(records.size(), 1u);
  const std::string snippet = bracketed(records[0]["snippet"]);
  EXPECT_THAT(snippet, ::testing::HasSubstr("[penguin]"));
  EXPECT_EQ(std::count(snippet.begin(), snippet.end(), ' ') + 1, 12);
  EXPECT_THAT(snippet, ::testing::StartsWith("\xE2\x80\xA6"));
  EXPECT_TRUE(records[0]["waiting_for_model"].get<bool>());
  EXPECT_LT(records[0]["search_rank"].get<double>(), 0);
}

// One and two letters find every word they begin, from the prefix index, and
// the snippets of metadata matches come for exactly the ids asked that match.
TEST_F(ContentIndexTest, ShortPrefixesMatchAndSnippetsComeForTheAskedIdsThatMatch) {
  const auto a = extracted("/docs/a.txt", "Otters in the estuary");
  const auto b = extracted("/docs/b.txt", "No such animal here");
  const auto c = extracted("/docs/c.txt", "Oak trees and owls");
  const auto d = extracted("/docs/d.txt", "Otter sightings, once more");
  EXPECT_EQ(content_paths("\"o\"*").size(), 3u);
  EXPECT_THAT(content_paths("\"ow\"*"), ElementsAre(stored("/docs/c.txt")));
  auto conn = db_._get_connection();
  // A prefix the index holds is looked up id by id; a longer one is expanded
  // once and its matches walked between the ids.
  for (const char* expression : {"\"ot\"*", "\"otte\"*"}) {
    const auto snippets = content_index::snippets_for(conn, expression, {d, b, a});
    ASSERT_EQ(snippets.size(), 2u) << expression;
    EXPECT_EQ(bracketed(snippets.at(a)), "[Otters] in the estuary");
    EXPECT_EQ(bracketed(snippets.at(d)), "[Otter] sightings, once more");
    EXPECT_FALSE(snippets.count(c));
    EXPECT_TRUE(content_index::snippets_for(conn, expression, {}).empty());
  }
  EXPECT_EQ(content_index::snippets_for(conn, "\"otters\"*", {d, a}).size(), 1u);
}

// The window goes where the most different words of the query meet, its hits
// near the middle; a phrase is one marked run; the text's own end shows
// without an ellipsis.
TEST_F(ContentIndexTest, SnippetWindowsHoldTheQuerysWordsTogether) {
  const auto words = [](const char* stem, int n) {
    std::string text;
    for (int i = 0; i < n; ++i) text += std::string(stem) + std::to_string(i) + " ";
    return text;
  };
  struct Case {
    std::string text, expression, expected;
  };
  const std::vector<Case> cases = {
      // The first "rock" stands alone; the window is where both words are.
      {"rock " + words("a", 40) + "rock and roll " + words("b", 40), "\"rock\" AND \"roll\"",
       "\xE2\x80\xA6" "a36 a37 a38 a39 [rock] and [roll] b0 b1 b2 b3 b4\xE2\x80\xA6"},
      {words("a", 30) + "the penguin census " + words("b", 30), "\"penguin census\"",
       "\xE2\x80\xA6" "a26 a27 a28 a29 the [penguin census] b0 b1 b2 b3 b4\xE2\x80\xA6"},
      // A hit at the very end: the last twelve words, and the closing text.
      {words("a", 30) + "final word.", "\"word\"",
       "\xE2\x80\xA6" "a20 a21 a22 a23 a24 a25 a26 a27 a28 a29 final [word]."},
      // Every word a hit: the text from its start, each word marked apart.
      {"pen pencil penguin pensive pent pentagon penny pension penal penance pendant pending pendulum",
       "\"pen\"*",
       "[pen] [pencil] [penguin] [pensive] [pent] [pentagon] [penny] [pension] [penal] [penance] [pendant] "
       "[pending]\xE2\x80\xA6"},
      // Hits everywhere: the window starts at the first.
      {words("a", 20) + std::string(100, ' ') + [] {
         std::string many;
         for (int i = 0; i < 300; ++i) many += "echo ";
         return many;
       }(),
       "\"echo\"", "\xE2\x80\xA6" + [] {
         std::string twelve;
         for (int i = 0; i < 12; ++i) twelve += i ? " [echo]" : "[echo]";
         return twelve;
       }() + "\xE2\x80\xA6"},
  };
  std::vector<std::int64_t> ids;
  for (std::size_t i = 0; i < cases.size(); ++i)
    ids.push_back(extracted("/docs/window" + std::to_string(i) + ".txt", cases[i].text));
  auto conn = db_._get_connection();
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto snippets = content_index::snippets_for(conn, cases[i].expression, {ids[i]});
    ASSERT_EQ(snippets.size(), 1u) << cases[i].expression;
    EXPECT_EQ(bracketed(snippets.at(ids[i])), cases[i].expected) << cases[i].expression;
  }
}

// A long prefix that only one word of the index begins with is searched as
// that word; any other keeps its prefix, so the rows found are the same.
TEST_F(ContentIndexTest, APrefixOnlyOneWordBeginsWithIsSearchedAsThatWord) {
  extracted("/docs/a.txt", "The otter swam past");
  extracted("/docs/b.txt", "annual report due");
  extracted("/docs/c.txt", "monthly reports filed");
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"\"otter\"*", "\"otter\""},
      {"\"\u00d6TTER\"*", "\"\u00d6TTER\""},  // folded as the tokenizer folds it
      {"\"otter swam\"*", "\"otter swam\""},
      {"\"say \"\"past\"\"\"*", "\"say \"\"past\"\"\""},
      {"\"zebra\"*", "\"zebra\""},              // no word at all: nothing either way
      {"\"annual report\"*", "\"annual report\"*"},  // "reports" begins with it too
      {"\"repo\"*", "\"repo\"*"},
      {"\"otte\"*", "\"otte\"*"},              // only a beginning of "otter"
      {"\"swa\"*", "\"swa\"*"},                // the prefix index serves it
      {"\"otter\" AND \"past\"", "\"otter\" AND \"past\""},
      {"\"otter\"", "\"otter\""},
  };
  auto conn = db_._get_connection();
  for (const auto& [expression, settled] : cases) {
    EXPECT_EQ(content_index::settled_prefix(conn, expression), settled) << expression;
    EXPECT_EQ(content_paths(settled), content_paths(expression)) << expression;
  }
  EXPECT_THAT(content_paths("\"annual report\"*"), ElementsAre(stored("/docs/b.txt")));
}

TEST(ContentExpression, ShapesThatDecideHowItIsSearched) {
  struct Case {
    const char* expression;
    bool single_phrase, single_word, long_prefix;
  };
  const std::vector<Case> cases = {
      {"\"otter\"", true, true, false},
      {"\"otter\"*", true, true, true},
      {"\"ott\"*", true, true, false},
      {"\"\u00e9t\u00e9s\"*", true, true, true},  // four letters, seven bytes
      {"\"\u00e9t\u00e9\"*", true, true, false},
      {"\"annual report\"*", true, false, true},
      {"\"annual re\"*", true, false, false},
      {"\"a(b):c\"*", true, false, false},
      {"\"say \"\"hi\"\"\"", true, false, false},
      {"\"rock\" AND \"roll\"", false, false, false},
      {"\"rock\" AND \"rolling\"*", false, false, true},
      {"\"\" \"", false, false, false},
      {"\"unclosed", false, false, false},
      {"", false, false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(content_index::single_phrase(c.expression), c.single_phrase) << c.expression;
    EXPECT_EQ(content_index::single_word(c.expression), c.single_word) << c.expression;
    EXPECT_EQ(content_index::expands_long_prefix(c.expression), c.long_prefix) << c.expression;
  }
}

// Two words can each be in most files and together in few. When the newest
// ids hold too few of a query's matches to promise RANKED_CANDIDATES of them,
// every match is ranked; when they promise more, the newest are found anyway.
TEST_F(ContentIndexTest, TheNewestIdsDecideWhetherSeveralWordsAreRankedInAllFiles) {
  auto conn = db_._get_connection(sqlite::TransactionMode::immediate);
  content_index::store(conn, 1, "alpha beta alpha beta alpha beta delta echo");
  for (std::int64_t id = 2; id <= RANKED_CANDIDATES + 10; ++id)
    content_index::store(conn, id, "alpha beta and delta echo in file " + std::to_string(id));
  // The newest thousand ids, far above: ten hold "alpha beta", half "delta echo".
  const std::int64_t newest = 100000;
  for (std::int64_t id = newest - 999; id <= newest; ++id)
    content_index::store(conn, id,
                         std::string(id % 100 == 0 ? "alpha beta " : "") + (id % 2 == 0 ? "delta echo " : "") +
                             "gamma words of file " + std::to_string(id));
  EXPECT_FALSE(content_index::candidate_floor(conn, "content_fts", "\"alpha beta\""));
  EXPECT_FALSE(content_index::candidate_floor(conn, "content_fts", "\"alpha\" AND \"beta\""));
  const auto best = content_index::search(conn, "\"alpha beta\"", 1);
  ASSERT_EQ(best.size(), 1u);
  EXPECT_EQ(best[0].file_id, 1);
  // 500 newest, then the 1,500 highest of the older ids.
  const std::int64_t floor = RANKED_CANDIDATES + 10 - 1500 + 1;
  EXPECT_EQ(content_index::candidate_floor(conn, "content_fts", "\"delta echo\""), floor);
  EXPECT_EQ(content_index::candidate_floor(conn, "content_fts", "\"delta\""), floor);
  for (const auto& match : content_index::search(conn, "\"delta echo\"", 20)) EXPECT_GE(match.file_id, floor);
}

// Above RANKED_CANDIDATES matching files, only the newest are ranked: a word in
// every file answers from them, while a word in few files is ranked in all.
TEST_F(ContentIndexTest, AWordInVeryManyFilesIsRankedAmongTheNewestOnly) {
  auto conn = db_._get_connection(sqlite::TransactionMode::immediate);
  // The oldest file says "common" most often, which ranks it best of all.
  content_index::store(conn, 1, "common common common common rare");
  for (std::int64_t id = 2; id <= RANKED_CANDIDATES + 10; ++id)
    content_index::store(conn, id, "common text of an ordinary file number " + std::to_string(id));
  content_index::store(conn, 5, "common text and the rare word");
  const auto floor = content_index::candidate_floor(conn, "content_fts", "\"common\"");
  ASSERT_TRUE(floor);
  EXPECT_EQ(*floor, 11);
  EXPECT_FALSE(content_index::candidate_floor(conn, "content_fts", "\"rare\""));
  const auto common = content_index::search(conn, "\"common\"", 5);
  ASSERT_EQ(common.size(), 5u);
  for (const auto& match : common) EXPECT_GE(match.file_id, 11);
  const auto rare = content_index::search(conn, "\"rare\"", 5);
  ASSERT_EQ(rare.size(), 2u);
  EXPECT_EQ(rare[0].file_id + rare[1].file_id, 6);
}

TEST_F(ContentIndexTest, PassagesFollowTheDocumentAndMarkEveryMatch) {
  std::string text = "Intro about otters. ";
  for (int i = 0; i < 100; ++i) text += "w" + std::to_string(i) + " ";
  text += "Second otter sighting near the river. ";
  for (int i = 0; i < 100; ++i) text += "v" + std::to_string(i) + " ";
  text += "a final otter";
  extracted("/docs/otters.txt", text);
  const auto passages = db_.get_content_passages("/docs/otters.txt", "\"otter\"*", 5);
  ASSERT_EQ(passages.size(), 3u);
  EXPECT_THAT(bracketed(passages[0]), ::testing::StartsWith("Intro about [otters]."));
  EXPECT_THAT(bracketed(passages[1]), ::testing::HasSubstr("Second [otter] sighting"));
  EXPECT_THAT(bracketed(passages[2]), ::testing::EndsWith("a final [otter]"));
  EXPECT_EQ(db_.get_content_passages("/docs/otters.txt", "\"otter\"*", 2).size(), 2u);
  EXPECT_TRUE(db_.get_content_passages("/docs/otters.txt", "\"beaver\"").empty());
  EXPECT_TRUE(db_.get_content_passages("/docs/none.txt", "\"otter\"").empty());
}

TEST_F(ContentIndexTest, TextThatIsNotUtf8IsStoredAsUtf8WithoutControls) {
  static constexpr char kBytes[] = "caf\xE9 ok\x01word \xF0\x9F\x98\x80 \xED\xA0\x80 end\x00zero";
  extracted("/docs/bad.txt", std::string(kBytes, sizeof kBytes - 1));
  auto conn = db_._get_connection();
  const auto body = conn.query_value<std::string>("SELECT body FROM content_fts");
  ASSERT_TRUE(body);
  EXPECT_TRUE(is_valid_utf8(*body));
  EXPECT_EQ(*body, "caf\xEF\xBF\xBD ok word \xF0\x9F\x98\x80 \xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD end zero");
  EXPECT_THAT(content_paths("\"word\""), ElementsAre(stored("/docs/bad.txt")));
}

TEST_F(ContentIndexTest, CleaningCutsAtCodePointsNotBytes) {
  EXPECT_EQ(content_index::clean_content("äöü", 2), "äö");
  EXPECT_EQ(content_index::clean_content("tab\tline\nret\r", 100), "tab\tline\nret\r");
}

// Every path by which a row leaves takes its text and waiting state with it;
// a rename keeps both with the row.
TEST_F(ContentIndexTest, TextAndWaitingStateLeaveWithTheRowAndMoveWithIt) {
  const fs::path docs = home_.root() / "docs";
  fs::create_directories(docs);
  const std::string kept = (docs / "kept.txt").string();
  std::ofstream(kept) << "x";
  extracted(kept, "walrus in the kept file");
  extracted("/gone/deleted.txt", "walrus deleted");
  extracted("/gone/missing.txt", "walrus missing");
  EXPECT_EQ(content_paths("\"walrus\"").size(), 3u);

  EXPECT_TRUE(db_.delete_file("/gone/deleted.txt"));
  EXPECT_EQ(db_.delete_missing_files(), 1);
  EXPECT_THAT(content_paths("\"walrus\""), ElementsAre(kept));
  EXPECT_EQ(db_.count_waiting_for_model(), 1);

  const std::string moved = (docs / "moved.txt").string();
  EXPECT_TRUE(db_.rename_file_path(kept, moved));
  EXPECT_THAT(content_paths("\"walrus\""), ElementsAre(moved));
  EXPECT_TRUE(db_.get_index_state(moved)->waiting);

  EXPECT_EQ(db_.clear_all(), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM content_fts"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM pending_tagging"), 0);
  auto conn = db_._get_connection();
  EXPECT_NO_THROW(conn.execute("INSERT INTO content_fts(content_fts) VALUES ('integrity-check')"));
}

TEST_F(ContentIndexTest, FilteredSearchPutsMetadataMatchesBeforeTextOnlyMatches) {
  db_.upsert_file("/docs/meta.txt", {{"summary", "Heron sighting"}, {"document_type", "report"}}, kHash);
  const auto text_id = extracted("/docs/text.txt", "a grey heron stood in the reeds");
  db_.write_tagged(text_id, {{"summary", "Birds"}, {"document_type", "report"}});
  extracted("/docs/waiting.txt", "heron heron heron");

  const auto all = db_.search_filtered("\"heron\"", {}, 10);
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[0]["file_path"], stored("/docs/meta.txt"));
  EXPECT_FALSE(all[0].contains("snippet"));
  // Text-only matches by the rank of their text: three herons beat one.
  EXPECT_EQ(all[1]["file_path"], stored("/docs/waiting.txt"));
  EXPECT_TRUE(all[1]["waiting_for_model"].get<bool>());
  EXPECT_EQ(all[2]["file_path"], stored("/docs/text.txt"));
  EXPECT_EQ(bracketed(all[2]["snippet"]), "a grey [heron] stood in the reeds");

  EXPECT_THAT(db_.search_filtered("\"heron\"", {.doc_type = "report"}, 10).size(), 2u);
  const auto waiting = db_.search_filtered("", {.tagging = std::string(TAGGING_WAITING)}, 10);
  ASSERT_EQ(waiting.size(), 1u);
  EXPECT_EQ(waiting[0]["file_path"], stored("/docs/waiting.txt"));
  EXPECT_EQ(db_.search_filtered("\"heron\"", {.tagging = std::string(TAGGING_TAGGED)}, 10).size(), 2u);
  EXPECT_EQ(db_.search_filtered("\"heron\"", {}, 1).size(), 1u);
}

}  // namespace
}  // namespace kavrel
