// Key files: the reader's checks in their order (in process and through `orvik-lockfix openkey`),
// the writer, the derivation and the key id.
#include <gtest/gtest.h>

#include <sodium.h>

#include <filesystem>
#include <functional>

#include "crypto/key_file.hpp"
#include "crypto/labels.hpp"
#include "crypto_support.hpp"
#include "support/temp_dir.hpp"
#include "util/base64.hpp"
#include "util/child.hpp"
#include "support/test_paths.hpp"

namespace orvik {
namespace {

using testing::seq;
using testing::unhex;

struct Fixture {
  Json file;
  std::string password;
  std::string key_hex;
};

// A key file of small cost made by the vector script: 2 lanes, a 12-byte salt.
Fixture two_lane_file() {
  // The entry holds the key file, its password and the vault key expected from opening it, so the
  // tests compare against fixed values rather than the writer's own output.
  Json v = testing::load_crypto_vectors("formats.json")["keyFileTwoLanes"];
  return {v["file"], v["password"].get<std::string>(), v["key"].get<std::string>()};
}

// `wrapped` for the given plaintext under the fixture's own derived key, so that it verifies.
std::string wrap_under_fixture(const Fixture& f, std::string_view plaintext) {
  auto salt = base64_decode(f.file["salt"].get<std::string>());
  auto nonce = base64_decode(f.file["nonce"].get<std::string>());
  // The costs 64, 2, 2 (memory, passes, lanes) have to match those in the fixture's file. With any
  // other value the reader would derive a different key and stop at "wrong password", and the
  // length check behind it would not be reached.
  auto derived = crypto::derive_key_argon2id(f.password, *salt, {64, 2, 2});
  EXPECT_TRUE(derived);
  // The cipher appends a 16-byte tag, so a 16-byte plaintext needs 32 bytes of output.
  std::string out(plaintext.size() + 16, '\0');
  unsigned long long len = 0;
  // The label passed as additional data is part of what the tag covers. It has to be the one the
  // reader uses, or the tag would not verify.
  crypto_aead_xchacha20poly1305_ietf_encrypt(
      reinterpret_cast<unsigned char*>(out.data()), &len, reinterpret_cast<const unsigned char*>(plaintext.data()),
      plaintext.size(), reinterpret_cast<const unsigned char*>(crypto::labels::kKeyFileAad.data()),
      crypto::labels::kKeyFileAad.size(), nullptr, reinterpret_cast<const unsigned char*>(nonce->data()),
      derived->data());
  return base64_encode(out);
}

struct ReaderCase {
  const char* what;
  // Applied to a fresh copy of the fixture's file, so a change in one case does not reach the
  // next.
  std::function<void(Json&)> change;
  std::string error;  // empty: opens to the fixture's key
  // The fixture's own password; a case sets another only when the password itself is what it
  // tests.
  std::string password = "two lanes";
};

std::vector<ReaderCase> reader_cases(const Fixture& f) {
  const std::string unknown_format = "the key file on the server has an unknown format";
  const std::string unknown_kdf = "the key file on the server names an unknown KDF";
  const std::string out_of_range = "the key file on the server has KDF parameters out of range";
  const std::string bad_nonce_or_salt = "key file: bad nonce or salt";
  // This text also shows that a case got past the earlier checks. A changed but allowed m, t or p
  // derives a different key, so the reader goes all the way to the unwrapping and fails only
  // there.
  const std::string wrong = "wrong password";
  auto kdf = [](const char* member, Json value) {
    return [member, value](Json& file) { file["kdf"][member] = value; };
  };
  auto top = [](const char* member, Json value) { return [member, value](Json& file) { file[member] = value; }; };
  auto drop = [](const char* member) { return [member](Json& file) { file.erase(member); }; };
  // 23 bytes is one short of the 24-byte nonce. Paired with the highest memory cost, it makes the
  // reader stop after the bounds check but before the derivation, so the case does not spend 1 GiB
  // (1048576 KiB) on Argon2.
  auto tiny_nonce = [](Json& file) { file["nonce"] = base64_encode(seq(0, 23)); };
  // The numbers must be integers of full width. 4294967360 is 2^32 + 64, which cut to 32 bits
  // would be 64, the fixture's own cost, and the file would open; likewise 1.0 and 65536.0 are
  // refused although equal in value. Argon2 needs 8 KiB for each lane, so m 8 works with p 1,
  // while with p 4 it would need 32 and fails inside Argon2 although both values lie within the
  // reader's bounds.
  return {
      {"as made", [](Json&) {}, ""},
      {"kid is not read", top("kid", "not a key id"), ""},
      {"members beside the known ones are ignored", top("comment", "hello"), ""},
      {"a top-level array", [](Json& file) { file = Json::array({file}); }, unknown_format},
      {"v 2", top("v", 2), unknown_format},
      {"v \"1\"", top("v", "1"), unknown_format},
      {"v 1.0", top("v", 1.0), unknown_format},
      {"v missing", drop("v"), unknown_format},
      {"kdf missing", drop("kdf"), unknown_kdf},
      {"kdf not an object", top("kdf", "argon2id"), unknown_kdf},
      {"alg scrypt", kdf("alg", "scrypt"), unknown_kdf},
      {"alg missing", [](Json& file) { file["kdf"].erase("alg"); }, unknown_kdf},
      {"m 8 (lowest) passes the bounds", [](Json& file) { file["kdf"]["m"] = 8; file["kdf"]["p"] = 1; }, wrong},
      {"m 7", kdf("m", 7), out_of_range},
      {"m 1048576 (highest) passes the bounds", [&](Json& file) { file["kdf"]["m"] = 1048576; tiny_nonce(file); },
       bad_nonce_or_salt},
      {"m 1048577", kdf("m", 1048577), out_of_range},
      {"m 65536.0", kdf("m", 65536.0), out_of_range},
      {"m 2^32 + 64 is not read as 64", kdf("m", uint64_t{4294967360}), out_of_range},
      {"m -64", kdf("m", -64), out_of_range},
      {"m as text", kdf("m", "64"), out_of_range},
      {"t 1 (lowest) passes the bounds", kdf("t", 1), wrong},
      {"t 0", kdf("t", 0), out_of_range},
      {"t 10 (highest) passes the bounds", kdf("t", 10), wrong},
      {"t 11", kdf("t", 11), out_of_range},
      {"t 2^64 - 1", kdf("t", UINT64_MAX), out_of_range},
      {"t missing", [](Json& file) { file["kdf"].erase("t"); }, out_of_range},
      {"p 1 (lowest) passes the bounds", kdf("p", 1), wrong},
      {"p 0", kdf("p", 0), out_of_range},
      {"p 4 (highest) passes the bounds", kdf("p", 4), wrong},
      {"p 5", kdf("p", 5), out_of_range},
      {"p 2^32 + 2 is not read as 2", kdf("p", uint64_t{4294967298}), out_of_range},
      {"salt not base64", top("salt", "!!"), "key file: bad salt"},
      {"salt without its padding", top("salt", "YWJjZGVmZ2hpag"), "key file: bad salt"},
      {"salt with stray bits", top("salt", "YWJjZGVmZ2hpah=="), "key file: bad salt"},
      {"salt with white space", top("salt", "YWJj ZGVmZ2hpag=="), "key file: bad salt"},
      {"nonce in the URL alphabet", top("nonce", "YGFiY2RlZmdoaWprbG1ub3BxcnN0dXZ_"), "key file: bad nonce"},
      {"wrapped with text after the padding", top("wrapped", "QQ==QQ=="), "key file: bad wrapped"},
      {"salt missing", drop("salt"), bad_nonce_or_salt},
      {"salt not text", top("salt", 12), bad_nonce_or_salt},
      {"salt of 7 bytes", top("salt", base64_encode("7 bytes")), bad_nonce_or_salt},
      {"nonce of 23 bytes", tiny_nonce, bad_nonce_or_salt},
      {"nonce of 25 bytes", top("nonce", base64_encode(seq(0, 25))), bad_nonce_or_salt},
      {"m 8 with 4 lanes fails in Argon2", [](Json& file) { file["kdf"]["m"] = 8; file["kdf"]["p"] = 4; },
       "argon2: Memory cost is too small"},
      {"another password", [](Json&) {}, wrong, "two lanes "},
      {"wrapped missing", drop("wrapped"), wrong},
      {"wrapped empty", top("wrapped", ""), wrong},
      {"wrapped altered",
       [](Json& file) {
         auto bytes = *base64_decode(file["wrapped"].get<std::string>());
         // Flips one bit of the fourth byte. The length stays right, so only the tag check can
         // notice it, and its failure is reported like a wrong password.
         bytes[3] = static_cast<char>(bytes[3] ^ 0x40);
         file["wrapped"] = base64_encode(bytes);
       },
       wrong},
      {"a wrapped key of 16 bytes", top("wrapped", wrap_under_fixture(f, seq(0, 16))), "vault key: expected 32 bytes"},
  };
}

TEST(CryptoKeyFile, TheReaderChecksInOrderInProcessAndThroughTheTool) {
  Fixture f = two_lane_file();
  testing::TempDir dir;
  // Every case runs twice, through the library call and through the tool, and both must give the
  // same key or the same error text.
  for (const auto& c : reader_cases(f)) {
    Json file = f.file;
    c.change(file);
    auto opened = crypto::open_key_file(file, c.password);
    if (c.error.empty()) {
      ASSERT_TRUE(opened) << c.what << ": " << opened.error();
      // Ignored members and an altered "kid" must not merely open but give the very same key.
      EXPECT_EQ(to_hex(opened->span()), f.key_hex) << c.what;
    } else {
      ASSERT_FALSE(opened) << c.what;
      EXPECT_EQ(opened.error(), c.error) << c.what;
    }

    auto path = dir / "key.json";
    // dump() writes 1.0 with its fraction, so the tool sees the same number types as the call
    // above.
    testing::write_bytes(path, file.dump());
    auto run = run_child_with_timeout({ORVIK_LOCKFIX_EXE, "openkey", path.string()},
                                      ChildOptions{.stdin_bytes = c.password});
    ASSERT_TRUE(run) << run.error();
    // What the tool promises its callers: on success the key in hex with a line end, exit code 0
    // and nothing on standard error; on failure exit code 1, the library's text on standard error
    // and nothing on standard output.
    if (c.error.empty()) {
      EXPECT_EQ(run->exit_code, 0) << c.what;
      EXPECT_EQ(run->out, f.key_hex + "\n") << c.what;
      EXPECT_EQ(run->err, "") << c.what;
    } else {
      EXPECT_EQ(run->exit_code, 1) << c.what;
      EXPECT_EQ(run->out, "") << c.what;
      EXPECT_EQ(run->err, c.error + "\n") << c.what;
    }
  }
}

TEST(CryptoKeyFile, DerivationRefusalsAreArgon2Texts) {
  // The salt is the text itself, 7 characters long, one below Argon2's minimum of 8.
  auto short_salt = crypto::derive_key_argon2id("pw", "7 bytes", {64, 1, 1});
  ASSERT_FALSE(short_salt);
  EXPECT_EQ(short_salt.error(), "argon2: Salt is too short");
  // Four lanes need at least 4 * 8 = 32 KiB and 8 is given. The salt has 16 bytes, so it cannot be
  // the cause.
  auto little_memory = crypto::derive_key_argon2id("pw", "sixteen byte sal", {8, 1, 4});
  ASSERT_FALSE(little_memory);
  EXPECT_EQ(little_memory.error(), "argon2: Memory cost is too small");
  // Lanes and salt lengths libsodium's own derivation cannot take.
  auto lanes = crypto::derive_key_argon2id("pw", "twelve-bytes", {64, 2, 3});
  ASSERT_TRUE(lanes) << lanes.error();
  EXPECT_EQ(lanes->size(), 32u);
}

// The one test of the writer's full cost (64 MiB, 3 passes) besides the committed vector.
TEST(CryptoKeyFile, AWrittenFileOpensWithItsPasswordOnly) {
  SecureBytes key(seq(0x42, 32));
  auto file = crypto::create_vault_key_file("s3cret пароль", key);
  ASSERT_TRUE(file) << file.error();
  // The costs are compared as exact values, since they are stored in the file and a reader derives
  // the key from them.
  EXPECT_EQ((*file)["kdf"], (Json{{"alg", "argon2id"}, {"m", 65536}, {"t", 3}, {"p", 1}}));
  EXPECT_EQ((*file)["v"], 1);
  // Base64 turns 3 bytes into 4 characters, so the lengths give the sizes: 24 characters for a
  // 16-byte salt, 32 for the 24-byte nonce, and 64 for 48 bytes, the 32-byte key with its 16-byte
  // tag.
  EXPECT_EQ((*file)["salt"].get<std::string>().size(), 24u);
  EXPECT_EQ((*file)["nonce"].get<std::string>().size(), 32u);
  EXPECT_EQ((*file)["wrapped"].get<std::string>().size(), 64u);
  EXPECT_EQ((*file)["kid"], crypto::vault_key_id(key));
  auto opened = crypto::open_key_file(*file, "s3cret пароль");
  ASSERT_TRUE(opened) << opened.error();
  EXPECT_EQ(opened->view(), key.view());
  // The password lacks just its last letter, a Cyrillic one of two bytes in UTF-8, so the end of a
  // non-ASCII password must count too.
  auto wrong = crypto::open_key_file(*file, "s3cret парол");
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error(), crypto::wrong_password_error());
}

TEST(CryptoKeyFile, TheWriterRefusesAnEmptyPasswordAndAShortKey) {
  // Given no bytes, the source refuses every draw that asks for some, and it records a draw even
  // when it refuses it.
  testing::ScriptedRandom untouched;  // fails if anything is drawn
  auto empty = crypto::create_vault_key_file("", SecureBytes(seq(0, 32)));
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error(), "the password is empty");
  auto short_key = crypto::create_vault_key_file("pw", SecureBytes(seq(0, 16)));
  ASSERT_FALSE(short_key);
  EXPECT_EQ(short_key.error(), "vault key: expected 32 bytes");
  // An empty list therefore shows that both refusals came before the writer asked for a salt or a
  // nonce.
  EXPECT_TRUE(untouched.draws().empty());
}

TEST(CryptoKeyFile, AKeyFileFromTheToolOpensAndRefusesAnotherPassword) {
  testing::TempDir dir;
  std::string key_hex = to_hex(seq(0x5a, 32));
  // The key is passed in hex as an argument and the password on standard input; the finished key
  // file comes back on standard output.
  auto made = run_child_with_timeout({ORVIK_LOCKFIX_EXE, "keyfile", key_hex},
                                     ChildOptions{.stdin_bytes = std::string("tool password\n")});
  ASSERT_TRUE(made) << made.error();
  ASSERT_EQ(made->exit_code, 0) << made->err;
  auto path = dir / "key.json";
  // The output is stored unchanged and later read by openkey, so the two commands of the tool are
  // checked against each other.
  testing::write_bytes(path, made->out);
  auto parsed = parse_json_text(made->out);
  ASSERT_TRUE(parsed) << parsed.error();
  // The id is computed from the vault key alone, so it can be checked here without the password.
  EXPECT_EQ((*parsed)["kid"], crypto::vault_key_id(SecureBytes(unhex(key_hex))));

  // The password is standard input byte for byte, its line end included.
  const std::pair<std::string, std::string> tries[] = {
      {"tool password\n", key_hex + "\n"}, {"tool password", ""}, {"another", ""}};
  // An empty expected output marks a password that must be refused; the error text and the exit
  // code below follow from it.
  for (const auto& [password, out] : tries) {
    auto opened = run_child_with_timeout({ORVIK_LOCKFIX_EXE, "openkey", path.string()},
                                         ChildOptions{.stdin_bytes = password});
    ASSERT_TRUE(opened) << opened.error();
    // Only the first try opens the file. "tool password" without the line end differs by one byte
    // and is refused like any other wrong password.
    EXPECT_EQ(opened->out, out) << password;
    EXPECT_EQ(opened->err, out.empty() ? "wrong password\n" : "") << password;
    EXPECT_EQ(opened->exit_code, out.empty() ? 1 : 0) << password;
  }
}

TEST(CryptoKeyFile, WithAFailingRandomSourceTheToolWritesNothing) {
  // The flag makes the random source fail inside the tool's process, which a ScriptedRandom in
  // this one could not do.
  auto made = run_child_with_timeout({ORVIK_LOCKFIX_EXE, "keyfile", "--random-fails", to_hex(seq(0, 32))},
                                     ChildOptions{.stdin_bytes = std::string("pw")});
  ASSERT_TRUE(made) << made.error();
  EXPECT_EQ(made->exit_code, 1);
  // Nothing may reach standard output before the failure, or a caller that saves it to a file
  // would keep part of a key file.
  EXPECT_EQ(made->out, "");
  EXPECT_EQ(made->err, "системный генератор случайных чисел\n");
}

}  // namespace
}  // namespace orvik
