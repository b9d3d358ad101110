// The answer grammar: bounds that fit the token budget, and the record's
// keys, kinds and vocabularies in the grammar text. That llama.cpp reads the
// grammar and that generation under it always gives a complete record is
// checked with a real model in test_llama_integration.cpp.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tagger/tagger.h"
#include "tagger/answer_grammar.h"

namespace kavrel {
namespace {

std::vector<AnswerField> sample_fields() {
  return {
      {"summary", AnswerKind::text, 200, 80, 0, 3, {}},
      {"kind", AnswerKind::choice, 0, 0, 0, 1, {"Alpha", "Beta & \"Gamma\""}},
      {"tags", AnswerKind::text_list, 32, 16, 30, 2, {}},
      {"when", AnswerKind::date_or_null, 0, 0, 0, 1, {}},
      {"project", AnswerKind::text_or_null, 80, 24, 0, 1, {}},
      {"year", AnswerKind::year_or_null, 0, 0, 0, 1, {}},
  };
}

TEST(AnswerGrammar, LongestAnswerCountsEveryCharacterOfTheCompactObject) {
  const std::vector<AnswerField> fields = {
      {"a", AnswerKind::text, 3, 0, 0, 1, {}},         // "a":"xxx"      9
      {"b", AnswerKind::text_list, 2, 0, 2, 1, {}},    // "b":["xx","xx"] 15
      {"c", AnswerKind::year_or_null, 0, 0, 0, 1, {}}  // "c":null       8
  };
  // {"a":"xxx","b":["xx","xx"],"c":null}
  EXPECT_EQ(longest_answer(fields), std::string(R"({"a":"xxx","b":["xx","xx"],"c":null})").size());
}

TEST(AnswerGrammar, BoundsShrinkToFitTheBudgetAndNoFurther) {
  const std::size_t full = longest_answer(sample_fields());
  for (const std::size_t budget : {full + 100, full, full - 1, std::size_t{400}, std::size_t{250}}) {
    const AnswerGrammar g = build_answer_grammar(sample_fields(), budget);
    EXPECT_LE(g.longest_answer, budget) << budget;
    EXPECT_EQ(g.longest_answer, longest_answer(g.fields));
    // Shrinking stops as soon as the answer fits: one more character of any
    // text would not have fitted, or the field is already at its most.
    for (std::size_t i = 0; i < g.fields.size(); ++i) {
      if (g.fields[i].kind != AnswerKind::text) continue;
      auto wider = g.fields;
      ++wider[i].max_chars;
      EXPECT_TRUE(longest_answer(wider) > budget || g.fields[i].max_chars == sample_fields()[i].max_chars)
          << budget;
    }
  }
  const AnswerGrammar roomy = build_answer_grammar(sample_fields(), full);
  EXPECT_EQ(roomy.fields[2].max_items, 30);
  EXPECT_EQ(roomy.fields[2].max_chars, 32);
}

TEST(AnswerGrammar, TightBudgetsGoBelowTheLeastOnlyWhenTheyMust) {
  const AnswerGrammar g = build_answer_grammar(sample_fields(), 300);
  EXPECT_LE(g.longest_answer, 300u);
  EXPECT_GE(g.fields[0].max_chars, 80);  // the least of the summary still fits here
  // A budget below the bare skeleton: everything at nothing, and the miss shows.
  const AnswerGrammar bare = build_answer_grammar(sample_fields(), 10);
  EXPECT_GT(bare.longest_answer, 10u);
  EXPECT_EQ(bare.fields[0].max_chars, 0);
  EXPECT_EQ(bare.fields[2].max_items, 0);
  EXPECT_NE(bare.gbnf.find(R"("\"tags\":" "[" "]")"), std::string::npos);
}

TEST(AnswerGrammar, TextHoldsTheKeysInOrderAndQuotesChoices) {
  const std::string gbnf = build_answer_grammar(sample_fields(), 2000).gbnf;
  std::size_t at = 0;
  for (const char* key : {R"("\"summary\":")", R"("\"kind\":")", R"("\"tags\":")", R"("\"when\":")",
                          R"("\"project\":")", R"("\"year\":")"}) {
    const auto found = gbnf.find(key, at);
    ASSERT_NE(found, std::string::npos) << key;
    at = found;
  }
  EXPECT_EQ(gbnf.rfind("root ::= \"{\"", 0), 0u);
  EXPECT_NE(gbnf.find(R"("Beta & \"Gamma\"")"), std::string::npos);
  // No escapes, control characters or backticks inside strings.
  EXPECT_NE(gbnf.find(R"(char ::= [^"\\\x00-\x1F\x7F`])"), std::string::npos);
}

// The tag record's grammar: its fifteen keys in the record's order, and
// bounds at the default budget that still leave room for a useful answer.
TEST(AnswerGrammar, TagRecordGrammarAtTheDefaultBudget) {
  const AnswerGrammar g = LLMTagger::_answer_grammar(1024);
  ASSERT_EQ(g.fields.size(), LLMTagger::DEFAULT_RESPONSE().size());
  std::size_t i = 0;
  for (const auto& [key, value] : LLMTagger::DEFAULT_RESPONSE().items()) EXPECT_EQ(g.fields[i++].key, key);
  EXPECT_LE(g.longest_answer, 1024u);
  EXPECT_GE(g.fields[0].max_chars, 80);  // summary
  EXPECT_GE(g.fields[3].max_items, 5);   // keywords
  EXPECT_GE(g.fields[2].max_items, 3);   // tags
  for (const auto& f : g.fields) {
    if (f.kind == AnswerKind::text_list) {
      EXPECT_GE(f.max_items, 1) << f.key;
    }
  }
  for (const char* word : {R"("Identity & Legal")", R"("Other / Misc")", R"("invoice")", R"("driver's license")",
                           R"("paid")", R"("unknown")"})
    EXPECT_NE(g.gbnf.find(word), std::string::npos) << word;

  for (const int budget : {400, 2048, 8192, 100000}) {
    const AnswerGrammar other = LLMTagger::_answer_grammar(budget);
    EXPECT_LE(other.longest_answer, static_cast<std::size_t>(budget));
    for (const auto& f : other.fields) EXPECT_LE(f.max_items, LLMTagger::MAX_ARRAY_ITEMS);
  }
  EXPECT_EQ(LLMTagger::_answer_grammar(100000).fields[2].max_items, LLMTagger::MAX_ARRAY_ITEMS);
}

}  // namespace
}  // namespace kavrel
