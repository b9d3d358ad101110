// The PDF reader: "[Page n]" chunks, pages without text read by OCR with the
// three marker texts, the character budget, unreadable documents, and the
// picture taken from a document's first page.

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "extract/image_io.h"
#include "extract/ocr_fixtures.h"
#include "extract/pdf_reader.h"
#include "extract/text_codec.h"

namespace kavrel {
namespace {

using test::LogCapture;
using test::PdfLock;
using test::PdfPageSpec;
using test::TempDir;

PdfPageSpec text_page(std::vector<std::string> lines) {
  return PdfPageSpec{std::move(lines), "", std::nullopt};
}

const char* const kScan =
    "Dear customer, thank you for your order\n"
    "of twelve boxes of printer paper and four\n"
    "toner cartridges. The invoice number is\n"
    "4711 and the total amount is due within\n"
    "thirty days of the delivery date.";

std::string file_bytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(PdfReader, TextPagesBecomePageChunks) {
  TempDir dir;
  const auto path = dir / "two.pdf";
  test::write_pdf(path, {text_page({"Quarterly report for the board", "Revenue grew by 12 percent"}),
                         text_page({"Second page with enough characters"})});
  EXPECT_EQ(_extract_pdf(path, 5000),
            "[Page 1]\nQuarterly report for the board\nRevenue grew by 12 percent\n"
            "\n\n"
            "[Page 2]\nSecond page with enough characters\n");
}

// 21 characters of text count as a text layer; 20 between spaces send the page to OCR.
TEST(PdfReader, MoreThanTwentyCharactersIsText) {
  TempDir dir;
  test::write_pdf(dir / "t.pdf",
                  {text_page({std::string(21, 'x')}), text_page({"    " + std::string(20, 'y') + "    "})});
  LogCapture log;
  const std::string text = _extract_pdf(dir / "t.pdf", 5000);
  EXPECT_EQ(text.rfind("[Page 1]\n" + std::string(21, 'x') + "\n\n\n[Page 2", 0), 0u) << text;
  EXPECT_NE(log.text().find("debug - Page 2 has no selectable text, using OCR"), std::string::npos);
  EXPECT_EQ(log.text().find("Page 1 has no selectable text"), std::string::npos);
}

// A page holding only "Total" is rendered and read by OCR.
TEST(PdfReader, ShortPageIsReadByOcr) {
  TempDir dir;
  test::write_pdf(dir / "total.pdf", {text_page({"Total"})});
  EXPECT_EQ(_extract_pdf(dir / "total.pdf", 5000), "[Page 1 (OCR)]\nTotal");
}

TEST(PdfReader, ScannedPageIsReadByOcr) {
  TempDir dir;
  PdfPageSpec scan;
  scan.flate_picture = test::text_picture(kScan);
  test::write_pdf(dir / "scan.pdf", {scan});
  const std::string text = _extract_pdf(dir / "scan.pdf", 5000);
  EXPECT_EQ(text.rfind("[Page 1 (OCR)]\nDear customer", 0), 0u) << text;
  EXPECT_NE(text.find("invoice number is 4711"), std::string::npos) << text;
}

TEST(PdfReader, EmptyPageIsMarked) {
  TempDir dir;
  test::write_pdf(dir / "blank.pdf", {text_page({"A first page with plenty of text"}), text_page({})});
  EXPECT_EQ(_extract_pdf(dir / "blank.pdf", 5000),
            "[Page 1]\nA first page with plenty of text\n\n\n[Page 2]\n[No text extracted after OCR]");
}

// A page too large to render at 150 dpi is marked instead of allocating gigabytes.
TEST(PdfReader, HugePageIsNotRendered) {
  TempDir dir;
  PdfPageSpec page;
  page.width = 14400;
  page.height = 14400;
  test::write_pdf(dir / "poster.pdf", {page});
  LogCapture log;
  EXPECT_EQ(_extract_pdf(dir / "poster.pdf", 5000),
            "[Page 1]\n[OCR error: page of 30000x30000 pixels is too large to render]");
  EXPECT_NE(log.text().find("debug - OCR fallback failed for page 1: page of 30000x30000"),
            std::string::npos);
}

// 40 pages of about 1500 characters with a budget of 5000: running totals
// pass 1500, 3000, 4500 and 6000, so four pages are read.
TEST(PdfReader, BudgetStopsBeforeTheNextPage) {
  TempDir dir;
  std::vector<PdfPageSpec> pages;
  for (int p = 1; p <= 40; ++p) {
    std::vector<std::string> lines;
    for (int l = 0; l < 20; ++l)
      lines.push_back("Page " + std::to_string(p) + " line " + std::string(60, 'a' + l));
    pages.push_back(text_page(lines));
  }
  test::write_pdf(dir / "long.pdf", pages);
  LogCapture log;
  const std::string text = _extract_pdf(dir / "long.pdf", 5000);
  EXPECT_NE(text.find("[Page 4]\n"), std::string::npos);
  EXPECT_EQ(text.find("[Page 5]"), std::string::npos);
  EXPECT_GT(text.size(), 5000u);  // the last page read overshoots; the caller cuts
  EXPECT_NE(
      log.text().find(
          "debug - Reached 5000-char budget after page 4; stopping extraction early (36 page(s) skipped)"),
      std::string::npos)
      << log.text();
}

TEST(PdfReader, NoBudgetLeftReadsNoPage) {
  TempDir dir;
  test::write_pdf(dir / "one.pdf", {text_page({"Some text that is long enough"})});
  LogCapture log;
  EXPECT_EQ(_extract_pdf(dir / "one.pdf", 0), "");
  EXPECT_NE(
      log.text().find("Reached 0-char budget after page 0; stopping extraction early (1 page(s) skipped)"),
      std::string::npos);
}

PdfPageSpec scanned_page(const std::string& text) {
  PdfPageSpec page;
  page.flate_picture = test::text_picture(text);
  page.height = 200;
  return page;
}

// Each page read is told as it is done, with both texts as they stand; once
// the deadline has passed no further page is opened, and the pages read stay.
TEST(PdfReader, DeadlineStopsBeforeTheNextPageAndKeepsThePagesRead) {
  TempDir dir;
  test::write_pdf(dir / "long.pdf", {text_page({"Albatross survey notes for the harbour office"}),
                                     scanned_page("The walrus report for the harbour office"),
                                     text_page({"Zeppelin hangar inventory and closing remarks"})});
  ReaderOutput out(5000, 5000);
  PageProgress progress;
  std::vector<std::string> told;
  ASSERT_TRUE(_read_pdf(dir / "long.pdf", out, 50, &progress,
                        [&](const ReaderOutput& so_far, const PageProgress& pages) {
                          told.push_back(std::to_string(pages.read) + ": " + so_far.content.text());
                          set_ocr_deadline(std::chrono::steady_clock::now() - std::chrono::seconds(1));
                        }));
  set_ocr_deadline(std::nullopt);
  EXPECT_EQ(told, std::vector<std::string>{"1: Albatross survey notes for the harbour office\n"});
  EXPECT_TRUE(progress.out_of_time);
  EXPECT_EQ(progress.read, 1u);
  EXPECT_EQ(progress.count, 3u);
  EXPECT_EQ(out.text.text(), "[Page 1]\nAlbatross survey notes for the harbour office\n");
  EXPECT_EQ(out.content.text(), "Albatross survey notes for the harbour office\n");
}

// Pages without a text layer past the OCR cap are counted, not read; text
// pages after them still are.
TEST(PdfReader, PagesPastTheOcrCapAreCountedNotRead) {
  TempDir dir;
  test::write_pdf(dir / "scans.pdf", {scanned_page("The walrus report for the harbour office"),
                                      scanned_page("The pelican report for the harbour office"),
                                      text_page({"Zeppelin hangar inventory and closing remarks"})});
  ReaderOutput out(5000, 5000);
  PageProgress progress;
  std::vector<std::size_t> told;
  _read_pdf(dir / "scans.pdf", out, 0, &progress,
            [&](const ReaderOutput&, const PageProgress& pages) { told.push_back(pages.read); });
  EXPECT_EQ(told, (std::vector<std::size_t>{1, 2, 3}));
  EXPECT_FALSE(progress.out_of_time);
  EXPECT_EQ(progress.past_ocr_cap, 2u);
  EXPECT_EQ(progress.ocr_cap, 0u);
  EXPECT_EQ(out.content.text(), "Zeppelin hangar inventory and closing remarks\n");
}

TEST(PdfReader, PasswordProtectedDocumentGivesEmptyText) {
  TempDir dir;
  const auto path = dir / "locked.pdf";
  test::write_pdf(path, {text_page({"Confidential salary figures here"})}, PdfLock::user_password);
  LogCapture log;
  EXPECT_EQ(_extract_pdf(path, 5000), "");
  EXPECT_NE(log.text().find("error - PDF extraction error for " + path.string() + ": document is encrypted"),
            std::string::npos)
      << log.text();
}

// Encrypted with an owner password only: anyone may open it, so it is read.
TEST(PdfReader, OwnerPasswordOnlyIsRead) {
  TempDir dir;
  test::write_pdf(dir / "owner.pdf", {text_page({"Readable without any password"})},
                  PdfLock::owner_password_only);
  EXPECT_EQ(_extract_pdf(dir / "owner.pdf", 5000), "[Page 1]\nReadable without any password\n");
}

TEST(PdfReader, NotAPdfGivesEmptyTextAndMessage) {
  TempDir dir;
  const auto path = dir / "fake.pdf";
  std::ofstream(path) << "just some words, no document here";
  LogCapture log;
  EXPECT_EQ(_extract_pdf(path, 5000), "");
  EXPECT_NE(log.text().find("error - PDF extraction error for " + path.string() + ": "), std::string::npos);
}

// Cut anywhere, a document is either repaired by MuPDF or fails as a whole; it never crashes.
TEST(PdfReader, TruncatedDocumentsNeverCrash) {
  TempDir dir;
  test::write_pdf(dir / "full.pdf", {text_page({"First page of a document that gets cut"}),
                                     text_page({"Second page of a document that gets cut"})});
  const std::string bytes = file_bytes(dir / "full.pdf");
  for (size_t cut :
       {size_t{20}, bytes.size() / 4, bytes.size() / 2, bytes.size() * 3 / 4, bytes.size() - 10}) {
    const auto path = dir / ("cut" + std::to_string(cut) + ".pdf");
    std::ofstream(path, std::ios::binary) << bytes.substr(0, cut);
    LogCapture log;
    const std::string text = _extract_pdf(path, 5000);
    if (text.empty()) {
      EXPECT_NE(log.text().find("PDF extraction error for"), std::string::npos) << cut;
    } else {
      EXPECT_EQ(text.rfind("[Page 1", 0), 0u) << cut << ": " << text;
    }
  }
  LogCapture log;
  EXPECT_EQ(_extract_pdf(dir / ("cut20.pdf"), 5000), "");
}

// The first page's picture comes out as stored: a JPEG keeps its exact bytes.
TEST(PdfPicture, FirstPagePictureKeepsItsJpegBytes) {
  TempDir dir;
  const std::string jpeg = test::jpeg_bytes(test::text_picture("Logo"));
  PdfPageSpec page = text_page({"Letterhead with a logo on it"});
  page.jpeg = jpeg;
  test::write_pdf(dir / "logo.pdf", {page});
  const PdfPicture picture = pdf_first_page_picture(dir / "logo.pdf");
  EXPECT_EQ(picture.format, "jpeg");
  EXPECT_EQ(picture.bytes, jpeg);
}

// Flate-compressed samples are no picture file on their own; they come out as PNG.
TEST(PdfPicture, FlatePictureComesOutAsPng) {
  TempDir dir;
  PdfPageSpec page;
  page.flate_picture = test::text_picture("Scan", 100);
  test::write_pdf(dir / "flate.pdf", {page});
  const PdfPicture picture = pdf_first_page_picture(dir / "flate.pdf");
  EXPECT_EQ(picture.format, "png");
  std::ofstream(dir / "out.png", std::ios::binary) << picture.bytes;
  const RgbImage decoded = load_rgb_image(dir / "out.png");
  EXPECT_EQ(decoded.width, page.flate_picture->width);
  EXPECT_EQ(decoded.height, page.flate_picture->height);
}

// Only the first page counts: its rendering is used even when page 2 has a picture.
TEST(PdfPicture, PageWithoutPictureIsRenderedAt150Dpi) {
  TempDir dir;
  PdfPageSpec second;
  second.jpeg = test::jpeg_bytes(test::text_picture("Photo"));
  test::write_pdf(dir / "two.pdf", {text_page({"Cover page text only"}), second});
  const PdfPicture picture = pdf_first_page_picture(dir / "two.pdf");
  EXPECT_EQ(picture.format, "jpeg");
  EXPECT_NE(picture.bytes, second.jpeg);
  std::ofstream(dir / "render.jpg", std::ios::binary) << picture.bytes;
  const RgbImage decoded = load_rgb_image(dir / "render.jpg");
  EXPECT_EQ(decoded.width, 1275);
  EXPECT_EQ(decoded.height, 1650);
}

TEST(PdfPicture, UnreadableDocumentsThrow) {
  TempDir dir;
  test::write_pdf(dir / "locked.pdf", {text_page({"Secret"})}, PdfLock::user_password);
  std::ofstream(dir / "fake.pdf") << "not a pdf";
  EXPECT_THROW(pdf_first_page_picture(dir / "locked.pdf"), std::runtime_error);
  EXPECT_THROW(pdf_first_page_picture(dir / "fake.pdf"), std::runtime_error);
  EXPECT_THROW(pdf_first_page_picture(dir / "absent.pdf"), std::runtime_error);
}

}  // namespace
}  // namespace kavrel
