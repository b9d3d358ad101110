#pragma once
// Readers of the text-based formats: plain text, CSV, JSON and XML.
//
// Every reader writes two texts into a ReaderOutput (the model's compact
// text and the whole text in document order) and stops building either once
// its budget is full, so a file costs memory in proportion to the budgets,
// whatever its size. The read_* functions throw std::exception on bad
// input; the _read_* functions take a path, never throw, log their own
// failure message at error level and leave the output empty. The *_to_text
// functions are the model's text alone, for tests and fuzz targets.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <limits>
#include <stdexcept>
#include <string>
#include <string_view>

#include "extract/document_file.h"
#include "extract/text_codec.h"

namespace kavrel {

// Text with the length it had before it was cut to a reader's output budget.
struct BoundedText {
  std::string text;
  std::size_t length = 0;  // code points of the whole result, kept or not
};

// read(buffer, capacity) returns the bytes written, 0 at the end.
using ByteSource = std::function<std::size_t(char*, std::size_t)>;
ByteSource bytes_source(std::string_view bytes);

// Thrown by read_csv when the bytes cannot be decoded with the encoding
// given (the caller reads the file again with the next one).
class CsvDecodeError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Largest CSV field, in code points; longer fields fail the whole file.
inline constexpr std::size_t CSV_FIELD_LIMIT = 131072;

void read_csv(const ByteSource& read, TextEncoding encoding, ReaderOutput& out);
void read_json(const ByteSource& read, ReaderOutput& out);
void read_xml(const ByteSource& read, ReaderOutput& out);

bool _read_text_file(const DocumentFile& document, ReaderOutput& out);
bool _read_csv(const DocumentFile& document, ReaderOutput& out);
bool _read_json(const DocumentFile& document, ReaderOutput& out);
bool _read_xml(const DocumentFile& document, ReaderOutput& out);

std::string _extract_text_file(const std::filesystem::path& path);
std::string _extract_csv(const std::filesystem::path& path,
                         std::size_t output_limit = std::numeric_limits<std::size_t>::max());
std::string _extract_json(const std::filesystem::path& path);
std::string _extract_xml(const std::filesystem::path& path);

BoundedText csv_to_text(std::string_view bytes, TextEncoding encoding, std::size_t output_limit);
std::string json_to_text(std::string_view bytes);
std::string xml_to_text(std::string_view bytes);

}  // namespace kavrel
