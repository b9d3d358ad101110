#pragma once
// Readers of the ZIP-based office formats: OOXML word-processing (.docx),
// spreadsheet (.xlsx) and presentation (.pptx) documents and OpenDocument
// text (.odt).
//
// The parts are streamed from the archive through the XML parser and the
// readers write both texts of a ReaderOutput as they go, stopping once both
// are full; nothing is built whole first. Decompression is capped by
// ZipArchive. The read_* functions throw std::exception on bad input (the
// fuzz targets and tests drive them directly); the _read_* functions take a
// path, never throw, log their own failure message at error level and leave
// the output empty. The *_to_text and _extract_* forms give the model's
// text alone, unbounded, for tests.

#include <filesystem>
#include <string>

#include "extract/document_file.h"
#include "extract/text_codec.h"

namespace kavrel {

class ZipArchive;

void read_docx(ZipArchive& archive, ReaderOutput& out);
void read_odt(ZipArchive& archive, ReaderOutput& out);
void read_xlsx(ZipArchive& archive, ReaderOutput& out);
void read_pptx(ZipArchive& archive, ReaderOutput& out);

bool _read_docx(const DocumentFile& document, ReaderOutput& out);
bool _read_odt(const DocumentFile& document, ReaderOutput& out);
bool _read_xlsx(const DocumentFile& document, ReaderOutput& out);
bool _read_pptx(const DocumentFile& document, ReaderOutput& out);

std::string _extract_docx(const std::filesystem::path& path);
std::string _extract_odt(const std::filesystem::path& path);
std::string _extract_xlsx(const std::filesystem::path& path);
std::string _extract_pptx(const std::filesystem::path& path);

std::string docx_to_text(ZipArchive& archive);
std::string odt_to_text(ZipArchive& archive);
std::string xlsx_to_text(ZipArchive& archive);
std::string pptx_to_text(ZipArchive& archive);

}  // namespace kavrel
