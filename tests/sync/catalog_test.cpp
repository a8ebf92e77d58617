// Catalog rows: the strict reader of a row, its storage, the catalog files of an encrypted server
// (written by a push, applied by a pull), the catalog feed of a plain server, and the index rows of
// notes known only from the catalog.
#include <gtest/gtest.h>

#include <utility>

#include <fmt/format.h>

#include "app/sync_hooks.hpp"
#include "crypto/sealed.hpp"
#include "sync/cat_row.hpp"
#include "sync/catalog_feed.hpp"
#include "sync/catalog_files.hpp"
#include "sync/db.hpp"
#include "sync/encryption.hpp"
#include "sync/pull.hpp"
#include "sync/sync_engine_support.hpp"
#include "util/diag.hpp"
#include "util/digest.hpp"

namespace orvik {
namespace {

namespace fs = std::filesystem;
using testing::kEngineToken;
using Strings = std::vector<std::string>;

// Table test of parse_cat_row. A case either carries the row the text must read as or the exact
// error text, so a change in the wording of an error fails here as surely as a change in what is
// accepted.
TEST(SyncCatRow, TheReaderTakesBothFormsAndRefusesWhatIsNotARow) {
  struct Case {
    std::string text;
    std::optional<CatRow> row;  // nothing: refused with `error`
    const char* error = "";
  };
  // The numbers sit at the edges of what a row may hold: updated is negative and size_bytes is the
  // largest signed 64-bit value. Both the object form and the array form below must read as this
  // same row.
  CatRow full{.id = "abc",
              .notebook = "nb",
              .title = "T",
              .snippet = "s",
              .tags = {"t1", "t2"},
              .created = 1,
              .updated = -2,
              .deleted_at = std::nullopt,
              .thumb = std::string(64, 'a'),
              .size_bytes = 9223372036854775807,
              .removed = true,
              .blobs = {{"p", "s"}}};
  // The array form is positional: id, notebook, title, snippet, tags, created, updated,
  // deleted_at, thumb, size_bytes, removed, blobs. The last three may be left out, so nine
  // elements pass, while eight and thirteen are refused. Null is fine for created but not for
  // size_bytes or title, unknown object fields are ignored, and 1e3 is refused although its value
  // is whole.
  const Case cases[] = {
      {R"( {"blobs":{"p":"s"},"created":1,"deleted_at":null,"id":"abc","notebook":"nb","removed":true,
           "size_bytes":9223372036854775807,"snippet":"s","tags":["t1","t2"],"thumb":")" +
           std::string(64, 'a') + R"(","title":"T","updated":-2,"other":[1,{"x":2}]} )",
       full},
      {R"({"id":"abc"})", CatRow{.id = "abc"}},
      {"\xEF\xBB\xBF{\"id\":\"abc\"}", CatRow{.id = "abc"}},
      {R"(["abc","nb","T","s",["t1","t2"],1,-2,null,")" + std::string(64, 'a') + R"(",9223372036854775807,true,{"p":"s"}])",
       full},
      {R"(["abc",null,"","",[],null,null,null,null])", CatRow{.id = "abc"}},
      {R"(["abc",null,"","",[],null,null,null])", std::nullopt, "invalid length 8, expected struct CatRow with 12 elements"},
      {R"(["abc",null,"","",[],null,null,null,null,0,false,{},1])", std::nullopt,
       "invalid length 13, expected fewer elements in array"},
      {R"({"id":"abc","title":"a","title":"b"})", std::nullopt, "duplicate field `title`"},
      {R"({"title":"a"})", std::nullopt, "missing field `id`"},
      {R"({"id":"abc","created":1.5})", std::nullopt, "invalid type: floating point `1.5`, expected i64"},
      {R"({"id":"abc","created":1e3})", std::nullopt, "invalid type: floating point `1000.0`, expected i64"},
      {R"({"id":"abc","size_bytes":9223372036854775808})", std::nullopt,
       "invalid value: integer `9223372036854775808`, expected i64"},
      {R"({"id":"abc","size_bytes":null})", std::nullopt, "invalid type: null, expected i64"},
      {R"({"id":"abc","title":null})", std::nullopt, "invalid type: null, expected a string"},
      {R"({"id":"abc","blobs":[]})", std::nullopt, "invalid type: sequence, expected a map"},
      {R"({"id":"abc","tags":["x",1]})", std::nullopt, "invalid type: integer `1`, expected a string"},
      {R"("abc")", std::nullopt, "invalid type: string \"abc\", expected struct CatRow"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto row = parse_cat_row(c.text);
    if (c.row) {
      ASSERT_TRUE(row) << row.error();
      EXPECT_EQ(*row, *c.row);
    } else {
      // The assertion must come before error() is read, because an accepted row holds no error to
      // compare.
      ASSERT_FALSE(row);
      EXPECT_EQ(row.error(), c.error);
    }
  }
  // Anything but white space after the value spoils the whole text.
  for (const char* text : {R"({"id":"abc"} x)", R"({"id":"abc"}{"id":"abd"})", R"({"id":"abc"},)"})
    EXPECT_FALSE(parse_cat_row(text)) << text;
}

// A page is read from the parser's events unless it is unusual; either way it must read as the
// parsed tree of the whole body reads it, rows, cursor, flag and error alike.
TEST(SyncCatRow, APageReadsAsItsTreeReadsIt) {
  const std::string thumb(64, 'a');
  // Good and bad rows together: unknown fields nested inside a row, numbers beyond 64-bit range,
  // escapes and non-Latin text, repeated keys, and values of the wrong type. No expected result is
  // written down, since the tree reader supplies it.
  const std::vector<std::string> rows = {
      R"({"blobs":{"p":"s","q":"t"},"created":1,"deleted_at":null,"id":"abc","notebook":"nb","removed":true,
          "size_bytes":9223372036854775807,"snippet":"s","tags":["t1","t2"],"thumb":")" + thumb +
          R"(","title":"T","updated":-2,"other":[1,{"x":[2,{}]}],"more":null})",
      R"({"id":"abc"})",
      R"({"id":"abc","notebook":null,"thumb":null,"created":null,"tags":[],"blobs":{},"removed":false})",
      R"({"other":{"id":"no"},"id":"abc","x":1,"y":"z","w":true,"v":1.5,"u":18446744073709551615})",
      R"({"id":"Ёж \"q\" \u00e9\ud83d\ude00","title":"\n\t","snippet":"\\"})",
      R"(["abc","nb","T","s",["t1","t2"],1,-2,null,")" + thumb + R"(",9,true,{"p":"s"}])",
      R"(["abc",null,"","",[],null,null,null])",
      R"({"id":"abc","title":"a","title":"b"})",
      R"({"id":"abc","x":1,"x":2})",
      R"({"id":"abc","blobs":{"p":"s","p":"t"}})",
      R"({"title":"a"})",
      R"({"id":"abc","created":1.5})",
      R"({"id":"abc","created":9223372036854775808})",
      R"({"id":"abc","size_bytes":null})",
      R"({"id":"abc","title":null})",
      R"({"id":"abc","removed":1})",
      R"({"id":"abc","blobs":[]})",
      R"({"id":"abc","blobs":{"p":1}})",
      R"({"id":"abc","tags":"t"})",
      R"({"id":"abc","tags":["x",1]})",
      R"({"id":5})",
      R"("abc")",
      R"(null)",
  };
  std::vector<std::string> bodies;
  // Each row is tried alone and between two good neighbours. The second body also puts the flag
  // before the rows, so a reader that relies on the order of keys, or that carries state from one
  // row into the next, gives itself away.
  for (const auto& row : rows) {
    bodies.push_back(R"({"rows":[)" + row + R"(],"next":4,"more":true})");
    bodies.push_back(R"({"more":false,"rows":[{"id":"first"},)" + row + R"(,{"id":"last"}],"next":5})");
  }
  // Here the page itself is odd rather than a row: rows missing, repeated or not an array, a
  // cursor or flag of the wrong type, text cut short or followed by more, a byte order mark, a
  // lone surrogate and a byte that is not UTF-8.
  for (const char* body : {
           R"({"rows":[],"next":12})", R"({"rows":[{"id":"a"}]})", R"({"next":12})", R"({"rows":{},"next":1})",
           R"({"rows":null})", R"({"rows":[],"next":9.5,"more":1})", R"({"rows":[],"next":"9","more":"true"})",
           R"({"rows":[],"next":9223372036854775808})", R"({"rows":[],"next":-3,"more":false})",
           R"({"rows":[],"next":{"n":1},"more":[true],"x":{"rows":[1]}})", R"({"rows":[],"rows":[{"id":"b"}]})",
           R"({"rows":[],"next":1,"next":2})", R"([])", R"("rows")", "", "   ", R"({"rows":[)",
           R"({"rows":[{"id":"a"}]} x)", R"({"rows":[{"id":"a",}]})", "\xEF\xBB\xBF{\"rows\":[{\"id\":\"a\"}]}",
           R"({"rows":[{"id":"\ud800"}]})", "{\"rows\":[{\"id\":\"\xff\"}]}"})
    bodies.emplace_back(body);
  constexpr char kNulAfter[] = "{\"rows\":[{\"id\":\"a\"}]}\0x";
  // The length is passed because a string built from the bare pointer would end at the embedded
  // NUL and lose the x after it. Subtracting 1 drops only the terminator that the literal adds.
  bodies.emplace_back(kNulAfter, sizeof kNulAfter - 1);
  std::string nested = R"({"rows":[{"id":"a","x":)";
  // Six hundred nested arrays inside a field that a row does not have. Even a value to be skipped
  // has to be walked to its end, and both readers must come to the same verdict at this depth.
  for (int i = 0; i < 600; ++i) nested += "[";
  for (int i = 0; i < 600; ++i) nested += "]";
  bodies.push_back(nested + "}]}");
  std::string large = R"({"rows":[)";
  // A thousand rows make a page of realistic size. For i = 8 the row is n8 with title T8, tags a
  // and b1 (8 % 7), updated 1700000000008, which needs more than 32 bits, and size_bytes 24. The
  // doubled braces are fmt's escape for a literal brace.
  for (int i = 0; i < 1000; ++i)
    large += (i ? "," : "") + fmt::format(R"({{"id":"n{}","title":"T{}","tags":["a","b{}"],"updated":{},"size_bytes":{}}})",
                                          i, i, i % 7, 1700000000000 + i, i * 3);
  bodies.push_back(large + R"(],"next":1000,"more":true})");

  for (const auto& body : bodies) {
    // Only the first 300 bytes go into the trace, otherwise a failure on the large or the deeply
    // nested page would print the whole body.
    SCOPED_TRACE(body.size() > 300 ? body.substr(0, 300) : body);
    const auto fast = read_catalog_page(body);
    const auto tree = read_catalog_page_tree(body);
    // If just one reader fails, the message shows the error of that one: when the fast reader has
    // a value, the error must be the tree's. The stream is evaluated only on a mismatch, so the
    // side it reads does hold an error.
    ASSERT_EQ(fast.has_value(), tree.has_value()) << (fast ? tree.error().text : fast.error().text);
    if (!tree) {
      // Agreeing that a page is bad is not enough; the errors must be equal too. The loop then
      // moves on, because neither result has rows to compare.
      EXPECT_EQ(fast.error(), tree.error());
      continue;
    }
    EXPECT_EQ(fast->rows, tree->rows);
    EXPECT_EQ(fast->next, tree->next);
    EXPECT_EQ(fast->more, tree->more);
  }
}

// Writes a row straight to a fresh sync database and reads the columns back, to pin how absent
// values and tags are stored, then writes the same id as removed.
TEST(SyncCatRow, StoredRowsKeepTagsAsACompactArrayAndARemovedRowDeletes) {
  testing::TempDir dir;
  auto db = open_sync_db((dir / "sync.sqlite").string());
  ASSERT_TRUE(db) << db.error();
  ASSERT_TRUE(write_catalog_row(*db, CatRow{.id = "abc", .title = "T", .tags = {"x", "say \"hi\""}, .size_bytes = 7}));
  auto stmt = db->prepare("SELECT tags, notebook IS NULL, created IS NULL, thumb IS NULL, size_bytes FROM catalog");
  ASSERT_TRUE(stmt->step().value());
  EXPECT_EQ(stmt->column_text(0), R"(["x","say \"hi\""])");
  // IS NULL gives 1 or 0, so the sum is 3 only if notebook, created and thumb were all stored as
  // NULL rather than as an empty string or zero.
  EXPECT_EQ(stmt->column_int64(1) + stmt->column_int64(2) + stmt->column_int64(3), 3);
  EXPECT_EQ(stmt->column_int64(4), 7);
  // A removed row is not stored with a flag: writing it deletes the row of that id, which leaves
  // the table empty.
  ASSERT_TRUE(write_catalog_row(*db, CatRow{.id = "abc", .removed = true}));
  EXPECT_EQ(db->query_int64("SELECT count(*) FROM catalog").value(), 0);
}

std::string catalog_note_path(const std::string& id) { return "notes/" + id.substr(0, 2) + "/" + id + "/note.json"; }

// A note with one paragraph of the given text and a fixed updated of 5. The notebook key is left
// out altogether unless one is given, so a note without a notebook has no such field instead of a
// null one.
Json catalog_note_json(const std::string& id, const std::string& title, const std::string& text,
               const std::optional<std::string>& notebook = std::nullopt) {
  Json note{{"id", id},
            {"title", title},
            {"updated", 5},
            {"doc",
             {{"type", "doc"},
              {"content", Json::array({{{"type", "paragraph"}, {"content", Json::array({{{"type", "text"}, {"text", text}}})}}})}}}};
  if (notebook) note["notebook"] = *notebook;
  return note;
}

// Two databases are in play: engine->db holds the sync state (catalog, srv, kv, blobmap), while
// f.db() is the index with notes and notes_fts. The helpers srv and sync_count lock db_mutex
// themselves, so tests close their own locked scope before calling them.
class SyncCatalog : public ::testing::Test, public testing::EngineFixture {
 protected:
  // The server has to be up before create, which needs its address. No key is set here: a test
  // that wants an encrypted server calls use_key first, and the others work with a plain one.
  void SetUp() override {
    start_server();
    create(server->base_url());
    engine->integration = app_sync_integration();
    // Notes the engine's stage at the moment of each sync-changed event, so that a test can tell
    // whether the event came before or after the stage advanced. The stage lock ends with its
    // block before events_mutex is taken; the two are not held together here. The name is compared
    // before it is moved into events.
    engine->emit = [this](std::string name, OrderedJson payload) {
      std::optional<SyncStage> stage;
      if (name == "sync-changed") {
        std::lock_guard lock(engine->stage_mutex);
        stage = engine->stage;
      }
      std::lock_guard lock(events_mutex);
      if (name == "sync-changed") stages_at_changes.push_back(stage);
      events.push_back({std::move(name), std::move(payload)});
    };
    capture_diag_lines();
  }

  // Hands the engine the address of the fixture's own key, the one seed_catalog seals with, so
  // seeded files can be opened by the engine.
  void use_key() { set_sync_vault_key(*engine, &key); }
  // The path goes into the sealing as well as the text, and opening takes the same path again, as
  // the push test does with open_sealed.
  std::string seal(const std::string& path, const std::string& text, const SecureBytes& with) {
    return crypto::seal_with_random_nonce(with, text, path);
  }
  // Puts a sealed catalog file on the server; its change as the journal gives it.
  Change seed_catalog(const std::string& id, const std::string& text) {
    // The digest and size in the returned change are those of the sealed bytes, not of the row
    // text, because the sealed bytes are what the server stores. Sealing uses a random nonce, so
    // the digest must be taken from this very result and cannot be computed again later.
    const std::string path = catalog_path(id);
    const std::string bytes = seal(path, text, key);
    server->seed_file(kEngineToken, path, bytes);
    return Change{0, path, sha256_hex(bytes), static_cast<int64_t>(bytes.size()), false};
  }
  static std::string row_text(const std::string& id, const std::string& title) {
    return catalog_file_text(CatRow{.id = id, .title = title, .snippet = "far away " + id}).value();
  }

  // Payloads of all sync-changed events since the test began, in order. Nothing is cleared between
  // calls, so a test that pulls twice sees both pulls in one list.
  std::vector<std::string> sync_changed() {
    std::lock_guard lock(events_mutex);
    std::vector<std::string> out;
    for (const auto& [name, payload] : events)
      if (name == "sync-changed") out.push_back(payload.dump());
    return out;
  }
  int64_t sync_count(const std::string& sql) {
    std::lock_guard lock(engine->db_mutex);
    return engine->db.query_int64(sql).value();
  }
  // The digest this device recorded for a server path, or nothing if it has none. A recorded
  // digest is what keeps an unchanged catalog file from being fetched again.
  std::optional<std::string> srv(const std::string& path) {
    std::lock_guard lock(engine->db_mutex);
    return srv_digest(engine->db, path);
  }
  // Ids of the index rows without a file path, sorted.
  Strings remote_rows() {
    Strings out;
    auto stmt = f.db().prepare("SELECT id FROM notes WHERE rel_path IS NULL ORDER BY id");
    while (stmt->step().value()) out.push_back(*stmt->column_text(0));
    return out;
  }
  SyncCounters counters() {
    std::lock_guard lock(engine->counters_mutex);
    return engine->counters;
  }
  // The key is the method and the path, such as "GET /v1/file". Counts run on through a test, so
  // later checks compare with a number taken beforehand.
  int requests(const std::string& key) { return server->counts()[key]; }

  SecureBytes key{std::string(32, 'k')};
  // One entry for each sync-changed event, written under events_mutex; an entry is empty if no
  // stage was set at that moment.
  std::vector<std::optional<SyncStage>> stages_at_changes;
};

TEST_F(SyncCatalog, ManyCatalogFilesAreAppliedInBatchesOfFiveHundred) {
  use_key();
  std::vector<Change> changes;
  // 1201 files make two full batches of 500 and a rest of 201, so both the full and the partial
  // batch are covered.
  for (int i = 0; i < 1201; ++i) {
    const std::string id = fmt::format("far-{:04}", i);
    changes.push_back(seed_catalog(id, row_text(id, "Far " + id)));
  }
  ASSERT_TRUE(apply_catalog_changes(*engine, key, changes));
  EXPECT_EQ(sync_changed(), (Strings{R"({"notes":500,"meta":false})", R"({"notes":500,"meta":false})",
                                     R"({"notes":201,"meta":false})"}));
  // Each batch is announced before the stage counts it.
  std::vector<int64_t> done;
  // A missing stage becomes -1, which cannot be mistaken for a stage that has counted nothing yet.
  for (const auto& stage : stages_at_changes) done.push_back(stage ? stage->done : -1);
  EXPECT_EQ(done, (std::vector<int64_t>{0, 500, 1000}));
  EXPECT_EQ(stages_at_changes[0]->name, "catalog");
  EXPECT_EQ(stages_at_changes[0]->total, 1201);
  // The stage is taken away when the work is over; left in place, it would still show a catalog
  // stage at rest.
  EXPECT_FALSE(engine->stage);
  EXPECT_EQ(sync_count("SELECT count(*) FROM catalog"), 1201);
  EXPECT_EQ(sync_count("SELECT count(*) FROM srv"), 1201);
  EXPECT_EQ(counters().catalog_pulled, 1201u);
  EXPECT_EQ(remote_rows().size(), 1201u);

  // Files whose digest this device recorded are not fetched again.
  const int before = requests("GET /v1/file");
  ASSERT_TRUE(apply_catalog_changes(*engine, key, changes));
  EXPECT_EQ(requests("GET /v1/file"), before);
  // Still the three events of the first run: applying files that are already known announces
  // nothing.
  EXPECT_EQ(sync_changed().size(), 3u);
}

TEST_F(SyncCatalog, AFailedDownloadIsReturnedAfterTheOthersAreApplied) {
  use_key();
  std::vector<Change> changes;
  for (const char* id : {"one", "two", "three"}) changes.push_back(seed_catalog(id, row_text(id, id)));
  // The file vanishes only after its change was made, so the change list still names a digest that
  // the server can no longer deliver. The download then fails with status 410.
  server->lose_path(kEngineToken, catalog_path("two"));
  auto applied = apply_catalog_changes(*engine, key, changes);
  ASSERT_FALSE(applied);
  EXPECT_EQ(applied.error().status, 410);
  EXPECT_EQ(remote_rows(), (Strings{"one", "three"}));
  // No digest is recorded for the file that failed, so it does not count as known and a later pull
  // can try it again, while its neighbours are settled.
  EXPECT_FALSE(srv(catalog_path("two")));
  EXPECT_TRUE(srv(catalog_path("three")));
}

TEST_F(SyncCatalog, RowsThatAreNotThisVaultsAreSkippedWithALineAndWithdrawalsDeleteRows) {
  use_key();
  const std::string upper(64, 'A');
  const std::string good(64, 'b');
  const std::string server_name(64, 'c');
  std::vector<Change> changes;
  // Only the last of the four blob pairs is usable. The first has an upper-case name, the second a
  // name of 63 characters and the third a server name of 63; each is dropped by itself without
  // costing the row.
  changes.push_back(seed_catalog("kept", catalog_file_text(CatRow{.id = "kept",
                                                                  .blobs = {{upper, server_name},
                                                                            {std::string(63, 'd'), server_name},
                                                                            {good, std::string(63, 'e')},
                                                                            {std::string(64, 'f'), server_name}}})
                                             .value()));
  changes.push_back(seed_catalog("gone-row", R"({"id":"gone-row","removed":true})"));
  // The row inside names another id than the path it lies under, so it is sealed with the right
  // key and still refused.
  changes.push_back(seed_catalog("named", row_text("other", "x")));
  changes.push_back(seed_catalog("trailing", row_text("trailing", "x") + " x"));
  const SecureBytes other_key(std::string(32, 'o'));
  // Two ways to fail at opening: a row sealed with another key and a row that was never sealed.
  // Both end like the badly formed rows, skipped with a line and not returned as an error.
  for (const auto& [path, bytes] : {std::pair{catalog_path("foreign"), seal(catalog_path("foreign"), row_text("foreign", "x"), other_key)},
                                    std::pair{catalog_path("plain"), row_text("plain", "x")}}) {
    server->seed_file(kEngineToken, path, bytes);
    changes.push_back(Change{0, path, sha256_hex(bytes), static_cast<int64_t>(bytes.size()), false});
  }
  // Not catalog paths: ignored without a request.
  for (const char* path : {"catalog/Upper.json", "catalog/ab.json", "catalog/abc.txt", "catalog/abc"})
    changes.push_back(Change{0, path, std::string(64, '0'), 1, false});
  {
    // Rows to be taken away must exist first: gone-row goes by a file that says removed, deleted
    // by a change that marks its file as deleted. Only the second also has a recorded digest to
    // forget.
    std::lock_guard lock(engine->db_mutex);
    ASSERT_TRUE(write_catalog_row(engine->db, CatRow{.id = "gone-row"}));
    ASSERT_TRUE(write_catalog_row(engine->db, CatRow{.id = "deleted"}));
    ASSERT_TRUE(srv_set(engine->db, catalog_path("deleted"), std::string(64, '1')));
  }
  changes.push_back(Change{0, catalog_path("deleted"), std::nullopt, 0, true});

  ASSERT_TRUE(apply_catalog_changes(*engine, key, changes));
  // Six files are fetched: kept, gone-row, named, trailing, foreign and plain. The deletion needs
  // no download, and the four paths that are not catalog paths cause none.
  EXPECT_EQ(requests("GET /v1/file"), 6);
  const auto got = taken_lines();
  for (const char* id : {"named", "trailing", "foreign", "plain"}) {
    const std::string line = "[sync] " + catalog_path(id) + ": not a catalog row of this vault, skipped";
    EXPECT_EQ(std::count(got.begin(), got.end(), line), 1) << id;
    EXPECT_FALSE(srv(catalog_path(id))) << id;
  }
  EXPECT_EQ(counters().plaintext_skipped, 4u);
  // Kept and gone-row. A removed row counts as pulled because its file was read and applied; the
  // deletion does not count.
  EXPECT_EQ(counters().catalog_pulled, 2u);
  {
    std::lock_guard lock(engine->db_mutex);
    EXPECT_EQ(blobmap_server_for(engine->db, std::string(64, 'f')), server_name);
    // One entry in all shows that the three bad pairs left nothing behind, not even under a name
    // the test does not ask for.
    EXPECT_EQ(engine->db.query_int64("SELECT count(*) FROM blobmap").value(), 1);
    EXPECT_EQ(engine->db.query_int64("SELECT count(*) FROM catalog").value(), 1);  // only "kept"
  }
  // A removed row deletes its row yet records the file; a deleted file forgets both.
  EXPECT_TRUE(srv(catalog_path("gone-row")));
  EXPECT_FALSE(srv(catalog_path("deleted")));
  EXPECT_EQ(remote_rows(), (Strings{"kept"}));
  // The counts add up to the three notes whose rows changed: kept, gone-row and deleted. The four
  // skipped files appear in neither event.
  EXPECT_EQ(sync_changed(), (Strings{R"({"notes":2,"meta":false})", R"({"notes":1,"meta":false})"}));
}

TEST_F(SyncCatalog, ThePushWritesSealedCatalogFilesAndRemovesThem) {
  use_key();
  const std::string a(64, 'a');
  const std::string b(64, 'b');
  Json note = catalog_note_json("abc", "Harbour", "  quokka\n\n seen ", "nb1");
  note["tags"] = Json::array({"t1"});
  // Only the first resource adds to the size. The second repeats its digest, the third is marked
  // missing, the fourth has its size as a string and the last has no digest.
  note["resources"] = Json::array({{{"sha256", a}, {"size", 10}},
                                   {{"sha256", a}, {"size", 10}},
                                   {{"sha256", b}, {"size", 1000}, {"missing", true}},
                                   {{"sha256", std::string(64, 'c')}, {"size", "7"}},
                                   {{"size", 3}}});
  f.write_note("abc", note);
  const auto file_size = static_cast<int64_t>(fs::file_size(f.vault() / catalog_note_path("abc")));
  {
    std::lock_guard lock(engine->db_mutex);
    // Only a has a server name, so the blobs map of the pushed row holds a single pair and says
    // nothing of b or c.
    ASSERT_TRUE(blobmap_put(engine->db, a, std::string(64, 'e')));
  }
  const SyncVaultKey held = current_vault_key(*engine);
  // The second id has no note in the vault. It must neither fail the call nor add to the count of
  // pushed files.
  ASSERT_TRUE(write_catalog_rows(*engine, f.vault(), held, {"abc", "missing-note"}, true));
  auto sealed = server->file(kEngineToken, "catalog/abc.json");
  ASSERT_TRUE(sealed);
  auto plain = crypto::open_sealed(key, *sealed, "catalog/abc.json");
  ASSERT_TRUE(plain);
  // The exact text is compared: compact, keys in alphabetical order, absent values as null and no
  // removed field. The snippet has its runs of white space folded, from "  quokka\n\n seen " to
  // "quokka seen", and size_bytes is the size of note.json plus the 10 bytes of the one counted
  // resource.
  EXPECT_EQ(std::string(plain->view()),
            R"({"blobs":{")" + a + R"(":")" + std::string(64, 'e') +
                R"("},"created":null,"deleted_at":null,"id":"abc","notebook":"nb1","size_bytes":)" +
                std::to_string(file_size + 10) +
                R"(,"snippet":"quokka seen","tags":["t1"],"thumb":null,"title":"Harbour","updated":5})");
  // The push records the digest of the sealed bytes it sent, the same kind of digest a pull
  // compares, so the device does not fetch its own file back.
  EXPECT_EQ(srv("catalog/abc.json"), sha256_hex(*sealed));
  EXPECT_EQ(counters().catalog_pushed, 1u);
  EXPECT_EQ(counters().verified, 1u);

  ASSERT_TRUE(remove_catalog_row(*engine, "abc"));
  EXPECT_FALSE(server->file(kEngineToken, "catalog/abc.json"));
  EXPECT_FALSE(srv("catalog/abc.json"));
  const int deletes = requests("DELETE /v1/file");
  ASSERT_TRUE(remove_catalog_row(*engine, "abc"));  // nothing known: nothing sent
  EXPECT_EQ(requests("DELETE /v1/file"), deletes);
}

TEST_F(SyncCatalog, ThreeConflictingPutsLeaveTheCatalogFileUnwrittenWithoutAnError) {
  use_key();
  f.write_note("abc", catalog_note_json("abc", "T", "x"));
  testing::FaultSpec fault;
  fault.method = "PUT";
  fault.path = "/v1/file";
  // As many conflicts as there are attempts. Each answer names a current digest that never
  // matches, and the test expects exactly three requests and then silence: no error, no file, no
  // recorded digest.
  fault.count = 3;
  fault.status = 409;
  fault.body = R"({"current":")" + std::string(64, '9') + R"("})";
  server->add_fault(fault);
  ASSERT_TRUE(write_catalog_rows(*engine, f.vault(), current_vault_key(*engine), {"abc"}, false));
  EXPECT_EQ(requests("PUT /v1/file"), 3);
  EXPECT_FALSE(server->file(kEngineToken, "catalog/abc.json"));
  EXPECT_FALSE(srv("catalog/abc.json"));
  EXPECT_EQ(counters().catalog_pushed, 0u);
}

TEST_F(SyncCatalog, TheFeedOfAPlainServerFillsRemoteNotesButNotNotesHeldHere) {
  for (const char* id : {"far-one", "far-two", "here-one"})
    server->seed_file(kEngineToken, catalog_note_path(id), catalog_note_json(id, id, "text").dump());
  // here-one exists on both sides. The feed reports its id like the others, but index_catalog_rows
  // must not turn it into a remote row, since its file is in the vault.
  f.write_note("here-one", catalog_note_json("here-one", "here", "text"));
  auto ids = pull_catalog(*engine);
  ASSERT_TRUE(ids) << ids.error().text;
  EXPECT_EQ(ids->ids, (Strings{"far-one", "far-two", "here-one"}));
  EXPECT_FALSE(ids->cut);
  EXPECT_EQ(sync_count("SELECT CAST(v AS INTEGER) FROM kv WHERE k='catalog_cursor'"), 3);
  ASSERT_TRUE(index_catalog_rows(*engine, ids->ids));
  EXPECT_EQ(remote_rows(), (Strings{"far-one", "far-two"}));
  // The word is found in far-one and far-two although neither has a file here: the text indexed
  // for them comes from their catalog rows.
  EXPECT_EQ(f.db().query_int64("SELECT count(*) FROM notes_fts WHERE notes_fts MATCH 'text'").value(), 2);

  // A page without rows leaves the cursor; a withdrawn row removes the remote row only.
  ASSERT_TRUE(pull_catalog(*engine).value().ids.empty());
  EXPECT_EQ(sync_count("SELECT CAST(v AS INTEGER) FROM kv WHERE k='catalog_cursor'"), 3);
  // A note with a file path and no catalog row. Passing its id to index_catalog_rows below must
  // leave it alone, since only rows without a path may be removed.
  ASSERT_TRUE(f.db().exec("INSERT INTO notes(id, rel_path, title) VALUES('loc-one', 'notes/lo/loc-one/note.json', 'l')"));
  ASSERT_TRUE(server->file(kEngineToken, catalog_note_path("far-one")));
  // The delete names the digest of the stored version, rebuilt here by dumping the same note
  // again, which gives the bytes that were seeded.
  ASSERT_TRUE(engine->client->server_delete_file(catalog_note_path("far-one"), sha256_hex(catalog_note_json("far-one", "far-one", "text").dump())));
  ids = pull_catalog(*engine);
  ASSERT_TRUE(ids);
  EXPECT_EQ(ids->ids, (Strings{"far-one"}));
  ASSERT_TRUE(index_catalog_rows(*engine, {"far-one", "loc-one"}));
  EXPECT_EQ(remote_rows(), (Strings{"far-two"}));
  EXPECT_EQ(f.db().query_int64("SELECT count(*) FROM notes WHERE id='loc-one'").value(), 1);
}

TEST_F(SyncCatalog, APullIndexesTheCatalogRowsOfNotesItTakesWholeOnlyWhenTheirFilesDidNotCome) {
  for (const char* id : {"far-one", "far-two"})
    server->seed_file(kEngineToken, catalog_note_path(id), catalog_note_json(id, id, "text").dump());
  testing::FaultSpec missing;
  missing.method = "GET";
  missing.path = "/v1/file";
  missing.query = "*far-two*";
  // High enough to outlast repeated attempts, so far-two's file stays out of reach for the whole
  // test, including the second pull.
  missing.count = 1000;
  missing.status = 404;
  server->add_fault(missing);
  ASSERT_TRUE(pull_changes(*engine));

  // far-one came with its file and was announced once, by its finish; far-two, whose file the
  // server did not give, has its row from the catalog, written at the end.
  EXPECT_TRUE(fs::exists(f.vault() / catalog_note_path("far-one")));
  EXPECT_EQ(remote_rows(), (Strings{"far-two"}));
  EXPECT_EQ(sync_changed(), (Strings{R"({"notes":1,"meta":false})", R"({"notes":1,"meta":false})"}));
  // Both notes are searchable, one through its file and the other through its catalog row.
  EXPECT_EQ(f.db().query_int64("SELECT count(*) FROM notes_fts WHERE notes_fts MATCH 'text'").value(), 2);
  {
    std::lock_guard lock(engine->db_mutex);
    EXPECT_EQ(sync_kv_get(engine->db, "catalog_rows_owed"), "0");
  }

  // A pull that never came to its end leaves the mark: the next pull writes every catalog row of a
  // note without a file, whatever it brings itself.
  server->seed_file(kEngineToken, catalog_note_path("far-three"), catalog_note_json("far-three", "t", "text").dump());
  missing.query = "*far-three*";
  server->add_fault(missing);
  // Stores far-three's catalog row and moves the cursor past it without indexing it, as a pull cut
  // off halfway would. Deleting far-two's index row next gives a second note whose catalog row is
  // stored but not indexed.
  ASSERT_TRUE(pull_catalog(*engine));
  ASSERT_TRUE(f.db().exec("DELETE FROM notes WHERE id='far-two'"));
  {
    std::lock_guard lock(engine->db_mutex);
    ASSERT_TRUE(sync_kv_set(engine->db, "catalog_rows_owed", "1"));
  }
  ASSERT_TRUE(pull_changes(*engine));
  // far-two is the telling one: its row was not new in this pull, so it can only come back because
  // the mark made the pull go through the stored catalog rows.
  EXPECT_EQ(remote_rows(), (Strings{"far-three", "far-two"}));
  {
    std::lock_guard lock(engine->db_mutex);
    EXPECT_EQ(sync_kv_get(engine->db, "catalog_rows_owed"), "0");
  }
}

}  // namespace
}  // namespace orvik

namespace orvik {
namespace {

TEST_F(SyncCatalog, ACatalogPageMovesTheCursorOnlyByAnIntegerNextAndFailsWhenUnreadable) {
  struct Case {
    std::string body;
    // The cursor starts at 7 in every case, so 7 here means that the page was read but did not
    // move it.
    std::optional<int64_t> cursor;  // after the page; nothing: the pull fails
    std::string error = "";
  };
  // Bad_Id parses as a row but is not an acceptable id. It must be dropped without failing the
  // page, so abc is the only id returned.
  const std::string rows = R"("rows":[{"id":"abc","title":"T"},{"id":"Bad_Id"}])";
  // A next of 9 moves the cursor and so does -3, being an integer too. 9.5, "9" and a number one
  // above the signed 64-bit range leave it at 7 without an error, and a page with no rows leaves
  // it there even with a valid next of 12.
  const Case cases[] = {
      {"{" + rows + R"(,"next":9,"more":false})", 9},
      {"{" + rows + R"(,"next":9.5})", 7},
      {"{" + rows + R"(,"next":"9"})", 7},
      {"{" + rows + R"(,"next":9223372036854775808})", 7},
      {"{" + rows + R"(,"next":-3})", -3},
      // More is promised, but the cursor stays: the pull ends instead of asking again.
      {"{" + rows + R"(,"next":7,"more":true})", 7},
      {R"({"rows":[],"next":12})", 7},
      {R"({"next":12})", std::nullopt, "catalog: missing field `rows`"},
      {R"({"rows":[{"id":"abc","id":"abd"}],"next":12})", std::nullopt, "catalog: duplicate field `id`"},
      {R"([])", std::nullopt, "catalog: invalid type: sequence, expected struct CatalogPage"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    {
      std::lock_guard lock(engine->db_mutex);
      // Each case starts from the same cursor and an empty catalog; otherwise the row abc stored
      // by an earlier case would spoil the check that a failed page stores nothing.
      ASSERT_TRUE(sync_kv_set(engine->db, "catalog_cursor", "7"));
      ASSERT_TRUE(engine->db.exec("DELETE FROM catalog"));
    }
    // A fault with status 200 serves as a canned answer: the pull takes the case's body for a
    // normal page of the feed.
    testing::FaultSpec fault;
    fault.method = "GET";
    fault.path = "/v1/catalog";
    fault.status = 200;
    fault.body = c.body;
    server->add_fault(fault);
    auto ids = pull_catalog(*engine);
    if (c.cursor) {
      ASSERT_TRUE(ids) << ids.error().text;
      EXPECT_EQ(sync_count("SELECT CAST(v AS INTEGER) FROM kv WHERE k='catalog_cursor'"), *c.cursor);
      EXPECT_EQ(ids->ids, c.body.find("abc") != std::string::npos ? Strings{"abc"} : Strings{});
      EXPECT_FALSE(ids->cut);
    } else {
      ASSERT_FALSE(ids);
      EXPECT_EQ(ids.error(), SyncError::offline(c.error));
      // An unreadable page changes nothing, so the next pull asks again from the same place. In
      // the case with the repeated id, not even the part read before the error is stored.
      EXPECT_EQ(sync_count("SELECT CAST(v AS INTEGER) FROM kv WHERE k='catalog_cursor'"), 7);
      EXPECT_EQ(sync_count("SELECT count(*) FROM catalog"), 0);
    }
    server->clear_faults();
  }
}

}  // namespace
}  // namespace orvik
