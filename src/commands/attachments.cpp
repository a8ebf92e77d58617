// Command handlers of the attachments and text extraction.
#include "commands/groups.hpp"

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "attach_queue/queue.hpp"
#include "attach_text/bulk.hpp"
#include "commands/app_state.hpp"
#include "commands/on_vault.hpp"
#include "commands/shell_commands.hpp"
#include "vault/blob_copies.hpp"
#include "notelock/blob_put.hpp"
#include "vault/session.hpp"
#include "util/unicode_text.hpp"

namespace orvik {
namespace {

// Sends "attach-progress" {done, total}; it only informs the page, so a failure to send is ignored.
void emit_attach_progress(AppHandle& app, uint64_t done, uint64_t total) {
  (void)app.emit("attach-progress", Json{{"done", done}, {"total", total}});
}

OrderedJson attach_index_json(const AttachIndexSummary& summary) {
  OrderedJson out = OrderedJson::object();
  out["done"] = summary.done;
  out["pending"] = summary.pending;
  out["notesReindexed"] = summary.notes_reindexed;
  out["ocr"] = summary.ocr;
  return out;
}

// Extracts the text of up to `limit` (default 200) attachments that have none yet and answers
// {done, pending, notesReindexed, ocr}, sending "attach-progress" after each extraction.
CommandResult attachments_index(CommandCall& call) {
  auto args = call.decode(state_arg<AppState>("state"), optional_arg<uint64_t>("limit"));
  if (!args) return std::unexpected(args.error());
  auto& [state, limit] = *args;
  AppHandle* app = &call.app();  // outlives every call
  // An absent or null limit becomes the default here, while a given 0 is passed on as 0. The
  // closure takes the number and the app pointer by value, so it holds no reference into args.
  return on_open_vault(*state, [app, limit = limit.value_or(kAttachIndexDefaultLimit)](VaultSession& session) -> CommandResult {
    auto summary = index_attachments(session, limit, [app](uint64_t done, uint64_t total) {
      emit_attach_progress(*app, done, total);
    });
    if (!summary) return std::unexpected(summary.error());
    return attach_index_json(*summary);
  });
}

// {left}: what the vault's attachment queue has still to handle; 0 when the vault has no queue.
CommandResult attach_queue_status(CommandCall& call) {
  auto args = call.decode(state_arg<AppState>("state"));
  if (!args) return std::unexpected(args.error());
  auto& [state] = *args;
  return on_open_vault(*state, [](VaultSession& session) -> CommandResult {
    // The lookup goes by the vault's root folder and may find nothing, so the result is tested
    // before the count is taken.
    auto queue = find_attach_queue(session.vault_root);
    OrderedJson out = OrderedJson::object();
    out["left"] = queue ? attach_queue_left(*queue) : 0;
    return out;
  });
}

}  // namespace

// The bytes of `blob_put`: an array of numbers 0 to 255, else a text of base64 (decoded later, in
// the command's body).
struct BlobBytes {
  // Either the finished bytes or, with base64 set, text that blob_bytes_of has still to decode.
  std::string data;
  bool base64 = false;  // `data` is the text as given
};

// Stands in namespace orvik itself because a specialization cannot be declared inside the unnamed
// namespace, and ahead of blob_put because the decode call there instantiates it.
template <>
struct JsonDecoder<BlobBytes> {
  static std::expected<BlobBytes, std::string> decode(const Json& value) {
    if (value.is_array()) {
      std::string bytes;
      bytes.reserve(value.size());
      bool all_bytes = true;
      for (const auto& item : value) {
        // The type test comes first because reading a string or an object as a number throws. A
        // fraction such as 1.0 is refused, and an unsigned value beyond the int64 range turns
        // negative when read, so it is refused too.
        if (!item.is_number_integer() || item.get<int64_t>() < 0 || item.get<int64_t>() > 255) {
          all_bytes = false;
          break;
        }
        // For example, [72, 105] becomes "Hi"; a number above 127 keeps its bit pattern as a char.
        bytes.push_back(static_cast<char>(item.get<int64_t>()));
      }
      // An empty array passes and gives empty data. One bad item, as in [72, 256], rejects the
      // whole array, which then falls through to the error at the end.
      if (all_bytes) return BlobBytes{std::move(bytes), false};
    }
    if (value.is_string()) {
      // Only the JSON type is checked here. Bad base64 fails later with a plain "base64: " text,
      // without the "invalid args" wrapping that an error from this reader gets.
      return BlobBytes{value.get<std::string>(), true};
    }
    // A null ends here too: the key is required and this reader has no case for it.
    return std::unexpected(std::string("data did not match any variant of untagged enum Bytes"));
  }
};

namespace {

// A data URL carries its MIME type before "base64,"; only what follows is the payload.
std::expected<std::string, std::string> blob_bytes_of(BlobBytes bytes) {
  // The explicit move is needed because a member of a parameter is not moved by a plain return;
  // without it the whole blob would be copied.
  if (!bytes.base64) return std::move(bytes.data);
  std::string_view text = bytes.data;
  constexpr std::string_view kMarker = "base64,";
  // In "data:image/png;base64,AAEC" the marker is found at 15, so 22 characters go and "AAEC"
  // remains, which decodes to the bytes 0, 1, 2. Text without the marker is taken whole as the
  // payload.
  if (size_t at = text.find(kMarker); at != std::string_view::npos) text.remove_prefix(at + kMarker.size());
  // White space around the payload, such as a final line feed, is dropped first; white space
  // inside it reaches the decoder.
  auto decoded = decode_base64_standard(trim_unicode_space(text));
  if (!decoded) return std::unexpected("base64: " + decoded.error());
  return decoded;
}

// The width, height and mime keys are present even when unknown, as null, whereas name is left out
// entirely when there is none.
OrderedJson attachment_json(const StoredAttachment& a) {
  OrderedJson out = OrderedJson::object();
  out["sha256"] = a.sha256;
  out["md5"] = a.md5;
  out["size"] = a.size;
  // Both branches are wrapped in OrderedJson to give the conditional one type. Width and height
  // come from the same optional, so they are null together.
  out["width"] = a.dimensions ? OrderedJson(a.dimensions->width) : OrderedJson(nullptr);
  out["height"] = a.dimensions ? OrderedJson(a.dimensions->height) : OrderedJson(nullptr);
  out["mime"] = a.mime ? OrderedJson(*a.mime) : OrderedJson(nullptr);
  if (a.name) out["name"] = *a.name;
  return out;
}

CommandResult blob_put(CommandCall& call) {
  auto args = call.decode(state_arg<AppState>("state"), arg<BlobBytes>("bytes"), optional_arg<std::string>("mime"),
                          optional_arg<std::string>("name"), optional_arg<bool>("locked"),
                          optional_arg<std::string>("secureNb"), optional_arg<std::string>("note"));
  if (!args) return std::unexpected(args.error());
  auto& [state, bytes, mime, name, locked, secure_nb, note] = *args;
  // The bindings refer into args, so these moves empty the tuple, and note and secure_nb must not
  // be read after this.
  BlobTarget target{std::move(note), locked.value_or(false), std::move(secure_nb)};
  // The lambda is mutable because its body moves the captured bytes out, which also means it can
  // do its work only once.
  return on_open_vault(*state, [bytes = std::move(bytes), mime = std::move(mime),
                                target = std::move(target)](VaultSession& session) mutable -> CommandResult {
    const Path& vault = session.vault_root;
    auto decoded = blob_bytes_of(std::move(bytes));
    if (!decoded) return std::unexpected(decoded.error());
    auto stored = put_blob_bytes(vault, *decoded, mime, target);
    if (!stored) return std::unexpected(stored.error());
    return attachment_json(*stored);
  });
}

// Takes a file's path instead of its bytes, so nothing is decoded here: the options are gathered
// into one request for put_blob_file, and the answer has the same shape as that of blob_put.
CommandResult blob_put_path(CommandCall& call) {
  auto args = call.decode(state_arg<AppState>("state"), arg<std::string>("path"), optional_arg<std::string>("mime"),
                          optional_arg<std::string>("name"), optional_arg<bool>("temp"), optional_arg<bool>("locked"),
                          optional_arg<std::string>("secureNb"), optional_arg<std::string>("note"));
  if (!args) return std::unexpected(args.error());
  auto& [state, path, mime, name, temp, locked, secure_nb, note] = *args;
  BlobFileRequest request;
  request.path = path;
  request.mime = std::move(mime);
  request.name = std::move(name);
  request.temp = temp.value_or(false);
  request.target = BlobTarget{std::move(note), locked.value_or(false), std::move(secure_nb)};
  // The cache folder is copied into the closure along with the request, so the body uses neither
  // args nor the state.
  return on_open_vault(*state, [request = std::move(request), caches = state->cache_dir](VaultSession& session) -> CommandResult {
    const Path& vault = session.vault_root;
    auto stored = put_blob_file(vault, caches, request);
    if (!stored) return std::unexpected(stored.error());
    return attachment_json(*stored);
  });
}

CommandResult blob_path_command(CommandCall& call) {
  auto args = call.decode(state_arg<AppState>("state"), arg<std::string>("sha256"));
  if (!args) return std::unexpected(args.error());
  auto& [state, sha256] = *args;
  return on_open_vault(*state, [sha256 = std::move(sha256), caches = state->cache_dir](VaultSession& session) -> CommandResult {
    const Path& vault = session.vault_root;
    auto path = blob_path(vault, caches, sha256);
    if (!path) return std::unexpected(path.error());
    // The answer is the bare path, not an object with a key.
    return OrderedJson(*path);
  });
}

CommandResult blob_export_command(CommandCall& call) {
  auto args = call.decode(state_arg<AppState>("state"), arg<std::string>("sha256"), optional_arg<std::string>("name"));
  if (!args) return std::unexpected(args.error());
  auto& [state, sha256, name] = *args;
  return on_open_vault(*state, [sha256 = std::move(sha256), name = std::move(name),
                                caches = state->cache_dir](VaultSession& session) -> CommandResult {
    const Path& vault = session.vault_root;
    // The name is handed on still optional, so an absent one stays distinct from an empty one.
    auto path = blob_export(vault, caches, sha256, name);
    if (!path) return std::unexpected(path.error());
    return OrderedJson(*path);
  });
}

}  // namespace

// The returned span only points at the table, so the vector has to be static; a local one would
// leave the caller with a dangling span. It is built on the first call and shared by later ones.
std::span<const CommandBinding> attachments_commands() {
  // One line per handler: {"<command>", <handler>},
  static const std::vector<CommandBinding> bindings = {
      {"attachments_index", attachments_index},
      {"attach_queue_status", attach_queue_status},
      {"blob_path", blob_path_command},
      {"blob_put", blob_put},
      {"blob_put_path", blob_put_path},
      {"blob_export", blob_export_command},
  };
  return bindings;
}

}  // namespace orvik
