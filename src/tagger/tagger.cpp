/*
 * Turns a file's text, or a decoded picture, into a tag metadata record by asking a local model
 * and normalising its answer. Both tagging paths build a prompt, fill the completion settings, ask
 * the model and close open braces; _parse_response then cuts out the JSON, repairs it and lays it
 * over a copy of the default record. The answer is loose input, so the parser converts or replaces
 * wrong types in the fields it normalises. A model that is not loaded throws before the try block,
 * while standard exceptions raised inside it end as a fallback record.
 */
#include "tagger/tagger.h"

#include <algorithm>
#include <cstdio>
#include <string_view>
#include <vector>

#include <fmt/core.h>
#include <spdlog/spdlog.h>

#include "common/cancellation.h"
#include "common/failure_details.h"
#include "common/text.h"
#include "extract/raster.h"
#include "tagger/answer_fields.h"
#include "tagger/json_repair.h"
#include "tagger/prompts.h"
#include "tagger/text_forms.h"

namespace kavrel {

namespace {

using Record = LLMTagger::Record;
using namespace tagging;

// Bounds a summary that did not arrive as a string and the excerpt of an answer in the debug log.
// A summary that is already a string is not cut.
constexpr std::size_t kSummaryCut = 200;
constexpr std::size_t kErrorCut = 100;
constexpr double kHeadShare = 0.75;
// Added on top of the character limit, so a truncated text is longer than the limit by this
// marker.
constexpr std::string_view kTruncationMarker = "\n...[truncated]...\n";
// Serves both as the stop string for the model and as the wrapper _parse_response strips from an
// answer.
constexpr std::string_view kFence = "```";

std::string year_for_log(const Record& year) { return year.is_null() ? "None" : text_form(year); }

// An absent key or a value that is not an array counts as 0, so the log lines can ask without
// checking the record first.
std::size_t list_size(const Record& record, const char* key) {
  const auto it = record.find(key);
  return it != record.end() && it->is_array() ? it->size() : 0;
}

}  // namespace

// ---- the record and its normalisation ----

const Record& LLMTagger::DEFAULT_RESPONSE() {
  // Built once, even when several threads arrive first together, and handed out as const: a caller
  // copies it before changing a field. ordered_json keeps this insertion order, and assigning to
  // an existing key later leaves its place alone, so records list these fields in the same order.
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

// Keeps the start and the end of a long text and drops the middle. The limit counts entries of
// char_offsets, not bytes, so both cuts fall on those offsets. With a limit of 5000 and 8000
// characters, head is 3750 and tail 1250: characters 0 to 3749, the marker, then characters 6750
// to 7999.
std::string LLMTagger::_middle_out_truncate(const std::string& text, long max_chars) {
  const std::vector<std::size_t> offsets = char_offsets(text);
  const long length = static_cast<long>(offsets.size());
  if (length <= max_chars) return text;
  // A configured limit may be negative; clamped to 0 it leaves just the marker of a text that has
  // characters.
  const long limit = std::max(0L, max_chars);
  const long head = static_cast<long>(std::floor(static_cast<double>(limit) * kHeadShare));
  // Taken as the remainder, not as a second rounded share, so head and tail add up to the limit
  // exactly: 10 gives 7 and 3.
  const long tail = limit - head;
  std::string out = text.substr(0, offsets[static_cast<std::size_t>(head)]);
  out += kTruncationMarker;
  // With no tail, length - tail would index one past the last offset.
  if (tail > 0) out += text.substr(offsets[static_cast<std::size_t>(length - tail)]);
  return out;
}

std::string LLMTagger::_build_prompt(const std::string& file_path, const std::string& extracted_text) const {
  // The text is cut before it is encoded: cutting the JSON literal could split an escape sequence
  // or lose the closing quote.
  const std::string content = encode_content(_middle_out_truncate(extracted_text, text_truncate_chars()));
  return join_lines(text_prompt_lines(file_name_of(file_path), content));
}

std::string LLMTagger::_build_vision_prompt(const std::string& image_path) {
  return join_lines(vision_prompt_lines(file_name_of(image_path)));
}

// Removes a comma that has only white space between it and a closing bracket, which strict JSON
// forbids: [1, 2, ] becomes [1, 2]. Other commas are copied unchanged.
std::string LLMTagger::_clean_json_string(const std::string& json_str) {
  std::string out;
  out.reserve(json_str.size());
  for (std::size_t i = 0; i < json_str.size(); ++i) {
    if (json_str[i] == ',') {
      std::size_t j = i + 1;
      while (j < json_str.size() && is_ascii_space(json_str[j])) ++j;
      if (j < json_str.size() && (json_str[j] == '}' || json_str[j] == ']')) {
        // The loop's own increment then lands on the bracket, which is copied in the next round.
        i = j - 1;  // drop the comma and the white space before the bracket
        continue;
      }
    }
    out += json_str[i];
  }
  return out;
}

// Closes objects left open when an answer stops early, for instance at the token limit: {"a":
// {"b": 1 has two opening braces and no closing one, so }} is appended. An answer that already
// ends in a brace is returned as it is, and so is an empty one, which the callers still need to
// recognise as empty.
std::string LLMTagger::_balance_braces(const std::string& answer) {
  if (answer.empty() || answer.back() == '}') return answer;
  const auto open = std::count(answer.begin(), answer.end(), '{');
  const auto close = std::count(answer.begin(), answer.end(), '}');
  return open > close ? answer + std::string(static_cast<std::size_t>(open - close), '}') : answer;
}

// Works in stages: strip the fence, cut from the first opening to the last closing brace, drop
// trailing commas, repair, then normalise over the defaults. An empty answer or a syntax error
// gives a record named after the file's stem; JSON without a usable object gives the plain default
// record.
Record LLMTagger::_parse_response(const std::string& response_text, const std::string& file_path,
                                  bool is_image) const {
  const std::string name = file_name_of(file_path);
  // Made valid UTF-8 because the stem goes into the record, and nlohmann's default dump throws on
  // invalid bytes.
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
  // The longer prefix is tested first, since the bare fence would match it too and leave the word
  // json behind.
  if (starts_with(text, "```json"))
    text.erase(0, 7);
  else if (starts_with(text, kFence))
    text.erase(0, 3);
  if (ends_with(text, kFence)) text.erase(text.size() - 3);
  text = trim(text);

  // Drops any talk around the object: Here it is: {"a": 1} Done. becomes {"a": 1}. Without such a
  // pair of braces the whole text goes to the repair step.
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
      // The element lives inside parsed, so it is moved out before parsed is overwritten.
      Record first_object = std::move(parsed.front());
      parsed = std::move(first_object);
      spdlog::warn("Using first dictionary from returned array");
    } else {
      spdlog::error("Could not recover a dict from LLM response");
      return DEFAULT_RESPONSE();
    }
  }

  // Fields the model left out keep their defaults, and keys the defaults do not know are kept as
  // well.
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
      // The first MAX_ARRAY_ITEMS items survive, in the model's order.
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
  // Comes after the list loop, so keywords of a wrong type, already emptied there, also fall back
  // to the stem.
  if (r["keywords"].empty()) r["keywords"] = Record::array({stem});

  spdlog::debug("Successfully parsed response: {}", dump_for_log(r));
  return r;
}

// ---- tagging ----

Record LLMTagger::tag_text_file(const std::string& file_path, const std::string& extracted_text) {
  // Thrown outside the try block, so it reaches the caller instead of becoming a fallback record.
  // It also comes before the empty-text check: an empty file waits for the model too.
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
    // Must follow the assignment of max_tokens, because the grammar is fitted to that budget.
    constrain(settings);
    const std::string answer = _balance_braces(trim(model_->complete(prompt, settings)));
    spdlog::debug("Generated response: {}...", first_chars(answer, kSummaryCut));

    Record r = _parse_response(answer, file_path, false);
    // Set after parsing, so keys of the same name in the model's answer cannot replace the real
    // ones.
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
    // Thrown inside the try block on purpose: the handler below turns the decoding error into the
    // record's summary.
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
      // The guard ends with this block, so stderr is silent during the model call but not for the
      // logging that follows.
      const auto silenced = _suppress_stderr();
      answer = trim(vision_model_->chat(image_messages(kVisionSystemMessage, picture.raster, prompt), settings));
    }

    // Only an answer with no text at all is asked for again; one that has text but does not parse
    // goes straight to the parser's fallbacks. The second attempt has a smaller budget and a
    // higher temperature, and its grammar is fitted to 400 tokens. If it is empty too,
    // _parse_response returns the record for an empty response.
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

}  // namespace kavrel
