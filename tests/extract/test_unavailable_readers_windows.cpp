// What the Windows build cannot read yet (PDF, pictures) is said for each
// such file, through the real worker: a failure record with the reason, not
// an empty text taken for a document without words. And the document is
// opened as the service opens it on this system: a folder is refused.
#include <gtest/gtest.h>

#include "extract/extract_fixtures.h"
#include "extract/extraction_worker.h"

namespace kavrel {
namespace {

using test::TempDir;

TEST(UnavailableReaders, PdfAndPicturesAreFailuresThatSayWhy) {
  TempDir dir;
  ExtractionWorker worker(KAVREL_EXTRACT_PATH, WorkerLimits{});
  const auto pdf = dir.write("отчёт.pdf", "%PDF-1.4\n1 0 obj << >> endobj\n%%EOF\n");
  EXPECT_EQ(worker.extract(DocumentFile(pdf), {}).failure, "PDF files cannot be read on this system yet");
  const auto png = dir.write("снимок.png", "\x89PNG\r\n\x1a\n");
  EXPECT_EQ(worker.extract(DocumentFile(png), {}).failure, "pictures cannot be read on this system yet");
  const WorkerPicture picture = worker.picture(DocumentFile(png), 100);
  EXPECT_EQ(picture.failure, "");
  EXPECT_EQ(picture.vision.error, "pictures cannot be read on this system yet");
  // The worker that said so still serves.
  EXPECT_EQ(worker.extract(DocumentFile(dir.write("a.txt", "still here")), {}).text, "still here");
}

TEST(UnavailableReaders, AFolderIsNoDocument) {
  TempDir dir;
  const DocumentFile folder(dir.path());
  EXPECT_FALSE(folder.ok());
  EXPECT_EQ(folder.error(), "it is not a regular file");
  const DocumentFile missing(dir.path() / "нет.txt");
  EXPECT_FALSE(missing.ok());
}

}  // namespace
}  // namespace kavrel
