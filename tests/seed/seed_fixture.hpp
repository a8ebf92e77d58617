// A vault created in this run and opened, ready to be seeded, and seed texts in three languages.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "organize/index_steps.hpp"
#include "seed/seed_text.hpp"
#include "seed/seeding.hpp"
#include "support/temp_dir.hpp"
#include "support/vault_session.hpp"
#include "util/base64.hpp"
#include "util/json.hpp"
#include "vault/create.hpp"
#include "vault/paths.hpp"

namespace orvik::testing {

// A document of one paragraph, with an image node for each placeholder given.
inline Json seed_doc(const std::string& text, const std::vector<std::string>& placeholders = {}) {
  // The paragraph is always content[0], so the images start at content[1] in the order given.
  // Tests index the nodes on that basis.
  Json content = Json::array({Json{{"type", "paragraph"}, {"content", Json::array({Json{{"type", "text"}, {"text", text}}})}}});
  for (const auto& p : placeholders) content.push_back(Json{{"type", "image"}, {"attrs", Json{{"blob", p}, {"alt", "sea"}}}});
  return Json{{"type", "doc"}, {"content", content}};
}

inline const std::string& sea_picture() {
  // A static local, so the returned reference stays valid between calls. The text must hold no
  // zero byte, because building a string from a literal stops at the first one.
  static const std::string bytes = "\x89PNG\r\n\x1a\nnot really a picture, but bytes to store";
  return bytes;
}

// The seed text as the page sends it, as JSON: first, guide and sea notes in a language.
inline Json seed_json(const std::string& lang) {
  // Index i of the titles and of the tags belongs to the same note. A word repeated in two tag
  // lists stands for one shared tag.
  struct Words {
    const char* notebook;
    const char* titles[3];
    std::vector<std::string> tags[3];
  };
  Words w;
  if (lang == "ru") {
    w = {"Начните здесь", {"Первые шаги", "Путеводитель", "Море"}, {{"начало"}, {"начало", "путеводитель"}, {"картинки"}}};
  } else if (lang == "ro") {
    w = {"Începeți aici", {"Primii pași", "Ghid", "Marea"}, {{"început"}, {"început", "ghid"}, {"imagini"}}};
  } else {
    // Any other language gets the English words, while `lang` below still carries the code asked
    // for.
    w = {"Start here", {"First steps", "Guide", "The sea"}, {{"start"}, {"start", "guide"}, {"pictures"}}};
  }
  Json notes = Json::array();
  // The keys do not depend on the language, and their order lets tests reach a note as notes[0] to
  // notes[2].
  const char* keys[3] = {"first", "guide", "sea"};
  for (int i = 0; i < 3; ++i) {
    Json note = {{"key", keys[i]}, {"title", w.titles[i]}, {"tags", w.tags[i]}, {"doc", seed_doc(w.titles[i])}};
    if (i == 2) {
      // The number in the placeholder is the index into `images`, so 0 means sea.png.
      note["doc"] = seed_doc(w.titles[i], {"seed-image:0"});
      note["images"] = Json::array({Json{{"name", "sea.png"}, {"mime", "image/png"}, {"data", base64_encode(sea_picture())}}});
      note["sourceUrl"] = "https://example.org/sea";
    }
    notes.push_back(std::move(note));
  }
  return Json{{"notebook", w.notebook}, {"lang", lang}, {"notes", notes}};
}

inline SeedText seed_text(const Json& value) {
  auto text = read_seed_text(value);
  // The fatal form of the check cannot be used in a function that returns a value. On failure an
  // empty text is returned, so the error is never dereferenced.
  EXPECT_TRUE(text) << text.error();
  return text ? *text : SeedText{};
}

// The fixture's vault made again by ensure_vault_dir, so that it counts as created in this run.
class NewVault {
 public:
  NewVault() {
    std::filesystem::remove(vault() / "vault.json");
    auto made = ensure_vault_dir(vault().string());
    EXPECT_TRUE(made) << made.error();
  }

  VaultSession& session() { return *f.session; }
  const Path& vault() const { return f.vault(); }
  // Read from disk at each call, so a test sees what was really stored. A failed read throws and
  // fails the test.
  Json vault_json() { return read_json_file(vault() / "vault.json").value(); }
  Json mark() { return vault_json()["seeded"]; }
  Path note_file(const std::string& id) { return *note_dir(vault(), id) / "note.json"; }
  Json note_json(const std::string& id) { return read_json_file(note_file(id)).value(); }
  Json record(const std::string& folder, const std::string& id) {
    return read_json_file(vault() / folder / (id + ".json")).value();
  }
  bool has_record(const std::string& folder, const std::string& id) {
    return std::filesystem::exists(vault() / folder / (id + ".json"));
  }
  void seed(const std::string& lang) {
    auto seeded = seed_start(session(), seed_text(seed_json(lang)));
    ASSERT_TRUE(seeded) << seeded.error();
    // A call that succeeds but returns false fails here too.
    ASSERT_TRUE(*seeded);
  }
  void index() {
    auto r = catch_up_index(session());
    ASSERT_TRUE(r) << r.error();
  }

  VaultFixture f;
};

class NewVaultTest : public ::testing::Test, public NewVault {
 protected:
  // The hook is global and may capture the fixture. Clearing it here also covers a test that
  // stopped at a failed assertion, and happens before the vault is destroyed.
  ~NewVaultTest() override { set_seed_save_hook_for_testing(nullptr); }
};

}  // namespace orvik::testing
