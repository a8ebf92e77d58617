/*
 * Gathers the parts of several parsed notes into one new record in a single pass, and compares a
 * re-read record with the one the save returned. The builder fills three JSON arrays while two
 * sets remember which tags and attachments were already taken, then moves the arrays into a fresh
 * record. The checker goes from the note's identity and state to its content and stops at the
 * first difference. Both sides identify attachments through resource_key, so entries that count as
 * one while building also count as one while checking.
 */
#include "merge/merged_note.hpp"

#include <set>

#include <fmt/format.h>

#include "secure/blobs.hpp"
#include "util/unicode_text.hpp"
#include "vault/note_record.hpp"

namespace orvik {
namespace {

// A member that is no array reads like a missing one, so a malformed list is skipped instead of
// stopping the merge.
const Json* array_member(const Json& obj, const char* key) {
  const Json* member = json_member(obj, key);
  return member && member->is_array() ? member : nullptr;
}

// A level-2 heading holding the title. An empty text node is not a valid document node, so a
// heading without any text stays empty.
Json heading_node(const std::string& text) {
  Json heading = {{"type", "heading"}, {"attrs", {{"level", 2}}}};
  heading["content"] = Json::array();
  if (!text.empty()) heading["content"].push_back(Json{{"type", "text"}, {"text", text}});
  return heading;
}

// Trimming serves only the blank test: " Plan " keeps its spaces in the heading, while a title of
// spaces alone gives way to `untitled`.
std::string heading_text(const Json& note, std::string_view untitled) {
  const std::string* title = json_string_member(note, "title");
  if (!title || trim_unicode_space(*title).empty()) return std::string(untitled);
  return *title;
}

bool same_member(const Json& saved, const Json& stored, const char* key) {
  const Json* a = json_member(saved, key);
  const Json* b = json_member(stored, key);
  if (!a || !b) return !a && !b;
  return json_equal_strict(*a, *b);
}

}  // namespace

// An entry with both hashes goes by its sha256 alone, so it does not match an entry that has only
// the same md5.
std::string resource_key(const Json& resource) {
  if (const std::string* sha = json_string_member(resource, "sha256")) return *sha;
  const std::string* md5 = json_string_member(resource, "md5");
  return "md5:" + (md5 ? *md5 : std::string());
}

std::expected<Json, std::string> build_merged_note(const std::vector<Json>& notes, std::string_view untitled) {
  if (notes.size() < 2) return std::unexpected("fewer than two notes");
  Json content = Json::array();
  Json tags = Json::array();
  Json resources = Json::array();
  std::set<std::string> seen_tags;
  std::set<std::string> seen_resources;
  std::optional<int64_t> earliest;
  for (size_t i = 0; i < notes.size(); ++i) {
    const Json& note = notes[i];
    // The rule goes in front of every note but the first, so three notes get two rules and none
    // trails.
    if (i > 0) content.push_back(Json{{"type", "horizontalRule"}});
    content.push_back(heading_node(heading_text(note, untitled)));
    if (const Json* doc = json_member(note, "doc")) {
      if (const Json* nodes = array_member(*doc, "content")) {
        for (const Json& node : *nodes) content.push_back(node);
      }
    }
    if (const Json* list = array_member(note, "tags")) {
      for (const Json& tag : *list) {
        // insert reports true only for a new tag: lists [a, b] and [b, c] give [a, b, c]. Entries
        // that are not text are dropped.
        if (tag.is_string() && seen_tags.insert(tag.get<std::string>()).second) tags.push_back(tag);
      }
    }
    if (const Json* list = array_member(note, "resources")) {
      for (const Json& resource : *list) {
        if (seen_resources.insert(resource_key(resource)).second) resources.push_back(resource);
      }
    }
    if (const Json* created = json_member(note, "created")) {
      // The first integer time is taken as it is and later ones only lower it: 500, then 300, then
      // 400 leaves 300.
      if (auto at = json_int64(*created)) earliest = earliest ? std::min(*earliest, *at) : *at;
    }
  }
  const Json& first = notes.front();
  const std::string* notebook = json_string_member(first, "notebook");
  Json merged = new_note_record(notebook ? *notebook : std::string());
  const Json* title = json_member(first, "title");
  // The raw title is kept even when blank; the placeholder appears only in the headings.
  merged["title"] = title ? *title : Json("");
  merged["tags"] = std::move(tags);
  // Without any integer time the value from new_note_record stays.
  if (earliest) merged["created"] = *earliest;
  const Json* source = json_member(first, "source");
  merged["source"] = source ? *source : Json(nullptr);
  merged["resources"] = std::move(resources);
  merged["doc"] = Json{{"type", "doc"}, {"content", std::move(content)}};
  return merged;
}

std::expected<void, std::string> verify_merged_note(const Json& saved, const Json& stored) {
  if (!same_member(saved, stored, "id")) return std::unexpected("the saved note has another id");
  const Json* locked = json_member(saved, "locked");
  const Json* locked_view = json_member(saved, "lockedView");
  // Tested ahead of the content, so an encrypted note gets this message and not the one about
  // differing text.
  if ((locked && locked->is_object()) || (locked_view && *locked_view == true)) {
    return std::unexpected("the saved note came back encrypted");
  }
  const Json* deleted = json_member(saved, "deletedAt");
  if (deleted && deleted->is_number()) return std::unexpected("the saved note is in Trash");
  if (!same_member(saved, stored, "notebook")) return std::unexpected("the saved note is in another notebook");
  if (!same_member(saved, stored, "doc")) return std::unexpected("the saved text differs from the merged text");
  if (node_blob_attr(json_member(saved, "doc")) != node_blob_attr(json_member(stored, "doc"))) {
    return std::unexpected("a file reference is missing in the saved note");
  }
  for (const char* key : {"title", "tags", "created", "source"}) {
    if (!same_member(saved, stored, key)) return std::unexpected(fmt::format("the saved {} differs", key));
  }
  // The check runs one way: each stored key must be among the saved ones, while extra saved
  // entries pass. With a and b stored, a saved list of a and c fails on b.
  std::set<std::string> saved_keys;
  if (const Json* list = array_member(saved, "resources")) {
    for (const Json& resource : *list) saved_keys.insert(resource_key(resource));
  }
  if (const Json* list = array_member(stored, "resources")) {
    for (const Json& resource : *list) {
      std::string key = resource_key(resource);
      if (!saved_keys.contains(key)) return std::unexpected(fmt::format("the saved note lost the file {}", key));
    }
  }
  return {};
}

}  // namespace orvik
