/*
 * Builds the wording that asks a model for a file's metadata as one JSON object, from either its
 * text or a picture. The text route is a single list of lines that already holds the content. The
 * picture route has its own list without the picture, and image_messages pairs the finished prompt
 * with the raster in the form VisionModel::chat takes. The constants add a system message and a
 * shorter request. Nothing here keeps state or calls a model. The same fifteen keys are written
 * out in both lists and in kRetryPrompt, so a renamed key must change in all three.
 */
#include "tagger/prompts.h"

namespace kavrel::tagging {

// Returns the prompt as separate lines without line breaks at their ends, so the caller has to
// join them. The content goes in unchanged as one element between the two markers, yet the prompt
// tells the model that it is a JSON-encoded string: the caller must encode it first. Encoding also
// keeps it on one line, since a line break in the document becomes a backslash and an n. The
// closing "JSON:" leaves the object itself as the natural continuation for a plain completion such
// as TextModel::complete.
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

// The picture is not mentioned by any marker here; it travels as a raster part beside this text.
// Only the filename varies, so "scan.png" gives "You are analyzing an image file named
// 'scan.png'." The lines need joining into one string before image_messages can take them as its
// prompt.
std::vector<std::string> vision_prompt_lines(const std::string& filename) {
  // The choices for document_type and status_hint repeat those of text_prompt_lines word for word;
  // change both lists together, or the two routes will ask for different values.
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

// A const pointer at namespace scope is private to its source file unless an earlier declaration
// says extern, so other files can link to these constants only through such a declaration in the
// included header.
const char* const kVisionSystemMessage =
    "You are a document metadata generator. Analyze the image and return only valid JSON. Respond with ONLY "
    "a "
    "JSON object. No explanation. No backticks. No markdown.";
// Short enough to add no field rules of its own; the format has to come from the user prompt sent
// with it.
const char* const kRetrySystemMessage = "Return only valid JSON. No explanation.";
// Unlike the two line lists, this is one finished string with no filename and no numbered rules.
// It shows a filled-in object instead, where null and [] stand for values that were not found. The
// text must remain valid JSON after the colon, as the model is told to return exactly this shape.
const char* const kRetryPrompt =
    R"~(Describe this image. Return ONLY this JSON with no other text: {"summary":"one sentence description","document_type":"photo","tags":["tag1","tag2","tag3"],"keywords":["word1","word2","word3"],"date_hint":null,"people_mentioned":[],"client_or_org":[],"location_hint":[],"status_hint":"unknown","monetary_amounts":[],"email_addresses":[],"phone_numbers":[],"language":"English","project_name":null,"expiry_year":null})~";

// Makes a fresh two-turn conversation; no earlier answer is carried into it. system_text must not
// be null, because it is turned into a std::string. The raster's size is not checked here:
// check_raster does that when the model takes the picture, and throws ModelError on a mismatch.
std::vector<ChatMessage> image_messages(const char* system_text, const RgbImage& raster,
                                        const std::string& prompt) {
  // The braces fill ChatPart by position (kind, value, raster), so reordering its fields would
  // break this; {} leaves the unused one empty. Initializer lists copy their elements, so the
  // RgbImage is copied along with its part and the caller's raster stays untouched. The picture
  // stands before the text, the order LlamaVisionModel::chat also uses: a system turn, then a user
  // turn with the image marker followed by the prompt.
  return {ChatMessage{"system", {ChatPart{ChatPart::Kind::text, system_text, {}}}},
          ChatMessage{"user",
                      {ChatPart{ChatPart::Kind::raster, {}, raster}, ChatPart{ChatPart::Kind::text, prompt, {}}}}};
}

}  // namespace kavrel::tagging
