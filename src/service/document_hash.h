#pragma once
// The content hash the index keeps for a file (MD5, lower-case hex, as
// FileDatabase::_compute_file_hash), read from the descriptor the file was
// opened with, so that the hash and the text are of the same file.

#include <string>

#include "extract/document_file.h"

namespace kavrel {

// "" when the file cannot be read (logged).
std::string document_hash(const DocumentFile& document);

}  // namespace kavrel
