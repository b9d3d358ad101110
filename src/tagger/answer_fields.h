#pragma once
// The record's vocabulary: its fields with the bounds and kinds of their answers, the
// document types and statuses it accepts, and how a model's value becomes one of them.

#include <array>
#include <string>
#include <vector>

#include "tagger/answer_grammar.h"
#include "tagger/tagger.h"

namespace kavrel::tagging {

// The fields that hold lists of text.
inline constexpr std::array<const char*, 8> kListFields = {
    "tags",          "keywords",         "people_mentioned", "client_or_org",
    "location_hint", "monetary_amounts", "email_addresses",  "phone_numbers"};

// The record's keys in its order, each with the kind its normalisation keeps.
std::vector<AnswerField> answer_fields();

std::string normalise_document_type(const LLMTagger::Record& value);
std::string normalise_status(const LLMTagger::Record& value);
LLMTagger::Record normalise_expiry_year(const LLMTagger::Record& value);

}  // namespace kavrel::tagging
