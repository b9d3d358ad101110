#include "store/content_snippet.h"

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "store/content_index.h"

namespace kavrel::content_snippet {
namespace {

// How many hits of each phrase are weighed when choosing the window. A very
// common word has tens of thousands in a long text; the first ones show it
// as well as any.
constexpr int kHitsPerPhrase = 64;
constexpr std::string_view kEllipsis = "\xE2\x80\xA6";

struct Hit {
  int first = 0;  // token offset of the phrase's first word
  int last = 0;   // and of its last
  int phrase = 0;
};

// The first hits of every phrase in column 0, in text order.
std::vector<Hit> first_hits(const Fts5ExtensionApi* api, Fts5Context* fts) {
  std::vector<Hit> hits;
  const int phrases = api->xPhraseCount(fts);
  for (int phrase = 0; phrase < phrases; ++phrase) {
    const int size = std::max(1, api->xPhraseSize(fts, phrase));
    Fts5PhraseIter iter;
    int column = 0, offset = 0, taken = 0;
    if (api->xPhraseFirst(fts, phrase, &iter, &column, &offset) != SQLITE_OK) continue;
    for (; column >= 0 && taken < kHitsPerPhrase; api->xPhraseNext(fts, &iter, &column, &offset)) {
      if (column != 0) continue;
      hits.push_back({offset, offset + size - 1, phrase});
      ++taken;
    }
  }
  std::sort(hits.begin(), hits.end(), [](const Hit& a, const Hit& b) { return a.first < b.first; });
  return hits;
}

// The first token of the window of `words` tokens that holds the most
// different phrases (then the most hits), with its hits centred in it.
int window_start(const std::vector<Hit>& hits, int words, int tokens) {
  if (hits.empty() || tokens <= words) return 0;
  std::size_t best = 0, best_end = 0;
  int best_score = -1;
  std::vector<char> seen;
  for (std::size_t i = 0; i < hits.size(); ++i) {
    seen.assign(seen.size(), 0);
    int distinct = 0, count = 0;
    std::size_t j = i;
    for (; j < hits.size() && hits[j].last < hits[i].first + words; ++j) {
      const auto phrase = static_cast<std::size_t>(hits[j].phrase);
      if (phrase >= seen.size()) seen.resize(phrase + 1, 0);
      if (!seen[phrase]) seen[phrase] = 1, ++distinct;
      ++count;
    }
    const int score = distinct * 1000 + count;
    if (score > best_score) best_score = score, best = i, best_end = j;
  }
  const int first = hits[best].first;
  const int last = best_end > best ? hits[best_end - 1].last : hits[best].last;
  int start = first - (words - (last - first + 1)) / 2;
  start = std::min(start, tokens - words);
  return std::max(0, std::min(start, first));
}

// Copies the tokens [start, end] of the text, marking the hits, and stops the
// tokenizer after the last of them.
struct Writer {
  std::string_view text;
  const std::vector<Hit>* hits = nullptr;
  int start = 0, end = 0;
  int token = 0;
  std::size_t next_hit = 0;
  int open_until = -1;  // the last token of the marked run, while one is open
  int copied_to = -1;   // byte offset where the copy stands
  std::string out;

  int take(int flags, int begin, int finish) {
    if (flags & FTS5_TOKEN_COLOCATED) return SQLITE_OK;
    const int index = token++;
    while (next_hit < hits->size() && (*hits)[next_hit].last < std::max(index, start)) ++next_hit;
    if (index < start) return SQLITE_OK;
    if (copied_to >= 0) out.append(text.substr(copied_to, begin - copied_to));
    for (; next_hit < hits->size() && (*hits)[next_hit].first <= index; ++next_hit) {
      if (open_until < 0) out += MATCH_START;
      open_until = std::max(open_until, (*hits)[next_hit].last);
    }
    out.append(text.substr(begin, finish - begin));
    copied_to = finish;
    if (open_until >= 0 && (index >= open_until || index == end)) {
      out += MATCH_END;
      open_until = -1;
    }
    return index >= end ? SQLITE_DONE : SQLITE_OK;
  }
};

int on_token(void* context, int flags, const char*, int, int begin, int finish) {
  return static_cast<Writer*>(context)->take(flags, begin, finish);
}

void snippet(const Fts5ExtensionApi* api, Fts5Context* fts, sqlite3_context* context, int argc,
             sqlite3_value** argv) {
  if (argc != 1) {
    sqlite3_result_error(context, "kavrel_snippet: expects the number of words", -1);
    return;
  }
  const int words = std::max(1, sqlite3_value_int(argv[0]));
  const char* text = nullptr;
  int bytes = 0, tokens = 0;
  if (api->xColumnText(fts, 0, &text, &bytes) != SQLITE_OK || api->xColumnSize(fts, 0, &tokens) != SQLITE_OK) {
    sqlite3_result_error(context, "kavrel_snippet: cannot read the row", -1);
    return;
  }
  if (!text || tokens == 0) {
    sqlite3_result_text(context, "", 0, SQLITE_STATIC);
    return;
  }
  const auto hits = first_hits(api, fts);
  Writer writer;
  writer.text = std::string_view(text, static_cast<std::size_t>(bytes));
  writer.hits = &hits;
  writer.start = window_start(hits, words, tokens);
  writer.end = std::min(tokens, writer.start + words) - 1;
  const int rc = api->xTokenize(fts, text, bytes, &writer, &on_token);
  if (rc != SQLITE_OK && rc != SQLITE_DONE) {
    sqlite3_result_error_code(context, rc);
    return;
  }
  std::string result;
  if (writer.start > 0) result += kEllipsis;
  result += writer.out;
  if (writer.end < tokens - 1)
    result += kEllipsis;
  else if (writer.copied_to >= 0)
    result.append(writer.text.substr(static_cast<std::size_t>(writer.copied_to)));
  sqlite3_result_text(context, result.data(), static_cast<int>(result.size()), SQLITE_TRANSIENT);
}

}  // namespace

bool add_function(fts5_api* api) {
  return api->xCreateFunction(api, FUNCTION_NAME, nullptr, &snippet, nullptr) == SQLITE_OK;
}

}  // namespace kavrel::content_snippet
