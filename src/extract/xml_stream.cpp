/*
 * Runs expat over a document fed in pieces and passes its C callbacks on to an XmlHandler. Feeding
 * drives everything: feed calls XML_Parse, which calls back into on_start, on_end and on_text, and
 * each of these goes through guard. An exception from a handler is parked in failure_, the parser
 * is stopped, and feed throws it again once expat has returned. The parser holds a pointer to the
 * XmlStream as its user data, so the object must stay at one address.
 */
#include "extract/xml_stream.h"

#include <cstring>
#include <utility>

// The library is built with DTD support; its amplification limits are
// declared only then.
#define XML_DTD 1
#include <expat.h>
#include <fmt/format.h>

#include "extract/text_codec.h"

namespace kavrel {
namespace {

XML_Parser as_parser(void* p) { return static_cast<XML_Parser>(p); }

// Multi-byte sequences of an encoding read as UTF-8.
int utf8_convert(void*, const char* s) {
  const std::string_view bytes(s, 4);
  const auto b0 = static_cast<unsigned char>(bytes[0]);
  // The lead byte gives the length: C3 A9 is cut to two bytes and decodes to U+00E9. Returning -1
  // makes expat reject the sequence as malformed.
  const std::size_t length = b0 >= 0xF0 ? 4 : b0 >= 0xE0 ? 3 : 2;
  char32_t cp = 0;
  if (!decode_utf8(bytes.substr(0, length), cp)) return -1;
  return static_cast<int>(cp);
}

int unknown_encoding(void*, const XML_Char* name, XML_Encoding* info) {
  std::string folded(name);
  for (auto& c : folded) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  info->data = nullptr;
  info->release = nullptr;
  if (folded == "windows-1252" || folded == "cp1252" || folded == "x-cp1252") {
    for (int b = 0; b < 256; ++b) {
      const char32_t cp = windows1252_code_point(static_cast<unsigned char>(b));
      info->map[b] = static_cast<int>(cp == kUndefinedByte ? static_cast<char32_t>(b) : cp);
    }
    info->convert = nullptr;
    return XML_STATUS_OK;
  }
  // Any other name: the bytes are taken as UTF-8, as most producers that
  // mislabel their documents write them.
  for (int b = 0; b < 256; ++b) {
    // A negative entry -n announces a sequence of n bytes, which expat passes to utf8_convert; -1
    // marks a byte that cannot start one. C0 and C1 would only begin overlong forms, and F5
    // upwards would exceed U+10FFFF.
    if (b < 0x80)
      info->map[b] = b;
    else if (b >= 0xC2 && b <= 0xDF)
      info->map[b] = -2;
    else if (b >= 0xE0 && b <= 0xEF)
      info->map[b] = -3;
    else if (b >= 0xF0 && b <= 0xF4)
      info->map[b] = -4;
    else
      info->map[b] = -1;
  }
  info->convert = utf8_convert;
  return XML_STATUS_OK;
}

// Set only so that references to entities declared in a DTD are handed here
// (and dropped) instead of being expanded.
void ignore_markup(void*, const XML_Char*, int) {}

}  // namespace

std::string_view xml_local_name(std::string_view name) {
  const std::size_t colon = name.rfind(':');
  return colon == std::string_view::npos ? name : name.substr(colon + 1);
}

std::string_view XmlAttributes::local(std::string_view local) const {
  for (const char** p = pairs_; p && *p; p += 2)
    if (xml_local_name(p[0]) == local) return p[1];
  return {};
}

std::string_view XmlAttributes::exact(std::string_view name) const {
  for (const char** p = pairs_; p && *p; p += 2)
    if (name == p[0]) return p[1];
  return {};
}

XmlStream::XmlStream(XmlHandler& handler, std::string part)
    : handler_(handler), part_(std::move(part)), parser_(XML_ParserCreate(nullptr)) {
  if (!parser_) throw std::bad_alloc();
  XML_Parser p = as_parser(parser_);
  XML_SetUserData(p, this);
  XML_SetElementHandler(p, &XmlStream::on_start, &XmlStream::on_end);
  XML_SetCharacterDataHandler(p, &XmlStream::on_text);
  XML_SetDefaultHandler(p, ignore_markup);
  XML_SetUnknownEncodingHandler(p, unknown_encoding, nullptr);
  XML_SetParamEntityParsing(p, XML_PARAM_ENTITY_PARSING_NEVER);
  // Attribute values still expand declared entities; keep that from
  // amplifying a small input.
  XML_SetBillionLaughsAttackProtectionActivationThreshold(p, 1u << 20);
  // The factor is checked once input and expansion together reach 1 MiB: a 100 KiB document
  // expanded that far stands at about 10 and fails.
  XML_SetBillionLaughsAttackProtectionMaximumAmplification(p, 4.0f);
}

XmlStream::~XmlStream() { XML_ParserFree(as_parser(parser_)); }

template <typename F>
void XmlStream::guard(F&& f) {
  // Expat may still deliver a callback after XML_StopParser, such as the end of an empty element;
  // it is dropped here. Nothing may be thrown through expat's C frames, hence the catch-all.
  if (stopped_) return;
  try {
    f();
  } catch (...) {
    failure_ = std::current_exception();
    stop();
  }
}

void XmlStream::on_start(void* self, const char* name, const char** attributes) {
  auto* stream = static_cast<XmlStream*>(self);
  stream->guard([&] {
    if (++stream->depth_ > MAX_XML_DEPTH)
      throw XmlError(fmt::format("document nested deeper than {} levels", MAX_XML_DEPTH));
    stream->handler_.start_element(name, XmlAttributes(attributes));
  });
}

void XmlStream::on_end(void* self, const char* name) {
  auto* stream = static_cast<XmlStream*>(self);
  stream->guard([&] {
    --stream->depth_;
    stream->handler_.end_element(name);
  });
}

void XmlStream::on_text(void* self, const char* data, int length) {
  auto* stream = static_cast<XmlStream*>(self);
  stream->guard([&] { stream->handler_.text(std::string_view(data, static_cast<std::size_t>(length))); });
}

void XmlStream::stop() {
  if (stopped_) return;
  stopped_ = true;
  XML_StopParser(as_parser(parser_), XML_FALSE);
}

bool XmlStream::feed(std::string_view data, bool last) {
  if (stopped_) return false;
  XML_Parser p = as_parser(parser_);
  // expat takes int lengths.
  constexpr std::size_t kPiece = 1u << 20;
  // The loop runs at least once, so feed("", true) still tells expat that the document is over and
  // an unclosed element is reported. 2.5 MiB go in as 1, 1 and 0.5 MiB, with only the last marked
  // final.
  do {
    const std::size_t n = std::min(data.size(), kPiece);
    const bool final_piece = last && n == data.size();
    const XML_Status status =
        XML_Parse(p, data.data(), static_cast<int>(n), final_piece ? XML_TRUE : XML_FALSE);
    // A stopped parser also returns XML_STATUS_ERROR, so the handler's exception and a plain
    // stop() must be ruled out before the status is read as bad XML.
    if (failure_) std::rethrow_exception(failure_);
    if (stopped_) return false;
    if (status == XML_STATUS_ERROR)
      throw XmlError(fmt::format("{}: {} at line {}", part_, XML_ErrorString(XML_GetErrorCode(p)),
                                 XML_GetCurrentLineNumber(p)));
    data.remove_prefix(n);
  } while (!data.empty());
  return true;
}

void parse_xml(std::string_view bytes, XmlHandler& handler, std::string part) {
  XmlStream stream(handler, std::move(part));
  stream.feed(bytes, true);
}

}  // namespace kavrel
