/*
 * Reads one note per call out of a stream of XML events and turns a finished note into JSON. A run
 * loop feeds start, end and text events to handlers that track the path of open elements, and that
 * path decides whether text is dropped, kept in a string or decoded straight into an attachment's
 * temporary file. A closing tag moves what was gathered into the note or the current resource. A
 * closing resource renames its file into the blob store and adds an entry to the note. Each tag
 * resets the gathering state, so handlers must take the text before that reset.
 */
#include "enex/reader.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <memory>

#include <fmt/format.h>

#include "enex/attachment.hpp"
#include "util/fs.hpp"
#include "util/unicode_text.hpp"
#include "util/utf8.hpp"
#include "vault/atomic_write.hpp"
#include "vault/blobs.hpp"
#include "vault/image.hpp"
#include "vault/journal.hpp"
#include "vault/new_folders.hpp"
#include "vault/paths.hpp"

namespace orvik {
namespace {

// A resource being read: what its child elements said so far.
struct ResourceBuild {
  std::optional<DecodedAttachment> data;  // the last `data` element's decoded bytes
  std::optional<std::string> mime;
  std::optional<int64_t> width;
  std::optional<int64_t> height;
  std::optional<std::string> name;
  std::optional<std::string> source_url;
};

// What becomes of text while the innermost open element is the one it names.
enum class TextUse { Skip, Keep, Data };

// The code point must already be a valid character, since surrogates and values above 0x10FFFF are
// not rejected here; reference_text tests the range first. U+20AC takes the three-byte branch:
// 0xE0|2, 0x80|2, 0x80|0x2C, giving E2 82 AC.
void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

std::string reader_trimmed(std::string_view text) { return std::string(trim_unicode_space(text)); }

// A signed 64-bit decimal: an optional sign, then digits only.
std::optional<int64_t> parse_dimension(std::string_view text) {
  text = trim_unicode_space(text);
  // std::from_chars takes a minus sign but no plus, so one plus is stripped by hand.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty() || text.front() == '+') return std::nullopt;
  int64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Trailing characters, overflow, zero and negative numbers all count as no dimension: " +640 "
  // gives 640, while "640px", "0" and "-5" give nothing.
  if (ec != std::errc() || end != text.data() + text.size() || value <= 0) return std::nullopt;
  return value;
}

// The text a reference stands for: the five predefined entities and character references naming
// a valid character are decoded; anything else stays as written.
std::string reference_text(std::string_view name) {
  if (name == "quot") return "\"";
  if (name == "apos") return "'";
  if (name == "amp") return "&";
  if (name == "lt") return "<";
  if (name == "gt") return ">";
  if (name.size() > 1 && name.front() == '#') {
    std::string_view digits = name.substr(1);
    int base = 10;
    // Only a lower-case x marks hexadecimal: "#x41" and "#65" both give "A", while "#X41" is read
    // as decimal, fails at the X and stays as written.
    if (!digits.empty() && digits.front() == 'x') {
      digits.remove_prefix(1);
      base = 16;
    }
    uint32_t cp = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), cp, base);
    bool valid_char = cp == 0x9 || cp == 0xA || cp == 0xD || (cp >= 0x20 && cp <= 0xD7FF) ||
                      (cp >= 0xE000 && cp <= 0xFFFD) || (cp >= 0x10000 && cp <= 0x10FFFF);
    // When from_chars fails, cp keeps its 0, which is not a valid character either. The end test
    // turns away a number with something after it, such as "#65a".
    if (!digits.empty() && ec == std::errc() && end == digits.data() + digits.size() && valid_char) {
      std::string out;
      append_utf8(out, static_cast<char32_t>(cp));
      return out;
    }
  }
  return "&" + std::string(name) + ";";
}

// Moves a decoded attachment into the store as blobs/<ab>/<sha256>, held against purges like every
// new attachment; a file of that name and length already there is kept and the new copy dropped.
// The folders whose entries changed are flushed here, or added to `to_flush` when the caller
// flushes them later (before it answers).
std::expected<void, std::string> store_decoded_attachment(const Path& vault, DecodedAttachment& decoded,
                                                          std::vector<Path>* to_flush) {
  // The hash is set only when decoding ended without an error and within the limit, so
  // finish_resource has to rule out those cases before calling this.
  auto final_path = blob_file_path(vault, decoded.sha256);
  if (!final_path) return std::unexpected(final_path.error());
  bool present;
  {
    auto lock = blob_store().lock_writes();
    // The hold is taken before looking for an existing file, both under the store's lock, so a
    // file found present is already held when the new copy is dropped in its favour.
    hold_new_blob(vault, decoded.sha256);
    struct stat existing{};
    // The length is compared too: a regular file of this name with another length does not count
    // as present and is replaced by the rename below.
    present = ::stat(final_path->c_str(), &existing) == 0 && S_ISREG(existing.st_mode) &&
              static_cast<uint64_t>(existing.st_size) == decoded.size;
  }
  if (present) {
    decoded.discard();
    return {};
  }
  // The rename happens outside the lock: the final name is the content's hash and comes into being
  // only by a rename, as in every other store of the attachment store.
  Path folder = final_path->parent_path();
  auto made = create_folders_noting_new(folder);
  if (!made) return std::unexpected(fmt::format("mkdir {}: {}", folder.string(), io_error_text(made.error())));
  // The temporary file lies in the same vault's blobs folder, so this is a rename and not a copy.
  // On failure temp_path stays set, and the file is removed when the decoded result is dropped.
  if (::rename(decoded.temp_path.c_str(), final_path->c_str()) != 0) {
    return std::unexpected(fmt::format("writing {}: {}", final_path->string(), io_error_text(errno)));
  }
  // The file now belongs to the store; with the path emptied, dropping the decoded result has
  // nothing left to remove.
  decoded.temp_path.clear();
  journal_changed_path(*final_path);
  // The first attachment of a shard also makes the shard's folder, which is named in blobs/.
  if (to_flush) {
    to_flush->push_back(folder);
    // A new folder's entry lives in its parent, so it is the parent that needs flushing. If only
    // the shard folder is new, the list gains blobs/<ab> for the renamed file and blobs for the
    // shard. The same folder may be added again by later attachments.
    for (const Path& new_folder : *made) to_flush->push_back(new_folder.parent_path());
    return {};
  }
  (void)fsync_dir(folder);
  (void)flush_new_folders(*made);
  return {};
}

// Width and height from the head of the stored file, as the picture's own header gives them.
std::optional<ImageSize> stored_image_dimensions(const Path& vault, const std::string& sha256) {
  auto path = blob_file_path(vault, sha256);
  if (!path) return std::nullopt;
  int fd = ::open(path->c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  // The head is read into a buffer of its own size: most attachments are far smaller than the
  // longest head looked at, and clearing that much memory for each one cost more than the read.
  struct stat st{};
  if (::fstat(fd, &st) != 0) {
    ::close(fd);
    return std::nullopt;
  }
  std::string head;
  bool failed = false;
  // The string is sized to the file or to SNIFF_HEAD_BYTES, whichever is smaller, and a negative
  // size is raised to 0 before the cast to unsigned. The count the callback returns becomes the
  // string's length, so a file that ends early leaves no unset bytes in it.
  head.resize_and_overwrite(std::min<size_t>(static_cast<size_t>(std::max<off_t>(st.st_size, 0)), SNIFF_HEAD_BYTES),
                            [fd, &failed](char* out, size_t n) {
                              size_t filled = 0;
                              while (filled < n) {
                                ssize_t got = ::read(fd, out + filled, n - filled);
                                // An interrupted read is tried again. Any other error marks the
                                // whole head as unusable, while a read of 0 bytes is just the end
                                // of the file.
                                if (got < 0 && errno == EINTR) continue;
                                if (got < 0) failed = true;
                                if (got <= 0) break;
                                filled += static_cast<size_t>(got);
                              }
                              return filled;
                            });
  ::close(fd);
  if (failed) return std::nullopt;
  return image_dimensions(head);
}

// Lives for a single parse_enex call and reads at most one note. An empty note_ means the position
// is outside a note. Inside one, stack_ names the open elements below the note itself: within
// <note><resource><data> it holds "resource", "data", and the depth is 2.
class NoteReader {
 public:
  NoteReader(XmlPullReader& reader, bool& done, const Path& vault, const EnexLimits& limits,
             std::vector<Path>* to_flush)
      : reader_(reader), done_(done), vault_(vault), limits_(limits), to_flush_(to_flush) {}

  // Answers the next complete note, or nothing at the end of the input. A note still open when the
  // input ends is dropped, and done_ makes later calls return at once without asking the reader
  // again.
  std::expected<std::optional<EnexNote>, std::string> run() {
    if (done_) return std::nullopt;
    for (;;) {
      XmlEvent event = reader_.next();
      switch (event.kind) {
        case XmlEventKind::Start:
          if (auto handled = on_start(xml_local_name(event.text)); !handled) return std::unexpected(handled.error());
          break;
        case XmlEventKind::End: {
          auto finished = on_end(xml_local_name(event.text));
          if (!finished) return std::unexpected(finished.error());
          if (*finished) return std::move(note_);
          break;
        }
        case XmlEventKind::Text:
        case XmlEventKind::CData:
          if (!note_) break;
          // A piece continues the previous one only if the reader says so and both are of the same
          // kind. start_text resets the remembered kind, so the first piece after a tag starts
          // afresh.
          if (auto added = add_text(event.text, event.continued && event.kind == last_text_kind_, true); !added) {
            return std::unexpected(added.error());
          }
          last_text_kind_ = event.kind;
          break;
        case XmlEventKind::Reference:
          if (!note_) break;
          // Line ends are not converted here: a carriage return written as a character reference
          // is meant literally and must stay one. Inside `data` the resolved text goes to the
          // base64 decoder like any other.
          if (auto added = add_text(reference_text(event.text), false, false); !added) {
            return std::unexpected(added.error());
          }
          last_text_kind_ = XmlEventKind::Reference;
          break;
        case XmlEventKind::End_of_input:
          done_ = true;
          return std::nullopt;
        case XmlEventKind::Error:
          return std::unexpected(fmt::format("ENEX, byte {}: {}", event.position, event.text));
        // These events change neither the stack nor the text gathered, so text on both sides of a
        // comment is joined. A `data` written as an empty-element tag leaves the resource without
        // data, which finish_resource reports as a warning.
        default:
          break;  // empty-element tags, declarations, comments, document types
      }
    }
  }

 private:
  // Outside a note everything but a note's start tag is ignored, including the elements enclosing
  // it. A `note` element inside a note is pushed like any other name and starts no second note.
  std::expected<void, std::string> on_start(std::string_view name) {
    if (!note_) {
      if (name == "note") {
        note_.emplace();
        stack_.clear();
        start_text(TextUse::Skip);
      }
      return {};
    }
    if (name == "resource" && stack_.empty()) resource_.emplace();
    // The name must be on the stack before text_use is asked, because that judges by the innermost
    // element.
    stack_.emplace_back(name);
    start_text(text_use());
    return {};
  }

  // True when the note is complete.
  std::expected<bool, std::string> on_end(std::string_view name) {
    if (!note_) return false;
    const size_t depth = stack_.size();
    // The note's own tag is not on the stack, so only depth 0 ends the note; a nested `note`
    // closes as an ordinary element.
    if (name == "note" && depth == 0) return true;
    std::optional<DecodedAttachment> decoded;
    if (use_ == TextUse::Data) {
      // The innermost element is the resource's `data`: its closing tag ends it whatever its name.
      decoded = sink_->finish();
      sink_.reset();
    }
    // The text is taken before start_text below clears it. `parent` is a view into stack_, so it
    // may be used only until the pop.
    std::string text = std::move(text_);
    const std::string_view parent = depth >= 2 ? std::string_view(stack_[depth - 2]) : std::string_view();
    if (decoded) {
      // text_use answers Data only while resource_ is set, so it can be dereferenced here. A
      // second `data` element replaces the first, whose temporary file is then dropped.
      resource_->data = std::move(*decoded);
    } else if (depth == 1) {
      if (name == "title") {
        note_->title = reader_trimmed(text);
      } else if (name == "content") {
        // The content is kept exactly as gathered, untrimmed, unlike the title and the tags.
        note_->enml = std::move(text);
      } else if (name == "created") {
        note_->created = parse_enex_date(text);
      } else if (name == "updated") {
        note_->updated = parse_enex_date(text);
      } else if (name == "tag") {
        std::string tag = reader_trimmed(text);
        // Blank tags are left out and a repeated tag is kept once, at its first place; the
        // comparison is case-sensitive.
        if (!tag.empty() && std::find(note_->tags.begin(), note_->tags.end(), tag) == note_->tags.end()) {
          note_->tags.push_back(std::move(tag));
        }
      } else if (name == "resource") {
        if (auto finished = finish_resource(); !finished) {
          // The error ends this call in the middle of the note. If the caller goes on with the
          // same reader, the next call skips the rest of this note, because a new NoteReader
          // ignores events until a `note` opens.
          note_.reset();
          return std::unexpected(finished.error());
        }
      }
    } else if (depth == 2 && parent == "note-attributes") {
      std::string value = reader_trimmed(text);
      if (!value.empty()) set_attr(std::string(name), std::move(value));
    } else if (depth == 2 && parent == "resource" && resource_) {
      if (name == "mime") {
        resource_->mime = reader_trimmed(text);
      } else if (name == "width") {
        resource_->width = parse_dimension(text);
      } else if (name == "height") {
        resource_->height = parse_dimension(text);
      }
    } else if (depth == 3 && parent == "resource-attributes" && resource_) {
      std::string value = reader_trimmed(text);
      if (!value.empty() && name == "source-url") resource_->source_url = std::move(value);
      if (!value.empty() && name == "file-name") resource_->name = std::move(value);
    }
    if (!stack_.empty()) stack_.pop_back();
    // The parent is innermost again, so its text use is worked out anew after the pop. Text it had
    // before the child is already gone: a title written as a<b>x</b>c ends up as "c".
    start_text(text_use());
    return false;
  }

  // A repeated attribute takes the later value but keeps its first position, so keys are unique
  // and stay in document order.
  void set_attr(std::string key, std::string value) {
    for (auto& [k, v] : note_->attrs) {
      if (k == key) {
        v = std::move(value);
        return;
      }
    }
    note_->attrs.emplace_back(std::move(key), std::move(value));
  }

  // What the text of the innermost open element is for.
  TextUse text_use() const {
    // The elements answered Keep here must match those whose text on_end uses: one handled only
    // there would arrive with empty text.
    const size_t depth = stack_.size();
    if (depth == 0) return TextUse::Skip;
    const std::string& top = stack_.back();
    const std::string_view parent = depth >= 2 ? std::string_view(stack_[depth - 2]) : std::string_view();
    if (depth == 1) {
      return top == "title" || top == "content" || top == "created" || top == "updated" || top == "tag"
                 ? TextUse::Keep
                 : TextUse::Skip;
    }
    if (depth == 2 && parent == "note-attributes") return TextUse::Keep;
    if (depth == 2 && parent == "resource" && resource_) {
      if (top == "data") return TextUse::Data;
      if (top == "mime" || top == "width" || top == "height") return TextUse::Keep;
    }
    // The element above resource-attributes is not compared by name; resource_ stands for it,
    // being set when a resource directly under the note opens and emptied by finish_resource.
    if (depth == 3 && parent == "resource-attributes" && resource_ && (top == "source-url" || top == "file-name")) {
      return TextUse::Keep;
    }
    return TextUse::Skip;
  }

  // A start or end tag empties the text gathered; a `data` element that becomes innermost again
  // starts its decoding afresh.
  void start_text(TextUse use) {
    text_.clear();
    last_cr_ = false;
    last_text_kind_ = XmlEventKind::End_of_input;
    // Dropping an unfinished sink also removes its temporary file. This happens when a child
    // element opens inside `data`, so only the text after the last such child is decoded.
    sink_.reset();
    use_ = use;
    if (use == TextUse::Data) sink_ = std::make_unique<AttachmentSink>(vault_, limits_.attachment);
  }

  // `continued` tells that the piece follows directly on the one before, and `line_ends` asks for
  // XML line-end conversion. Attachment text bypasses both, as well as the text limit: the decoder
  // skips line breaks itself and has its own size limit.
  std::expected<void, std::string> add_text(std::string_view text, bool continued, bool line_ends) {
    if (use_ == TextUse::Data) {
      sink_->write(text);
      return {};
    }
    if (use_ != TextUse::Keep) return {};
    if (!continued) last_cr_ = false;
    // Tested before anything is appended, so text_ never grows past the limit. The piece counts at
    // its raw length, with CR LF as two bytes although only one is stored.
    if (text_.size() + text.size() > limits_.text) {
      // Keep is never chosen at depth 0, so the stack has an element to name here.
      const std::string element = stack_.back();
      note_.reset();
      start_text(TextUse::Skip);
      return std::unexpected(fmt::format("ENEX, byte {}: {} is larger than 200 MB", reader_.position(), element));
    }
    if (!line_ends) {
      text_ += text;
      last_cr_ = false;
      return {};
    }
    // XML line ends: CR LF and a lone CR become LF, also when a piece ends between the two.
    for (char c : text) {
      // The LF is written as soon as the CR is seen, and an LF right after it is swallowed. The
      // pieces "a\r" and "\nb" give "a\n" and then "b", together "a\nb".
      if (c == '\r') {
        text_ += '\n';
        last_cr_ = true;
      } else {
        if (!(c == '\n' && last_cr_)) text_ += c;
        last_cr_ = false;
      }
    }
    return {};
  }

  // Unreadable base64 or absent data costs only the attachment and leaves a warning on the note,
  // whereas a size over the limit or a storage failure fails the whole note. On the early returns
  // the local `res` still owns the temporary file and removes it as it goes out of scope.
  std::expected<void, std::string> finish_resource() {
    if (!resource_) return {};
    ResourceBuild res = std::move(*resource_);
    resource_.reset();
    std::string mime = res.mime && !res.mime->empty() ? *res.mime : "application/octet-stream";
    const std::string label = res.name ? *res.name : mime;
    if (!res.data) {
      note_->warnings.push_back(fmt::format("attachment {} has no <data>", label));
      return {};
    }
    DecodedAttachment& data = *res.data;
    if (data.base64_error) {
      note_->warnings.push_back(fmt::format("attachment {}: unreadable base64 ({})", label, *data.base64_error));
      return {};
    }
    // Has to come before the storing step: past the limit the file is cut short and no hash is
    // set.
    if (data.over_limit) return std::unexpected(attachment_size_text(data.size));
    if (data.store_error) return std::unexpected(*data.store_error);
    if (auto stored = store_decoded_attachment(vault_, data, to_flush_); !stored) return std::unexpected(stored.error());

    EnexResource out;
    out.sha256 = data.sha256;
    out.md5 = data.md5;
    out.size = data.size;
    out.name = res.name;
    out.source_url = res.source_url;
    if (mime.starts_with("image/")) {
      // The size measured from the file wins over the one the export declares, which serves only
      // when the header cannot be read. Other types get no dimensions, even if the export gives
      // some.
      if (auto dims = stored_image_dimensions(vault_, data.sha256)) {
        out.width = dims->width;
        out.height = dims->height;
      } else {
        out.width = res.width;
        out.height = res.height;
      }
    }
    // Moved last, since the label and the image test above still read it.
    out.mime = std::move(mime);
    note_->resources.push_back(std::move(out));
    return {};
  }

  // These refer to the caller's objects, which must outlive the reading. done_ is written back
  // through its reference and so carries the end of input over to the next call.
  XmlPullReader& reader_;
  bool& done_;
  const Path& vault_;
  const EnexLimits& limits_;
  std::vector<Path>* to_flush_;
  std::optional<EnexNote> note_;
  std::vector<std::string> stack_;
  std::optional<ResourceBuild> resource_;
  TextUse use_ = TextUse::Skip;
  std::string text_;
  // True when the last character taken was a CR already stored as LF, so that an LF opening the
  // next piece can be dropped.
  bool last_cr_ = false;
  XmlEventKind last_text_kind_ = XmlEventKind::End_of_input;
  // Set exactly while use_ is Data; add_text and on_end rely on that and use it without a test.
  std::unique_ptr<AttachmentSink> sink_;
};

}  // namespace

// Absent values are written as null instead of being left out, so the set of keys is the same for
// each note and each resource. `missing` and `ocr` are constants here, not read from the note.
OrderedJson enex_note_json(const EnexNote& note) {
  auto optional_int = [](const std::optional<int64_t>& v) { return v ? OrderedJson(*v) : OrderedJson(nullptr); };
  auto optional_text = [](const std::optional<std::string>& v) { return v ? OrderedJson(*v) : OrderedJson(nullptr); };
  OrderedJson attrs = OrderedJson::object();
  for (const auto& [key, value] : note.attrs) attrs[key] = value;
  OrderedJson resources = OrderedJson::array();
  for (const auto& r : note.resources) {
    OrderedJson entry = OrderedJson::object();
    entry["sha256"] = r.sha256;
    entry["md5"] = r.md5;
    entry["mime"] = r.mime;
    entry["name"] = optional_text(r.name);
    entry["size"] = r.size;
    entry["width"] = optional_int(r.width);
    entry["height"] = optional_int(r.height);
    entry["missing"] = false;
    entry["ocr"] = nullptr;
    entry["sourceUrl"] = optional_text(r.source_url);
    resources.push_back(std::move(entry));
  }
  OrderedJson out = OrderedJson::object();
  out["title"] = note.title;
  out["enml"] = note.enml;
  out["created"] = optional_int(note.created);
  out["updated"] = optional_int(note.updated);
  out["tags"] = note.tags;
  out["attrs"] = std::move(attrs);
  out["resources"] = std::move(resources);
  out["warnings"] = note.warnings;
  return out;
}

// Meant to be called repeatedly with the same reader and `done` until it answers no note.
// Attachments stored before a note fails are not taken back. With `to_flush` given, the folders
// collected there are the caller's to flush.
std::expected<std::optional<EnexNote>, std::string> parse_enex(XmlPullReader& reader, bool& done, const Path& vault,
                                                               const EnexLimits& limits, std::vector<Path>* to_flush) {
  return NoteReader(reader, done, vault, limits, to_flush).run();
}

std::optional<int64_t> parse_enex_date(std::string_view text) {
  text = trim_unicode_space(text);
  // The one accepted form has 16 characters, such as 20240301T010203Z; with the length fixed, the
  // reads at fixed offsets below stay in range.
  if (text.size() != 16 || text[8] != 'T' || text[15] != 'Z') return std::nullopt;
  auto number = [&](size_t at, size_t len) -> std::optional<int> {
    int value = 0;
    for (size_t i = at; i < at + len; ++i) {
      // Digits are tested one by one, so signs and inner spaces are refused.
      if (text[i] < '0' || text[i] > '9') return std::nullopt;
      value = value * 10 + (text[i] - '0');
    }
    return value;
  };
  auto year = number(0, 4), month = number(4, 2), day = number(6, 2);
  auto hour = number(9, 2), minute = number(11, 2), second = number(13, 2);
  if (!year || !month || !day || !hour || !minute || !second) return std::nullopt;
  // The month must be tested before it indexes kDays on the next check. A leap second, written as
  // 60, is refused.
  if (*month < 1 || *month > 12 || *hour > 23 || *minute > 59 || *second > 59 || *day < 1) return std::nullopt;
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  bool leap = (*year % 4 == 0 && *year % 100 != 0) || *year % 400 == 0;
  // February gets its 29th day by the Gregorian rule: 20000229 passes, 19000229 does not.
  if (*day > kDays[*month - 1] + (*month == 2 && leap ? 1 : 0)) return std::nullopt;
  // Days since 1970-01-01 of a proleptic Gregorian date (Howard Hinnant's days_from_civil).
  int64_t y = *year - (*month <= 2 ? 1 : 0);
  // Division rounds toward zero, so negative years are shifted first. January of year 0 counts as
  // y = -1, and (-1 - 399) / 400 gives era -1, leaving yoe = 399.
  int64_t era = (y >= 0 ? y : y - 399) / 400;
  int64_t yoe = y - era * 400;
  // Years are counted from March, which puts the leap day last: March is 0 and February 11. For 1
  // March 2024, era is 5, yoe 24, mp 0, doy 0 and doe 24*365 + 6 = 8766, so days = 730485 + 8766 -
  // 719468 = 19783.
  int64_t mp = (*month + 9) % 12;
  int64_t doy = (153 * mp + 2) / 5 + *day - 1;
  int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  int64_t days = era * 146097 + doe - 719468;
  // Milliseconds since 1970 in UTC. `days` is 64-bit, which keeps the whole product from
  // overflowing an int: 20240301T010203Z gives 1709254923000.
  return ((days * 24 + *hour) * 60 + *minute) * 60 * 1000 + int64_t(*second) * 1000;
}

}  // namespace orvik
