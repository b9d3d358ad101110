// Which model a waiting file waits for, and the upgrade that puts the
// placeholder records of earlier versions back to waiting. Real index files.

#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "store/database.h"
#include "support/temp_home.h"

namespace kavrel {
namespace {

using json = nlohmann::ordered_json;

using Pair = std::pair<std::int64_t, std::int64_t>;  // text, vision

constexpr const char* kHash = "0123456789abcdef0123456789abcdef";

class ModelWaitsTest : public ::testing::Test {
 protected:
  Config config() const {
    Config c;
    c["database_path"] = (home_.root() / "data" / "file_index.db").string();
    return c;
  }

  test::TempHome home_;
};

// An index written by a version that described a file it could not give to a
// model with a placeholder: opened now, those files wait for their model, with
// the text the index kept; every other record stays as it was.
TEST_F(ModelWaitsTest, UpgradePutsPlaceholderRecordsBackToWaiting) {
  std::int64_t text_id = 0, picture_id = 0, tagged_id = 0;
  {
    FileDatabase db(config());
    text_id = db.write_extracted("/docs/lease.txt", {{"file_size_kb", 1}}, kHash, "A lease for flat 4", "lease");
    picture_id = db.write_extracted("/docs/cat.png", {{"file_size_kb", 9}}, kHash, "", "");
    tagged_id = db.write_extracted("/docs/memo.txt", {{"file_size_kb", 1}}, kHash, "Memo", "memo");
    db.write_tagged(text_id, {{"summary", "Model not available"}});
    db.write_tagged(picture_id, {{"summary", "Image file - vision model not configured"},
                                 {"document_type", "Media & Creative"}});
    db.write_tagged(tagged_id, {{"summary", "A memo about lunch"}});
    // A row from before texts were kept, with a placeholder as well.
    db.upsert_file("/docs/old.txt", {{"summary", "Model not available"}}, kHash);
    ASSERT_EQ(db.count_waiting_for_model(), 0);
    auto conn = db._get_connection();
    conn.exec("DROP TABLE waiting_model;");
  }

  FileDatabase db(config());
  EXPECT_EQ(db.count_waiting_for_model(), 3);
  EXPECT_EQ(db.count_waiting_by_model(), (Pair{2, 1}));
  const auto pending = db.get_pending_tagging(text_id);
  ASSERT_TRUE(pending.has_value());
  EXPECT_EQ(pending->model_text, "A lease for flat 4");
  const auto record = db.get_file_by_path("/docs/lease.txt");
  ASSERT_TRUE(record.has_value());
  EXPECT_EQ((*record)["summary"], "");
  EXPECT_TRUE(db.get_index_state("/docs/lease.txt").value().waiting);
  EXPECT_TRUE(db.get_pending_tagging(picture_id).has_value());
  EXPECT_FALSE(db.get_pending_tagging(tagged_id).has_value());
  EXPECT_EQ((*db.get_file_by_path("/docs/memo.txt"))["summary"], "A memo about lunch");
  // Without a stored text the next scan reads the file again in full (its hash no longer matches).
  {
    auto conn = db._get_connection();
    const auto hash = [&](const char* path) {
      return conn.query_value<std::string>("SELECT file_hash FROM indexed_files WHERE file_path = ?",
                                           to_index_path(path));
    };
    EXPECT_EQ(hash("/docs/old.txt"), "");
    EXPECT_EQ(hash("/docs/lease.txt"), kHash);
  }

  // Tagged at last: the file waits for nothing, for no model.
  db.write_tagged(picture_id, {{"summary", "A cat on a chair"}});
  EXPECT_EQ(db.count_waiting_by_model(), (Pair{2, 0}));
}

TEST_F(ModelWaitsTest, AWaitingFileCountsForTheModelItNeedsUntilItIsTaggedOrGone) {
  FileDatabase db(config());
  const auto picture = db.write_extracted("/docs/cat.png", {{"file_size_kb", 9}}, kHash, "", "");
  const auto text = db.write_extracted("/docs/a.txt", {{"file_size_kb", 1}}, kHash, "words", "words");
  const auto tagged = db.write_extracted("/docs/b.txt", {{"file_size_kb", 1}}, kHash, "more", "more");
  db.write_tagged(tagged, {{"summary", "done"}});
  db.set_waiting_for(picture, "vision");
  db.set_waiting_for(text, "text");
  db.set_waiting_for(tagged, "vision");  // waits for nothing: not counted
  EXPECT_EQ(db.count_waiting_by_model(), (Pair{1, 1}));
  db.delete_file("/docs/cat.png");
  EXPECT_EQ(db.count_waiting_by_model(), (Pair{1, 0}));
  auto conn = db._get_connection();
  EXPECT_EQ(conn.query_value<std::int64_t>("SELECT COUNT(*) FROM waiting_model"), 1);
}

}  // namespace
}  // namespace kavrel
