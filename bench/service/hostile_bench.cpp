// Hostile documents against the service, and the cost of the worker boundary.
//
//   hostile_bench [--small]
//
// 1. Writes about 30 files built to hurt a reader (archive bombs of every
//    office container, entity expansion, deep nesting, shared-string and
//    span bombs, huge declared picture sizes, a PDF of 200 blank oversized
//    pages, truncated and mislabelled files, giant text, CSV and JSON) and
//    10 ordinary documents into one watched folder. --small shrinks the
//    bombs so that the run only checks that everything works.
// 2. Reads each hostile file through the extraction worker with the
//    service's limits and prints what became of it and how long it took.
// 3. Indexes the whole folder with the service (a once-through run with a
//    model that answers at once) and checks: no crash, every hostile file
//    recorded as failed or read within the budgets, every ordinary file
//    indexed, the service's peak resident memory under 300 MB, and no file
//    over its deadline.
// 4. Per-file cost of the worker boundary on the ordinary files: extraction
//    in process against extraction through the worker, wall and CPU time.
//
// The files are generated in a child process so that their construction
// does not count in the service's peak memory.

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include <fmt/core.h>
#include <spdlog/spdlog.h>

#include "extract/extract_fixtures.h"
#include "store/config_loader.h"
#include "store/database.h"
#include "extract/extraction_worker.h"
#include "service/orchestrator.h"
#include "extract/text_codec.h"
#include "bench/support/instant_backend.h"
#include "bench/support/measure.h"
#include "support/temp_home.h"

namespace fs = std::filesystem;
using kavrel::bench::Clock;
using kavrel::bench::InstantBackend;
using kavrel::test::write_zip;

namespace {

// The namespace constants hold bare attributes with no leading space, so a caller must end its
// opening text with one, as in "<w:document ".
constexpr const char* kW = R"(xmlns:w="http://schemas.openxmlformats.org/wordprocessingml/2006/main")";
constexpr const char* kS = R"(xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main")";
// Left open on purpose: a caller appends its Relationship elements and must then add the closing
// </Relationships> tag.
constexpr const char* kRel =
    R"(<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">)";
// Ends in a slash, so a caller gets a full relationship type by appending a word such as
// "worksheet" or "slide".
constexpr const char* kType = "http://schemas.openxmlformats.org/officeDocument/2006/relationships/";

// Reserves the exact final size first, so a bomb of many megabytes is built without regrowing and
// copying the string. Zero times gives an empty string.
std::string repeat(std::string_view piece, std::size_t times) {
  std::string out;
  out.reserve(piece.size() * times);
  for (std::size_t i = 0; i < times; ++i) out += piece;
  return out;
}

// The temporary stream is closed at the end of the statement, so the file can be read back as soon
// as this returns. Binary mode keeps the bytes exactly as given.
void write(const fs::path& file, const std::string& bytes) { std::ofstream(file, std::ios::binary) << bytes; }

std::string docx(const std::string& body) {
  return std::string("<w:document ") + kW + "><w:body>" + body + "</w:body></w:document>";
}

// Each element of sheets is the row markup of one sheet. An empty element writes no part of its
// own and is pointed at the first sheet's part instead, so sheets[0] must hold rows whenever
// another element is empty.
kavrel::test::ZipEntries xlsx(const std::vector<std::string>& sheets, const std::string& shared) {
  std::string book = std::string("<workbook ") + kS + R"( xmlns:r="r"><sheets>)";
  std::string rels = kRel;
  kavrel::test::ZipEntries entries;
  for (std::size_t i = 0; i < sheets.size(); ++i) {
    book += fmt::format(R"(<sheet name="S{0}" r:id="rId{0}"/>)", i + 1);
    // With sheets {rows, "", ""} the ids rId1, rId2 and rId3 all target worksheets/s1.xml, so one
    // stored part is listed as three sheets.
    rels += fmt::format(R"(<Relationship Id="rId{}" Type="{}worksheet" Target="worksheets/s{}.xml"/>)", i + 1,
                        kType, sheets[i].empty() ? 1 : i + 1);
    if (!sheets[i].empty())
      entries.emplace_back(
          fmt::format("xl/worksheets/s{}.xml", i + 1),
          std::string("<worksheet ") + kS + "><sheetData>" + sheets[i] + "</sheetData></worksheet>");
  }
  entries.emplace_back("xl/workbook.xml", book + "</sheets></workbook>");
  entries.emplace_back("xl/_rels/workbook.xml.rels", rels + "</Relationships>");
  // The string table is written only when given. In shared_strings.xlsx its single 4 MiB entry is
  // cited by 20 x 100 = 2000 cells, which comes to 8000 MiB of text if every reference is copied
  // out.
  if (!shared.empty())
    entries.emplace_back("xl/sharedStrings.xml", std::string("<sst ") + kS + ">" + shared + "</sst>");
  return entries;
}

// Slide ids differ (256, 257, ...) but every entry uses relationship rId1, so a deck of any length
// needs just one slide part.
std::string pptx_presentation(std::size_t slides) {
  std::string list;
  for (std::size_t i = 0; i < slides; ++i) list += fmt::format(R"(<p:sldId id="{}" r:id="rId1"/>)", 256 + i);
  return R"(<p:presentation xmlns:p="p" xmlns:r="r"><p:sldIdLst>)" + list + "</p:sldIdLst></p:presentation>";
}

std::string slide(const std::string& text) {
  return R"(<p:sld xmlns:p="p" xmlns:a="a"><p:cSld><p:spTree><p:sp><p:txBody><a:p><a:r><a:t>)" + text +
         "</a:t></a:r></a:p></p:txBody></p:sp></p:spTree></p:cSld></p:sld>";
}

kavrel::test::ZipEntries pptx(std::size_t slides, const std::string& text) {
  return {
      {"ppt/presentation.xml", pptx_presentation(slides)},
      {"ppt/_rels/presentation.xml.rels", std::string(kRel) + "<Relationship Id=\"rId1\" Type=\"" + kType +
                                              "slide\" Target=\"slides/s.xml\"/></Relationships>"},
      {"ppt/slides/s.xml", slide(text)}};
}

std::string odt(const std::string& body) {
  return R"(<o:document-content xmlns:o="o" xmlns:text="t"><o:body><o:text>)" + body +
         "</o:text></o:body></o:document-content>";
}

// Bitwise CRC-32 as PNG chunks require it. Iterating as unsigned char keeps bytes above 0x7F from
// being sign-extended into the upper bits.
std::uint32_t crc(std::string_view bytes) {
  std::uint32_t c = 0xFFFFFFFF;
  for (const unsigned char b : bytes) {
    c ^= b;
    // 0 - (c & 1) is all ones when the low bit is set and zero otherwise, so the polynomial is
    // applied or masked out without a branch.
    for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (0xEDB88320 & (0 - (c & 1)));
  }
  return ~c;
}

// Appends the highest byte first, the order PNG uses: 100000 is 0x000186A0 and comes out as 00 01
// 86 A0.
void be32(std::string& out, std::uint32_t v) {
  for (int i = 3; i >= 0; --i) out += static_cast<char>((v >> (8 * i)) & 0xFF);
}

// A PNG whose header declares width x height; the pixel data is one tiny
// compressed row, so decoding it fails long after a reader trusting the
// header would have allocated.
std::string png_header(std::uint32_t width, std::uint32_t height) {
  std::string png = "\x89PNG\r\n\x1a\n";
  // A chunk's checksum covers its type and data but not its length, so the type is kept at the
  // front of the string that is passed to crc.
  std::string ihdr = "IHDR";
  be32(ihdr, width);
  be32(ihdr, height);
  // The explicit length is needed because the literal contains zero bytes; without it the string
  // would stop after two bytes and the chunk would no longer match its declared 13 (4 + 4 + 5).
  ihdr += std::string("\x08\x02\x00\x00\x00", 5);
  be32(png, 13);
  png += ihdr;
  be32(png, crc(ihdr));
  const std::string idat = std::string("IDAT") + std::string("\x78\x9c\x63\x00\x00\x00\x01\x00\x01", 9);
  // Must equal the number of data bytes after "IDAT". The checksums and lengths are all correct,
  // so a reader gets past the chunk structure and has to deal with the declared size.
  be32(png, 9);
  png += idat;
  be32(png, crc(idat));
  // The end chunk has no data, so its length is zero and its checksum covers the type alone.
  be32(png, 0);
  png += "IEND";
  be32(png, crc("IEND"));
  return png;
}

std::string jpeg_header(std::uint16_t width, std::uint16_t height) {
  // Start-of-image followed directly by a frame header. No scan data follows, so the file declares
  // a size without holding a single pixel.
  std::string j = "\xFF\xD8\xFF\xC0";
  // The segment length 0x0011 is 17 and counts its own two bytes: these 3, then 4 for the
  // dimensions and 10 for the components. Changing any of those pieces means changing this value.
  j += std::string("\x00\x11\x08", 3);
  // JPEG stores the height before the width, the reverse of PNG. 65000 is written as FD E8.
  j += static_cast<char>(height >> 8), j += static_cast<char>(height & 0xFF);
  j += static_cast<char>(width >> 8), j += static_cast<char>(width & 0xFF);
  j += std::string("\x03\x01\x22\x00\x02\x11\x01\x03\x11\x01", 10);
  j += "\xFF\xD9";
  return j;
}

// A PDF with pages of the given size in points; text (if any) on each.
std::string pdf(int pages, int side, const std::string& text) {
  std::vector<std::string> objects;
  objects.push_back("<< /Type /Catalog /Pages 2 0 R >>");
  std::string kids;
  // Objects 1 to 3 are the catalog, page tree and font, so page i is object 4 + 2i and its content
  // stream 5 + 2i. The push order in the loop below must keep to this numbering: page 0 is 4 and
  // 5, page 1 is 6 and 7.
  for (int i = 0; i < pages; ++i) kids += fmt::format("{} 0 R ", 4 + 2 * i);
  objects.push_back(fmt::format("<< /Type /Pages /Kids [{}] /Count {} >>", kids, pages));
  objects.push_back("<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>");
  for (int i = 0; i < pages; ++i) {
    objects.push_back(
        fmt::format("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 {0} {0}] /Resources << /Font << /F1 3 0 R "
                    ">> >> /Contents {1} 0 R >>",
                    side, 5 + 2 * i));
    // The text is placed in a PDF string literal as it is, so it must not contain backslashes or
    // unbalanced parentheses. Empty text gives a valid stream of length 0, which makes the page
    // blank.
    const std::string stream = text.empty() ? "" : fmt::format("BT /F1 12 Tf 72 72 Td ({}) Tj ET", text);
    objects.push_back(fmt::format("<< /Length {} >>\nstream\n{}\nendstream", stream.size(), stream));
  }
  std::string out = "%PDF-1.4\n";
  std::vector<std::size_t> offsets;
  for (std::size_t i = 0; i < objects.size(); ++i) {
    // Taken before the object is appended, so it is the byte position where the object begins;
    // offsets[i] belongs to object i + 1.
    offsets.push_back(out.size());
    out += fmt::format("{} 0 obj\n{}\nendobj\n", i + 1, objects[i]);
  }
  const std::size_t xref = out.size();
  // One entry more than there are objects, because object 0 heads the free list. Each entry must
  // be exactly 20 bytes, which is why there is a space before the newline.
  out += fmt::format("xref\n0 {}\n0000000000 65535 f \n", objects.size() + 1);
  for (const auto offset : offsets) out += fmt::format("{:010} 00000 n \n", offset);
  out += fmt::format("trailer\n<< /Size {} /Root 1 0 R >>\nstartxref\n{}\n%%EOF\n", objects.size() + 1, xref);
  return out;
}

// Each entity refers to the previous one ten times, so l5 stands for 100,000 copies of l0 and l11
// for 100 billion, from a declaration of about a kilobyte. root must be the name of the document's
// root element for the DOCTYPE to match.
std::string laughs(const std::string& root) {
  std::string dtd = "<!DOCTYPE " + root + " [<!ENTITY l0 \"lollollollollollollollollollol\">";
  for (int i = 1; i < 12; ++i)
    dtd += fmt::format("<!ENTITY l{} \"{}\">", i, repeat(fmt::format("&l{};", i - 1), 10));
  return dtd + "]>";
}

// The hostile set; sizes scale down with small.
void make_hostile(const fs::path& dir, bool small) {
  // Used both as a byte count and as a repeat count: 200 * mb is 200 MiB of text or, with small,
  // 200 bytes, while 3 * mb is about 3.1 million paragraphs or just 3.
  const std::size_t mb = small ? 1 : 1 << 20;  // "megabytes" of a bomb
  const std::size_t big = small ? 64 * 1024 : 40 << 20;
  fs::create_directories(dir);
  // Archive bombs of every office container: one part that inflates past the caps.
  write_zip(
      dir / "bomb.docx",
      {{"word/document.xml", docx("<w:p><w:r><w:t>" + std::string(200 * mb, 'a') + "</w:t></w:r></w:p>")}},
      9);
  // A long run of a single character compresses extremely well, so the file on disk stays a small
  // fraction of the 200 MiB it inflates to.
  write_zip(
      dir / "bomb.xlsx",
      xlsx({"<row><c t=\"inlineStr\"><is><t>" + std::string(200 * mb, 'b') + "</t></is></c></row>"}, ""), 9);
  write_zip(dir / "bomb.pptx", pptx(1, std::string(200 * mb, 'c')), 9);
  write_zip(dir / "bomb.odt", {{"content.xml", odt("<text:p>" + std::string(200 * mb, 'd') + "</text:p>")}},
            9);
  // Inflates within the caps but into millions of elements.
  write_zip(dir / "paragraphs.docx",
            {{"word/document.xml", docx(repeat("<w:p><w:r><w:t>x</w:t></w:r></w:p>", 3 * mb))}}, 9);
  // Over 4 million rows of four cells, none with any text: a cap on characters alone would never
  // stop this one.
  write_zip(dir / "empty_cells.xlsx", xlsx({repeat("<row><c/><c/><c/><c/></row>", 4 * mb)}, ""), 9);
  // Shared-string and span bombs.
  write_zip(dir / "shared_strings.xlsx",
            xlsx({repeat("<row>" + repeat("<c t=\"s\"><v>0</v></c>", 100) + "</row>", 20)},
                 "<si><t>" + std::string(small ? 4096 : 4 << 20, 's') + "</t></si>"),
            9);
  // Each of the ten rows has one cell of 8 MiB declared 64 columns wide. Copying the text into
  // every spanned column would make 512 MiB a row and 5 GiB in all.
  write_zip(dir / "span.docx",
            {{"word/document.xml",
              docx("<w:tbl>" +
                   repeat("<w:tr><w:tc><w:tcPr><w:gridSpan w:val=\"64\"/></w:tcPr><w:p><w:r><w:t>" +
                              std::string(small ? 4096 : 8 << 20, 'g') + "</w:t></w:r></w:p></w:tc></w:tr>",
                          10) +
                   "</w:tbl>")}},
            9);
  // A single 1 MiB slide part is listed 20000 times, so a reader that extracts every listed slide
  // would handle nearly 20 GiB.
  write_zip(dir / "many_slides.pptx", pptx(small ? 100 : 20000, std::string(small ? 100 : 1 << 20, 'p')), 9);
  {
    // Thousands of sheets, all naming one large sheet part.
    std::vector<std::string> sheets(small ? 50 : 5000, "");
    // Only the first sheet gets rows, about 20 MB of text, and xlsx points the other 4999 at it.
    // Reading every sheet in full would mean around 100 GB.
    sheets[0] = repeat("<row><c t=\"inlineStr\"><is><t>" + std::string(1000, 'q') + "</t></is></c></row>",
                       small ? 100 : 20000);
    write_zip(dir / "many_sheets.xlsx", xlsx(sheets, ""), 9);
  }
  // A text:s element stands for as many spaces as its text:c says, so some 2 million short
  // paragraphs expand to about 2 billion spaces.
  write_zip(dir / "spaces.odt",
            {{"content.xml", odt(repeat("<text:p><text:s text:c=\"1000\"/></text:p>", 2 * mb))}}, 9);
  // Entity expansion and nesting.
  write(dir / "laughs.xml", "<?xml version=\"1.0\"?>" + laughs("l") + "<l a=\"&l5;\">&l11;</l>");
  write_zip(dir / "laughs.docx", {{"word/document.xml", "<?xml version=\"1.0\"?>" + laughs("w:document") +
                                                            docx("<w:p><w:r><w:t>&l11;</w:t></w:r></w:p>")}});
  // An external entity naming a local file: a parser that resolves it would place that file's
  // contents in the extracted text.
  write(dir / "external.xml",
        "<?xml version=\"1.0\"?><!DOCTYPE d [<!ENTITY s SYSTEM \"file:///etc/passwd\">]><d>&s;</d>");
  // Every tag is closed, so the document is well formed and only its depth is a problem: a reader
  // that recurses once per level can run out of stack.
  write(dir / "deep.xml", repeat("<a>", small ? 10000 : 1000000) + repeat("</a>", small ? 10000 : 1000000));
  write(dir / "deep.json", repeat("[", small ? 10000 : 1000000) + repeat("]", small ? 10000 : 1000000));
  // The depth here stays at 100000 even with --small.
  write_zip(dir / "deep.docx",
            {{"word/document.xml", docx(repeat("<w:sdt>", 100000) + repeat("</w:sdt>", 100000))}}, 9);
  // Giant text of every plain encoding.
  write(dir / "string.json", "{\"k\": \"" + std::string(big, 'j') + "\"}");
  // The final member completes the trailing comma, so this is well-formed JSON, with the same key
  // repeated about 1.3 million times.
  write(dir / "members.json", "{" + repeat("\"key\": [1, 2, 3, 4, 5, 6, 7], ", big / 32) + "\"end\": 0}");
  // Almost six million fields before the only newline, so a reader that works line by line has to
  // hold the whole file.
  write(dir / "line.csv", repeat("field, ", big / 7) + "\n");
  write(dir / "huge.txt", repeat("All work and no play. ", big / 22));
  // These bytes are not valid UTF-8: E9 starts a multi-byte sequence that the space breaks off,
  // and 80 is a lone continuation byte. In Windows-1252 they are an accented e and the euro sign.
  write(dir / "windows.txt", repeat("caf\xE9 \x80 ", big / 8));
  // Pictures that declare gigapixels.
  write(dir / "huge.png", png_header(100000, 100000));
  write(dir / "huge.jpg", jpeg_header(65000, 65000));
  write_zip(dir / "huge_picture.docx",
            {{"word/document.xml", docx("")}, {"word/media/p.png", png_header(60000, 60000)}});
  // PDFs: blank oversized pages, one huge page.
  write(dir / "blank_pages.pdf", pdf(200, 14400, ""));
  write(dir / "huge_page.pdf", pdf(1, 14400, "x"));
  // Truncated and mislabelled.
  {
    // The cross-reference table and trailer are at the end, so the first half of the file has
    // neither.
    const std::string whole = pdf(3, 600, "Some text on a page that is long enough to count");
    write(dir / "truncated.pdf", whole.substr(0, whole.size() / 2));
    write(dir / "pdf_as.docx", whole);
    write(dir / "pdf_as.png", whole);
  }
  write(dir / "svg_as.png", "<svg xmlns='http://www.w3.org/2000/svg' width='100000' height='100000'/>");
  {
    write_zip(dir / "whole.docx", {{"word/document.xml", docx("<w:p><w:r><w:t>text</w:t></w:r></w:p>")}});
    // write_zip writes to a path, so the complete archive is read back to be cut. A ZIP's central
    // directory is at its end and is lost with the second half.
    std::ifstream in(dir / "whole.docx", std::ios::binary);
    const std::string zip(std::istreambuf_iterator<char>(in), {});
    write(dir / "truncated.docx", zip.substr(0, zip.size() / 2));
    // The intact copy must go, because main treats every file in this folder as hostile and counts
    // it.
    fs::remove(dir / "whole.docx");
  }
  write(dir / "random.xlsx", repeat("\x13\x37garbage", 1000));
}

void make_ordinary(const fs::path& dir) {
  fs::create_directories(dir);
  // Contains no quotes, backslashes, ampersands or angle brackets, so it can be placed in JSON and
  // XML without escaping.
  const std::string words = "The quarterly report covers revenue, costs and the outlook for the next year. ";
  write(dir / "note.txt", repeat(words, 20));
  write(dir / "readme.md", "# Project\n\n" + repeat(words, 10));
  write(dir / "table.csv", repeat("2024-01-01,invoice,1200.50,Acme\n", 50));
  // The raw string ends with the opening quote of the notes value, which the last piece closes.
  write(dir / "data.json", R"({"name": "Widget", "price": 12.5, "tags": ["a", "b", "c"], "notes": ")" +
                               repeat(words, 5) + "\"}");
  write(dir / "feed.xml",
        "<rss><channel><title>News</title>" +
            repeat("<item><title>Item</title><description>" + words + "</description></item>", 20) +
            "</channel></rss>");
  write_zip(dir / "letter.docx",
            {{"word/document.xml", docx(repeat("<w:p><w:r><w:t>" + words + "</w:t></w:r></w:p>", 20))}});
  write_zip(
      dir / "budget.xlsx",
      xlsx({repeat("<row><c t=\"inlineStr\"><is><t>Travel</t></is></c><c><v>1200</v></c></row>", 100)}, ""));
  write_zip(dir / "talk.pptx", pptx(5, words));
  write_zip(dir / "essay.odt",
            {{"content.xml", odt("<text:h>Essay</text:h>" + repeat("<text:p>" + words + "</text:p>", 20))}});
  write(dir / "report.pdf", pdf(3, 600, "Quarterly report with enough selectable text to count as text"));
}

// Milliseconds: a file's costs are small.
double cpu_ms_of(pid_t pid) { return kavrel::bench::process_cpu_seconds(pid) * 1000.0; }
double self_cpu_ms() { return kavrel::bench::cpu_seconds(RUSAGE_SELF) * 1000.0; }
double ms_since(Clock::time_point start) { return kavrel::bench::seconds_since(start) * 1000.0; }

}  // namespace

int main(int argc, char** argv) {
  const bool small = argc > 1 && std::string(argv[1]) == "--small";
  spdlog::set_level(spdlog::level::off);
  kavrel::test::TempHome home;
  // The service reads files only through its worker, which lives beside the
  // programs, not beside the benchmarks.
  if (!std::getenv("KAVREL_EXTRACT_WORKER")) home.set("KAVREL_EXTRACT_WORKER", KAVREL_EXTRACT_PATH);
  const fs::path folder = home.root() / "watched";
  const fs::path hostile = folder / "hostile";
  const fs::path ordinary = folder / "ordinary";
  if (const pid_t child = fork(); child == 0) {
    make_hostile(hostile, small);
    make_ordinary(ordinary);
    // Leaves at once, without running the exit handlers or flushing the stdio buffers inherited
    // from the parent, and without destroying the child's copy of home.
    _exit(0);
  } else {
    int status = 0;
    waitpid(child, &status, 0);
    // WEXITSTATUS has meaning only after a normal exit, so that is tested first. A child ended by
    // a signal, as after an uncaught exception, is caught here too.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      fmt::print("could not write the files\n");
      return 1;
    }
  }

  kavrel::Config config = kavrel::get_default_config();
  config["watched_folders"] = {folder.string()};
  // Covers every extension the two generators write. A file left without a record counts against
  // the totals below and fails the run.
  config["file_extensions"] = {".txt", ".md",  ".pdf",  ".docx", ".xlsx", ".pptx",
                               ".odt", ".csv", ".json", ".xml",  ".png",  ".jpg"};
  config["idle_unload_minutes"] = 0;
  config["download_models"] = false;
  config["model_path"] = (home.root() / "model.gguf").string();
  config["vision_model_path"] = (home.root() / "model.gguf").string();
  config["vision_projector_path"] = (home.root() / "model.gguf").string();
  fs::create_directories(home.config_dir());
  // The orchestrator below is constructed without a config argument, so the settings have to be on
  // disk before it is created.
  std::ofstream(home.config_dir() / "config.json") << kavrel::format_config_text(config);
  std::ofstream(home.root() / "model.gguf") << "m";
  const auto limits_config = kavrel::load_config();

  kavrel::ExtractionLimits limits;
  limits.max_chars = 5000;
  limits.max_content_chars = 1000000;
  kavrel::WorkerLimits worker_limits;
  const auto deadline_ms = std::chrono::duration<double, std::milli>(worker_limits.deadline).count();
  const fs::path worker_program = kavrel::ExtractionWorker::default_executable();

  // 2. Each hostile file through the worker.
  fmt::print("{:<22} {:>10} {:>9} {:>9}  {}\n", "hostile file", "bytes", "wall ms", "cpu ms", "outcome");
  bool all_within = true;
  {
    kavrel::ExtractionWorker worker(worker_program, worker_limits);
    std::vector<fs::path> files;
    for (const auto& entry : fs::directory_iterator(hostile)) files.push_back(entry.path());
    std::sort(files.begin(), files.end());
    for (const auto& file : files) {
      worker.extract(ordinary / "note.txt", limits);  // a running worker to measure
      // Read after the warm-up call and not kept between files, since an earlier hostile file may
      // have ended the worker and a new one has its own pid.
      const pid_t pid = worker.worker_pid();
      const double cpu_before = cpu_ms_of(pid);
      const auto start = Clock::now();
      const kavrel::Extraction out = worker.extract(file, limits);
      const double wall = ms_since(start);
      // The CPU reading can only be compared within one process. If the pid changed during the
      // call, -1 marks the figure as unusable and the table shows "(died)".
      const double cpu = worker.worker_pid() == pid ? cpu_ms_of(pid) - cpu_before : -1;
      // A failed extraction passes as well, as long as it returned in time and within both caps.
      // The time allows 1000 ms beyond the deadline.
      const bool within = kavrel::code_point_count(out.text) <= limits.max_chars &&
                          kavrel::code_point_count(out.content) <= limits.max_content_chars &&
                          wall <= deadline_ms + 1000;
      all_within = all_within && within;
      const std::string outcome = !out.failure.empty()
                                      ? "failed: " + out.failure
                                      : fmt::format("read: {} + {} chars", kavrel::code_point_count(out.text),
                                                    kavrel::code_point_count(out.content));
      fmt::print("{:<22} {:>10} {:>9.0f} {:>9}  {}{}\n", file.filename().string(), fs::file_size(file), wall,
                 cpu < 0 ? std::string("(died)") : fmt::format("{:.0f}", cpu), outcome,
                 within ? "" : "  OVER LIMITS");
      // Shows each row at once, so if a later file hangs or crashes the run the last row printed
      // tells how far it got.
      std::fflush(stdout);
    }
  }

  // 3. The service indexes the folder.
  const auto start = Clock::now();
  std::int64_t processed = 0, failed = 0;
  std::size_t hostile_ok = 0, hostile_total = 0, ordinary_ok = 0, ordinary_total = 0;
  {
    kavrel::FileIndexerOrchestrator orchestrator(std::make_shared<InstantBackend>());
    orchestrator.run_once();
    processed = orchestrator.stats().processed;
    failed = orchestrator.stats().failed;
    // The counters are passed by pointer so that one loop fills both pairs. want_failure does not
    // demand a failure: it lets any record count as good for a hostile file.
    for (const auto& [dir, ok, total, want_failure] :
         {std::tuple{hostile, &hostile_ok, &hostile_total, true},
          std::tuple{ordinary, &ordinary_ok, &ordinary_total, false}}) {
      for (const auto& entry : fs::directory_iterator(dir)) {
        ++*total;
        const auto record = orchestrator.db().get_file_by_path(entry.path());
        if (!record) {
          fmt::print("  no record: {}\n", entry.path().filename().string());
          continue;
        }
        const std::string summary = (*record).value("summary", "");
        // A failed read is recognised only by this opening of the summary, so it must match the
        // wording the service stores; otherwise unread ordinary files would count as indexed.
        const bool failure = summary.starts_with("Could not read this file");
        if (want_failure || !failure)
          ++*ok;
        else
          fmt::print("  ordinary file failed: {}: {}\n", entry.path().filename().string(), summary);
      }
    }
  }
  // Taken after the block closes, so it includes the record checks and the orchestrator's
  // destruction as well as the run itself.
  const double run_s = ms_since(start) / 1000;
  rusage self{};
  getrusage(RUSAGE_SELF, &self);
  // Linux reports ru_maxrss in KiB. It is the peak of this process since it started, leaving out
  // the worker and the generating child, and must be read before step 4, whose in-process
  // extraction could raise it.
  const double peak_mb = self.ru_maxrss / 1024.0;
  fmt::print("\nService run: {:.1f} s, {} indexed, {} failed records\n", run_s, processed, failed);
  fmt::print("  hostile files recorded (failed or read within limits): {}/{}\n", hostile_ok, hostile_total);
  fmt::print("  ordinary files indexed: {}/{}\n", ordinary_ok, ordinary_total);
  fmt::print("  service peak resident memory: {:.0f} MB (goal < 300)\n", peak_mb);
  fmt::print("  every hostile file within budgets and deadline: {}\n", all_within ? "yes" : "NO");

  // 4. The worker boundary on ordinary files.
  std::vector<fs::path> files;
  for (const auto& entry : fs::directory_iterator(ordinary)) files.push_back(entry.path());
  std::sort(files.begin(), files.end());
  const int rounds = small ? 3 : 30;
  // The in_ sums are for extraction inside this process, the out_ sums for extraction through the
  // worker.
  double in_wall = 0, in_cpu = 0, out_wall = 0, out_cpu = 0;
  for (int r = 0; r < rounds; ++r)
    for (const auto& file : files) {
      // CPU is sampled outside the wall-clock interval, so the cost of sampling does not add to
      // the wall time.
      const double cpu0 = self_cpu_ms();
      const auto t0 = Clock::now();
      (void)kavrel::extract_document(file, limits);
      in_wall += ms_since(t0);
      in_cpu += self_cpu_ms() - cpu0;
    }
  {
    kavrel::ExtractionWorker worker(worker_program, worker_limits);
    worker.extract(files.front(), limits);  // started before timing
    for (int r = 0; r < rounds; ++r)
      for (const auto& file : files) {
        const double self0 = self_cpu_ms(), child0 = cpu_ms_of(worker.worker_pid());
        const auto t0 = Clock::now();
        (void)worker.extract(file, limits);
        out_wall += ms_since(t0);
        // Adds the CPU used on both sides of the boundary, this process and the worker. The
        // difference holds only while the same worker serves the call, since child0 was read from
        // its pid.
        out_cpu += self_cpu_ms() - self0 + cpu_ms_of(worker.worker_pid()) - child0;
      }
  }
  // Ten ordinary files over 30 rounds make 300 extractions, or 30 with --small; dividing the sums
  // by this gives the average per file.
  const double n = static_cast<double>(rounds * files.size());
  fmt::print("\nWorker boundary over {} extractions of {} ordinary files:\n", static_cast<int>(n),
             files.size());
  fmt::print("  in process : {:.2f} ms wall, {:.2f} ms CPU per file\n", in_wall / n, in_cpu / n);
  fmt::print("  via worker : {:.2f} ms wall, {:.2f} ms CPU per file\n", out_wall / n, out_cpu / n);
  fmt::print("  overhead   : {:+.2f} ms wall per file (ratio {:.2f}), {:+.2f} ms CPU\n",
             (out_wall - in_wall) / n, out_wall / in_wall, (out_cpu - in_cpu) / n);
  (void)limits_config;
  // The conjunction binds tighter than the conditional, so the exit code is 0 only if every check
  // holds. The worker overhead from step 4 is printed but does not affect it.
  return hostile_ok == hostile_total && ordinary_ok == ordinary_total && peak_mb < 300 && all_within ? 0 : 1;
}
