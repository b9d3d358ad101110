// The search engine over a real index file: query classification and
// rewriting, merged ordering and day grouping (engine_fixture.h).

#include <gtest/gtest.h>

#include <fstream>

#include "common/local_clock.h"
#include "engine_fixture.h"

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;

namespace kavrel {
namespace {

TEST(PreprocessQuery, RewritesTypedTextIntoSafeFts5) {
  // The pairs show the rewriting rules. Bare AND, OR and NOT are dropped as operators, the
  // remaining words are quoted and joined with AND, and a single word or phrase gets a trailing
  // star for prefix matching. So "rock and roll" gives two quoted words without a star, while
  // "NOT" alone leaves one blank.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"invoice", "\"invoice\"*"},
      {"  rock and roll ", "\"rock\" AND \"roll\""},
      {"rock AND roll", "\"rock\" AND \"roll\""},
      {"rock roll", "\"rock\" AND \"roll\""},
      {"\"annual report\"", "\"annual report\"*"},
      {"ANDROID notes", "\"ANDROID\" AND \"notes\""},
      {"NOT", " "},
      {"", ""},
      {"-", "\"-\"*"},
      {"a(b):c+d-e", "\"a(b):c+d-e\"*"},
      {"x\"y z", "\"xy z\"*"},  // text before a quote joins the quoted words
      {"\"unclosed words", "\"unclosed words\"*"},
      {"\"\" \"", "\"\" \""},  // only quotes and blanks: no words
      {"or_else", "\"or_else\"*"},
      // Words end where Unicode letters end, and Unicode spaces separate them.
      {"\u00abAND\u00bb roll", "\"\u00ab\" AND \"\u00bb\" AND \"roll\""},
      {"NOT\u2014draft", "\"\u2014draft\"*"},
      {"rock\u00a0roll", "\"rock\" AND \"roll\""},
      {"AND\u3000notes", "\"notes\"*"},
      {"caf\u00e9 OR th\u00e9", "\"caf\u00e9\" AND \"th\u00e9\""},
      {"\u00e9tNOT \u00c9t\u00e9AND", "\"\u00e9tNOT\" AND \"\u00c9t\u00e9AND\""},
      {"ORe\u0301", "\"ORe\u0301\"*"},  // a combining accent belongs to its word
  };
  for (const auto& [input, expected] : cases) EXPECT_EQ(SearchEngine::_preprocess_query(input), expected) << input;
}

TEST(FormatFileSize, UsesTheLargestFittingUnit) {
  // The values sit on the unit borders: 1023 stays in bytes, 1024 becomes 1.0 KB, and 1536 / 1024
  // gives 1.5 KB. Zero and negative sizes both read as "0 B".
  const std::vector<std::pair<std::int64_t, std::string>> cases = {
      {0, "0 B"}, {-5, "0 B"}, {1023, "1023 B"}, {1024, "1.0 KB"}, {1536, "1.5 KB"},
      {1048576, "1.0 MB"}, {1073741824LL * 3, "3.0 GB"}, {1099511627776LL, "1.0 TB"}};
  for (const auto& [size, expected] : cases) EXPECT_EQ(SearchEngine::_format_file_size(size), expected) << size;
}

TEST_F(EngineTest, MergedSearchPutsFullTextFirstAndContactsAfterOnce) {
  add("invoice.txt", {{"summary", "Invoice for consulting"}, {"email_addresses", {"bob@acme.com"}}});
  add("letter.txt", {{"summary", "A letter"}, {"email_addresses", {"bob@acme.com"}}});
  add("other.txt", {{"summary", "Nothing relevant"}});

  auto results = engine_->search_all("invoice");
  // The word occurs in the metadata of invoice.txt alone, so the other two files must stay out.
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0]["search_source"], "fts");
  EXPECT_TRUE(results[0]["exists"].get<bool>());

  results = engine_->search_all("bob@acme");
  // Both addresses contain the typed part and neither summary does, so the two records come from
  // the contact step.
  ASSERT_EQ(results.size(), 2u);
  for (const auto& record : results) {
    EXPECT_EQ(record["search_source"], "json_fields");
    EXPECT_TRUE(record["email_addresses"].is_string()) << "contact results keep their JSON text";
  }
  // Found by both steps: returned once, as a full-text result.
  add("acme.txt", {{"summary", "acme contract"}, {"email_addresses", {"ceo@acme.com"}}});
  results = engine_->search_all("acme");
  // Keyed by file name, so a file returned twice would make the map smaller than the result list;
  // the size comparison below relies on this.
  std::map<std::string, std::string> sources;
  for (const auto& r : results) sources[r["file_name"]] = r["search_source"];
  EXPECT_EQ(sources["acme.txt"], "fts");
  EXPECT_EQ(sources.size(), results.size());
}

TEST_F(EngineTest, HostileQueriesNeverFail) {
  add("a.txt", {{"summary", "alpha beta"}});
  // The list mixes FTS5 syntax characters, an unclosed quote, control bytes, invalid UTF-8, LIKE
  // wildcards and a very long word. Passing means that nothing is thrown; what is found doesn't
  // matter here.
  for (const std::string& query : std::vector<std::string>{"\"", "(", ")", "a:b", "-", "+", "NEAR(a b)", "^x", "\"unbalanced", "\x01\x02",
                                  "\xff\xfe bad utf8", std::string(10000, 'q'), "%_%", "***"}) {
    EXPECT_NO_THROW(engine_->search_all(query)) << query;
    EXPECT_NO_THROW(engine_->search_filtered(query, "x")) << query;
  }
  // A lone operator word is rewritten to a blank, which must give no results, not an error.
  EXPECT_TRUE(engine_->search_all("NOT").empty());
  // One file is indexed, so a size of 1 shows that a bare star finds it instead of counting as an
  // empty query.
  EXPECT_EQ(engine_->search_all("*").size(), 1u);
  EXPECT_EQ(engine_->search_all("a*").size(), 1u);
}

TEST_F(EngineTest, MissingFilesAreMarked) {
  const auto path = add("gone.txt", {{"summary", "vanishing document"}});
  // The row stays in the index after the file is removed, so the search must still return it and
  // report the loss through "exists".
  fs::remove(path);
  const auto results = engine_->search_all("vanishing");
  ASSERT_EQ(results.size(), 1u);
  EXPECT_FALSE(results[0]["exists"].get<bool>());
}

TEST_F(EngineTest, RecentFilesAreGroupedByDayWithLabels) {
  using namespace std::chrono;
  // The clock is fixed at noon on 3 May 2024, which makes the day labels predictable.
  set_local_clock([] { return local_days{2024y / May / 3} + 12h; });
  const auto put = [&](const std::string& name, const std::string& stamp) {
    // c.txt gets a null document type, which the summary must count under an empty name.
    const auto path = add(name, {{"summary", name}, {"document_type", name == "c.txt" ? json() : json("Report")}});
    auto connection = db_->_get_connection();
    // add() takes no time stamp, so the wanted one is written straight into the row afterwards.
    connection.execute("UPDATE indexed_files SET indexed_at = ? WHERE file_path = ?", stamp, path.string());
  };
  // This stamp lies later than the fixed noon but on the same day, so it still belongs to "Today";
  // grouping goes by calendar day, not by elapsed time.
  put("a.txt", "2024-05-03T23:59:58.999999");
  put("b.txt", "2024-05-02T08:00:00");
  put("c.txt", "2024-05-01T00:00:00");
  // One second before the start date, so this file must be left out, while c.txt at midnight of
  // the first day is kept. That is why the summary counts three files.
  put("d.txt", "2024-04-30T23:59:59");

  const auto groups = engine_->get_recent_grouped(std::nullopt, "2024-05-01", "2024-05-03");
  // The replacement clock is taken away as soon as the groups are built, before the checks run.
  set_local_clock({});
  std::vector<std::string> labels;
  for (const auto& [label, records] : groups.items()) labels.push_back(label);
  EXPECT_EQ(labels, (std::vector<std::string>{"Today", "Yesterday", "Wed May 01"}));
  const auto summary = SearchEngine::get_recent_summary(groups);
  EXPECT_EQ(summary["total_files"], 3);
  EXPECT_EQ(summary["total_days"], 3);
  EXPECT_EQ(summary["type_counts"], (json{{"Report", 2}, {"", 1}}));
}

TEST_F(EngineTest, MergedSearchAlsoMatchesTextOneResultPerFileMetadataFirst) {
  // The word is in both the summary and the text of this file; it must come back once, as a
  // metadata match that also carries a snippet of the text.
  const auto meta = add("meta.txt", {{"summary", "Heron count"}});
  db_->write_content_only(meta, "the heron count for the lake");
  add("contact.txt", {{"summary", "A letter"}, {"email_addresses", {"heron@birds.org"}}});
  const auto one = docs_ / "one.txt";
  const auto three = docs_ / "three.txt";
  std::ofstream(one) << "x";
  std::ofstream(three) << "x";
  // Text is stored with empty metadata here, which leaves the file waiting for the model and
  // findable by its content alone.
  db_->write_extracted(one, json::object(), "h1", "a lone heron by the reeds", "m");
  db_->write_extracted(three, json::object(), "h3", "heron heron heron", "m");

  const auto results = engine_->search_all("heron");
  std::vector<std::string> names, sources;
  for (const auto& record : results) {
    names.push_back(record["file_name"]);
    sources.push_back(record["search_source"]);
  }
  // Metadata matches lead, contacts follow, text matches come last. Among the text matches
  // three.txt, made of nothing but the word, ranks above one.txt, which has it once in six words.
  EXPECT_EQ(names, (std::vector<std::string>{"meta.txt", "contact.txt", "three.txt", "one.txt"}));
  EXPECT_EQ(sources, (std::vector<std::string>{"fts", "json_fields", "content", "content"}));
  // The bytes 2 and 3 mark the start and end of the matched word in a snippet.
  EXPECT_EQ(results[0]["snippet"], "the \x02heron\x03 count for the lake");
  EXPECT_FALSE(results[1].contains("snippet"));
  EXPECT_EQ(results[3]["snippet"], "a lone \x02heron\x03 by the reeds");
  EXPECT_TRUE(results[3]["waiting_for_model"].get<bool>());
  EXPECT_FALSE(results[0].contains("waiting_for_model"));
  EXPECT_TRUE(results[3]["exists"].get<bool>());

  // The limit counts files, metadata matches first.
  EXPECT_EQ(engine_->search_all("heron", 3).back()["file_name"], "three.txt");
  // The filtered search finds text too; the waiting choice keeps only those files.
  EXPECT_EQ(engine_
                ->search_filtered("heron", std::nullopt, std::nullopt, std::nullopt, std::nullopt,
                                  std::nullopt, 50, "waiting")
                .size(),
            2u);
}

TEST_F(EngineTest, TypedTextMatchesTheDocumentsWordsWhateverItHolds) {
  const auto path = docs_ / "memo.txt";
  std::ofstream(path) << "x";
  db_->write_extracted(path, json::object(), "h", "The (draft) plan: revise chapter-two by Friday", "m");
  // Brackets, colon and leading minus are taken as typed text, not as query syntax: "-revise" must
  // find the word, not exclude it. The quoted phrase matches across the bracket in "The (draft)",
  // word order and case don't matter for "friday AND plan", and "dra" matches as a prefix.
  for (const char* query :
       {"(draft)", "plan:", "-revise", "\"the draft\"", "DRAFT", "chapter-two", "friday AND plan", "dra"}) {
    const auto results = engine_->search_all(query);
    ASSERT_EQ(results.size(), 1u) << query;
    EXPECT_EQ(results[0]["search_source"], "content") << query;
  }
  // For these inputs the test leaves open whether anything is found and demands just that the
  // search does not throw.
  for (const std::string& query : std::vector<std::string>{
           "\"", "\x01\x02", "\xff\xfe draft", std::string(10000, 'q') + " draft", "NOT", "NEAR(draft plan)"})
    EXPECT_NO_THROW(engine_->search_all(query)) << query;
}

}  // namespace
}  // namespace kavrel
