/*
 * Defines which answers the tagger offers for each field and folds them into the values the record
 * keeps. The tables of document types and statuses serve twice: answer_fields() hands their words
 * to the grammar as choices, and the normalise functions later map the word that came back to its
 * stored form. An entry added to either table therefore widens both steps at once. Values that fit
 * nothing become a default or null rather than an error.
 */
#include "tagger/answer_fields.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string_view>

#include "common/text.h"
#include "store/document_types.h"

namespace kavrel::tagging {

namespace {

using Record = LLMTagger::Record;

// Both ends are inclusive and agree with the grammar's year rule, which allows 19, 20 or 21
// followed by two digits, and 2200. Change the two places together.
constexpr std::int64_t kMinExpiryYear = 1900;
constexpr std::int64_t kMaxExpiryYear = 2200;

struct NarrowType {
  std::string_view name;
  std::string_view category;
};

// Lookups lower-case the model's word but not these names, so a name written here with a capital
// would never match. The views point at string literals, which live as long as the program.
const std::vector<NarrowType>& narrow_types() {
  static const std::vector<NarrowType> table = [] {
    std::vector<NarrowType> t;
    auto add = [&t](std::string_view category, std::initializer_list<std::string_view> names) {
      for (auto n : names) t.push_back({n, category});
    };
    add("Financial", {"invoice", "receipt", "bank statement", "tax return", "pay stub", "budget",
                      "expense report", "insurance policy", "loan document", "investment statement"});
    add("Identity & Legal", {"passport", "id card", "driver's license", "birth certificate",
                             "marriage certificate", "death certificate", "visa", "social security card",
                             "power of attorney", "will", "testament", "court document"});
    add("Professional",
        {"resume", "cv", "cover letter", "contract", "nda", "job offer letter", "performance review",
         "reference letter", "business plan", "meeting minutes", "project proposal"});
    add("Academic & Educational",
        {"certificate", "diploma", "transcript", "essay", "thesis", "research paper", "homework", "syllabus",
         "lecture notes", "assignment brief", "study guide"});
    add("Reports & Analysis", {"report", "spreadsheet", "presentation", "slides", "data export", "csv",
                               "survey results", "audit report", "whitepaper"});
    add("Medical & Health", {"medical record", "prescription", "lab result", "vaccination record",
                             "health insurance card", "discharge summary", "dental record"});
    add("Technical & Code", {"source code", "configuration file", "log file", "database file", "readme",
                             "documentation", "script", "api spec", "changelog"});
    add("Media & Creative", {"photo", "image", "video", "audio recording", "ebook", "pdf book", "design file",
                             "artwork", "illustration", "font file", "screenshot"});
    add("Personal & Correspondence",
        {"notes", "journal", "personal letter", "email export", "to-do list", "diary", "memoir",
         "travel itinerary", "recipe", "bookmark", "reading list"});
    add("Property & Ownership", {"deed", "title", "lease agreement", "vehicle registration", "warranty",
                                 "purchase agreement", "utility bill"});
    add("Other / Misc", {"archive", "zip", "backup file", "template", "e-ticket", "boarding pass", "qr code",
                         "unknown", "other"});
    return t;
  }();
  return table;
}

// The first five entries map the stored statuses to themselves, so they are found by the same
// lookup as the synonyms after them, such as paid, which becomes final.
const std::vector<std::pair<std::string_view, std::string_view>>& status_map() {
  static const std::vector<std::pair<std::string_view, std::string_view>> map = {
      {"draft", "draft"},       {"final", "final"},      {"signed", "signed"},      {"expired", "expired"},
      {"unknown", "unknown"},   {"paid", "final"},       {"unpaid", "draft"},       {"overdue", "expired"},
      {"cancelled", "expired"}, {"canceled", "expired"}, {"void", "expired"},       {"voided", "expired"},
      {"active", "final"},      {"executed", "signed"},  {"terminated", "expired"}, {"revoked", "expired"},
      {"pending", "draft"},     {"approved", "final"},   {"rejected", "expired"},   {"valid", "final"},
      {"invalid", "expired"},   {"issued", "final"}};
  return map;
}

// ---- the grammar of an answer ----

// The most each field may hold when the token budget allows it, and the least
// a tight budget cuts it to before anything is left out. Summary and keywords
// weigh most: they are what search finds and what the window shows first.
struct FieldBounds {
  // Matched against the record's keys. A record key without a row here makes answer_fields()
  // throw; a row without a record key is ignored.
  std::string_view key;
  AnswerKind kind;
  int max_chars;
  int min_chars;
  double weight;
};

// Zero bounds belong to kinds whose length comes from their choices or a fixed format. Under a
// tight budget the field with the largest length divided by weight is cut first: project_name
// counts (80 + 2) / 0.7, about 117, and summary (200 + 2) / 3, about 67, so project_name gives way
// before summary does.
constexpr std::array<FieldBounds, 15> kFieldBounds = {{
    {"summary", AnswerKind::text, 200, 80, 3},
    {"document_type", AnswerKind::choice, 0, 0, 1},
    {"tags", AnswerKind::text_list, 32, 16, 2},
    {"keywords", AnswerKind::text_list, 40, 20, 3},
    {"date_hint", AnswerKind::date_or_null, 0, 0, 1},
    {"people_mentioned", AnswerKind::text_list, 48, 24, 1.5},
    {"client_or_org", AnswerKind::text_list, 64, 32, 1.5},
    {"location_hint", AnswerKind::text_list, 64, 24, 1},
    {"status_hint", AnswerKind::choice, 0, 0, 1},
    {"monetary_amounts", AnswerKind::text_list, 24, 12, 1},
    {"email_addresses", AnswerKind::text_list, 64, 32, 1},
    {"phone_numbers", AnswerKind::text_list, 24, 16, 1},
    {"language", AnswerKind::text, 24, 10, 0.5},
    {"project_name", AnswerKind::text_or_null, 80, 24, 0.7},
    {"expiry_year", AnswerKind::year_or_null, 0, 0, 1},
}};

// Reads a whole number from whichever JSON type the model chose, or gives nullopt. The number
// 2031.9 and the string " +2031 " both become 2031; true becomes 1, which the year check then
// turns down.
std::optional<std::int64_t> to_integer(const Record& value) {
  if (value.is_boolean()) return value.get<bool>() ? 1 : 0;
  // is_number_integer() holds for unsigned values as well; those are left to the next branch,
  // which checks that they fit.
  if (value.is_number_integer() && !value.is_number_unsigned()) return value.get<std::int64_t>();
  if (value.is_number_unsigned()) {
    const auto u = value.get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
    return static_cast<std::int64_t>(u);
  }
  if (value.is_number_float()) {
    // Cut toward zero; a value beyond any year (or not finite) cannot be cast safely.
    const double d = std::trunc(value.get<double>());
    if (!std::isfinite(d) || std::fabs(d) > 1e15) return std::nullopt;
    return static_cast<std::int64_t>(d);
  }
  if (value.is_string()) {
    std::string s = trim(value.get<std::string>());
    if (!s.empty() && s.front() == '+') s.erase(0, 1);
    // from_chars takes no leading plus, so one is removed above; a second one is refused here.
    if (s.empty() || s.front() == '+') return std::nullopt;
    std::int64_t n = 0;
    const char* last = s.data() + s.size();
    const auto r = std::from_chars(s.data(), last, n);
    // The whole string has to be the number: "2031-05" stops at the dash and is refused rather
    // than read as 2031.
    if (r.ec != std::errc() || r.ptr != last) return std::nullopt;
    return n;
  }
  return std::nullopt;
}

}  // namespace

std::vector<AnswerField> answer_fields() {
  std::vector<AnswerField> fields;
  // The default response sets the order of the fields, and with it the order of keys in the
  // grammar; the order of the bounds table has no effect.
  for (const auto& [key, value] : LLMTagger::DEFAULT_RESPONSE().items()) {
    const auto bounds = std::find_if(kFieldBounds.begin(), kFieldBounds.end(),
                                     [&key = key](const FieldBounds& b) { return b.key == key; });
    if (bounds == kFieldBounds.end()) throw std::logic_error("no answer bounds for the key " + key);
    AnswerField f;
    f.key = key;
    f.kind = bounds->kind;
    f.max_chars = bounds->max_chars;
    f.min_chars = bounds->min_chars;
    f.weight = bounds->weight;
    if (f.kind == AnswerKind::text_list) f.max_items = LLMTagger::MAX_ARRAY_ITEMS;
    // The model may answer with a broad category or a narrow name, and normalise_document_type()
    // accepts both. The grammar writer throws on a choice field without choices, so a further
    // choice key needs a branch of its own here.
    if (key == "document_type") {
      for (const char* category : kDocumentTypes) f.choices.emplace_back(category);
      for (const auto& narrow : narrow_types()) f.choices.emplace_back(narrow.name);
    } else if (key == "status_hint") {
      for (const auto& entry : status_map()) f.choices.emplace_back(entry.first);
    }
    fields.push_back(std::move(f));
  }
  return fields;
}
// ---- normalisation of single fields ----

std::string normalise_document_type(const Record& value) {
  if (!value.is_string()) return "Other / Misc";
  // Broad categories are tried first and returned in their own spelling, whatever case the model
  // used. A narrow name gives its category: " Invoice " becomes "invoice" and then "Financial".
  const std::string wanted = ascii_lower(trim(value.get<std::string>()));
  for (const char* category : kDocumentTypes)
    if (ascii_lower(category) == wanted) return category;
  for (const auto& narrow : narrow_types())
    if (narrow.name == wanted) return std::string(narrow.category);
  return "Other / Misc";
}

std::string normalise_status(const Record& value) {
  if (!value.is_string()) return "unknown";
  const std::string wanted = ascii_lower(trim(value.get<std::string>()));
  for (const auto& [from, to] : status_map())
    if (from == wanted) return std::string(to);
  return "unknown";
}

Record normalise_expiry_year(const Record& value) {
  if (value.is_null()) return nullptr;
  const auto year = to_integer(value);
  // An unreadable year and one out of range end the same way: 1899 and "soon" both give null,
  // while 1900 and 2200 are kept.
  if (!year || *year < kMinExpiryYear || *year > kMaxExpiryYear) return nullptr;
  return *year;
}

}  // namespace kavrel::tagging
