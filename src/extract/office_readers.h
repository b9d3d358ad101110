#pragma once
// Readers of the ZIP-based office formats: OOXML word-processing (.docx),
// spreadsheet (.xlsx) and presentation (.pptx) documents and OpenDocument
// text (.odt).
//
// The _extract_* functions take a path, never throw, log their own failure
// message at error level and return "". The *_to_text functions work on an
// open archive and throw std::exception on bad input (the fuzz targets and
// tests drive them directly). Decompression is capped by ZipArchive.

#include <filesystem>
#include <string>

namespace kavrel {

class ZipArchive;

std::string _extract_docx(const std::filesystem::path& path);
std::string _extract_odt(const std::filesystem::path& path);
std::string _extract_xlsx(const std::filesystem::path& path);
std::string _extract_pptx(const std::filesystem::path& path);

std::string docx_to_text(ZipArchive& archive);
std::string odt_to_text(ZipArchive& archive);
std::string xlsx_to_text(ZipArchive& archive);
std::string pptx_to_text(ZipArchive& archive);

}  // namespace kavrel
