// Note-key wrapping: round trips, the damage table, and the refusal of low-order public keys.
#include <gtest/gtest.h>

#include <sodium.h>

#include "crypto/note_key.hpp"
#include "crypto/sealed.hpp"
#include "crypto_support.hpp"
#include "util/base64.hpp"

namespace orvik {
namespace {

using testing::seq;
using testing::unhex;

// Wraps note keys for X25519 pairs made from fixed byte sequences and checks what unwrapping gives
// back. A wrapped entry is a JSON object whose eph and wrapped members hold base64 text;
// wrap_note_key builds it from the recipient's public key, the note key and a note id, and
// unwrap_note_key needs the matching secret and the same id. The tests change such an entry one
// member at a time, or build one by hand from derive_wrap_key and seal_bytes to reach states the
// wrapper does not produce.
struct Pair {
  SecureBytes secret;
  std::string public_key;
};

// The public half is derived from the secret, so a test can name a whole pair by its start value.
Pair key_pair(int start) {
  Pair p{SecureBytes(seq(start, 32)), {}};
  p.public_key = crypto::x25519_public_key(p.secret);
  return p;
}

// The points of small order on the curve and their forms with the unused top bit set; X25519 with
// any of them gives all zeros whatever the secret.
const char* const kLowOrderPoints[] = {
    "0000000000000000000000000000000000000000000000000000000000000000",
    "0100000000000000000000000000000000000000000000000000000000000000",
    "e0eb7a7c3b41b8ae1656e3faf19fc46ada098deb9c32b1fd866205165f49b800",
    "5f9c95bca3508c24b1d0b1559c83ef5b04445cc4581c8e86d8224eddd09f1157",
    "ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
    "edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
    "eeffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
    "e0eb7a7c3b41b8ae1656e3faf19fc46ada098deb9c32b1fd866205165f49b880",
    "5f9c95bca3508c24b1d0b1559c83ef5b04445cc4581c8e86d8224eddd09f11d7",
    "ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff",
};

TEST(CryptoNoteKey, WrapsTwiceDifferentlyAndBothUnwrap) {
  Pair recipient = key_pair(0x80);
  SecureBytes note_key(seq(0xa0, 32));
  auto first = crypto::wrap_note_key(recipient.public_key, note_key, "note-1");
  auto second = crypto::wrap_note_key(recipient.public_key, note_key, "note-1");
  ASSERT_TRUE(first && second);
  // The ephemeral pair and the nonce are drawn anew for each wrap, so equal inputs must still give
  // different members.
  EXPECT_NE((*first)["eph"], (*second)["eph"]);
  EXPECT_NE((*first)["wrapped"], (*second)["wrapped"]);
  EXPECT_EQ((*first)["eph"].get<std::string>().size(), 44u);
  // The sealed key is 5 header bytes, 24 of nonce, 32 of key and 16 of tag; these 77 bytes take
  // 104 base64 characters, as the 32 bytes of eph take 44.
  EXPECT_EQ((*first)["wrapped"].get<std::string>().size(), 104u);
  for (const Json* w : {&*first, &*second}) {
    auto key = crypto::unwrap_note_key(recipient.secret, *w, "note-1");
    ASSERT_TRUE(key) << key.error();
    EXPECT_EQ(key->view(), note_key.view());
  }
}

TEST(CryptoNoteKey, AnythingThatDoesNotOpenIsADamagedKey) {
  Pair recipient = key_pair(0x80);
  SecureBytes note_key(seq(0xa0, 32));
  Json good = *crypto::wrap_note_key(recipient.public_key, note_key, "note-1");
  auto with = [&](const char* member, Json value) {
    Json w = good;
    w[member] = std::move(value);
    return w;
  };
  auto without = [&](const char* member) {
    Json w = good;
    w.erase(member);
    return w;
  };
  std::string sealed = *base64_decode(good["wrapped"].get<std::string>());
  std::string altered = sealed;
  // Offsets 0 to 28 are header and nonce, so byte 40 lies in the encrypted key and the flipped bit
  // has to fail the tag check.
  altered[40] = static_cast<char>(altered[40] ^ 1);
  std::string eph = *base64_decode(good["eph"].get<std::string>());

  struct Case {
    const char* what;
    Json wrapped;
    // The defaults are the id and secret that open the undamaged entry, so a row that leaves them
    // out tests its JSON alone.
    std::string id = "note-1";
    int secret = 0x80;
  };
  const Case cases[] = {
      {"another id", good, "note-2"},
      {"another key pair", good, "note-1", 0x81},
      {"eph of 31 bytes", with("eph", base64_encode(eph.substr(0, 31)))},
      {"eph of 33 bytes", with("eph", base64_encode(eph + "x"))},
      {"eph missing", without("eph")},
      {"eph not text", with("eph", 5)},
      {"eph not base64", with("eph", "%%%")},
      {"eph of another pair", with("eph", base64_encode(key_pair(0x01).public_key))},
      {"wrapped not base64", with("wrapped", "not base64")},
      {"wrapped missing", without("wrapped")},
      {"wrapped altered", with("wrapped", base64_encode(altered))},
      {"wrapped not a sealed file", with("wrapped", base64_encode("{\"key\":\"plain\"}"))},
      {"not an object", Json::array({good})},
      {"null", Json()},
  };
  for (const auto& c : cases) {
    auto key = crypto::unwrap_note_key(SecureBytes(seq(c.secret, 32)), c.wrapped, c.id);
    ASSERT_FALSE(key) << c.what;
    EXPECT_EQ(key.error(), "the key of this note is damaged") << c.what;
  }
}

TEST(CryptoNoteKey, OpeningSomethingOtherThan32BytesIsNamed) {
  Pair recipient = key_pair(0x80);
  SecureBytes eph = SecureBytes(seq(0x33, 32));
  std::string eph_public = crypto::x25519_public_key(eph);
  // Build the wrap key the way a wrapper does, and seal 16 bytes under the right context.
  SecureBytes shared_secret(32);
  // The sender's half of the exchange; unwrap_note_key reaches the same shared secret from the
  // recipient's secret and eph.
  ASSERT_EQ(crypto_scalarmult_curve25519(shared_secret.data(), eph.data(),
                                         reinterpret_cast<const unsigned char*>(recipient.public_key.data())),
            0);
  SecureBytes wrap_key = crypto::derive_wrap_key(shared_secret, eph_public, recipient.public_key);
  std::string sealed = crypto::seal_bytes(wrap_key, seq(0, 24), seq(0x10, 16), crypto::note_key_context("note-1"));
  Json wrapped{{"eph", base64_encode(eph_public)}, {"wrapped", base64_encode(sealed)}};
  auto key = crypto::unwrap_note_key(recipient.secret, wrapped, "note-1");
  ASSERT_FALSE(key);
  // Key, nonce and context all fit, so the entry decrypts; it fails afterwards on its 16-byte
  // content, which has a message of its own instead of the damaged-key text.
  EXPECT_EQ(key.error(), "vault key: expected 32 bytes");
}

// A low-order public key gives an all-zero shared secret: a wrap key made from it depends on public
// values only, so anyone could unwrap. Wrapping for one is refused, and an entry made with one (as
// an attacker would) does not unwrap.
TEST(CryptoNoteKey, LowOrderPublicKeysAreRefusedBothWays) {
  Pair recipient = key_pair(0x80);
  SecureBytes note_key(seq(0xa0, 32));
  for (const char* hex : kLowOrderPoints) {
    std::string point = unhex(hex);
    auto wrapped = crypto::wrap_note_key(point, note_key, "note-1");
    ASSERT_FALSE(wrapped) << hex;
    EXPECT_EQ(wrapped.error(), "the public key cannot be used for wrapping") << hex;

    // The entry is sealed correctly under the key this exchange would lead to, so the refusal
    // cannot come from a bad tag: unwrap_note_key has to reject the exchange with eph itself.
    SecureBytes zero_wrap_key = crypto::derive_wrap_key(SecureBytes(std::string(32, '\0')), point, recipient.public_key);
    std::string sealed = crypto::seal_bytes(zero_wrap_key, seq(0, 24), note_key.view(), crypto::note_key_context("note-1"));
    Json forged{{"eph", base64_encode(point)}, {"wrapped", base64_encode(sealed)}};
    auto key = crypto::unwrap_note_key(recipient.secret, forged, "note-1");
    ASSERT_FALSE(key) << hex;
    EXPECT_EQ(key.error(), "the key of this note is damaged") << hex;
  }
  // A public key one byte short also comes back as an error value; its text is not fixed here.
  auto short_key = crypto::wrap_note_key(recipient.public_key.substr(0, 31), note_key, "note-1");
  EXPECT_FALSE(short_key);
}

}  // namespace
}  // namespace orvik
