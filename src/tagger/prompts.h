#pragma once
// What the models are asked: the text and vision prompts, line by line, and the messages
// that carry a picture.

#include <string>
#include <vector>

#include "extract/raster.h"
#include "tagger/llama_backend.h"

namespace kavrel::tagging {

// `content` is already the JSON literal of the document's text (encode_content).
std::vector<std::string> text_prompt_lines(const std::string& filename, const std::string& content);
std::vector<std::string> vision_prompt_lines(const std::string& filename);

extern const char* const kVisionSystemMessage;
// The shorter question asked again, with the smaller picture, when the first answer is no record.
extern const char* const kRetrySystemMessage;
extern const char* const kRetryPrompt;

std::vector<ChatMessage> image_messages(const char* system_text, const RgbImage& raster,
                                        const std::string& prompt);

}  // namespace kavrel::tagging
