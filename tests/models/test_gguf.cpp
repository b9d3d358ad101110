// The GGUF header reader and the offload sizing built on it.

#include <chrono>
#include <filesystem>
#include <functional>

#include <gtest/gtest.h>

#include "gguf_writer.h"
#include "models/gpu_utils.h"
#include "support/log_capture.h"
#include "support/peak_memory.h"
#include "support/temp_home.h"

namespace fs = std::filesystem;
using kavrel::test::gguf_str;
using kavrel::test::GgufWriter;
using kavrel::test::le32;
using kavrel::test::le64;

namespace {

// Every scalar type once, as a real model's metadata mixes them.
GgufWriter with_every_scalar(std::uint32_t version) {
  // The reader has to step over each value by its exact width. One wrong width would shift
  // everything after it, so the cases append the architecture and block count behind these pairs.
  // Code 9, the array, is left to separate cases.
  GgufWriter w(version);
  w.raw("u8", 0, std::string(1, '\x01'))
      .raw("i8", 1, std::string(1, '\xff'))
      .raw("u16", 2, std::string(2, '\x02'))
      .raw("i16", 3, std::string(2, '\x03'))
      .raw("u32", 4, le32(4))
      .raw("i32", 5, le32(5))
      .raw("f32", 6, le32(0x3f800000))
      .raw("bool", 7, std::string(1, '\x01'))
      .text("str", "caf\xc3\xa9")
      .raw("u64", 10, le64(10))
      .raw("i64", 11, le64(11))
      .raw("f64", 12, le64(0x3ff0000000000000ULL));
  return w;
}

// tokenizer-like arrays: strings, numbers, and an array of arrays.
std::string nested_array() {
  // An array is encoded as element type, element count, then the elements. These two come to 31
  // and 24 bytes: 12 bytes of type and count each, plus 9 + 10 for the strings and 3 * 4 for the
  // numbers.
  std::string inner_strings = le32(8) + le64(2) + gguf_str("a") + gguf_str("bc");
  std::string inner_numbers = le32(4) + le64(3) + le32(1) + le32(2) + le32(3);
  // The elements of the outer array are arrays themselves, so each brings its own type and count.
  // Their sizes differ, so the reader cannot multiply the count by a fixed width and has to walk
  // through them.
  return le32(9) + le64(2) + inner_strings + inner_numbers;
}

}  // namespace

// One generated file and what the reader should make of it. The content is a function, so the
// bytes are built when the test runs and not when the cases are registered.
struct ReadCase {
  const char* name;
  std::function<std::string()> content;
  std::optional<std::int64_t> layers;  // absent: no layer count expected
};

// GoogleTest finds this overload by argument type and prints the case's name where it would
// otherwise dump the struct's raw bytes.
void PrintTo(const ReadCase& c, std::ostream* os) { *os << c.name; }

class GgufRead : public ::testing::TestWithParam<ReadCase> {};

// Each file either yields its block count or is rejected without throwing.
TEST_P(GgufRead, LayerCountOrAbsent) {
  kavrel::test::TempHome home;
  const fs::path file = home.root() / "model.gguf";
  const std::string content = GetParam().content();
  GgufWriter::write_bytes(file, content);

  const auto result = kavrel::gguf_layer_and_size(file);
  if (GetParam().layers) {
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(result->layers, *GetParam().layers);
    // The reported size is that of the whole file, header included; the offload sizing divides it
    // by the layer count.
    EXPECT_EQ(result->file_bytes, content.size());
  } else {
    EXPECT_FALSE(result.has_value());
  }
}

// The accepted files come first, then those without a usable layer count, then the damaged ones.
// The function at the end turns each name into part of the test's name, so names must be unique
// and use only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Files, GgufRead,
    ::testing::Values(
        ReadCase{"v3", [] { return GgufWriter(3).model("llama", 32).bytes(); }, 32},
        ReadCase{"v2", [] { return GgufWriter(2).model("llama", 24).bytes(); }, 24},
        ReadCase{"v1_32bit_counts", [] { return GgufWriter(1).model("phi3", 32).bytes(); }, 32},
        ReadCase{"every_scalar_type_v3", [] { return with_every_scalar(3).model("qwen2", 28).bytes(); }, 28},
        ReadCase{"every_scalar_type_v1", [] { return with_every_scalar(1).model("qwen2", 28).bytes(); }, 28},
        ReadCase{"nested_arrays_before_the_count",
                 [] {
                   // The count comes last, so it is found only if all three arrays are skipped to
                   // the byte, including the token of length zero.
                   return GgufWriter()
                       .text("general.architecture", "llama")
                       .raw("tokenizer.ggml.merges", 9, nested_array())
                       .raw("tokenizer.ggml.tokens", 9,
                            le32(8) + le64(3) + gguf_str("x") + gguf_str("") + gguf_str("z"))
                       .raw("tokenizer.ggml.scores", 9, le32(6) + le64(2) + le32(0) + le32(0))
                       .u32("llama.block_count", 40)
                       .bytes();
                 },
                 40},
        ReadCase{"long_strings_in_an_array",
                 [] {
                   // The 5000 byte string is an array element in front of the model's identity, so
                   // it has to be passed over in full.
                   return GgufWriter()
                       .raw("chat.templates", 9,
                            le32(8) + le64(2) + gguf_str(std::string(5000, 't')) + gguf_str("s"))
                       .model("llama", 16)
                       .bytes();
                 },
                 16},
        ReadCase{"block_count_as_u64",
                 [] {
                   // The count is accepted as a 64-bit integer too, not just in the 32-bit form
                   // that model() writes.
                   return GgufWriter()
                       .text("general.architecture", "a")
                       .raw("a.block_count", 10, le64(12))
                       .bytes();
                 },
                 12},
        ReadCase{"later_pair_replaces_earlier",
                 [] { return GgufWriter().model("llama", 10).u32("llama.block_count", 20).bytes(); }, 20},
        ReadCase{
            "architecture_without_block_count",
            [] {
              // The count's key is formed from the architecture's name, so a block count under
              // another prefix is not used in its place.
              return GgufWriter().text("general.architecture", "llama").u32("gemma.block_count", 9).bytes();
            },
            std::nullopt},
        ReadCase{"no_architecture", [] { return GgufWriter().u32("llama.block_count", 9).bytes(); },
                 std::nullopt},
        ReadCase{"zero_blocks", [] { return GgufWriter().model("llama", 0).bytes(); }, std::nullopt},
        ReadCase{"wrong_magic", [] { return "GGML" + GgufWriter().model("llama", 32).bytes().substr(4); },
                 std::nullopt},
        ReadCase{"empty_file", [] { return std::string(); }, std::nullopt},
        ReadCase{"truncated_inside_a_pair",
                 [] {
                   // Two bytes fewer leave half of the 4-byte block count: its key is still
                   // readable, but its value is not.
                   const std::string full = GgufWriter().model("llama", 32).bytes();
                   return full.substr(0, full.size() - 2);
                 },
                 std::nullopt},
        ReadCase{"unknown_type_code",
                 [] { return GgufWriter().raw("odd", 13, le32(0)).model("llama", 32).bytes(); },
                 std::nullopt},
        ReadCase{"unknown_array_element_type",
                 [] {
                   // The width of an element of unknown type is unknown too, so the array cannot
                   // be skipped and the valid pairs behind it are out of reach.
                   return GgufWriter().raw("odd", 9, le32(42) + le64(1) + le32(0)).model("llama", 32).bytes();
                 },
                 std::nullopt},
        ReadCase{"more_pairs_claimed_than_present",
                 [] { return GgufWriter().model("llama", 32).claim_pairs(3).bytes(); }, std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

// A file of another kind is named in the debug log, and nothing is thrown.
TEST(GgufReader, WrongMagicIsLoggedAtDebugLevel) {
  kavrel::test::TempHome home;
  const fs::path file = home.root() / "notes.gguf";
  GgufWriter::write_bytes(file, "PK\x03\x04 not a model at all");
  // The capture has to exist before the call whose message it should record.
  kavrel::test::LogCapture log;
  EXPECT_FALSE(kavrel::gguf_layer_and_size(file).has_value());
  EXPECT_TRUE(log.contains("debug Could not read GGUF metadata from " + file.string() +
                           ": not a GGUF file: " + file.string()));
}

// An absent file is an ordinary situation and stays silent, unlike a file that exists but cannot
// be parsed.
TEST(GgufReader, MissingFileIsAbsentWithoutLog) {
  kavrel::test::TempHome home;
  kavrel::test::LogCapture log;
  EXPECT_FALSE(kavrel::gguf_layer_and_size(home.root() / "nope.gguf").has_value());
  EXPECT_TRUE(log.lines().empty());
}

// Lengths and counts claimed by the header are checked against the bytes
// really present: no huge allocation, no long loop, no deep recursion.
TEST(GgufReader, HostileHeadersFailFastWithoutAllocating) {
  kavrel::test::TempHome home;
  // An array holding an array holding ... 100,000 levels down.
  std::string deep;
  // Each level costs only 12 bytes, so 100,000 of them fit in 1.2 MB, while a reader that recursed
  // once per level could exhaust the stack.
  for (int i = 0; i < 100000; ++i) deep += le32(9) + le64(1);
  // An empty array of numbers closes the nesting, so the depth is the only unusual thing about
  // this value.
  deep += le32(4) + le64(0);
  // None of these files holds a complete model identity, so an absent result is expected anyway;
  // the time and memory limits below are the stricter part of the test. In the numeric array, 2^60
  // elements of 8 bytes make 2^63 bytes, one more than a signed 64-bit size can hold.
  const std::vector<std::pair<const char*, std::string>> hostile = {
      {"huge_key_length", "GGUF" + le32(3) + le64(0) + le64(1) + le64(3'000'000'000ULL) + "general"},
      {"huge_string_value",
       GgufWriter().raw("general.architecture", 8, le64(3'000'000'000ULL) + "llama").bytes()},
      {"huge_numeric_array", GgufWriter().raw("t", 9, le32(10) + le64(1ULL << 60)).bytes()},
      {"huge_string_array", GgufWriter().raw("t", 9, le32(8) + le64(1ULL << 60) + gguf_str("a")).bytes()},
      {"huge_pair_count", "GGUF" + le32(3) + le64(0) + le64(~0ULL)},
      {"huge_pair_count_v1", "GGUF" + le32(1) + le32(0) + le32(0xFFFFFFFFu)},
      {"deeply_nested_arrays", "GGUF" + le32(3) + le64(0) + le64(1) + gguf_str("t") + le32(9) + deep},
  };
  // Taken after the hostile strings are built, so their own memory is already part of the starting
  // value.
  const long rss_before = kavrel::test::peak_memory_kib();
  const auto started = std::chrono::steady_clock::now();
  for (const auto& [name, content] : hostile) {
    const fs::path file = home.root() / (std::string(name) + ".gguf");
    GgufWriter::write_bytes(file, content);
    EXPECT_FALSE(kavrel::gguf_layer_and_size(file).has_value()) << name;
  }
  // The limit covers all seven files together, including the time to write them.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(2));
  // The values are in KiB, so the limit is 64 MiB, far below the 3,000,000,000 bytes that two of
  // the headers claim.
  EXPECT_LT(kavrel::test::peak_memory_kib() - rss_before, 64 * 1024) << "KiB of peak memory grew";
}

// ----------------------------------------------------------- offload sizing --

class OffloadSizing : public ::testing::Test {
 protected:
  // The sizes give round figures per layer: 2,490,000,000 / 32 = 77,812,500 bytes for text and
  // 4,680,000,000 / 28 = 167,142,857.14 for vision, together 244,955,357.14 per shared layer. The
  // projector is not a GGUF file at all, so only its size can count.
  void SetUp() override {
    GgufWriter().model("phi3", 32).write(text_, 2'490'000'000ULL);
    GgufWriter().model("qwen2", 28).write(vision_, 4'680'000'000ULL);
    GgufWriter::write_bytes(projector_, "clip");
    fs::resize_file(projector_, 1'040'000'000ULL);
  }
  // Must stay the first member, because the paths below are initialised from it.
  kavrel::test::TempHome home_;
  fs::path text_ = home_.root() / "text.gguf";
  fs::path vision_ = home_.root() / "vision.gguf";
  fs::path projector_ = home_.root() / "mmproj.gguf";
};

// Both models resident with one shared layer count, fixed reservations first.
TEST_F(OffloadSizing, TextAndVisionShareTheBudget) {
  // At 12 GiB the memory would hold more than 28 shared layers, but the vision model has no more
  // than that. At 3 GiB the reservations leave less than one layer, and at 0 GiB the result is 0,
  // not a negative number.
  const std::vector<std::pair<double, int>> expected = {{8, 22}, {4, 4}, {6, 13}, {12, 28}, {3, 0}, {0, 0}};
  for (const auto& [vram, layers] : expected) {
    EXPECT_EQ(kavrel::auto_calc_gpu_layers(vram, text_, vision_, projector_), layers) << vram << " GiB";
  }
}

TEST_F(OffloadSizing, TextModelAloneIsLimitedToItsLayerCount) {
  // 7 GiB after the reservation would hold 96 layers of this size, so the model's own 32 are the
  // limit.
  EXPECT_EQ(kavrel::auto_calc_gpu_layers(8, text_), 32);
  EXPECT_EQ(kavrel::auto_calc_gpu_layers(2, text_), 13);  // (2 - 1) GiB / 77,812,500 bytes
}

// An unreadable vision model is left out entirely, its projector included.
TEST_F(OffloadSizing, UnreadableVisionModelIsLeftOut) {
  // The result equals that for the text model alone, so neither the vision model nor the existing
  // projector has reduced the budget.
  EXPECT_EQ(kavrel::auto_calc_gpu_layers(2, text_, home_.root() / "missing.gguf", projector_), 13);
  // Now the file exists but has no valid header, which must have the same effect as a missing one.
  GgufWriter::write_bytes(vision_, "garbage");
  EXPECT_EQ(kavrel::auto_calc_gpu_layers(2, text_, vision_, projector_), 13);
}

// Without a projector file only the vision model's own reservation counts.
TEST_F(OffloadSizing, MissingProjectorReservesNothingForIt) {
  // reserved 1.75 GiB; (8 - 1.75) GiB / 244,955,357.14 = 27.4
  EXPECT_EQ(kavrel::auto_calc_gpu_layers(8, text_, vision_, home_.root() / "none.gguf"), 27);
  // Passing no projector gives the same result as a path to a file that does not exist.
  EXPECT_EQ(kavrel::auto_calc_gpu_layers(8, text_, vision_, std::nullopt), 27);
}

// 24 GiB would be plenty and the vision model is readable, yet without a text layer count nothing
// is offloaded.
TEST_F(OffloadSizing, UnreadableTextModelGivesZero) {
  EXPECT_EQ(kavrel::auto_calc_gpu_layers(24, home_.root() / "missing.gguf", vision_, projector_), 0);
}

// Covers three forms: a relative path is joined to the data directory, an absolute one is kept,
// and a leading ~ becomes the home directory, here the temporary one. The test creates none of
// these files, so they need not exist.
TEST(ModelPath, ResolvesLikeTheConfigurationStore) {
  kavrel::test::TempHome home;
  const fs::path data = "/data/kavrel";
  EXPECT_EQ(kavrel::resolve_model_path("models/a.gguf", data), data / "models/a.gguf");
  EXPECT_EQ(kavrel::resolve_model_path("/opt/m/a.gguf", data), fs::path("/opt/m/a.gguf"));
  EXPECT_EQ(kavrel::resolve_model_path("~/m/a.gguf", data), home.root() / "m/a.gguf");
}
