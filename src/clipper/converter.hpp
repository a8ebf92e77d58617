// The hidden converter window: a clip's HTML becomes a note document through the editor's own
// schema in a page of the program, since the back end has neither a browser engine nor that
// schema. A request goes out as `clipper-convert` {id, html, images} to the window "clipper" only,
// again after every resend interval until the page answers through `clipper_convert_done` or the
// request is given up (about 30 s).
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "clipper/clipper_state.hpp"
#include "util/json.hpp"

namespace orvik {

class AppHandle;

inline constexpr std::string_view kConverterWindow = "clipper";
inline constexpr std::string_view kConvertEvent = "clipper-convert";

// Creates the hidden window unless one labelled "clipper" exists; a failure is written to standard
// error and the clipper goes on without it.
void open_converter_window(AppHandle& app);

// The note document for `html`; `images` maps picture addresses to their blob names. Errors:
// "converter window was not created", "converter event: <error>", "converter did not respond",
// "converter channel: <reason>", "converter: <the page's error>", "converter returned an empty
// response". Blocking: never on the event loop.
std::expected<Json, std::string> convert_clip_html(AppHandle& app, ClipperState& clipper, const std::string& html,
                                                   const Json& images);

// The page's answer to request `id`: hands `doc` (or the error) to the waiting request. An id that
// nobody waits for (never issued, or given up) is dropped.
void clipper_convert_done(ClipperState& clipper, uint64_t id, std::optional<Json> doc,
                          std::optional<std::string> error);

}  // namespace orvik
