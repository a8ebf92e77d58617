// The committed known-answer vectors (tests/data/crypto): the primitives against their published
// values, and every stored format of the program against the values the vector script derives
// outside this code. A change that moves one of them breaks users' data.
#include <gtest/gtest.h>

#include <argon2.h>
#include <sodium.h>

#include <map>

#include "crypto/key_file.hpp"
#include "crypto/labels.hpp"
#include "crypto/note_key.hpp"
#include "crypto/sealed.hpp"
#include "crypto_support.hpp"
#include "util/base64.hpp"
#include "util/digest.hpp"

namespace orvik {
namespace {

using testing::load_crypto_vectors;
using testing::secure_hex;
using testing::unhex;

// Replays stored JSON vectors and compares the resulting bytes or text with the recorded values.
// primitives.json drives libsodium, libargon2 and hmac_sha256 directly; formats.json drives key
// files, wrapped keys, sealed files, the notebook signature and the conflict copy id. Where the
// program draws random bytes, a ScriptedRandom hands out the stored ones inside a small block,
// which makes the order and size of the draws part of what is tested. Contexts, MAC inputs and the
// copy id are put together here by hand, so their byte layout is fixed independently of the code
// that normally builds them.
const unsigned char* uc(const std::string& s) { return reinterpret_cast<const unsigned char*>(s.data()); }
std::string str(const Json& v) { return v.get<std::string>(); }

TEST(CryptoVectors, PrimitivesGiveTheirPublishedValues) {
  Json p = load_crypto_vectors("primitives.json");
  for (const auto& v : p["xchacha20poly1305"]) {
    std::string plain = unhex(str(v["plaintext"])), aad = unhex(str(v["aad"])), nonce = unhex(str(v["nonce"]));
    SecureBytes key = secure_hex(str(v["key"]));
    // The combined call writes the 16-byte tag right after the ciphertext, so the buffer is that
    // much longer than the plaintext and the expected value is the two stored parts joined. The
    // nullptr below is the secret nonce, which this construction does not use.
    std::string out(plain.size() + 16, '\0');
    unsigned long long len = 0;
    crypto_aead_xchacha20poly1305_ietf_encrypt(reinterpret_cast<unsigned char*>(out.data()), &len, uc(plain),
                                               plain.size(), uc(aad), aad.size(), nullptr, uc(nonce), key.data());
    EXPECT_EQ(to_hex(out), str(v["ciphertext"]) + str(v["tag"])) << v["source"];
  }
  for (const auto& v : p["x25519"]) {
    SecureBytes scalar = secure_hex(str(v["scalar"]));
    std::string u = unhex(str(v["u"]));
    std::string out(32, '\0');
    ASSERT_EQ(crypto_scalarmult_curve25519(reinterpret_cast<unsigned char*>(out.data()), scalar.data(), uc(u)), 0);
    EXPECT_EQ(to_hex(out), str(v["output"])) << v["source"];
    // 09 followed by 31 zero bytes is the base point of the curve. Multiplying it by a scalar is
    // how a public key is made, so for such a vector x25519_public_key must give the same output.
    if (u == unhex("09" + std::string(62, '0'))) {
      EXPECT_EQ(to_hex(crypto::x25519_public_key(scalar)), str(v["output"]));
    }
  }
  for (const auto& v : p["argon2id"]) {
    std::string password = unhex(str(v["password"])), salt = unhex(str(v["salt"]));
    std::string secret = unhex(str(v["secret"])), ad = unhex(str(v["ad"]));
    std::string out(32, '\0');
    // The context call is used because the simpler argon2id functions take no secret or associated
    // data. Zero initialization leaves the allocation callbacks null and the flags clear, which
    // selects the library's defaults.
    argon2_context ctx{};
    ctx.out = reinterpret_cast<uint8_t*>(out.data());
    ctx.outlen = 32;
    ctx.pwd = reinterpret_cast<uint8_t*>(password.data());
    ctx.pwdlen = static_cast<uint32_t>(password.size());
    ctx.salt = reinterpret_cast<uint8_t*>(salt.data());
    ctx.saltlen = static_cast<uint32_t>(salt.size());
    ctx.secret = reinterpret_cast<uint8_t*>(secret.data());
    ctx.secretlen = static_cast<uint32_t>(secret.size());
    ctx.ad = reinterpret_cast<uint8_t*>(ad.data());
    ctx.adlen = static_cast<uint32_t>(ad.size());
    ctx.t_cost = v["t"];
    ctx.m_cost = v["m"];
    ctx.lanes = v["p"];
    // The lane count enters the hash; the thread count affects speed and not the result.
    ctx.threads = v["p"];
    ctx.version = ARGON2_VERSION_13;
    ASSERT_EQ(argon2_ctx(&ctx, Argon2_id), ARGON2_OK);
    EXPECT_EQ(to_hex(out), str(v["tag"])) << v["source"];
  }
  for (const auto& v : p["hmacSha256"]) {
    EXPECT_EQ(to_hex(hmac_sha256(unhex(str(v["key"])), unhex(str(v["data"])))), str(v["mac"])) << v["source"];
  }
}

// The writer's key file for fixed salt and nonce (drawn in that order), and its key id; one run of
// the full 64 MiB derivation each way.
TEST(CryptoVectors, KeyFileAndKeyId) {
  Json v = load_crypto_vectors("formats.json")["keyFile"];
  SecureBytes key = secure_hex(str(v["key"]));
  {
    // The 16 salt bytes must be drawn before the 24 nonce bytes: with the draws swapped, the same
    // script would give another salt, another derived key and so another file.
    testing::ScriptedRandom scripted(unhex(str(v["salt"])) + unhex(str(v["nonce"])));
    auto file = crypto::create_vault_key_file(str(v["password"]), key);
    ASSERT_TRUE(file) << file.error();
    EXPECT_EQ(*file, v["file"]);
    EXPECT_EQ(scripted.draws(), (std::vector<size_t>{16, 24}));
  }
  EXPECT_EQ(crypto::vault_key_id(key), str(v["kid"]));
  auto opened = crypto::open_key_file(v["file"], str(v["password"]));
  ASSERT_TRUE(opened) << opened.error();
  EXPECT_EQ(opened->view(), key.view());
}

TEST(CryptoVectors, KeyFileWithTwoLanesAndATwelveByteSaltOpens) {
  Json v = load_crypto_vectors("formats.json")["keyFileTwoLanes"];
  // open_key_file gets just the file and the password, so lane count and salt length have to come
  // from the file. This vector keeps the reader from accepting no more than the settings
  // create_vault_key_file writes.
  auto opened = crypto::open_key_file(v["file"], str(v["password"]));
  ASSERT_TRUE(opened) << opened.error();
  EXPECT_EQ(to_hex(opened->span()), str(v["key"]));
}

// A note key wrapped for a note, and a notebook secret wrapped under the notebook wrap id, each for
// a fixed ephemeral secret and nonce (drawn in that order).
TEST(CryptoVectors, WrappedKeys) {
  Json formats = load_crypto_vectors("formats.json");
  std::string notebook_id = str(formats["notebookSignature"]["notebookId"]);
  // The ids are taken from other vectors or built from the label and then compared with the id
  // stored in each entry, so a changed label fails here before any wrapping is tried.
  const std::pair<const char*, std::string> entries[] = {
      {"noteKeyWrap", str(formats["conflictCopyId"]["noteId"])},
      {"notebookSecretWrap", std::string(crypto::labels::kNotebookWrapId) + "/" + notebook_id},
  };
  for (const auto& [name, id] : entries) {
    Json v = formats[name];
    EXPECT_EQ(str(v["id"]), id) << name;
    SecureBytes secret = secure_hex(str(v["recipientSecret"]));
    std::string recipient_public = crypto::x25519_public_key(secret);
    EXPECT_EQ(to_hex(recipient_public), str(v["recipientPublic"])) << name;
    SecureBytes key = secure_hex(str(v["key"]));
    {
      testing::ScriptedRandom scripted(unhex(str(v["ephSecret"])) + unhex(str(v["nonce"])));
      auto wrapped = crypto::wrap_note_key(recipient_public, key, id);
      ASSERT_TRUE(wrapped) << name << ": " << wrapped.error();
      EXPECT_EQ(*wrapped, v["wrapped"]) << name;
      // Nothing may be left over: the wrap has to use up the ephemeral secret and the nonce in
      // full, or a draw was dropped or shortened.
      EXPECT_EQ(scripted.left(), 0u) << name;
    }
    SecureBytes eph = secure_hex(str(v["ephSecret"]));
    SecureBytes shared(32);
    ASSERT_EQ(crypto_scalarmult_curve25519(shared.data(), eph.data(), uc(recipient_public)), 0);
    // Repeats the exchange by hand so that a change in the derivation shows at the wrap key itself
    // and not just as a different sealed result. The ephemeral public key goes in before the
    // recipient's; the order matters.
    EXPECT_EQ(to_hex(crypto::derive_wrap_key(shared, crypto::x25519_public_key(eph), recipient_public).span()),
              str(v["wrapKey"]))
        << name;
    auto unwrapped = crypto::unwrap_note_key(secret, v["wrapped"], id);
    ASSERT_TRUE(unwrapped) << name << ": " << unwrapped.error();
    EXPECT_EQ(unwrapped->view(), key.view()) << name;
  }
}

// One sealed file per fixed context, each context built here from the labels.
TEST(CryptoVectors, SealedFilePerContext) {
  Json formats = load_crypto_vectors("formats.json");
  namespace labels = crypto::labels;
  std::string note_id = str(formats["conflictCopyId"]["noteId"]);
  std::string nb = str(formats["notebookSignature"]["notebookId"]);
  // Contexts that carry an id tie a file to one note or notebook. The three attachment contexts
  // are the bare label, so the context alone does not tell two attachments of the same kind apart.
  const std::map<std::string, std::string> contexts = {
      {"lockedNoteContent", std::string(labels::kNoteBody) + "/" + note_id},
      {"lockedNoteAttachment", std::string(labels::kNoteLockBlob)},
      {"notebookAttachment", std::string(labels::kSecureBlob)},
      {"notebookNoteFile", std::string(labels::kSecureFile) + "/" + nb + "/notes/" + note_id},
      {"notebookTagsFile", std::string(labels::kSecureFile) + "/" + nb + "/tags"},
      {"syncAttachment", std::string(labels::kSyncBlob)},
  };
  // The size check catches a context without a vector and the lookup below a vector without a
  // context, as long as no name is repeated in the file.
  ASSERT_EQ(formats["sealed"].size(), contexts.size());
  for (const auto& v : formats["sealed"]) {
    std::string name = str(v["name"]);
    ASSERT_TRUE(contexts.contains(name)) << name;
    const std::string& context = contexts.at(name);
    EXPECT_EQ(str(v["context"]), context) << name;
    SecureBytes key = secure_hex(str(v["key"]));
    std::string plaintext = str(v["plaintext"]);
    std::string nonce = unhex(str(v["nonce"]));
    if (name == "syncAttachment") {
      // The sync engine's derived nonce: HMAC-SHA-256(vault key, raw SHA-256 of the plaintext), 24 bytes.
      Sha256Digest digest = sha256(plaintext);
      Sha256Digest mac = hmac_sha256(key.view(), std::string_view(reinterpret_cast<const char*>(digest.data()), 32));
      // The 32-byte MAC is cut to its first 24 bytes, the nonce length. The same key and plaintext
      // therefore give the same nonce and, with this fixed context, the same sealed file.
      EXPECT_EQ(nonce, std::string(reinterpret_cast<const char*>(mac.data()), 24));
    }
    std::string sealed = crypto::seal_bytes(key, nonce, plaintext, context);
    EXPECT_EQ(to_hex(sealed), str(v["sealed"])) << name;
    // Opens the stored bytes and not those sealed above, so reading old files is tested even when
    // the writer's output has changed.
    auto opened = crypto::open_sealed(key, unhex(str(v["sealed"])), context);
    ASSERT_TRUE(opened) << name << ": " << opened.error();
    EXPECT_EQ(opened->view(), plaintext) << name;
  }
}

TEST(CryptoVectors, NotebookSignatureAndConflictCopyId) {
  Json formats = load_crypto_vectors("formats.json");
  Json sig = formats["notebookSignature"];
  SecureBytes universal = secure_hex(str(sig["universalSecret"]));
  // The MAC key is the SHA-256 of the label followed directly by the universal secret, not the
  // secret itself.
  SecureBytes mac_key_input(crypto::labels::kNotebookSignature);
  mac_key_input.append(universal.view());
  Sha256Digest mac_key = sha256(mac_key_input.view());
  // The zero byte marks where the id ends: without it, "ab" with "c" and "a" with "bc" would give
  // one message. It is built with a count because a "\0" literal would append nothing. The public
  // key goes in as its base64 text, not as 32 raw bytes.
  std::string message = str(sig["notebookId"]) + std::string(1, '\0') + str(sig["public"]);
  Sha256Digest mac = hmac_sha256(std::string_view(reinterpret_cast<const char*>(mac_key.data()), 32), message);
  EXPECT_EQ(base64_encode(std::string_view(reinterpret_cast<const char*>(mac.data()), 32)), str(sig["mac"]));
  // The signed public key is the notebook pair's, as wrapped in notebookSecretWrap.
  SecureBytes notebook_secret = secure_hex(str(formats["notebookSecretWrap"]["key"]));
  EXPECT_EQ(base64_encode(crypto::x25519_public_key(notebook_secret)), str(sig["public"]));

  Json copy = formats["conflictCopyId"];
  // Each of the three parts is ended by a zero byte, the last one too, and the copy's content
  // enters as the hex text of its SHA-256. Leaving out the final zero or using the raw digest
  // would change every id.
  std::string input(crypto::labels::kConflictCopyPrefix);
  input += str(copy["notebookId"]) + std::string(1, '\0') + str(copy["noteId"]) + std::string(1, '\0') +
           sha256_hex(str(copy["copy"])) + std::string(1, '\0');
  Sha256Digest d = sha256(input);
  // Sets the UUID version and variant bits: the high half of byte 6 becomes 4 and the top two bits
  // of byte 8 become binary 10. For example 0xB7 turns into 0x47 and 0xD5 into 0x95.
  d[6] = static_cast<uint8_t>((d[6] & 0x0F) | 0x40);
  d[8] = static_cast<uint8_t>((d[8] & 0x3F) | 0x80);
  // The first 16 digest bytes give 32 hex characters, cut below into groups of 8, 4, 4, 4 and 12;
  // the other 16 bytes are dropped.
  std::string h = to_hex(std::span<const uint8_t>(d.data(), 16));
  EXPECT_EQ(h.substr(0, 8) + "-" + h.substr(8, 4) + "-" + h.substr(12, 4) + "-" + h.substr(16, 4) + "-" + h.substr(20),
            str(copy["id"]));
}

}  // namespace
}  // namespace orvik
