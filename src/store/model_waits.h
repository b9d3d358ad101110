#pragma once
// Which model a waiting file waits for. A file waits (pending_tagging, see
// content_index.h) until the model that describes it can run; the table
// `waiting_model` (file_id, model "text" | "vision") remembers, for a file the
// service found it could not describe yet, which of the two models it needs.
// A file without a row waits for the text model. Triggers remove the row with
// the file's row and with its waiting state.
//
// The same step of the index's upgrade chain puts back to waiting the files
// that earlier versions described with a placeholder because a model was
// missing ("Model not available", "Image file - vision model not
// configured"): they are tagged once the model is there.
//
// Contract: as content_index.h (caller's connection and transaction).

#include <cstdint>
#include <string_view>

#include "store/sqlite.h"

namespace kavrel::model_waits {

std::string_view schema();
// The upgrade of an index written by an earlier version.
std::string_view fill();

void set(sqlite::Connection& conn, std::int64_t file_id, std::string_view model);

struct Counts {
  std::int64_t text = 0;
  std::int64_t vision = 0;
};
Counts counts(sqlite::Connection& conn);

}  // namespace kavrel::model_waits
