/*
 * Keeps secrets in the desktop keyring through libsecret's synchronous calls. Each operation turns
 * the item into an attribute table, makes one call with the shared schema, and releases the table
 * before looking at the result. The GError tells a failure apart from an item that is not there,
 * and its message becomes the error text.
 */
#include "platform/libsecret_store.hpp"

#include <libsecret/secret.h>

#include <fmt/format.h>

namespace orvik {
namespace {

// The schema name takes part in matching because the flags are SECRET_SCHEMA_NONE, so changing it
// would hide items already stored. The entry with a null name ends the attribute list.
const SecretSchema* schema() {
  static const SecretSchema kSchema = {
      "biz.orvik.archive.Secret",
      SECRET_SCHEMA_NONE,
      {
          {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {"synchronised", SECRET_SCHEMA_ATTRIBUTE_BOOLEAN},
          {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
      },
      0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
  };
  return &kSchema;
}

// The attribute table of one item; the strings are owned by `item`, which outlives the table.
GHashTable* attributes_of(const SecretItem& item) {
  // Created without destroy functions, so releasing the table leaves the borrowed strings alone.
  GHashTable* attributes = g_hash_table_new(g_str_hash, g_str_equal);
  g_hash_table_insert(attributes, const_cast<char*>("service"), const_cast<char*>(item.service.c_str()));
  g_hash_table_insert(attributes, const_cast<char*>("account"), const_cast<char*>(item.account.c_str()));
  // libsecret takes boolean attributes in such a table as the texts "true" and "false".
  g_hash_table_insert(attributes, const_cast<char*>("synchronised"),
                      const_cast<char*>(item.synchronised ? "true" : "false"));
  return attributes;
}

// Takes over the error and frees it; the caller's pointer must not be used afterwards.
std::string error_text(GError* error) {
  std::string text = error && error->message ? error->message : "the keyring failed";
  g_clear_error(&error);
  return text;
}

}  // namespace

std::expected<std::optional<SecureBytes>, std::string> LibsecretStore::get(const SecretItem& item) const {
  GHashTable* attributes = attributes_of(item);
  GError* error = nullptr;
  SecretValue* value = secret_password_lookupv_binary_sync(schema(), attributes, nullptr, &error);
  g_hash_table_unref(attributes);
  // Checked before the value, since a null value alone could mean either a failure or a missing
  // item.
  if (error) return std::unexpected(error_text(error));
  if (!value) return std::optional<SecureBytes>();
  gsize length = 0;
  const gchar* bytes = secret_value_get(value, &length);
  // The bytes belong to `value`, so the secret is built before that reference is dropped.
  SecureBytes secret(std::string_view(bytes, length));
  secret_value_unref(value);
  return std::optional<SecureBytes>(std::move(secret));
}

std::expected<void, std::string> LibsecretStore::set(const SecretItem& item, std::string_view secret) {
  GHashTable* attributes = attributes_of(item);
  // The explicit length lets a secret contain zero bytes.
  SecretValue* value = secret_value_new(secret.data(), static_cast<gssize>(secret.size()), "application/octet-stream");
  const std::string label = fmt::format("ORVIK Archive: {} ({})", item.service, item.account);
  GError* error = nullptr;
  gboolean stored = secret_password_storev_binary_sync(schema(), attributes, SECRET_COLLECTION_DEFAULT, label.c_str(),
                                                       value, nullptr, &error);
  secret_value_unref(value);
  g_hash_table_unref(attributes);
  if (!stored || error) return std::unexpected(error_text(error));
  return {};
}

std::expected<bool, std::string> LibsecretStore::remove(const SecretItem& item) {
  GHashTable* attributes = attributes_of(item);
  GError* error = nullptr;
  gboolean removed = secret_password_clearv_sync(schema(), attributes, nullptr, &error);
  g_hash_table_unref(attributes);
  // A FALSE result without an error means that nothing matched, which is an answer and not a
  // failure.
  if (error) return std::unexpected(error_text(error));
  return removed != FALSE;
}

}  // namespace orvik
