#pragma once
// Readers of the text-based formats: plain text, CSV, JSON and XML.
//
// The _extract_* functions take a path, never throw, log their own failure
// message at error level and return "". The *_to_text functions below work
// on bytes in memory and throw std::exception on bad input; the fuzz
// targets and tests drive them directly.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <limits>
#include <stdexcept>
#include <string>
#include <string_view>

namespace kavrel {

// Text with the length it had before it was cut to a reader's output budget.
struct BoundedText {
  std::string text;
  std::size_t length = 0;  // code points of the whole result, kept or not
};

std::string _extract_text_file(const std::filesystem::path& path);

// CSV records as lines; only the first output_limit + 1 code points are kept
// (the caller cuts to its own limit), so one huge record costs bounded memory.
std::string _extract_csv(const std::filesystem::path& path,
                         std::size_t output_limit = std::numeric_limits<std::size_t>::max());
BoundedText _extract_csv_bounded(const std::filesystem::path& path, std::size_t output_limit);

std::string _extract_json(const std::filesystem::path& path);
std::string _extract_xml(const std::filesystem::path& path);

// Thrown by csv_to_text when the bytes are not UTF-8 and latin1 is false.
class CsvDecodeError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// read(buffer, capacity) returns the bytes written, 0 at the end.
using ByteSource = std::function<std::size_t(char*, std::size_t)>;

// Largest CSV field, in code points; longer fields fail the whole file.
inline constexpr std::size_t CSV_FIELD_LIMIT = 131072;

BoundedText csv_to_text(const ByteSource& read, bool latin1, std::size_t output_limit);
BoundedText csv_to_text(std::string_view bytes, bool latin1, std::size_t output_limit);
std::string json_to_text(std::string_view bytes);
std::string xml_to_text(std::string bytes);

}  // namespace kavrel
