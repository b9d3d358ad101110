#pragma once
// The snippet that search results show: about `words` words of a row's text
// around its first matches, the matched words between MATCH_START and
// MATCH_END, an ellipsis where the text goes on. FTS5's own snippet() scores
// every window of the row and tokenizes the whole text twice to do so; on a
// changelog of several megabytes that is milliseconds per row, for each of
// the fifty rows a search returns. This one looks only at the first hits of
// each phrase and tokenizes the text up to the end of the window it chose.
//
//   SELECT kavrel_snippet(content_fts, 12) FROM content_fts WHERE content_fts MATCH ?
//
// The function reads column 0, the only column of the tables it serves.

#include <sqlite3.h>

namespace kavrel::content_snippet {

inline constexpr const char* FUNCTION_NAME = "kavrel_snippet";

// Registers the function with the connection's FTS5; false when it refused.
bool add_function(fts5_api* api);

}  // namespace kavrel::content_snippet
