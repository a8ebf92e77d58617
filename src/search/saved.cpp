/*
 * Lists, saves and deletes the saved searches kept as meta records under the vault root. Listing
 * reads the records directly; saving and deleting change the record first and request the index
 * mirror only once that has succeeded.
 */
#include "search/saved.hpp"

#include <algorithm>

#include "index/meta_mirror.hpp"
#include "index/unicase.hpp"
#include "vault/meta_records.hpp"
#include "vault/records.hpp"

namespace orvik {
namespace {

// The view points into `record`, so it holds only while that record is neither changed nor moved.
// A record without a string name gets the empty key.
std::string_view name_key(const Json& record) {
  if (record.is_object()) {
    auto name = record.find("name");
    if (name != record.end() && name->is_string()) return name->get_ref<const std::string&>();
  }
  return {};
}

}  // namespace

std::vector<Json> list_saved_searches(const std::filesystem::path& vault) {
  std::vector<Json> records = read_meta_records(vault, RecordKind::Searches);
  // Being stable, the sort leaves records whose names compare equal in the order they were read.
  std::stable_sort(records.begin(), records.end(), [](const Json& a, const Json& b) {
    return unicase_compare(name_key(a), name_key(b)) == std::strong_ordering::less;
  });
  return records;
}

std::expected<Json, std::string> save_search(VaultSession& session, Json record) {
  auto written = create_meta_record(session.vault_root, RecordKind::Searches, std::move(record));
  if (!written) return std::unexpected(written.error());
  // An error here comes after the record was written, so a failed result does not mean that
  // nothing was stored.
  if (auto mirrored = request_meta_mirror(session); !mirrored) return std::unexpected(mirrored.error());
  return written;
}

std::expected<void, std::string> delete_saved_search(VaultSession& session, std::string_view id) {
  if (auto removed = remove_meta_record(session.vault_root, RecordKind::Searches, id); !removed)
    return std::unexpected(removed.error());
  return request_meta_mirror(session);
}

}  // namespace orvik
