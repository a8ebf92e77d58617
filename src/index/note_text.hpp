// What the index (and every other reader of a note's text: attachment extraction, duplicates, the
// advanced search, sync, merge, import) derives from one `note.json` value. This is the single
// definition of the text of a note. Everything here is pure and thread-safe; it runs on parallel
// workers.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "index/fts_tokens.hpp"
#include "util/json.hpp"

namespace orvik {

// The address prefix of a link from one note to another: "t4vlen://note/<id>".
inline constexpr std::string_view kNoteLinkPrefix = "t4vlen://note/";

struct NoteIndexFields {
  std::optional<int64_t> created;
  std::optional<int64_t> updated;
  std::optional<int64_t> deleted_at;
  std::string id;
  std::string title;
  std::vector<std::string> tags;  // string elements of `tags`, in order, duplicates kept
  // Distinct attachment media types between single spaces (" image/png application/pdf "), or one
  // space, so that a family can be matched with LIKE '% image/%'.
  std::string mimes = " ";
  std::vector<std::string> pdf_shas;    // first-seen order, distinct
  std::vector<std::string> image_shas;  // images present on this device, first-seen order, distinct
  std::string snippet;
  std::string text;      // the document's plain text
  std::string ocr_text;  // recognised text kept inside the attachment entries
  std::vector<std::string> links;  // ids of linked notes, first-seen order, distinct
  std::optional<std::string> notebook;
  std::optional<std::string> source_url;
  std::optional<std::string> source_kind;
  std::optional<std::string> thumb;
  int64_t todo_done = 0;
  int64_t todo_open = 0;
  bool pinned = false;
  bool locked = false;  // `locked` holds an object: the note is sealed
  bool has_todo = false;
  bool has_encrypted = false;
  // `text` is already in the form the full-text index stores (normalize_search_text): the reindex
  // folds it where the note is parsed, beside the writer rather than on its thread.
  bool text_folded = false;
  // The full-text tokens of the folded `text`, worked out where a reindex of many notes parses
  // them; nothing where they were not (the table then tokenizes the text itself).
  std::optional<FtsTokens> text_tokens;
};

// Never fails: values of the wrong JSON type count as absent; a value that is not an object gives
// empty texts and lists, absent fields and false flags.
NoteIndexFields doc_to_text(const Json& note);

// The preview: white-space runs folded to one space, none at either end, at most 200 characters.
// Also serves the sync catalog.
std::string make_snippet(std::string_view text);

// Folds the Cyrillic yo into ye (ё → е, Ё → Е) and changes nothing else. The index stores this form
// and search terms pass through the same function, so either spelling finds the other. The text is
// taken by value and changed in place: a caller that moves its string in pays no copy.
std::string normalize_search_text(std::string text);
// True when the text holds ё or Ё (when normalize_search_text would change it).
bool needs_search_normalization(std::string_view text);

}  // namespace orvik
