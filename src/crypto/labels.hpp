// The fixed labels of every encrypted format of the program: associated data, contexts of sealed
// files, and the prefixes of derived keys and ids.
//
// Each text below enters what a tag authenticates or what a hash derives, so each is part of every
// stored format that uses it: files sealed, key files written and ids derived with one text open or
// match only with the same text. They never change, and no other file defines a label.
#pragma once

#include <string_view>

namespace orvik::crypto::labels {

// Associated data of the key wrapping inside a key file.
inline constexpr std::string_view kKeyFileAad = "t4vlen/keyfile/wrap";
// HMAC message of a key id (`vault_key_id`).
inline constexpr std::string_view kKeyIdMessage = "t4vlen/key-id";
// First input of the SHA-256 that derives a note-key wrap key.
inline constexpr std::string_view kWrapKeyPrefix = "t4vlen/notekey-kdf";
// Context of a wrapped note key; followed by "/" and the id given to the wrapping.
inline constexpr std::string_view kNoteKey = "note-key";
// Context of a locked note's content; followed by "/" and the note id.
inline constexpr std::string_view kNoteBody = "note-body";
// Context of an attachment of a locked note (no id after it).
inline constexpr std::string_view kNoteLockBlob = "note-lock-blob";
// Context of an attachment of an encrypted notebook (no id after it).
inline constexpr std::string_view kSecureBlob = "secure-blob";
// Context of the note and tags files of an encrypted notebook; followed by "/<notebook id>/notes/<note
// id>" or "/<notebook id>/tags".
inline constexpr std::string_view kSecureFile = "secure";
// Prefix of the key of a notebook lock entry's universal signature.
inline constexpr std::string_view kNotebookSignature = "t4vlen/notebook-sig/1";
// Id under which a notebook secret is wrapped; followed by "/" and the notebook id.
inline constexpr std::string_view kNotebookWrapId = "notebook";
// First input of the hash that derives a conflict copy's id: 21 characters and one zero byte.
inline constexpr std::string_view kConflictCopyPrefix{"t4vlen/conflict-copy/\0", 22};
// Context of an attachment stored on an end-to-end encrypted sync server.
inline constexpr std::string_view kSyncBlob = "blob";

static_assert(kKeyFileAad.size() == 19);
static_assert(kKeyIdMessage.size() == 13);
static_assert(kWrapKeyPrefix.size() == 18);
static_assert(kNoteKey.size() == 8);
static_assert(kNoteBody.size() == 9);
static_assert(kNoteLockBlob.size() == 14);
static_assert(kSecureBlob.size() == 11);
static_assert(kSecureFile.size() == 6);
static_assert(kNotebookSignature.size() == 21);
static_assert(kNotebookWrapId.size() == 8);
static_assert(kConflictCopyPrefix.size() == 22 && kConflictCopyPrefix.back() == '\0');
static_assert(kSyncBlob.size() == 4);

}  // namespace orvik::crypto::labels
