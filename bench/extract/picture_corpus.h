#pragma once
// A small, varied set of pictures for comparing decoders: the formats documents
// and watched folders hold, a photo larger than the decode limit, a picture
// that declares a huge size in a tiny file, and a cut-off JPEG.

#include <filesystem>
#include <string>
#include <vector>

namespace kavrel::bench {

struct CorpusPicture {
  std::string name;  // also the file name inside the corpus folder
  std::string what;  // one line for the report
};

// Writes the corpus into folder (files already there are kept, so a second run
// decodes the same bytes). With small, the ordinary pictures are a quarter of
// their size; the oversized photo and the bomb keep theirs, since their point
// is their size.
std::vector<CorpusPicture> make_corpus(const std::filesystem::path& folder, bool small);

}  // namespace kavrel::bench
