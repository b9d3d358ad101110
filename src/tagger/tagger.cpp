#include "tagger/tagger.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <map>
#include <mutex>
#include <string_view>
#include <thread>
#include <vector>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include <fmt/core.h>
#include <spdlog/spdlog.h>

#include "common/cancellation.h"
#include "common/failure_details.h"
#include "extract/raster.h"
#include "common/text.h"
#include "tagger/json_repair.h"
#include "tagger/answer_grammar.h"

namespace kavrel {

namespace {

using Record = LLMTagger::Record;

constexpr int kDefaultContextSize = 8192;
constexpr int kInferenceThreads = 4;
constexpr int kDefaultMaxTokens = 1024;
constexpr long kDefaultTruncateChars = 5000;
constexpr std::size_t kSummaryCut = 200;
constexpr std::size_t kErrorCut = 100;
constexpr double kHeadShare = 0.75;
constexpr std::string_view kTruncationMarker = "\n...[truncated]...\n";
constexpr std::int64_t kMinExpiryYear = 1900;
constexpr std::int64_t kMaxExpiryYear = 2200;
constexpr std::string_view kFence = "```";

const std::array<const char*, 8> kListFields = {
    "tags",          "keywords",         "people_mentioned", "client_or_org",
    "location_hint", "monetary_amounts", "email_addresses",  "phone_numbers"};

const std::array<const char*, 11> kCategories = {"Financial",
                                                 "Identity & Legal",
                                                 "Professional",
                                                 "Academic & Educational",
                                                 "Reports & Analysis",
                                                 "Medical & Health",
                                                 "Technical & Code",
                                                 "Media & Creative",
                                                 "Personal & Correspondence",
                                                 "Property & Ownership",
                                                 "Other / Misc"};

struct NarrowType {
  std::string_view name;
  std::string_view category;
};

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

// ---- text helpers (lengths and cuts count code points, as the prompts do) ----

// Length of the UTF-8 sequence starting at i; a byte that starts no
// well-formed sequence counts as one character on its own.
std::size_t sequence_length(std::string_view s, std::size_t i) {
  const auto b = static_cast<unsigned char>(s[i]);
  std::size_t len = b < 0x80                   ? 1
                    : (b >= 0xC2 && b <= 0xDF) ? 2
                    : (b >= 0xE0 && b <= 0xEF) ? 3
                    : (b >= 0xF0 && b <= 0xF4) ? 4
                                               : 1;
  if (i + len > s.size()) return 1;
  for (std::size_t k = 1; k < len; ++k)
    if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return 1;
  return len;
}

std::vector<std::size_t> char_offsets(std::string_view s) {
  std::vector<std::size_t> offsets;
  offsets.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); i += sequence_length(s, i)) offsets.push_back(i);
  return offsets;
}

std::string first_chars(std::string_view s, std::size_t n) {
  std::size_t i = 0;
  for (std::size_t count = 0; i < s.size() && count < n; ++count) i += sequence_length(s, i);
  return std::string(s.substr(0, i));
}

bool starts_with(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }
bool ends_with(std::string_view s, std::string_view p) {
  return s.size() >= p.size() && s.substr(s.size() - p.size()) == p;
}

std::string file_name_of(const std::string& path) {
  std::string_view p = path;
  while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
  const auto slash = p.rfind('/');
  return std::string(slash == std::string_view::npos ? p : p.substr(slash + 1));
}

std::string stem_of(const std::string& path) {
  return std::filesystem::path(file_name_of(path)).stem().string();
}

std::string dump_for_log(const Record& value) {
  return value.dump(-1, ' ', false, Record::error_handler_t::replace);
}

// How a value is written where text is needed: True/False/None, shortest decimals.
std::string text_form(const Record& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_boolean()) return v.get<bool>() ? "True" : "False";
  if (v.is_null()) return "None";
  if (v.is_number_float()) {
    const double d = v.get<double>();
    if (std::isnan(d)) return "nan";
    if (std::isinf(d)) return d > 0 ? "inf" : "-inf";
  }
  return dump_for_log(v);
}

// Python's names for the kinds of values, as the log has always printed them.
std::string kind_of(const Record& v) {
  switch (v.type()) {
    case Record::value_t::array:
      return "list";
    case Record::value_t::string:
      return "str";
    case Record::value_t::boolean:
      return "bool";
    case Record::value_t::null:
      return "NoneType";
    case Record::value_t::number_float:
      return "float";
    case Record::value_t::number_integer:
    case Record::value_t::number_unsigned:
      return "int";
    case Record::value_t::object:
      return "dict";
    default:
      return "other";
  }
}

void append_u_escape(std::string& out, unsigned unit) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += "\\u";
  for (int shift = 12; shift >= 0; shift -= 4) out += kHex[(unit >> shift) & 0xF];
}

// One JSON string literal holding only printable ASCII.
std::string encode_content(std::string_view text) {
  std::string out = "\"";
  out.reserve(text.size() + 2);
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t len = sequence_length(text, i);
    const auto b = static_cast<unsigned char>(text[i]);
    if (len == 1 && b < 0x80) {
      switch (b) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        default:
          if (b < 0x20 || b == 0x7F)
            append_u_escape(out, b);
          else
            out += static_cast<char>(b);
      }
    } else if (len == 1) {
      append_u_escape(out, 0xFFFD);  // a byte that is not UTF-8
    } else {
      std::uint32_t cp = b & (len == 2 ? 0x1F : len == 3 ? 0x0F : 0x07);
      for (std::size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
      if (cp >= 0x10000) {
        cp -= 0x10000;
        append_u_escape(out, 0xD800 + (cp >> 10));
        append_u_escape(out, 0xDC00 + (cp & 0x3FF));
      } else {
        append_u_escape(out, cp);
      }
    }
    i += len;
  }
  out += '"';
  return out;
}

std::string join_lines(const std::vector<std::string>& lines) {
  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i) out += '\n';
    out += lines[i];
  }
  return out;
}

int config_int(const Config& config, const char* key, int fallback) {
  const auto it = config.find(key);
  if (it == config.end() || !it->is_number_integer()) return fallback;
  return it->get<int>();
}

// ---- the grammar of an answer ----

// The most each field may hold when the token budget allows it, and the least
// a tight budget cuts it to before anything is left out. Summary and keywords
// weigh most: they are what search finds and what the window shows first.
struct FieldBounds {
  std::string_view key;
  AnswerKind kind;
  int max_chars;
  int min_chars;
  double weight;
};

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

// The record's keys in its order, each with the kind its normalisation keeps.
std::vector<AnswerField> answer_fields() {
  std::vector<AnswerField> fields;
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
    if (key == "document_type") {
      for (const char* category : kCategories) f.choices.emplace_back(category);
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
  const std::string wanted = ascii_lower(trim(value.get<std::string>()));
  for (const char* category : kCategories)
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

std::optional<std::int64_t> to_integer(const Record& value) {
  if (value.is_boolean()) return value.get<bool>() ? 1 : 0;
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
    if (s.empty() || s.front() == '+') return std::nullopt;
    std::int64_t n = 0;
    const char* last = s.data() + s.size();
    const auto r = std::from_chars(s.data(), last, n);
    if (r.ec != std::errc() || r.ptr != last) return std::nullopt;
    return n;
  }
  return std::nullopt;
}

Record normalise_expiry_year(const Record& value) {
  if (value.is_null()) return nullptr;
  const auto year = to_integer(value);
  if (!year || *year < kMinExpiryYear || *year > kMaxExpiryYear) return nullptr;
  return *year;
}

// ---- the prompts ----

std::vector<std::string> text_prompt_lines(const std::string& filename, const std::string& content) {
  return {
      "Respond with ONLY a JSON object. No explanation. No backticks. No markdown.",
      "",
      "You are a document metadata generator. Analyze the following file content and return ONLY a valid "
      "JSON "
      "object with the specified fields.",
      "",
      "Filename: " + filename,
      "",
      "The file content is provided below as a JSON-encoded string. Decode it before analyzing.",
      "Content starts after the marker <<<CONTENT_START>>> and ends at <<<CONTENT_END>>>.",
      "",
      "<<<CONTENT_START>>>",
      content,
      "<<<CONTENT_END>>>",
      "",
      "Required JSON format:",
      "{",
      R"~(  "summary": "One or two sentence plain English description (max 200 chars)",)~",
      R"~(  "document_type": "One of: Financial|Identity & Legal|Professional|Academic & Educational|Reports & Analysis|Medical & Health|Technical & Code|Media & Creative|Personal & Correspondence|Property & Ownership|Other / Misc",)~",
      R"~(  "tags": ["tag1", "tag2", "tag3", "tag4", "tag5", "tag6"],)~",
      R"~(  "keywords": ["word1", "word2", "word3", "word4", "word5", "word6", "word7", "word8", "word9", "word10", "word11", "word12"],)~",
      R"~(  "date_hint": "YYYY or YYYY-MM or YYYY-MM-DD or null",)~",
      R"~(  "people_mentioned": ["Person Name 1", "Person Name 2"],)~",
      R"~(  "client_or_org": ["Company Name 1", "Organization Name 2"],)~",
      R"~(  "location_hint": ["City Name", "Country Name", "Address"],)~",
      R"~(  "status_hint": "One of: draft|final|signed|expired|unknown",)~",
      "  \"monetary_amounts\": [\"$4,200\", \"\u20AC500\", \"\u00A31,000\", \"CHF 2,500\", \"5000 USD\"],",
      R"~(  "email_addresses": ["user@example.com", "contact@company.com"],)~",
      R"~(  "phone_numbers": ["+1-555-0100", "(212) 555-1234"],)~",
      R"~(  "language": "English",)~",
      R"~(  "project_name": "Project Alpha or null",)~",
      R"~(  "expiry_year": 2027)~",
      "}",
      "",
      "Rules:",
      "1. Return ONLY raw JSON - no markdown code blocks, no explanation, no extra text",
      "2. Summary must be concise (max 200 characters)",
      "3. Tags: 3-8 short descriptive tags",
      "4. Keywords: 5-12 important words/phrases from the content",
      R"~(5. Date hint: Use YYYY (e.g., "2024"), YYYY-MM (e.g., "2024-03"), or YYYY-MM-DD (e.g., "2024-03-15"). Return the most precise format available, or null if no date found)~",
      "6. People mentioned: Extract full names when possible, use empty list if none",
      "7. For document_type, choose the best fit from the list provided",
      "8. client_or_org: Extract company, institution, or organization names. Use empty list if none.",
      "9. location_hint: Extract city names, countries, or full addresses. Use empty list if none.",
      R"~(10. status_hint: Determine document status. Use "draft" for unsigned/unfinished, "final" for completed/paid/approved/active, "signed" for executed documents, "expired" for terminated/overdue/revoked/cancelled, "unknown" if unclear.)~",
      "11. monetary_amounts: Include currency symbol or ISO code and full formatting (e.g. \"$1,200\", "
      "\"\u20AC500\", \"CHF 2,500\", \"5000 AED\"). Use empty list if none.",
      "12. email_addresses: Extract complete email addresses. Use empty list if none.",
      "13. phone_numbers: Extract complete phone numbers. Use empty list if none.",
      R"~(14. language: Identify the primary language of the document (e.g., "English", "French", "German", "Spanish", "Arabic"))~",
      "15. project_name: For contracts/legal docs use case or matter name; for invoices use PO or job "
      "reference; for "
      "technical docs use the system or module name. Return null if none identifiable.",
      R"~(16. expiry_year: Extract the expiry or expiration year as a 4-digit integer. Look for "expires", "valid until", "expiry date", "exp.", "not valid after", "renew by", "termination date". For passports, visas, certificates, warranties, and contracts, pay close attention to end dates. Return null if no expiry found.)~",
      "17. In addition to the general tags, add a tag that represents the original narrow document type "
      "(e.g., "
      "'invoice', 'passport', 'contract', 'resume', 'certificate', 'visa') if you can clearly identify it "
      "from the "
      "content.",
      "",
      "Respond with ONLY a JSON object. No explanation. No backticks. No markdown.",
      "",
      "JSON:",
  };
}

std::vector<std::string> vision_prompt_lines(const std::string& filename) {
  return {
      "Respond with ONLY a JSON object. No explanation. No backticks. No markdown.",
      "",
      "You are analyzing an image file named '" + filename + "'.",
      "",
      "Please describe this image and return ONLY a valid JSON object with the following fields:",
      "",
      "{",
      R"~(  "summary": "A brief description of what this image shows (max 200 chars)",)~",
      R"~(  "document_type": "One of: Financial|Identity & Legal|Professional|Academic & Educational|Reports & Analysis|Medical & Health|Technical & Code|Media & Creative|Personal & Correspondence|Property & Ownership|Other / Misc",)~",
      R"~(  "tags": ["tag1", "tag2", "tag3", "tag4", "tag5"],)~",
      R"~(  "keywords": ["word1", "word2", "word3", "word4", "word5"],)~",
      R"~(  "date_hint": "YYYY or YYYY-MM or YYYY-MM-DD or null if no date visible",)~",
      R"~(  "people_mentioned": ["names of any people visible, or empty list"],)~",
      R"~(  "client_or_org": ["company names visible on documents or logos, or empty list"],)~",
      R"~(  "location_hint": ["cities, countries, or addresses visible, or empty list"],)~",
      R"~(  "status_hint": "One of: draft|final|signed|expired|unknown (based on visible document status if applicable)",)~",
      R"~(  "monetary_amounts": ["monetary values visible on receipts or invoices, or empty list"],)~",
      R"~(  "email_addresses": ["email addresses visible in the image, or empty list"],)~",
      R"~(  "phone_numbers": ["phone numbers visible in the image, or empty list"],)~",
      R"~(  "language": "Primary language of any visible text (e.g., English, French, German, Spanish)",)~",
      R"~(  "project_name": "Name of any project, event, or case if identifiable, otherwise null",)~",
      R"~(  "expiry_year": 2027)~",
      "}",
      "",
      "Rules:",
      "1. Return ONLY raw JSON - no markdown code blocks, no explanation",
      "2. Summary: describe the main subject, objects, and context",
      "3. Document type: photo for general photos, passport for ID documents, invoice for invoices, etc.",
      R"~(4. Tags: descriptive tags about content (e.g., "landscape", "portrait", "document", "screenshot"))~",
      "5. Keywords: important visible text or objects",
      "6. Date hint: use YYYY, YYYY-MM, or YYYY-MM-DD for any date visible in the image; null otherwise",
      "7. People mentioned: names from visible text or recognized individuals",
      "8. client_or_org: extract organization names from visible documents or logos",
      "9. location_hint: extract location information from visible text",
      R"~(10. status_hint: look for words like "draft", "final", "signed", "expired", "paid", "approved" on documents)~",
      "11. monetary_amounts: extract prices, totals, or amounts including currency symbol or ISO code",
      "12. email_addresses: extract complete email addresses visible in the image",
      "13. phone_numbers: extract complete phone numbers visible in the image",
      "14. language: identify language of any visible text",
      "15. project_name: look for project names, case numbers, PO references, or event names",
      "16. expiry_year: look for expiry/valid-until dates on passports, IDs, certificates, cards. Return the "
      "4-digit "
      "year as an integer, or null if not visible.",
      "17. In addition to the general tags, add a tag that represents the original narrow document type "
      "(e.g., "
      "'invoice', 'passport', 'contract', 'resume', 'certificate', 'visa') if you can clearly identify it "
      "from the "
      "content.",
      "",
      "Respond with ONLY a JSON object. No explanation. No backticks. No markdown.",
      "",
      "JSON:",
  };
}

constexpr const char* kVisionSystemMessage =
    "You are a document metadata generator. Analyze the image and return only valid JSON. Respond with ONLY "
    "a "
    "JSON object. No explanation. No backticks. No markdown.";
constexpr const char* kRetrySystemMessage = "Return only valid JSON. No explanation.";
constexpr const char* kRetryPrompt =
    R"~(Describe this image. Return ONLY this JSON with no other text: {"summary":"one sentence description","document_type":"photo","tags":["tag1","tag2","tag3"],"keywords":["word1","word2","word3"],"date_hint":null,"people_mentioned":[],"client_or_org":[],"location_hint":[],"status_hint":"unknown","monetary_amounts":[],"email_addresses":[],"phone_numbers":[],"language":"English","project_name":null,"expiry_year":null})~";

std::vector<ChatMessage> image_messages(const char* system_text, const RgbImage& raster,
                                        const std::string& prompt) {
  return {ChatMessage{"system", {ChatPart{ChatPart::Kind::text, system_text, {}}}},
          ChatMessage{"user",
                      {ChatPart{ChatPart::Kind::raster, {}, raster}, ChatPart{ChatPart::Kind::text, prompt, {}}}}};
}

std::string year_for_log(const Record& year) { return year.is_null() ? "None" : text_form(year); }

std::size_t list_size(const Record& record, const char* key) {
  const auto it = record.find(key);
  return it != record.end() && it->is_array() ? it->size() : 0;
}

}  // namespace

// ---- construction and model life ----

LLMTagger::LLMTagger(const std::string& model_path, const std::string& vision_model_path,
                     const std::string& vision_projector_path, bool use_gpu, int gpu_layers,
                     const Config& config)
    : LLMTagger(nullptr, model_path, vision_model_path, vision_projector_path, use_gpu, gpu_layers, config) {}

LLMTagger::LLMTagger(std::shared_ptr<ModelBackend> backend, const std::string& model_path,
                     const std::string& vision_model_path, const std::string& vision_projector_path,
                     bool use_gpu, int gpu_layers, const Config& config, const GpuProbe& probe)
    : config_(config.is_object() ? config : Config::object()),
      backend_(backend ? std::move(backend) : make_llama_backend()),
      model_path_(model_path),
      vision_model_path_(vision_model_path),
      vision_projector_path_(vision_projector_path),
      use_gpu_(use_gpu),
      gpu_layers_(use_gpu ? gpu_layers : 0) {
  if (use_gpu_ && gpu_layers_ == 0) gpu_layers_ = _auto_gpu_layers(probe);
  _load_model();
  if (vision_configured())
    _load_vision_model();
  else
    spdlog::info("No vision model configured");
}

LLMTagger::~LLMTagger() = default;

int LLMTagger::_auto_gpu_layers(const GpuProbe& probe) const {
  const std::optional<GpuInfo> gpu = probe ? probe() : std::nullopt;
  if (!gpu || gpu->vram_gb < GPU_MIN_VRAM_GB) return 0;
  auto optional_path = [](const std::string& p) {
    return p.empty() ? std::nullopt : std::optional<std::filesystem::path>(p);
  };
  return auto_calc_gpu_layers(gpu->vram_gb, model_path_, optional_path(vision_model_path_),
                              optional_path(vision_projector_path_));
}

int LLMTagger::inference_threads() {
  // Four, but never more than the machine has: llama.cpp's threads wait for each other at
  // every step, and a thread without a core of its own makes every other one wait.
  const unsigned cores = std::thread::hardware_concurrency();
  return cores == 0 ? kInferenceThreads : std::min(kInferenceThreads, static_cast<int>(cores));
}

int LLMTagger::context_size() const { return config_int(config_, "context_size", kDefaultContextSize); }
int LLMTagger::max_tokens() const { return config_int(config_, "max_tokens", kDefaultMaxTokens); }
bool LLMTagger::constrained_answers() const {
  const auto it = config_.find("constrained_answers");
  return it == config_.end() || !it->is_boolean() || it->get<bool>();
}

AnswerGrammar LLMTagger::_answer_grammar(int max_tokens) {
  // Fitting the bounds to the budget takes milliseconds; every answer asks
  // again with the same few budgets.
  static std::mutex mutex;
  static std::map<int, AnswerGrammar> built;
  std::lock_guard lock(mutex);
  auto it = built.find(max_tokens);
  if (it == built.end())
    it = built.emplace(max_tokens, build_answer_grammar(answer_fields(),
                                                        static_cast<std::size_t>(std::max(0, max_tokens))))
             .first;
  return it->second;
}

void LLMTagger::constrain(CompletionSettings& settings) const {
  if (constrained_answers()) settings.grammar = _answer_grammar(settings.max_tokens).gbnf;
}
long LLMTagger::text_truncate_chars() const {
  const auto it = config_.find("text_truncate_chars");
  if (it == config_.end() || !it->is_number_integer()) return kDefaultTruncateChars;
  return it->get<long>();
}

LLMTagger::FilesState LLMTagger::files_state(std::initializer_list<const std::string*> paths) {
  FilesState state;
  for (const std::string* path : paths) {
    std::error_code ec;
    const auto size = std::filesystem::file_size(*path, ec);
    const bool present = !ec;
    const auto modified =
        present ? std::filesystem::last_write_time(*path, ec) : std::filesystem::file_time_type{};
    state.emplace_back(present, present ? size : 0, ec ? std::filesystem::file_time_type{} : modified);
  }
  return state;
}

bool LLMTagger::load_due(const Attempts& attempts, const FilesState& now) const {
  // A missing file is looked for again at every chance (it costs a look at
  // the disk); a file that did not load waits for the schedule or a change.
  return !attempts.failed_with || *attempts.failed_with != now || attempts.missing ||
         std::chrono::steady_clock::now() >= attempts.failed_at + retry_.after(attempts.failures);
}

void LLMTagger::record_failure(Attempts& attempts, bool missing) {
  {
    std::lock_guard lock(state_mutex_);
    attempts.missing = missing;
    attempts.failures = missing ? 0 : attempts.failures + 1;
    attempts.failed_at = std::chrono::steady_clock::now();
    attempts.failed_at_wall = std::chrono::system_clock::now();
  }
  if (!missing)
    spdlog::warn("The {} model is tried again in {} s, or at once when its file changes",
                 &attempts == &text_attempts_ ? "text" : "vision",
                 std::chrono::duration_cast<std::chrono::seconds>(retry_.after(attempts.failures)).count());
}

LLMTagger::ModelState LLMTagger::model_state(ModelKind kind) const {
  ModelState result;
  const bool text = kind == ModelKind::text;
  if (text ? is_loaded() : is_vision_loaded()) {
    result.state = LoadState::loaded;
    return result;
  }
  if (!text && !vision_configured()) {
    result.state = LoadState::not_configured;
    return result;
  }
  std::lock_guard lock(state_mutex_);
  const Attempts& attempts = text ? text_attempts_ : vision_attempts_;
  if (!attempts.failed_with) return result;
  result.state = attempts.missing ? LoadState::missing : LoadState::failed;
  result.next_try = attempts.failed_at_wall + std::chrono::duration_cast<std::chrono::system_clock::duration>(
                                                  retry_.after(attempts.failures));
  return result;
}

void LLMTagger::_load_model() {
  // Taken before the attempt, so a file replaced during the load is tried again.
  {
    std::lock_guard lock(state_mutex_);
    text_attempts_.failed_with = files_state({&model_path_});
  }
  std::error_code ec;
  if (!std::filesystem::exists(model_path_, ec)) {
    if (!text_attempts_.missing || text_attempts_.failures > 0)
      spdlog::error("Model file not found: {}", model_path_);
    record_failure(text_attempts_, true);
    return;
  }
  spdlog::info("Loading text model from {}", model_path_);
  spdlog::info("GPU: {}, Layers: {}", use_gpu_ ? "True" : "False", gpu_layers_);
  TextModelSettings settings;
  settings.model_path = model_path_;
  settings.context_size = context_size();
  settings.gpu_layers = gpu_layers_;
  settings.threads = inference_threads();
  try {
    model_ = backend_->load_text_model(settings);
    text_loaded_ = model_ != nullptr;
    if (model_) {
      std::lock_guard lock(state_mutex_);
      text_attempts_ = {};
      spdlog::info("Text model loaded successfully");
      return;
    }
  } catch (const std::exception& e) {
    spdlog::error("Failed to load text model: {}", e.what());
  }
  record_failure(text_attempts_, false);
}

void LLMTagger::_load_vision_model() {
  {
    std::lock_guard lock(state_mutex_);
    vision_attempts_.failed_with = files_state({&vision_model_path_, &vision_projector_path_});
  }
  const bool report = !vision_attempts_.missing || vision_attempts_.failures > 0;
  std::error_code ec;
  if (vision_model_path_.empty() || !std::filesystem::exists(vision_model_path_, ec)) {
    if (report)
      spdlog::error("Vision model file not found: {}", vision_model_path_.empty() ? "None" : vision_model_path_);
    record_failure(vision_attempts_, true);
    return;
  }
  if (vision_projector_path_.empty() || !std::filesystem::exists(vision_projector_path_, ec)) {
    if (report)
      spdlog::error("Vision projector file not found: {}",
                    vision_projector_path_.empty() ? "None" : vision_projector_path_);
    record_failure(vision_attempts_, true);
    return;
  }
  spdlog::info("Loading vision model from {}", vision_model_path_);
  spdlog::info("Loading vision projector from {}", vision_projector_path_);
  spdlog::info("GPU: {}, Layers: {}", use_gpu_ ? "True" : "False", gpu_layers_);
  VisionModelSettings settings;
  settings.model_path = vision_model_path_;
  settings.projector_path = vision_projector_path_;
  settings.gpu_layers = gpu_layers_;
  settings.threads = inference_threads();
  try {
    vision_model_ = backend_->load_vision_model(settings);
    vision_loaded_ = vision_model_ != nullptr;
    if (vision_model_) {
      std::lock_guard lock(state_mutex_);
      vision_attempts_ = {};
      spdlog::info("Vision model loaded successfully");
      return;
    }
  } catch (const std::exception& e) {
    spdlog::error("Failed to load vision model: {}", e.what());
  }
  record_failure(vision_attempts_, false);
}

void LLMTagger::unload_models() {
  if (!model_ && !vision_model_) return;
  if (model_) {
    spdlog::info("Unloading text model (idle)");
    text_loaded_ = false;
    model_.reset();
  }
  if (vision_model_) {
    spdlog::info("Unloading vision model (idle)");
    vision_loaded_ = false;
    vision_model_.reset();
  }
#if defined(__GLIBC__)
  // Hand freed heap pages back now rather than at some later allocation.
  malloc_trim(0);
#endif
}

void LLMTagger::ensure_loaded(bool text, bool vision) {
  if (text && !model_ && load_due(text_attempts_, files_state({&model_path_}))) _load_model();
  if (vision && vision_configured() && !vision_model_ &&
      load_due(vision_attempts_, files_state({&vision_model_path_, &vision_projector_path_})))
    _load_vision_model();
}

Record LLMTagger::get_model_info() const {
  Record info = Record::object();
  info["text_model_loaded"] = is_loaded();
  info["vision_model_loaded"] = is_vision_loaded();
  info["text_model_path"] = model_path_.empty() ? Record(nullptr) : Record(model_path_);
  info["vision_model_path"] = vision_model_path_.empty() ? Record(nullptr) : Record(vision_model_path_);
  info["use_gpu"] = use_gpu_;
  info["gpu_layers"] = gpu_layers_;
  const auto it = config_.find("context_size");
  info["context_size"] = it != config_.end() ? Record(*it) : Record(kDefaultContextSize);
  return info;
}

// ---- the record and its normalisation ----

const Record& LLMTagger::DEFAULT_RESPONSE() {
  static const Record defaults = [] {
    Record r = Record::object();
    r["summary"] = "Could not parse LLM response";
    r["document_type"] = "Other / Misc";
    r["tags"] = Record::array();
    r["keywords"] = Record::array();
    r["date_hint"] = nullptr;
    r["people_mentioned"] = Record::array();
    r["client_or_org"] = Record::array();
    r["location_hint"] = Record::array();
    r["status_hint"] = "unknown";
    r["monetary_amounts"] = Record::array();
    r["email_addresses"] = Record::array();
    r["phone_numbers"] = Record::array();
    r["language"] = "English";
    r["project_name"] = nullptr;
    r["expiry_year"] = nullptr;
    return r;
  }();
  return defaults;
}

std::string LLMTagger::_middle_out_truncate(const std::string& text, long max_chars) {
  const std::vector<std::size_t> offsets = char_offsets(text);
  const long length = static_cast<long>(offsets.size());
  if (length <= max_chars) return text;
  const long limit = std::max(0L, max_chars);
  const long head = static_cast<long>(std::floor(static_cast<double>(limit) * kHeadShare));
  const long tail = limit - head;
  std::string out = text.substr(0, offsets[static_cast<std::size_t>(head)]);
  out += kTruncationMarker;
  if (tail > 0) out += text.substr(offsets[static_cast<std::size_t>(length - tail)]);
  return out;
}

std::string LLMTagger::_build_prompt(const std::string& file_path, const std::string& extracted_text) const {
  const std::string content = encode_content(_middle_out_truncate(extracted_text, text_truncate_chars()));
  return join_lines(text_prompt_lines(file_name_of(file_path), content));
}

std::string LLMTagger::_build_vision_prompt(const std::string& image_path) {
  return join_lines(vision_prompt_lines(file_name_of(image_path)));
}

std::string LLMTagger::_clean_json_string(const std::string& json_str) {
  std::string out;
  out.reserve(json_str.size());
  for (std::size_t i = 0; i < json_str.size(); ++i) {
    if (json_str[i] == ',') {
      std::size_t j = i + 1;
      while (j < json_str.size() && is_ascii_space(json_str[j])) ++j;
      if (j < json_str.size() && (json_str[j] == '}' || json_str[j] == ']')) {
        i = j - 1;  // drop the comma and the white space before the bracket
        continue;
      }
    }
    out += json_str[i];
  }
  return out;
}

std::string LLMTagger::_balance_braces(const std::string& answer) {
  if (answer.empty() || answer.back() == '}') return answer;
  const auto open = std::count(answer.begin(), answer.end(), '{');
  const auto close = std::count(answer.begin(), answer.end(), '}');
  return open > close ? answer + std::string(static_cast<std::size_t>(open - close), '}') : answer;
}

Record LLMTagger::_parse_response(const std::string& response_text, const std::string& file_path,
                                  bool is_image) const {
  const std::string name = file_name_of(file_path);
  const std::string stem = to_valid_utf8(stem_of(file_path));
  auto unable_to_process = [&] {
    Record r = DEFAULT_RESPONSE();
    r["summary"] = "Unable to process: " + stem;
    r["keywords"] = Record::array({stem});
    if (is_image) r["document_type"] = "Other / Misc";
    return r;
  };

  if (trim(response_text).empty()) {
    spdlog::error("Empty response from model for {}", name);
    return unable_to_process();
  }

  std::string text = trim(response_text);
  if (starts_with(text, "```json"))
    text.erase(0, 7);
  else if (starts_with(text, kFence))
    text.erase(0, 3);
  if (ends_with(text, kFence)) text.erase(text.size() - 3);
  text = trim(text);

  const auto first = text.find('{');
  const auto last = text.rfind('}');
  std::string candidate = (first != std::string::npos && last != std::string::npos && last > first)
                              ? text.substr(first, last - first + 1)
                              : text;
  candidate = _clean_json_string(candidate);

  Record parsed;
  try {
    parsed = repair_json(candidate);
  } catch (const JsonSyntaxError& e) {
    spdlog::error("Failed to parse {} JSON response: {}", name, e.what());
    spdlog::error("Raw response for: {}", response_text);
    return unable_to_process();
  }

  if (!parsed.is_object()) {
    spdlog::warn("LLM returned non-dictionary JSON for {}: {}", name, kind_of(parsed));
    if (parsed.is_array() && !parsed.empty() && parsed.front().is_object()) {
      Record first_object = std::move(parsed.front());
      parsed = std::move(first_object);
      spdlog::warn("Using first dictionary from returned array");
    } else {
      spdlog::error("Could not recover a dict from LLM response");
      return DEFAULT_RESPONSE();
    }
  }

  Record r = DEFAULT_RESPONSE();
  for (auto& [key, value] : parsed.items()) r[key] = std::move(value);

  // Every list field ends up a list of at most MAX_ARRAY_ITEMS items.
  for (const char* field : kListFields) {
    Record& list = r[field];
    if (!list.is_array()) {
      list = Record::array();
    } else if (list.size() > static_cast<std::size_t>(MAX_ARRAY_ITEMS)) {
      spdlog::debug("Truncating oversized '{}' array from {} to {} items", field, list.size(),
                    MAX_ARRAY_ITEMS);
      list.erase(list.begin() + MAX_ARRAY_ITEMS, list.end());
    }
  }

  if (!r["summary"].is_string()) r["summary"] = first_chars(text_form(r["summary"]), kSummaryCut);
  r["document_type"] = normalise_document_type(r["document_type"]);
  if (!r["date_hint"].is_null()) r["date_hint"] = text_form(r["date_hint"]);
  r["status_hint"] = normalise_status(r["status_hint"]);
  if (!r["language"].is_string()) r["language"] = "English";
  if (!r["project_name"].is_null() && !r["project_name"].is_string()) r["project_name"] = nullptr;
  r["expiry_year"] = normalise_expiry_year(r["expiry_year"]);
  if (r["keywords"].empty()) r["keywords"] = Record::array({stem});

  spdlog::debug("Successfully parsed response: {}", dump_for_log(r));
  return r;
}

// ---- tagging ----

Record LLMTagger::tag_text_file(const std::string& file_path, const std::string& extracted_text) {
  if (!is_loaded()) throw ModelUnavailableError(ModelKind::text);
  const std::string stem = to_valid_utf8(stem_of(file_path));
  if (extracted_text.empty()) {
    spdlog::debug("Empty content for {}", file_path);
    Record r = DEFAULT_RESPONSE();
    r["summary"] = "No text content available";
    r["keywords"] = Record::array({stem});
    return r;
  }
  try {
    const std::string prompt = _build_prompt(file_path, extracted_text);
    const std::string name = file_name_of(file_path);
    spdlog::info("Tagging text file: {}", name);

    CompletionSettings settings;
    settings.max_tokens = max_tokens();
    settings.temperature = 0.1f;
    settings.top_p = 0.95f;
    settings.stop = {std::string(kFence)};
    settings.frequency_penalty = 0.0f;
    settings.presence_penalty = 0.0f;
    settings.cancel = current_stop_token();
    constrain(settings);
    const std::string answer = _balance_braces(trim(model_->complete(prompt, settings)));
    spdlog::debug("Generated response: {}...", first_chars(answer, kSummaryCut));

    Record r = _parse_response(answer, file_path, false);
    r["file_name"] = name;
    r["file_path"] = file_path;
    spdlog::info(
        "Successfully tagged {}: Type={}, Tags={}, Keywords={}, Client/Org={}, Status={}, ExpiryYear={}",
        name, text_form(r["document_type"]), list_size(r, "tags"), list_size(r, "keywords"),
        list_size(r, "client_or_org"), text_form(r["status_hint"]), year_for_log(r["expiry_year"]));
    return r;
  } catch (const std::exception& e) {
    log_failure(fmt::format("Error tagging file {}: {}", file_path, e.what()), e);
    Record r = DEFAULT_RESPONSE();
    r["summary"] = "Error during processing: " + to_valid_utf8(first_chars(e.what(), kErrorCut));
    r["keywords"] = Record::array({stem});
    return r;
  }
}

Record LLMTagger::tag_image(const std::string& file_path, const VisionPicture& picture) {
  const std::string stem = to_valid_utf8(stem_of(file_path));
  if (!is_vision_loaded()) throw ModelUnavailableError(ModelKind::vision);
  try {
    const std::string name = file_name_of(file_path);
    spdlog::info("Processing image: {}", name);
    if (picture.raster.pixels.empty())
      throw std::runtime_error(picture.error.empty() ? "no picture to show the model" : picture.error);
    const std::string prompt = _build_vision_prompt(file_path);

    CompletionSettings settings;
    settings.max_tokens = max_tokens();
    settings.temperature = 0.1f;
    settings.top_p = 0.95f;
    settings.stop = {std::string(kFence)};
    settings.cancel = current_stop_token();
    constrain(settings);
    std::string answer;
    {
      const auto silenced = _suppress_stderr();
      answer = trim(vision_model_->chat(image_messages(kVisionSystemMessage, picture.raster, prompt), settings));
    }

    if (answer.empty()) {
      CompletionSettings retry;
      retry.max_tokens = 400;
      retry.temperature = 0.3f;
      retry.cancel = current_stop_token();
      constrain(retry);
      const auto silenced = _suppress_stderr();
      answer = trim(vision_model_->chat(image_messages(kRetrySystemMessage, picture.retry_raster, kRetryPrompt), retry));
    }

    answer = _balance_braces(answer);
    spdlog::debug("Vision model response: {}...", first_chars(answer, kSummaryCut));
    Record r = _parse_response(answer, file_path, true);
    r["file_name"] = name;
    r["file_path"] = file_path;
    spdlog::info("Successfully tagged image {}: Type={}, Tags={}, Keywords={}, Client/Org={}, ExpiryYear={}",
                 name, text_form(r["document_type"]), list_size(r, "tags"), list_size(r, "keywords"),
                 list_size(r, "client_or_org"), year_for_log(r["expiry_year"]));
    return r;
  } catch (const std::exception& e) {
    log_failure(fmt::format("Error tagging image {}: {}", file_path, e.what()), e);
    Record r = DEFAULT_RESPONSE();
    r["summary"] = "Error processing image: " + to_valid_utf8(first_chars(e.what(), kErrorCut));
    r["keywords"] = Record::array({stem});
    return r;
  }
}

// ---- standard-error silencer ----

LLMTagger::StderrSilencer::StderrSilencer() noexcept {
  std::fflush(stderr);
  const int saved = ::fcntl(2, F_DUPFD_CLOEXEC, 0);
  if (saved < 0) return;  // no usable descriptor 2: run unsilenced
  const int null_fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (null_fd < 0) {
    ::close(saved);
    return;
  }
  if (::dup2(null_fd, 2) < 0) {
    ::close(null_fd);
    ::close(saved);
    return;
  }
  ::close(null_fd);
  saved_fd_ = saved;
}

LLMTagger::StderrSilencer::~StderrSilencer() {
  if (saved_fd_ < 0) return;
  std::fflush(stderr);
  (void)::dup2(saved_fd_, 2);  // a failed restore is ignored: the call itself succeeded
  ::close(saved_fd_);
}

}  // namespace kavrel
