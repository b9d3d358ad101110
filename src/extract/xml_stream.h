#pragma once
// Streaming XML parsing through expat; nothing above this header includes
// expat. The readers see elements and character data as they are parsed and
// may stop at any point, so a document costs memory in proportion to what a
// reader keeps, never to its size.
//
// Names are reported as written ("w:p"); there is no namespace processing.
// No entity declared in a document type definition is expanded and nothing
// external (DTD, entity) is loaded: such references are dropped, so entity
// expansion cannot amplify a small file. Documents nested deeper than
// MAX_XML_DEPTH fail. Encodings: those expat knows (UTF-8, UTF-16,
// ISO-8859-1, US-ASCII), Windows-1252, and any other declared name read as
// UTF-8.

#include <cstddef>
#include <exception>
#include <stdexcept>
#include <string>
#include <string_view>

namespace kavrel {

inline constexpr std::size_t MAX_XML_DEPTH = 512;

class XmlError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The part of a name after its prefix: "w:t" gives "t".
std::string_view xml_local_name(std::string_view name);

// The attributes of one start tag, as expat passes them (name, value pairs).
class XmlAttributes {
 public:
  explicit XmlAttributes(const char** pairs) : pairs_(pairs) {}
  // Value of the first attribute whose local name is local, or "".
  std::string_view local(std::string_view local) const;
  // Value of the attribute with exactly this name, or "".
  std::string_view exact(std::string_view name) const;
  template <typename F>
  void each(F&& f) const {
    for (const char** p = pairs_; p && *p; p += 2) f(std::string_view(p[0]), std::string_view(p[1]));
  }

 private:
  const char** pairs_;
};

class XmlHandler {
 public:
  virtual ~XmlHandler() = default;
  virtual void start_element(std::string_view name, const XmlAttributes& attributes) = 0;
  virtual void end_element(std::string_view name) = 0;
  // Character data (CDATA sections included), possibly in several pieces.
  virtual void text(std::string_view data) = 0;
};

class XmlStream {
 public:
  // part names the document in error messages.
  XmlStream(XmlHandler& handler, std::string part);
  ~XmlStream();
  XmlStream(const XmlStream&) = delete;
  XmlStream& operator=(const XmlStream&) = delete;

  // Parses the next piece (last marks the end of the document). Returns
  // false once a handler has called stop(); throws XmlError on bad input and
  // passes on what a handler threw.
  bool feed(std::string_view data, bool last);
  // From inside a handler: no further events are delivered.
  void stop();
  bool stopped() const { return stopped_; }

 private:
  static void on_start(void* self, const char* name, const char** attributes);
  static void on_end(void* self, const char* name);
  static void on_text(void* self, const char* data, int length);
  template <typename F>
  void guard(F&& f);

  XmlHandler& handler_;
  std::string part_;
  void* parser_;
  std::size_t depth_ = 0;
  bool stopped_ = false;
  std::exception_ptr failure_;
};

// Parses a whole document held in memory.
void parse_xml(std::string_view bytes, XmlHandler& handler, std::string part);

}  // namespace kavrel
