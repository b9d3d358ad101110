// UTF-8 written one code point at a time: each length's first and last code
// point, read back by the decoder the readers and the log share.

#include <string>

#include <gtest/gtest.h>

#include "common/text.h"
#include "common/utf8.h"

namespace kavrel {
namespace {

TEST(Utf8, EveryLengthBoundaryRoundTrips) {
  const struct {
    char32_t code_point;
    std::string bytes;
  } cases[] = {
      {U'\0', std::string(1, '\0')},  {0x7F, "\x7f"},          {0x80, "\xc2\x80"},
      {0x7FF, "\xdf\xbf"},             {0x800, "\xe0\xa0\x80"}, {0xFFFD, "\xef\xbf\xbd"},
      {0x10000, "\xf0\x90\x80\x80"},   {0x10FFFF, "\xf4\x8f\xbf\xbf"},
  };
  for (const auto& c : cases) {
    std::string out = "a";
    append_utf8(out, c.code_point);
    EXPECT_EQ(out, "a" + c.bytes) << std::hex << static_cast<unsigned>(c.code_point);
    char32_t back = 0;
    EXPECT_EQ(decode_utf8_at(out, 1, back), c.bytes.size());
    EXPECT_EQ(back, c.code_point);
  }
}

TEST(Utf8, ValidityFollowsTheDecoder) {
  const struct {
    const char* text;
    bool valid;
  } cases[] = {
      {"plain ascii", true},      {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x93\x84", true},
      {"\xc0\x80", false},        // overlong NUL
      {"\xed\xa0\x80", false},    // a UTF-16 surrogate
      {"\xf4\x90\x80\x80", false},  // above U+10FFFF
      {"ab\xe2\x82", false},       // cut short
      {"\x80ab", false},            // a continuation byte alone
  };
  for (const auto& c : cases) EXPECT_EQ(is_valid_utf8(c.text), c.valid) << c.text;
}

}  // namespace
}  // namespace kavrel
