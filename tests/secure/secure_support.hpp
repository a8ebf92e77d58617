// Helpers of the encrypted-notebook tests: a vault with one encrypted notebook folder whose key the
// test holds, the session clock driven by hand, the diagnostic lines collected, and the notebook
// opened straight into the session (the opening step's password derivation is tested apart).
#pragma once

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "notelock/unlock_session.hpp"
#include "secure/folders.hpp"
#include "secure/refresh.hpp"
#include "secure/session.hpp"
#include "secure/tags.hpp"
#include "support/temp_dir.hpp"
#include "util/clock.hpp"
#include "util/diag.hpp"
#include "util/json.hpp"
#include "util/secure_buffer.hpp"
#include "vault/memory_blobs.hpp"

namespace orvik::testing {

inline SecureBytes notebook_key(int seed) { return SecureBytes(std::string(32, static_cast<char>(seed))); }

inline Json text_note(const std::string& id, const std::string& title, int64_t updated = 1000) {
  return Json{{"id", id},
              {"title", title},
              {"updated", updated},
              {"created", 500},
              {"tags", Json::array()},
              {"deletedAt", nullptr},
              {"doc", Json{{"type", "doc"}, {"content", Json::array()}}},
              {"resources", Json::array()}};
}

inline Json tag(const std::string& id, bool deleted = false, std::optional<std::string> merged_into = {}) {
  Json out{{"id", id}, {"name", "Tag " + id}};
  if (deleted) out["deleted"] = true;
  if (merged_into) out["mergedInto"] = *merged_into;
  return out;
}

class SecureTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(dir() / "notes");
    write_bytes(dir() / "notebook.json", "{}");
    ASSERT_TRUE(write_secure_tags(vault, nb, key, {}));
    set_unlock_clock(&uptime);
    note_lock_lock();
    set_diag_sink([this](std::string_view line, bool) { diag_lines.emplace_back(line); });
  }
  void TearDown() override {
    note_lock_lock();
    set_diag_sink(nullptr);
    set_unlock_clock(nullptr);
    set_secure_listing_fault_for_testing(nullptr);
  }

  std::filesystem::path dir() const { return vault / "secure" / nb; }
  std::filesystem::path note_path(const std::string& id) const { return dir() / "notes" / (id + ".json"); }
  void put_note(const Json& note) const { ASSERT_TRUE(write_sealed_note_file(vault, nb, key, note)); }

  // The notebook opened in a fresh session of this vault, refreshed once.
  void open_in_session() {
    with_secure_session([&](std::optional<SecureSession>& slot) {
      SecureSession& session = ensure_secure_session(slot, vault);
      auto [entry, inserted] = session.notebooks.try_emplace(nb, key.clone());
      open_secure_notebook(vault, nb, entry->second);
    });
  }
  // Runs `fn` on the opened notebook under the session's lock (no refresh, no touch).
  void with_notebook(const std::function<void(OpenedNotebook&)>& fn) {
    with_secure_session([&](std::optional<SecureSession>& slot) {
      OpenedNotebook* notebook = unlocked_secure_notebook(slot, nb);
      ASSERT_NE(notebook, nullptr);
      fn(*notebook);
    });
  }
  size_t diag_count(const std::string& part) const {
    size_t n = 0;
    for (const auto& line : diag_lines) n += line.find(part) != std::string::npos;
    return n;
  }

  TempDir tmp;
  std::filesystem::path vault = tmp.path() / "vault";
  std::string nb = "nb1";
  SecureBytes key = notebook_key(7);
  ManualClock uptime{1'000'000};
  std::vector<std::string> diag_lines;
};

}  // namespace orvik::testing
