#pragma once
// The grammar that holds a model's answer to the shape of one record: a
// single compact JSON object with the given keys in the given order, each
// value of its field's kind, every text and list bounded.
//
// The bounds are fitted to a budget of characters: when the fields cannot all
// have their most, lists and texts are shortened (never below their least
// while anything else can still give) until the longest answer the grammar
// allows fits. Every token a model produces carries at least one character of
// ASCII text, so an answer in ASCII closes within that many tokens; a
// character spelled in byte pieces may cost up to four tokens, and an answer
// cut off there is left to the caller's repair step.
//
// Strings hold no escapes, no control characters and no backticks: nothing a
// model writes inside a value can end the object early or trip a stop text.

#include <cstddef>
#include <string>
#include <vector>

namespace kavrel {

enum class AnswerKind {
  text,          // "..."
  text_or_null,  // "..." or null
  choice,        // one of `choices`, quoted
  text_list,     // ["...", ...]
  date_or_null,  // "YYYY", "YYYY-MM", "YYYY-MM-DD" or null
  year_or_null,  // a four-digit year from 1900 to 2200, or null
};

struct AnswerField {
  std::string key;
  AnswerKind kind = AnswerKind::text;
  int max_chars = 0;  // text kinds: the whole value; lists: each element
  int min_chars = 0;  // how far a tight budget may shorten max_chars first
  int max_items = 0;  // lists
  double weight = 1;  // a larger weight keeps more of the field under a tight budget
  std::vector<std::string> choices;
};

struct AnswerGrammar {
  std::string gbnf;                 // llama.cpp grammar text; the start rule is "root"
  std::vector<AnswerField> fields;  // the bounds in force
  std::size_t longest_answer = 0;   // characters
};

// Fits the fields into budget characters (see above) and writes their grammar.
// When even the shortest answer does not fit, the bounds are at their
// smallest and longest_answer tells by how much it misses.
AnswerGrammar build_answer_grammar(std::vector<AnswerField> fields, std::size_t budget);

// The longest compact answer the fields allow, in characters.
std::size_t longest_answer(const std::vector<AnswerField>& fields);

}  // namespace kavrel
