#include "tagger/answer_grammar.h"

#include <algorithm>
#include <map>
#include <stdexcept>

namespace kavrel {

namespace {

constexpr std::size_t kQuotes = 2;
constexpr std::size_t kNull = 4;           // null
constexpr std::size_t kLongestDate = 12;   // "YYYY-MM-DD"
constexpr std::size_t kYear = 4;           // 2031 or null

std::size_t code_points(const std::string& s) {
  return static_cast<std::size_t>(std::count_if(s.begin(), s.end(), [](char c) {
    return (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  }));
}

std::size_t longest_value(const AnswerField& f) {
  const auto chars = static_cast<std::size_t>(std::max(0, f.max_chars));
  const auto items = static_cast<std::size_t>(std::max(0, f.max_items));
  switch (f.kind) {
    case AnswerKind::text:
      return chars + kQuotes;
    case AnswerKind::text_or_null:
      return std::max(chars + kQuotes, kNull);
    case AnswerKind::choice: {
      std::size_t longest = 0;
      for (const auto& c : f.choices) longest = std::max(longest, code_points(c));
      return longest + kQuotes;
    }
    case AnswerKind::text_list:
      // [] or ["a","b"]: each element with its quotes, a comma between two.
      return 2 + (items == 0 ? 0 : items * (chars + kQuotes) + (items - 1));
    case AnswerKind::date_or_null:
      return kLongestDate;
    case AnswerKind::year_or_null:
      return kYear;
  }
  return 0;
}

// One step of shortening a field, or false when it has reached the floor.
// Steps of one character keep the answer as long as the budget allows.
// Elements of a list lose length before the list loses elements: a shorter
// keyword is worth more than a missing one.
bool shorten(AnswerField& f, bool below_least) {
  const int least_chars = below_least ? 0 : f.min_chars;
  const int least_items = below_least ? 0 : 1;
  switch (f.kind) {
    case AnswerKind::text:
    case AnswerKind::text_or_null:
      if (f.max_chars <= least_chars) return false;
      --f.max_chars;
      return true;
    case AnswerKind::text_list:
      if (f.max_chars > std::max(1, least_chars)) {
        --f.max_chars;
        return true;
      }
      if (f.max_items > least_items) {
        --f.max_items;
        return true;
      }
      return false;
    default:
      return false;
  }
}

void fit(std::vector<AnswerField>& fields, std::size_t budget) {
  const std::vector<AnswerField> wanted = fields;
  for (const bool below_least : {false, true}) {
    while (longest_answer(fields) > budget) {
      // Shorten the field that holds the most characters for its weight.
      AnswerField* widest = nullptr;
      double widest_share = -1;
      for (auto& f : fields) {
        AnswerField probe = f;
        if (!shorten(probe, below_least)) continue;
        const double share = static_cast<double>(longest_value(f)) / std::max(f.weight, 1e-6);
        if (share > widest_share) {
          widest_share = share;
          widest = &f;
        }
      }
      if (!widest) break;
      shorten(*widest, below_least);
    }
  }
  // The last step may have freed more than it had to: texts take back what still fits.
  for (std::size_t i = 0; i < fields.size(); ++i) {
    AnswerField& f = fields[i];
    if (f.kind != AnswerKind::text && f.kind != AnswerKind::text_or_null) continue;
    while (f.max_chars < wanted[i].max_chars && longest_answer(fields) < budget) ++f.max_chars;
  }
}

std::string literal(const std::string& text) {
  std::string out = "\"";
  for (const char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

// "\"" written as a GBNF literal.
const std::string kQuote = R"("\"")";

class GrammarWriter {
 public:
  std::string write(const std::vector<AnswerField>& fields) {
    std::string root = "root ::= \"{\"";
    for (std::size_t i = 0; i < fields.size(); ++i) {
      const AnswerField& f = fields[i];
      if (i > 0) root += " \",\"";
      root += " " + literal("\"" + f.key + "\":") + " " + value_rule(f, i);
    }
    root += " \"}\"\n";
    // No escapes, no control characters, no backtick (the stop text's character).
    std::string out = root + "char ::= [^\"\\\\\\x00-\\x1F\\x7F`]\n";
    for (const auto& [name, body] : rules_) out += name + " ::= " + body + "\n";
    return out;
  }

 private:
  std::string value_rule(const AnswerField& f, std::size_t index) {
    switch (f.kind) {
      case AnswerKind::text:
        return string_rule(0, f.max_chars);
      case AnswerKind::text_or_null:
        return "( " + string_rule(0, f.max_chars) + " | \"null\" )";
      case AnswerKind::choice: {
        if (f.choices.empty()) throw std::invalid_argument("a choice field needs choices: " + f.key);
        std::string body = kQuote + " (";
        for (std::size_t i = 0; i < f.choices.size(); ++i) body += (i ? " | " : " ") + literal(f.choices[i]);
        return add("choice" + std::to_string(index), body + " ) " + kQuote);
      }
      case AnswerKind::text_list: {
        if (f.max_items <= 0) return R"("[" "]")";
        const std::string element = string_rule(1, std::max(1, f.max_chars));
        std::string more;
        if (f.max_items > 1) more = " ( \",\" " + element + " ){0," + std::to_string(f.max_items - 1) + "}";
        return add("list" + std::to_string(index), "\"[\" ( " + element + more + " )? \"]\"");
      }
      case AnswerKind::date_or_null:
        return add("date",
                   kQuote + R"( [0-9] [0-9] [0-9] [0-9] ( "-" [01] [0-9] ( "-" [0-3] [0-9] )? )? )" + kQuote +
                       R"( | "null")");
      case AnswerKind::year_or_null:
        return add("year", R"(( "19" | "20" | "21" ) [0-9] [0-9] | "2200" | "null")");
    }
    return "";
  }

  // A quoted string of least to most characters, one rule per distinct bound.
  std::string string_rule(int least, int most) {
    most = std::max(most, least);
    const std::string name = "text" + std::to_string(least) + "to" + std::to_string(most);
    const std::string chars = most == 0 ? "" : " char{" + std::to_string(least) + "," + std::to_string(most) + "}";
    return add(name, kQuote + chars + " " + kQuote);
  }

  std::string add(const std::string& name, const std::string& body) {
    rules_.emplace(name, body);
    return name;
  }

  std::map<std::string, std::string> rules_;
};

}  // namespace

std::size_t longest_answer(const std::vector<AnswerField>& fields) {
  std::size_t total = 2;  // { }
  for (const auto& f : fields) total += literal(f.key).size() + 1 + longest_value(f);  // "key":value
  if (!fields.empty()) total += fields.size() - 1;                                   // commas
  return total;
}

AnswerGrammar build_answer_grammar(std::vector<AnswerField> fields, std::size_t budget) {
  fit(fields, budget);
  AnswerGrammar grammar;
  grammar.gbnf = GrammarWriter().write(fields);
  grammar.longest_answer = longest_answer(fields);
  grammar.fields = std::move(fields);
  return grammar;
}

}  // namespace kavrel
