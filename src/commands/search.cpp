// Command handlers of the search.
#include "commands/groups.hpp"

#include <vector>

#include "commands/app_state.hpp"
#include "query/builder.hpp"
#include "search/convert.hpp"
#include "search/duplicates.hpp"
#include "search/history.hpp"
#include "search/links.hpp"
#include "search/saved.hpp"
#include "search/search.hpp"
#include "util/clock.hpp"
#include "util/executor.hpp"
#include "vault/session.hpp"

namespace orvik {

// The builder's records as command arguments, read by their own readers.
template <>
struct JsonDecoder<std::vector<Row>> {
  // The specialization has to stand before the first handler that decodes a `rows` argument: the
  // language requires an explicit specialization to be declared before a use that would
  // instantiate the general template. The same holds for the two below. A record that its reader
  // refuses becomes the decode error, and the handler returns it before it asks for the vault.
  static std::expected<std::vector<Row>, std::string> decode(const Json& value) { return deserialize_rows(value); }
};
template <>
struct JsonDecoder<Logic> {
  static std::expected<Logic, std::string> decode(const Json& value) { return deserialize_logic(value); }
};
template <>
struct JsonDecoder<Filters> {
  static std::expected<Filters, std::string> decode(const Json& value) { return deserialize_filters(value); }
};

namespace {

// Starting from array() makes an empty list answer [] and not null, which is what a default-made
// JSON value would be. The order of the items is kept.
OrderedJson string_array(const std::vector<std::string>& items) {
  OrderedJson out = OrderedJson::array();
  for (const auto& item : items) out.push_back(item);
  return out;
}

// Builds the spec for the record form of a search. Each argument may be absent: no rows means an
// empty list, no filters means default ones. The `query` field is left as SearchSpec makes it,
// since `advanced` selects the records.
SearchSpec builder_spec(std::optional<std::vector<Row>> rows, std::optional<Logic> logic,
                        std::optional<Filters> filters) {
  SearchSpec spec;
  spec.advanced = true;
  spec.rows = rows.value_or(std::vector<Row>{});
  // An empty optional compares unequal to Logic::Or, so absent logic gives false, the same as
  // Logic::And. No separate default is needed here.
  spec.logic_or = logic == Logic::Or;
  spec.filters = filters.value_or(Filters{});
  return spec;
}

// The handlers that need the vault share this order: decode the arguments, take the open vault,
// then hand the work to the blocking pool. A bad argument or a closed vault is therefore answered
// before a task is started.
CommandResult search(CommandCall& call) {
  auto args = call.decode(state_arg<AppState>("state"), optional_arg<std::string>("query"),
                          optional_arg<std::string>("sort"), optional_arg<bool>("desc"),
                          optional_arg<int64_t>("offset"), optional_arg<int64_t>("limit"));
  if (!args) return std::unexpected(args.error());
  auto& [state, query, sort, desc, offset, limit] = *args;
  auto vault = current_vault(*state);
  if (!vault) return std::unexpected(vault.error());
  SearchSpec spec;
  spec.query = query.value_or("");
  // SearchPage is filled by position: sort, descending, offset, limit. A call with no paging
  // arguments gets {"updated", true, 0, 100}, the first hundred results by update time; with
  // offset 100 and no limit it gets the next hundred. Negative numbers are not refused here but
  // passed on as they came.
  SearchPage page{sort.value_or("updated"), desc.value_or(true), offset.value_or(0), limit.value_or(100)};
  // The captures are copies, so the task does not depend on this handler's locals. Inside the
  // lambda `vault` is the captured handle and no longer the std::expected outside, so `*vault`
  // there is the session itself.
  return run_blocking([vault = *vault, spec, page]() -> CommandResult {
    auto result = run_search(*vault, spec, page);
    if (!result) return std::unexpected(result.error());
    return search_result_json(*result);
  });
}

// The counterpart of search() for the builder's records. It decodes no `query`, and its paging
// defaults are the same, so a page can switch between the two commands and keep its paging
// arguments.
CommandResult search_advanced(CommandCall& call) {
  auto args = call.decode(state_arg<AppState>("state"), optional_arg<std::vector<Row>>("rows"),
                          optional_arg<Logic>("logic"), optional_arg<Filters>("filters"),
                          optional_arg<std::string>("sort"), optional_arg<bool>("desc"),
                          optional_arg<int64_t>("offset"), optional_arg<int64_t>("limit"));
  if (!args) return std::unexpected(args.error());
  // The bindings are non-const references into the decoded tuple, which is why `rows` and
  // `filters` can be moved out below. They must not be read after that; `logic` is small and is
  // copied.
  auto& [state, rows, logic, filters, sort, desc, offset, limit] = *args;
  auto vault = current_vault(*state);
  if (!vault) return std::unexpected(vault.error());
  SearchSpec spec = builder_spec(std::move(rows), logic, std::move(filters));
  SearchPage page{sort.value_or("updated"), desc.value_or(true), offset.value_or(0), limit.value_or(100)};
  return run_blocking([vault = *vault, spec, page]() -> CommandResult {
    auto result = run_search_advanced(*vault, spec, page);
    if (!result) return std::unexpected(result.error());
    return search_result_json(*result);
  });
}

// The arguments shared by search_ids and search_members: query text, or with `advanced` the
// builder's records.
template <typename... Extra>
auto decode_selection(CommandCall& call, const Extra&... extra) {
  // The extra decoders come after the six shared ones, so a caller's structured binding has to
  // name state, query, rows, logic, filters and advanced first and its own values last. search_ids
  // adds two and binds eight names; search_members adds one and binds seven. A new shared argument
  // changes both bindings.
  return call.decode(state_arg<AppState>("state"), optional_arg<std::string>("query"),
                     optional_arg<std::vector<Row>>("rows"), optional_arg<Logic>("logic"),
                     optional_arg<Filters>("filters"), optional_arg<bool>("advanced"), extra...);
}

// `advanced` alone decides which arguments count. When it is true the query text is ignored; when
// it is false or absent, rows, logic and filters are ignored even if they were sent. They are
// still decoded first, so a malformed record fails the command in either case.
SearchSpec selection_spec(std::optional<std::string> query, std::optional<std::vector<Row>> rows,
                          std::optional<Logic> logic, std::optional<Filters> filters, std::optional<bool> advanced) {
  if (advanced.value_or(false)) return builder_spec(std::move(rows), logic, std::move(filters));
  SearchSpec spec;
  spec.query = query.value_or("");
  return spec;
}

// Answers ids instead of a result page. It reads no offset or limit, so nothing here cuts the list
// to a page.
CommandResult search_ids(CommandCall& call) {
  auto args = decode_selection(call, optional_arg<std::string>("sort"), optional_arg<bool>("desc"));
  if (!args) return std::unexpected(args.error());
  auto& [state, query, rows, logic, filters, advanced, sort, desc] = *args;
  auto vault = current_vault(*state);
  if (!vault) return std::unexpected(vault.error());
  SearchSpec spec = selection_spec(std::move(query), std::move(rows), logic, std::move(filters), advanced);
  // Sort and direction default as in search(), so that a caller who leaves them out in both
  // commands asks for the same order.
  return run_blocking([vault = *vault, spec, sort = sort.value_or("updated"),
                       desc = desc.value_or(true)]() -> CommandResult {
    auto ids = run_search_ids(*vault, spec, sort, desc);
    if (!ids) return std::unexpected(ids.error());
    return string_array(*ids);
  });
}

// Takes a selection and a list of ids and answers the ids that run_search_members returns for the
// two. `ids` is required, unlike the selection arguments. No sort is read, so the order of the
// answer is up to run_search_members.
CommandResult search_members(CommandCall& call) {
  auto args = decode_selection(call, arg<std::vector<std::string>>("ids"));
  if (!args) return std::unexpected(args.error());
  auto& [state, query, rows, logic, filters, advanced, ids] = *args;
  auto vault = current_vault(*state);
  if (!vault) return std::unexpected(vault.error());
  SearchSpec spec = selection_spec(std::move(query), std::move(rows), logic, std::move(filters), advanced);
  return run_blocking([vault = *vault, spec, ids = std::move(ids)]() -> CommandResult {
    auto members = run_search_members(*vault, spec, ids);
    if (!members) return std::unexpected(members.error());
    return string_array(*members);
  });
}

// Needs neither the application state nor an open vault: the conversion works on the text alone,
// so it can be used while no vault is open.
CommandResult query_to_rows(CommandCall& call) {
  auto args = call.decode(arg<std::string>("query"));
  if (!args) return std::unexpected(args.error());
  auto& [query] = *args;
  return run_blocking([query]() -> CommandResult {
    // The qualification is needed. This handler has the same name in the unnamed namespace, and an
    // unqualified call would find only the handler, which takes a CommandCall and not a string.
    auto search = orvik::query_to_rows(query);
    if (!search) return std::unexpected(search.error());
    return builder_search_json(*search);
  });
}

// The reverse of query_to_rows, also without a vault. All three arguments may be absent, and a
// call with none converts an empty row list with default filters.
CommandResult rows_to_query(CommandCall& call) {
  auto args = call.decode(optional_arg<std::vector<Row>>("rows"), optional_arg<Logic>("logic"),
                          optional_arg<Filters>("filters"));
  if (!args) return std::unexpected(args.error());
  auto& [rows, logic, filters] = *args;
  // Absent logic becomes Logic::And, in agreement with builder_spec, where it gives logic_or =
  // false. If one default changed without the other, the shown text and the executed search would
  // differ.
  BuilderSearch search{rows.value_or(std::vector<Row>{}), logic.value_or(Logic::And), filters.value_or(Filters{})};
  return run_blocking([search]() -> CommandResult {
    auto query = orvik::rows_to_query(search);
    if (!query) return std::unexpected(query.error());
    // The text is wrapped in an object, {"query": text}, so callers read a field and not a bare
    // string.
    OrderedJson out = OrderedJson::object();
    out["query"] = *query;
    return out;
  });
}

// Only the vault's root folder is handed to the listing. list_saved_searches gives no error to
// forward, so past the vault check this handler has no failure answer of its own.
CommandResult searches_list(CommandCall& call) {
  auto args = call.decode(state_arg<AppState>("state"));
  if (!args) return std::unexpected(args.error());
  auto& [state] = *args;
  auto vault = current_vault(*state);
  if (!vault) return std::unexpected(vault.error());
  return run_blocking([vault = *vault]() -> CommandResult {
    return OrderedJson(Json(list_saved_searches(vault->vault_root)));
  });
}

// The record is accepted as raw JSON; its shape is not checked here, so whatever save_search
// refuses comes back as its error. On success the answer is what save_search returned and not the
// argument, so the caller should go on with the answer.
CommandResult search_save(CommandCall& call) {
  auto args = call.decode(state_arg<AppState>("state"), arg<Json>("search"));
  if (!args) return std::unexpected(args.error());
  auto& [state, record] = *args;
  auto vault = current_vault(*state);
  if (!vault) return std::unexpected(vault.error());
  // The lambda is mutable because captures are const otherwise, and then std::move(record) could
  // not give the record away. The task can use its record only once.
  return run_blocking([vault = *vault, record = std::move(record)]() mutable -> CommandResult {
    auto written = save_search(*vault, std::move(record));
    if (!written) return std::unexpected(written.error());
    return OrderedJson(*written);
  });
}

// Answers null on success. Whether an unknown id is an error is decided by delete_saved_search;
// this handler forwards its result.
CommandResult search_delete(CommandCall& call) {
  auto args = call.decode(state_arg<AppState>("state"), arg<std::string>("id"));
  if (!args) return std::unexpected(args.error());
  auto& [state, id] = *args;
  auto vault = current_vault(*state);
  if (!vault) return std::unexpected(vault.error());
  return run_blocking([vault = *vault, id]() -> CommandResult {
    if (auto r = delete_saved_search(*vault, id); !r) return std::unexpected(r.error());
    return OrderedJson(nullptr);
  });
}

// The history commands need no vault and do their small file work in the handler itself.
CommandResult search_history_list(CommandCall& call) {
  auto args = call.decode(state_arg<AppState>("state"), optional_arg<int64_t>("limit"));
  if (!args) return std::unexpected(args.error());
  auto& [state, limit] = *args;
  // `limit` is passed on as an optional: the default for an absent limit belongs to
  // list_search_history and not to this handler.
  return OrderedJson(list_search_history(state->data_dir, limit));
}

// The time of the entry is read here and passed in, so the history function gets its clock value
// from the caller.
CommandResult search_history_add(CommandCall& call) {
  auto args = call.decode(state_arg<AppState>("state"), arg<std::string>("query"));
  if (!args) return std::unexpected(args.error());
  auto& [state, query] = *args;
  if (auto r = add_search_history(state->data_dir, query, now_ms()); !r) return std::unexpected(r.error());
  return OrderedJson(nullptr);
}

// `query` is optional, and its absence is kept distinct from an empty string: an absent one leaves
// `q` without a value, while "" gives a view of length zero.
CommandResult search_history_clear(CommandCall& call) {
  auto args = call.decode(state_arg<AppState>("state"), optional_arg<std::string>("query"));
  if (!args) return std::unexpected(args.error());
  auto& [state, query] = *args;
  std::optional<std::string_view> q;
  // The view borrows the string inside `args`. That works because clear_search_history is called
  // directly and `args` lives until the return; moving the call to a task that outlives the
  // handler would leave the view dangling.
  if (query) q = *query;
  if (auto r = clear_search_history(state->data_dir, q); !r) return std::unexpected(r.error());
  return OrderedJson(nullptr);
}

}  // namespace

// ---- Link lookups and duplicates ----
namespace {

// Used by notes_by_title when the caller sends no limit; a limit that is sent is passed on without
// a cap here.
constexpr uint64_t kDefaultTitleLimit = 20;

// Notes whose title has words beginning with the words of `q`, newest first; [{id, title}].
CommandResult notes_by_title(CommandCall& call) {
  // The limit is decoded as unsigned, unlike the signed paging numbers of search().
  auto args = call.decode(state_arg<AppState>("state"), arg<std::string>("q"), optional_arg<uint64_t>("limit"));
  if (!args) return std::unexpected(args.error());
  auto& [state, q, limit] = *args;
  auto vault = current_vault(*state);
  if (!vault) return std::unexpected(vault.error());
  return run_blocking([vault = *vault, q = q, limit = limit.value_or(kDefaultTitleLimit)]()
                          -> std::expected<OrderedJson, std::string> {
    auto hits = lookup_notes_by_title(*vault, q, limit);
    if (!hits) return std::unexpected(hits.error());
    return title_hits_json(*hits);
  });
}

// The live notes that link to note `id`, newest first; [{id, title, updated}].
CommandResult note_backlinks(CommandCall& call) {
  // The id is passed on as it came; this handler makes no check that such a note exists.
  auto args = call.decode(state_arg<AppState>("state"), arg<std::string>("id"));
  if (!args) return std::unexpected(args.error());
  auto& [state, id] = *args;
  auto vault = current_vault(*state);
  if (!vault) return std::unexpected(vault.error());
  return run_blocking([vault = *vault, id = id]() -> std::expected<OrderedJson, std::string> {
    auto links = lookup_backlinks(*vault, id);
    if (!links) return std::unexpected(links.error());
    return backlinks_json(*links);
  });
}

// Exact and similar duplicate groups among the live notes; {exact, exactNotes, scanned, similar,
// similarNotes}.
CommandResult duplicates_find(CommandCall& call) {
  auto args = call.decode(state_arg<AppState>("state"), optional_arg<uint64_t>("minChars"));
  if (!args) return std::unexpected(args.error());
  auto& [state, min_chars] = *args;
  auto vault = current_vault(*state);
  if (!vault) return std::unexpected(vault.error());
  // effective_min_chars receives the optional itself and settles the minimum before the task
  // starts, so both the absent and the given value go through one rule and find_duplicates gets a
  // plain number.
  return run_blocking([vault = *vault, min = effective_min_chars(min_chars)]() -> std::expected<OrderedJson, std::string> {
    auto report = find_duplicates(*vault, min);
    if (!report) return std::unexpected(report.error());
    return duplicates_json(*report);
  });
}

}  // namespace

// The table is built once, on the first call, and never changed, so the returned span stays valid
// after the function ends. A handler can be called by name only when it is listed here. Two names,
// query_to_rows and rows_to_query, also belong to library functions visible at this point; the
// type of the handler field picks the overload that takes a CommandCall.
std::span<const CommandBinding> search_commands() {
  // One line per handler: {"<command>", <handler>},
  static const std::vector<CommandBinding> bindings = {
      {"search", search},
      {"search_advanced", search_advanced},
      {"search_ids", search_ids},
      {"search_members", search_members},
      {"query_to_rows", query_to_rows},
      {"rows_to_query", rows_to_query},
      {"searches_list", searches_list},
      {"search_save", search_save},
      {"search_delete", search_delete},
      {"search_history_list", search_history_list},
      {"search_history_add", search_history_add},
      {"search_history_clear", search_history_clear},
      // Link lookups and duplicates.
      {"notes_by_title", notes_by_title},
      {"note_backlinks", note_backlinks},
      {"duplicates_find", duplicates_find},
  };
  return bindings;
}

}  // namespace orvik
