// Two devices and the reference server on loopback, each an orvik-cmd child. Plain and with the
// vault key on both devices: what one device writes arrives on the other after a cycle on each, is
// found there and announced; edits on both sides keep the later device's version and a conflict
// copy of the other, which reaches the first; edits that differ only in their time leave no copy.
// Beside that: files removed outside the program, a journal rebuilt on the server, transport
// faults, and the move of a plain server to encryption by a device in iCloud mode.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <map>
#include <set>

#include "crypto/key_file.hpp"
#include "crypto/sealed.hpp"
#include "support/sync_devices.hpp"
#include "support/temp_dir.hpp"
#include "sync/cat_row.hpp"
#include "sync/conflict_copy.hpp"
#include "sync/db.hpp"
#include "sync/vault_key.hpp"
#include "util/base64.hpp"
#include "util/digest.hpp"

namespace orvik {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::Device;
using testing::FaultSpec;
using testing::SyncServer;
using testing::TwoDevices;

enum class TwoDeviceFlowVault { Plain, Encrypted };

const SecureBytes& shared_vault_key() {
  static const SecureBytes key(std::string(32, 'v'));
  return key;
}

std::string two_device_flow_note_file(const std::string& id) { return "notes/" + id.substr(0, 2) + "/" + id + "/note.json"; }

Json two_device_flow_note_record(const std::string& id, const std::string& title, const std::string& word,
                 const std::vector<std::string>& blobs = {}) {
  Json content = Json::array({{{"type", "paragraph"}, {"content", Json::array({{{"type", "text"}, {"text", word}}})}}});
  for (const auto& b : blobs) content.push_back({{"type", "attachment"}, {"attrs", {{"blob", b}, {"name", "a.bin"}}}});
  return {{"id", id}, {"title", title}, {"doc", {{"type", "doc"}, {"content", content}}}};
}

// Every file under notes/ and blobs/ of a vault with its bytes, but the history slots of notes,
// which each device keeps of its own edits, and the temporary files of writes and downloads under
// way. Read while the devices sync: an entry may go between its listing and its reading.
std::map<std::string, std::string> synced_files(const fs::path& vault) {
  std::map<std::string, std::string> out;
  for (const char* top : {"notes", "blobs"}) {
    std::error_code ec;
    for (fs::recursive_directory_iterator it(vault / top, ec), end; !ec && it != end; it.increment(ec)) {
      const std::string rel = it->path().lexically_relative(vault).generic_string();
      if (rel.find(".tmp-") != std::string::npos || is_history_path(rel)) continue;
      std::error_code type_ec;
      if (it->is_regular_file(type_ec)) out[rel] = testing::read_bytes(it->path());
    }
  }
  return out;
}

class TwoDeviceFlow : public ::testing::Test {
 protected:
  // Starts the server and both devices; with `Encrypted` the server holds the key file of a vault
  // key that both devices keep, before either opens its vault.
  void begin(TwoDeviceFlowVault kind) {
    auto started = devices.start();
    ASSERT_TRUE(started) << started.error();
    running = true;
    if (kind == TwoDeviceFlowVault::Encrypted) {
      for (Device* d : {&devices.a(), &devices.b()}) {
        SyncConfig settings;
        settings.mode = "server";
        settings.url = devices.base_url();
        settings.token = TwoDevices::kToken;
        fs::create_directories(d->data_dir());
        VaultKeyFile file(vault_key_file_path(d->data_dir(), settings, d->vault_dir().string()));
        ASSERT_TRUE(file.store(shared_vault_key()));
      }
      auto key_file = crypto::create_vault_key_file("vault password", shared_vault_key());
      ASSERT_TRUE(key_file) << key_file.error();
      server().seed_file(TwoDevices::kToken, "keys/vault-key.json", key_file->dump(2));
    }
    for (Device* d : {&devices.a(), &devices.b()}) {
      auto opened = d->open_vault();
      ASSERT_TRUE(opened) << opened.error();
    }
    // The first cycle after opening is not a full one: wait for it before writing anything.
    for (Device* d : {&devices.a(), &devices.b()}) ASSERT_TRUE(await_idle(*d, 0)) << d->stderr_text();
  }
  void TearDown() override {
    if (!running) return;
    EXPECT_EQ(devices.a().finish(), 0);
    EXPECT_EQ(devices.b().finish(), 0);
  }

  SyncServer& server() { return *devices.server(); }
  std::vector<std::string> server_paths() { return server().paths(TwoDevices::kToken); }

  static size_t count_events(const Device& d, const std::string& name) {
    size_t n = 0;
    for (const auto& e : d.events()) n += e["event"] == name ? 1 : 0;
    return n;
  }
  // Waits for an "idle" status after the first `after` status events.
  static bool await_idle(Device& d, size_t after) {
    return d.wait_for(
        [&] {
          size_t seen = 0;
          for (const auto& e : d.events()) {
            if (e["event"] != "sync-status" || seen++ < after) continue;
            if (e["payload"]["state"] == "idle") return true;
          }
          return false;
        },
        60s);
  }
  // The states of the status events after the first `after` ones.
  static std::set<std::string> states_since(const Device& d, size_t after) {
    std::set<std::string> out;
    size_t seen = 0;
    for (const auto& e : d.events())
      if (e["event"] == "sync-status" && seen++ >= after) out.insert(e["payload"]["state"].get<std::string>());
    return out;
  }
  // sync_now, then waits (reading the device's lines) until `done` holds, asking for another cycle
  // every few seconds: writes wake cycles of their own, so one idle state proves nothing.
  bool sync_until(Device& d, const std::function<bool()>& done, int attempts = 6) {
    for (int attempt = 0; attempt < attempts; ++attempt) {
      auto answer = d.command("sync_now");
      if (!answer || !answer->contains("ok")) return false;
      if (d.wait_for(done, 10s)) return true;
    }
    return false;
  }
  // Cycles that end idle, after any running one: the device has read back the journal entries of
  // its own uploads, so a file removed afterwards is not fetched again as the server's.
  static bool settle(Device& d) { return testing::settle_sync(d); }
  // Cycles on both devices in turn until `done` holds.
  bool sync_both_until(const std::function<bool()>& done) {
    for (int round = 0; round < 4; ++round) {
      if (sync_until(devices.a(), done, 1) || sync_until(devices.b(), done, 1)) return true;
    }
    return done();
  }
  Json ok(Device& d, const std::string& name, const Json& args) {
    auto answer = d.command(name, args);
    EXPECT_TRUE(answer && answer->contains("ok")) << name << ": " << (answer ? answer->dump() : answer.error());
    return answer && answer->contains("ok") ? (*answer)["ok"] : Json();
  }
  // The ids a search finds, asked again while it finds nothing (the index follows the files a
  // moment after they arrive), for at most a minute. The answer is kept whole while its items are
  // read.
  std::vector<std::string> found(Device& d, const std::string& query) {
    std::vector<std::string> ids;
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    for (bool first = true; ids.empty() && std::chrono::steady_clock::now() < deadline; first = false) {
      if (!first) d.send(Json{{"wait", 250}});
      Json got = ok(d, "search", {{"query", query}});
      for (const auto& item : got["items"]) ids.push_back(item["id"]);
    }
    return ids;
  }
  std::string put_blob(Device& d, const std::string& bytes) {
    ok(d, "blob_put", {{"bytes", base64_encode(bytes)}, {"mime", "application/octet-stream"}});
    return sha256_hex(bytes);
  }
  static std::vector<fs::path> conflict_copies(Device& d, const std::string& path) {
    std::vector<fs::path> out;
    for (const auto& e : fs::directory_iterator((d.vault_dir() / path).parent_path()))
      if (e.path().filename().string().find(".conflict-") != std::string::npos) out.push_back(e.path());
    return out;
  }
  bool vaults_equal() { return synced_files(devices.a().vault_dir()) == synced_files(devices.b().vault_dir()); }

  TwoDevices devices;
  bool running = false;
};

// Both devices on a plain server.
class SyncTwoDevices : public TwoDeviceFlow {
 protected:
  void SetUp() override { ASSERT_NO_FATAL_FAILURE(begin(TwoDeviceFlowVault::Plain)); }
};

// The same flows on a plain server and with the vault key on both devices.
class SyncTwoDevicesEitherWay : public TwoDeviceFlow, public ::testing::WithParamInterface<TwoDeviceFlowVault> {
 protected:
  void SetUp() override { ASSERT_NO_FATAL_FAILURE(begin(GetParam())); }
};

TEST_P(SyncTwoDevicesEitherWay, NotesArriveAndBothEditsSurvive) {
  Device& a = devices.a();
  Device& b = devices.b();
  // Counted before anything is written: a's note can reach b while b answers its own commands.
  const size_t changed_before = count_events(b, "sync-changed");
  const std::string name = put_blob(a, "attachment bytes of device a");
  // The same attachment written on both devices before either syncs.
  const std::string shared = "the same attachment on both devices";
  const std::string on_both = put_blob(a, shared);
  ASSERT_EQ(put_blob(b, shared), on_both);
  const std::string id = "flow-note-1";
  const std::string path = two_device_flow_note_file(id);
  ok(a, "note_save", {{"note", two_device_flow_note_record(id, "Zanzibar harbour", "quokka", {name, on_both})}});
  ok(b, "note_save", {{"note", two_device_flow_note_record("flow-note-2", "From b", "wallaby", {on_both})}});

  ASSERT_TRUE(sync_until(a, [&] { return server().file(TwoDevices::kToken, path).has_value(); })) << a.stderr_text();
  // The note and its attachment are written side by side, in no fixed order.
  ASSERT_TRUE(sync_until(b, [&] {
    return fs::exists(b.vault_dir() / path) && fs::exists(b.vault_dir() / "blobs" / name.substr(0, 2) / name);
  })) << b.stderr_text();
  EXPECT_TRUE(b.wait_for([&] { return count_events(b, "sync-changed") > changed_before; }, 10s));
  EXPECT_EQ(ok(b, "note_get", {{"id", id}})["title"], "Zanzibar harbour");
  EXPECT_EQ(found(b, "quokka"), std::vector<std::string>{id});
  ASSERT_TRUE(sync_until(a, [&] { return fs::exists(a.vault_dir() / two_device_flow_note_file("flow-note-2")); })) << a.stderr_text();
  EXPECT_EQ(found(a, "wallaby"), std::vector<std::string>{"flow-note-2"});
  // Two attachments, one of them sent by both devices: two server files.
  size_t attachments = 0;
  for (const auto& p : server_paths()) attachments += p.starts_with("blobs/") ? 1 : 0;
  EXPECT_EQ(attachments, 2u);

  // Both edit the note: a while b is closed, then b by hand before it opens again, so b cannot
  // take a's edit before making its own. b's edit reaches the server second and is kept as a
  // conflict copy on b, and the copy reaches a.
  ASSERT_TRUE(settle(b)) << b.stderr_text();
  ASSERT_EQ(b.finish(), 0);
  const auto before_edit = server().file(TwoDevices::kToken, path);
  Json from_a = ok(a, "note_get", {{"id", id}});
  from_a["title"] = "Edited on a";
  ok(a, "note_save", {{"note", from_a}});
  ASSERT_TRUE(sync_until(a, [&] { return server().file(TwoDevices::kToken, path) != before_edit; })) << a.stderr_text();
  ASSERT_TRUE(settle(a)) << a.stderr_text();
  Json from_b = parse_json_text(testing::read_bytes(b.vault_dir() / path)).value();
  from_b["title"] = "Edited on b";
  testing::write_bytes(b.vault_dir() / path, from_b.dump());
  ASSERT_TRUE(b.start());
  const size_t before_open = count_events(b, "sync-status");
  ASSERT_TRUE(b.open_vault());
  ASSERT_TRUE(await_idle(b, before_open)) << b.stderr_text();
  auto one_copy_each = [&] { return conflict_copies(a, path).size() == 1 && conflict_copies(b, path).size() == 1; };
  for (int round = 0; round < 3 && !one_copy_each(); ++round) {
    sync_until(a, [&] { return conflict_copies(a, path).size() == 1; });
    sync_until(b, [&] { return conflict_copies(b, path).size() == 1; });
  }
  ASSERT_EQ(conflict_copies(a, path).size(), 1u) << a.stderr_text();
  ASSERT_EQ(conflict_copies(b, path).size(), 1u) << b.stderr_text();
  EXPECT_TRUE(sync_both_until([&] { return vaults_equal(); }));
  const Json kept = parse_json_text(testing::read_bytes(a.vault_dir() / path)).value();
  const Json copy = parse_json_text(testing::read_bytes(conflict_copies(a, path)[0])).value();
  EXPECT_EQ((std::set<std::string>{kept["title"], copy["title"]}), (std::set<std::string>{"Edited on a", "Edited on b"}));

  // The same edit on both devices: the files differ only in their time, and no copy is made.
  for (Device* d : {&a, &b}) {
    Json same = ok(*d, "note_get", {{"id", id}});
    same["title"] = "Agreed title";
    ok(*d, "note_save", {{"note", same}});
  }
  EXPECT_TRUE(sync_both_until([&] {
    return vaults_equal() && ok(a, "note_get", {{"id", id}})["title"] == "Agreed title" &&
           ok(b, "note_get", {{"id", id}})["title"] == "Agreed title";
  })) << a.stderr_text() << b.stderr_text();
  EXPECT_EQ(conflict_copies(a, path).size(), 1u);
  EXPECT_EQ(conflict_copies(b, path).size(), 1u);

  if (GetParam() == TwoDeviceFlowVault::Encrypted) {
    // Nothing on the server is readable without the key but the key file itself.
    for (const auto& p : server_paths()) {
      if (p == "keys/vault-key.json") continue;
      EXPECT_TRUE(server().file(TwoDevices::kToken, p)->starts_with(crypto::kSealedMagic)) << p;
    }
  }
}

TEST_P(SyncTwoDevicesEitherWay, FilesRemovedOutsideTheProgramAreDeletedBelowTheSafetyLimitOnly) {
  Device& a = devices.a();
  Device& b = devices.b();
  const std::vector<std::string> ids{"gone-1", "gone-2", "kept-3"};
  for (const auto& id : ids) ok(a, "note_save", {{"note", two_device_flow_note_record(id, id, "removal")}});
  ASSERT_TRUE(sync_until(a, [&] { return server().file(TwoDevices::kToken, two_device_flow_note_file("kept-3")).has_value(); }));
  ASSERT_TRUE(sync_until(b, [&] {
    return std::all_of(ids.begin(), ids.end(), [&](const auto& id) { return fs::exists(b.vault_dir() / two_device_flow_note_file(id)); });
  })) << b.stderr_text();

  // b edits one of them outside the program, and the server fails that upload for now, so the edit
  // is still b's own when a removes all three.
  ASSERT_TRUE(settle(b));
  server().add_fault(testing::refused_uploads("*kept-3*"));
  const fs::path edited = b.vault_dir() / two_device_flow_note_file("kept-3");
  Json changed = parse_json_text(testing::read_bytes(edited)).value();
  changed["title"] = "edited on b";
  testing::write_bytes(edited, changed.dump());
  ASSERT_TRUE(settle(a));
  for (const auto& id : ids) fs::remove_all((a.vault_dir() / two_device_flow_note_file(id)).parent_path());
  ASSERT_TRUE(sync_until(a, [&] {
    return !server().file(TwoDevices::kToken, two_device_flow_note_file("gone-1")) && !server().file(TwoDevices::kToken, two_device_flow_note_file("gone-2"));
  })) << a.stderr_text();
  ASSERT_TRUE(sync_until(b, [&] {
    return !fs::exists(b.vault_dir() / two_device_flow_note_file("gone-1")) && !fs::exists(b.vault_dir() / two_device_flow_note_file("gone-2"));
  })) << b.stderr_text();
  ASSERT_TRUE(fs::exists(edited)) << b.stderr_text();
  EXPECT_EQ(parse_json_text(testing::read_bytes(edited)).value()["title"], "edited on b");
  // Once the server takes it, b's edit goes up again and reaches a.
  server().clear_faults();
  EXPECT_TRUE(sync_both_until([&] { return fs::exists(a.vault_dir() / two_device_flow_note_file("kept-3")) && vaults_equal(); }))
      << b.stderr_text();

  // Above the limit a full push deletes nothing and says why.
  constexpr int kMany = 505;
  for (int i = 0; i < kMany; ++i)
    testing::write_bytes(a.vault_dir() / fmt::format("notes/zz/zz-bulk/item-{}.json", i), fmt::format("{{\"i\":{}}}", i));
  auto bulk_on_server = [&] {
    size_t n = 0;
    for (const auto& p : server_paths()) n += p.starts_with("notes/zz/zz-bulk/") ? 1 : 0;
    return n;
  };
  ASSERT_TRUE(sync_until(a, [&] { return bulk_on_server() == kMany; })) << a.stderr_text();
  ASSERT_TRUE(settle(a));
  // Removed while the program is closed: a running device sees the removals as they happen and
  // sends them with its incremental pushes, which have no such limit.
  ASSERT_EQ(a.finish(), 0);
  fs::remove_all(a.vault_dir() / "notes/zz");
  ASSERT_TRUE(a.start());
  const size_t before_open = count_events(a, "sync-status");
  ASSERT_TRUE(a.open_vault());
  ASSERT_TRUE(await_idle(a, before_open)) << a.stderr_text();
  const std::string stop = fmt::format("{} files are gone from {} but still on the server; nothing was deleted. Check the folder",
                                       kMany, a.vault_dir().string());
  EXPECT_TRUE(sync_until(a, [&] {
    for (const auto& e : a.events())
      if (e["event"] == "sync-status" && e["payload"]["error"] == stop) return true;
    return false;
  })) << a.stderr_text();
  EXPECT_EQ(bulk_on_server(), static_cast<size_t>(kMany));
}

TEST_P(SyncTwoDevicesEitherWay, AJournalRebuiltOnTheServerIsReadAgainAndWhatItLostIsSentAgain) {
  Device& a = devices.a();
  Device& b = devices.b();
  const std::string path = two_device_flow_note_file("epoch-1");
  ok(a, "note_save", {{"note", two_device_flow_note_record("epoch-1", "Before the rebuild", "marmot")}});
  ASSERT_TRUE(sync_until(a, [&] { return server().file(TwoDevices::kToken, path).has_value(); }));
  ASSERT_TRUE(sync_until(b, [&] { return fs::exists(b.vault_dir() / path); }));
  // b is closed while a meets the rebuilt journal: b's long poll wakes on the new journal too, and
  // when b ran first it was b that sent the file back, so a had nothing left to say.
  ASSERT_TRUE(settle(b)) << b.stderr_text();
  ASSERT_EQ(b.finish(), 0);

  // The server starts a new journal without the files; the first one was "0", which a device does
  // not store.
  server().new_epoch(TwoDevices::kToken, "rebuilt", /*drop_files=*/true);
  ASSERT_TRUE(sync_until(a, [&] { return server().file(TwoDevices::kToken, path).has_value(); })) << a.stderr_text();
  EXPECT_NE(a.stderr_text().find("[sync] cloud journal rebuilt (None → rebuilt): reading it from the start"),
            std::string::npos)
      << a.stderr_text();
  EXPECT_NE(a.stderr_text().find("files are not in the cloud: sending them again"), std::string::npos);
  ASSERT_TRUE(b.start());
  ASSERT_TRUE(b.open_vault()) << b.stderr_text();
  ok(b, "note_save", {{"note", two_device_flow_note_record("epoch-2", "After the rebuild", "lemming")}});
  EXPECT_TRUE(sync_both_until([&] { return fs::exists(a.vault_dir() / two_device_flow_note_file("epoch-2")) && vaults_equal(); }))
      << a.stderr_text() << b.stderr_text();
  for (Device* d : {&a, &b}) EXPECT_TRUE(conflict_copies(*d, path).empty()) << d->name();
  // The key file went with the other files; a device that keeps a copy of it puts it back.
  if (GetParam() == TwoDeviceFlowVault::Encrypted) {
    EXPECT_TRUE(server().file(TwoDevices::kToken, "keys/vault-key.json"));
  }
}

INSTANTIATE_TEST_SUITE_P(SyncVaults, SyncTwoDevicesEitherWay, ::testing::Values(TwoDeviceFlowVault::Plain, TwoDeviceFlowVault::Encrypted),
                         [](const auto& info) { return info.param == TwoDeviceFlowVault::Plain ? "Plain" : "Encrypted"; });

TEST_F(SyncTwoDevices, TransportFaultsEndACycleAndALaterOneCatchesUp) {
  Device& a = devices.a();
  Device& b = devices.b();
  struct Row {
    const char* what;
    FaultSpec fault;
    std::set<std::string> failed_states;  // one of them is shown before the catch-up; empty: none needed
  };
  // Faults on note files only: the key file probe at the start of each cycle stays as it is.
  auto fault = [](const char* method, const char* path, FaultSpec::Kind kind, int status = 500, std::string body = "") {
    FaultSpec f;
    f.method = method;
    f.path = path;
    f.query = path == std::string("/v1/file") ? "path=notes*" : "*";
    f.kind = kind;
    f.status = status;
    f.body = std::move(body);
    f.count = 2;
    return f;
  };
  FaultSpec slow = fault("GET", "/v1/file", FaultSpec::Kind::Slow);
  slow.delay_ms = 40;
  slow.trickle = true;
  const std::vector<Row> rows = {
      {"dropped connection", fault("PUT", "/v1/file", FaultSpec::Kind::Drop), {"offline", "retrying"}},
      {"body cut short", fault("GET", "/v1/file", FaultSpec::Kind::CutShort), {"offline", "retrying"}},
      {"slow answer", slow, {}},
      {"server error", fault("PUT", "/v1/file", FaultSpec::Kind::Status, 500, R"({"error":"boom"})"), {"error"}},
      {"cloud unreachable",
       fault("GET", "/v1/changes", FaultSpec::Kind::Status, 503, R"({"error":"cloud unreachable: upstream gone"})"),
       {"offline", "retrying"}},
  };
  int n = 0;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    const size_t a_seen = count_events(a, "sync-status");
    const size_t b_seen = count_events(b, "sync-status");
    server().add_fault(row.fault);
    const std::string id = fmt::format("fault-{}", ++n);
    ok(a, "note_save", {{"note", two_device_flow_note_record(id, row.what, "fault")}});
    EXPECT_TRUE(sync_both_until([&] { return fs::exists(b.vault_dir() / two_device_flow_note_file(id)) && vaults_equal(); }))
        << a.stderr_text() << b.stderr_text();
    if (!row.failed_states.empty()) {
      // A command's answer comes after every event printed before it.
      for (Device* d : {&a, &b}) ok(*d, "sync_status", Json::object());
      std::set<std::string> shown = states_since(a, a_seen);
      shown.merge(states_since(b, b_seen));
      EXPECT_TRUE(std::any_of(row.failed_states.begin(), row.failed_states.end(),
                              [&](const std::string& s) { return shown.contains(s); }))
          << Json(std::vector<std::string>(shown.begin(), shown.end())).dump() << a.stderr_text() << b.stderr_text();
    }
    server().clear_faults();
  }
}

// The move ends only once every note also has its catalog row on the server, which this vault,
// holding records and an attachment, does not need.
TEST_F(SyncTwoDevices, ADeviceInICloudModeMovesAPlainServerToEncryption) {
  Device& a = devices.a();
  Device& b = devices.b();
  const std::string name = put_blob(a, "attachment before the move");
  const std::string plain_copy = "blobs/" + name.substr(0, 2) + "/" + name;
  ok(a, "tag_save", {{"tag", {{"name", "Moved tag"}}}});
  ok(a, "note_save", {{"note", two_device_flow_note_record("moved-1", "Before the move", "walrus", {name})}});
  ASSERT_TRUE(sync_until(a, [&] {
    return server().file(TwoDevices::kToken, plain_copy) && server().file(TwoDevices::kToken, two_device_flow_note_file("moved-1"));
  }));
  ASSERT_TRUE(settle(a));

  ok(a, "sync_config_set", {{"mode", "icloud"}, {"device", "a"}, {"folder", a.vault_dir().string()}});
  ASSERT_TRUE(a.open_vault());
  const std::string done = "[sync] encryption: every file is on the server encrypted and verified";
  EXPECT_TRUE(sync_until(a, [&] { return a.stderr_text().find(done) != std::string::npos; })) << a.stderr_text();
  EXPECT_NE(a.stderr_text().find("[sync] iCloud: the vault is encrypted with a new key, kept in iCloud Keychain"),
            std::string::npos);
  size_t sealed_attachments = 0;
  for (const auto& p : server_paths()) {
    // The plaintext copy of an attachment keeps its name beside the sealed one.
    if (p == "keys/vault-key.json" || p == plain_copy) continue;
    EXPECT_TRUE(server().file(TwoDevices::kToken, p)->starts_with(crypto::kSealedMagic)) << p;
    sealed_attachments += p.starts_with("blobs/") ? 1 : 0;
  }
  EXPECT_EQ(sealed_attachments, 1u);
  // The move ends only once the note's catalog row is on the server as well.
  EXPECT_TRUE(server().file(TwoDevices::kToken, "catalog/moved-1.json").has_value());
  // The other device, without the key, stops rather than reading the sealed files.
  EXPECT_TRUE(sync_until(b, [&] {
    for (const auto& e : b.events())
      if (e["event"] == "sync-status" && e["payload"]["state"] == "locked") return true;
    return false;
  })) << b.stderr_text();
}

std::filesystem::path sync_db_of(const testing::Device& d) {
  return d.data_dir() / ("sync-" + sha1_hex(d.vault_dir().string()).substr(0, 12) + ".sqlite");
}

Json two_device_flow_text_note(const std::string& id, const std::string& title, const std::string& word, const std::string& notebook) {
  Json note = two_device_flow_note_record(id, title, word);
  note["notebook"] = notebook;
  return note;
}

// The ids of the catalog table of a device's sync database (read beside the running device).
std::vector<std::string> catalog_ids(const testing::Device& d) {
  std::vector<std::string> ids;
  auto db = open_sync_db(sync_db_of(d).string());
  if (!db) return ids;
  auto stmt = db->prepare("SELECT id FROM catalog ORDER BY id");
  while (stmt && stmt->step().value_or(false)) ids.push_back(stmt->column_text(0).value_or(""));
  return ids;
}

TEST_F(SyncTwoDevices, ThePlainServersCatalogFeedListsNotesOfACatalogNotebookAsRemoteNotes) {
  Device& a = devices.a();
  Device& b = devices.b();
  SyncServer& server = *devices.server();
  EXPECT_EQ(ok(b, "sync_notebook_mode_set", {{"notebook", "far-nb"}, {"mode", "catalog"}}),
            (Json{{"removed", 0}, {"kept", 0}}));
  ok(a, "note_save", {{"note", two_device_flow_text_note("far-note", "Lighthouse", "zebrafinch", "far-nb")}});
  const std::string path = "notes/fa/far-note/note.json";
  ASSERT_TRUE(sync_until(a, [&] { return server.file(TwoDevices::kToken, path).has_value(); })) << a.stderr_text();

  ASSERT_TRUE(sync_until(b, [&] { return catalog_ids(b) == std::vector<std::string>{"far-note"}; })) << b.stderr_text();
  // The row reaches the index right after the sync database; the search finds it as remote.
  Json items;
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (true) {
    items = ok(b, "search", {{"query", "zebrafinch"}})["items"];
    if (!items.empty() || std::chrono::steady_clock::now() >= deadline) break;
    b.send(Json{{"wait", 50}});
  }
  ASSERT_EQ(items.size(), 1u) << b.stderr_text();
  EXPECT_EQ(items[0]["id"], "far-note");
  EXPECT_EQ(items[0]["title"], "Lighthouse");
  EXPECT_EQ(items[0]["remote"], true);
  EXPECT_FALSE(fs::exists(b.vault_dir() / path));
}

class SyncTwoDevicesEncrypted : public TwoDeviceFlow {
 protected:
  void SetUp() override { ASSERT_NO_FATAL_FAILURE(begin(TwoDeviceFlowVault::Encrypted)); }
};

TEST_F(SyncTwoDevicesEncrypted, SealedCatalogFilesOfOneDeviceAreAppliedByTheOtherAndForeignOnesSkipped) {
  Device& a = devices.a();
  Device& b = devices.b();
  SyncServer& server = *devices.server();
  const SecureBytes other_key(std::string(32, 'o'));
  const std::string foreign = "catalog/foreign-note.json";
  server.seed_file(TwoDevices::kToken, foreign,
                   crypto::seal_with_random_nonce(
                       other_key, catalog_file_text(CatRow{.id = "foreign-note", .title = "Not ours"}).value(), foreign));

  ok(a, "note_save", {{"note", two_device_flow_note_record("sealed-note", "Lantern", "okapi")}});
  const std::string catalog = "catalog/sealed-note.json";
  ASSERT_TRUE(sync_until(a, [&] { return server.file(TwoDevices::kToken, catalog).has_value(); })) << a.stderr_text();
  const std::string sealed = *server.file(TwoDevices::kToken, catalog);
  auto plain = crypto::open_sealed(shared_vault_key(), sealed, catalog);
  ASSERT_TRUE(plain) << plain.error();
  auto row = parse_cat_row(plain->view());
  ASSERT_TRUE(row) << row.error();
  EXPECT_EQ(row->title, "Lantern");
  EXPECT_EQ(row->snippet, "okapi");

  ASSERT_TRUE(sync_until(b, [&] {
    auto ids = catalog_ids(b);
    return std::find(ids.begin(), ids.end(), "sealed-note") != ids.end();
  })) << b.stderr_text();
  EXPECT_EQ(catalog_ids(b), std::vector<std::string>{"sealed-note"});
  const std::string err = b.stderr_text();
  const std::string line = "[sync] " + foreign + ": not a catalog row of this vault, skipped";
  EXPECT_NE(err.find(line), std::string::npos) << err;
}

}  // namespace
}  // namespace orvik
