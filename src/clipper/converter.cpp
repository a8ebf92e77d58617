/*
 * Turns a clip's HTML into a note document by asking a page in a hidden window and blocking until
 * it replies. convert_clip_html files a promise under a fresh id in the clipper's pending map,
 * then emits the same payload again and again while it waits on the future. clipper_convert_done
 * takes the promise out of the map and fulfils it, which wakes the waiter. The mutex guards the
 * map alone and is free during the wait, so the answer can get in.
 */
#include "clipper/converter.hpp"

#include <chrono>

#include <fmt/format.h>

#include "shell/shell.hpp"
#include "util/diag.hpp"

namespace orvik {

void open_converter_window(AppHandle& app) {
  if (app.get_window(kConverterWindow)) return;
  WindowConfig config;
  config.label = std::string(kConverterWindow);
  config.page = "clip-convert.html";
  config.title = "ORVIK Archive clipper";
  config.width = 480;
  config.height = 320;
  config.visible = false;
  config.focused = false;
  if (auto created = app.create_window(config); !created) {
    diag("[clipper]", fmt::format("окно конвертера: {}", created.error()));
  }
}

std::expected<Json, std::string> convert_clip_html(AppHandle& app, ClipperState& clipper, const std::string& html,
                                                   const Json& images) {
  if (!app.get_window(kConverterWindow)) return std::unexpected(std::string("converter window was not created"));
  const uint64_t id = clipper.next_id.fetch_add(1);
  std::future<ConvertReply> reply;
  {
    // The promise is filed before the first send, so even an immediate answer finds its id.
    std::lock_guard lock(clipper.pending_mutex);
    std::promise<ConvertReply> promise;
    reply = promise.get_future();
    clipper.pending[id] = std::move(promise);
  }
  OrderedJson payload = OrderedJson::object();
  payload["id"] = id;
  payload["html"] = html;
  payload["images"] = images.is_object() ? OrderedJson(images) : OrderedJson::object();

  const auto started = std::chrono::steady_clock::now();
  std::expected<Json, std::string> answer = std::unexpected(std::string("converter did not respond"));
  for (;;) {
    // Whole seconds, rounded down: with a limit of 29 the loop ends once 30 s have passed, after
    // about 15 sends 2 s apart.
    const auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - started);
    if (elapsed > clipper.converter_give_up_after) break;
    if (auto sent = app.emit_to(kConverterWindow, kConvertEvent, payload); !sent) {
      answer = std::unexpected(fmt::format("converter event: {}", sent.error()));
      break;
    }
    if (reply.wait_for(clipper.converter_resend) != std::future_status::ready) continue;
    try {
      answer = reply.get();
    } catch (const std::future_error& e) {
      answer = std::unexpected(fmt::format("converter channel: {}", e.what()));
    }
    break;
  }
  // After a timeout or a failed send this makes a late answer find no id; after an answer the
  // entry is already gone.
  std::lock_guard lock(clipper.pending_mutex);
  clipper.pending.erase(id);
  return answer;
}

void clipper_convert_done(ClipperState& clipper, uint64_t id, std::optional<Json> doc,
                          std::optional<std::string> error) {
  std::promise<ConvertReply> waiting;
  {
    std::lock_guard lock(clipper.pending_mutex);
    auto it = clipper.pending.find(id);
    if (it == clipper.pending.end()) return;
    waiting = std::move(it->second);
    clipper.pending.erase(it);
  }
  // A document wins over an error given with it, and a JSON null counts as no document.
  if (doc && !doc->is_null()) {
    waiting.set_value(std::move(*doc));
  } else if (!error) {
    waiting.set_value(std::unexpected(std::string("converter returned an empty response")));
  } else {
    waiting.set_value(std::unexpected(fmt::format("converter: {}", *error)));
  }
}

}  // namespace orvik
