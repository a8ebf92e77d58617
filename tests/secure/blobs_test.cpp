// Attachments of encrypted notebooks: storing once, checking, bringing back from blobs-trash, and
// the names a note refers to.
#include <gtest/gtest.h>

#include "crypto/labels.hpp"
#include "crypto/sealed.hpp"
#include "secure/blobs.hpp"
#include "secure_support.hpp"
#include "util/digest.hpp"

namespace orvik {
namespace {

using testing::SecureTest;
using testing::write_bytes;

// Exercises how attachments of an encrypted notebook are stored, opened and recovered, and how
// their names are gathered from a note. An attachment is known by the SHA-256 of its plain bytes,
// while its file carries a name derived with the notebook key, so opening has to decrypt the file
// and then compare the hash. The later tests need no vault: they walk note JSON for blob names and
// split the numbered names used in the trash.
TEST_F(SecureTest, StoringIsOnceAndChecksTheBytes) {
  const std::string bytes = "picture bytes";
  const std::string name = sha256_hex(bytes);
  auto first = store_secure_blob(vault, nb, key, name, bytes);
  ASSERT_TRUE(first) << first.error();
  EXPECT_TRUE(*first);
  const Path path = *secure_blob_path(vault, nb, key, name);
  // The time is taken before the second store, so an equal time afterwards shows that the existing
  // file was left alone.
  const auto written = std::filesystem::last_write_time(path);
  auto second = store_secure_blob(vault, nb, key, name, bytes);
  ASSERT_TRUE(second);
  EXPECT_FALSE(*second);
  EXPECT_EQ(std::filesystem::last_write_time(path), written);
  EXPECT_EQ(testing::read_bytes(path).find(bytes), std::string::npos);

  EXPECT_EQ(store_secure_blob(vault, nb, key, sha256_hex("other"), bytes).error(), "attachment: the bytes do not match");
  auto opened = open_secure_blob(path, key, name);
  ASSERT_TRUE(opened);
  EXPECT_EQ(opened->view(), bytes);
  EXPECT_EQ(open_secure_blob(path, testing::notebook_key(8), name).error(), "attachment: does not decrypt");
  EXPECT_EQ(open_secure_blob(path.string() + "-none", key, name).error(), "attachment: not found");
}

TEST_F(SecureTest, AForeignSealIsReplacedByTheNextStore) {
  const std::string bytes = "the real bytes";
  const std::string name = sha256_hex(bytes);
  const Path path = *secure_blob_path(vault, nb, key, name);
  // The seal uses the right key and label, so it decrypts. Only the hash of the bytes inside tells
  // that it belongs to another attachment.
  write_bytes(path, crypto::seal_with_random_nonce(key, "other bytes", crypto::labels::kSecureBlob));
  EXPECT_EQ(open_secure_blob(path, key, name).error(), "attachment: the file does not match the note");
  auto stored = store_secure_blob(vault, nb, key, name, bytes);
  ASSERT_TRUE(stored);
  // The result tells whether the file was new, not whether anything was written: it is false here
  // although the content was replaced.
  EXPECT_FALSE(*stored);  // a file existed
  EXPECT_TRUE(open_secure_blob(path, key, name));
}

TEST_F(SecureTest, LoadingBringsBackTheNewestGoodCopyFromTheTrash) {
  const std::string bytes = "set aside";
  const std::string name = sha256_hex(bytes);
  const std::string stored = *secure_blob_name(key, name);
  const Path trash = dir() / "blobs-trash";
  const std::string sealed = crypto::seal_with_random_nonce(key, bytes, crypto::labels::kSecureBlob);
  // The highest number is tried first, but 100 does not decrypt, so the load falls back to 50. The
  // last file below has a higher number still, but under another stored name, so it is no
  // candidate.
  write_bytes(trash / (stored + ".100"), "damaged");
  write_bytes(trash / (stored + ".50"), sealed);
  write_bytes(trash / (stored + ".-7"), sealed);
  write_bytes(trash / (stored + ".x1"), sealed);
  write_bytes(trash / (std::string(64, 'c') + ".200"), sealed);
  auto loaded = load_secure_blob(vault, nb, key, name);
  ASSERT_TRUE(loaded) << loaded.error();
  EXPECT_EQ(loaded->view(), bytes);
  EXPECT_TRUE(std::filesystem::exists(dir() / "blobs" / stored));
  // The good copy is moved, not copied: it leaves the trash and appears under blobs, while the
  // damaged one stays where it was.
  EXPECT_FALSE(std::filesystem::exists(trash / (stored + ".50")));
  EXPECT_TRUE(std::filesystem::exists(trash / (stored + ".100")));
  EXPECT_TRUE(std::filesystem::exists(trash / (stored + ".-7")));
  EXPECT_TRUE(std::filesystem::exists(trash / (stored + ".x1")));
  EXPECT_EQ(load_secure_blob(vault, nb, key, sha256_hex("nowhere")).error(), "attachment: not found");
}

TEST(SecureBlobRefs, PresentLeavesOutMissingResources) {
  const std::string r(64, 'a'), s(64, 'b'), t(64, 'c');
  Json note{{"resources", Json::array({Json{{"sha256", r}, {"missing", true}}, Json{{"sha256", s}}})},
            {"doc", Json{{"type", "doc"},
                         {"content", Json::array({Json{{"type", "image"}, {"attrs", Json{{"blob", r}}}},
                                                  Json{{"type", "p"},
                                                       {"attrs", Json{{"blob", t}}},
                                                       {"content", Json::array({Json{{"attrs", Json{{"blob", s}}}},
                                                                                Json{{"attrs", Json{{"blob", ""}}}}})}}})}}}};
  // Resources come first, then names found only in the document, each once: r and s from the list,
  // then t.
  EXPECT_EQ(note_blob_refs_secure(note), (std::vector<std::string>{r, s, t}));
  // The missing mark on r wins even though an image in the document still refers to it.
  EXPECT_EQ(note_blob_refs_present(note), (std::set<std::string>{s, t}));
  // The walk gives a node's own name before those of its children, so t precedes s, and the empty
  // name is skipped.
  EXPECT_EQ(node_blob_attr(json_member(note, "doc")), (std::vector<std::string>{r, t, s}));
  EXPECT_TRUE(node_blob_attr(nullptr).empty());

  // A deeply nested document is walked without recursion.
  Json deep = Json::object();
  Json* node = &deep;
  for (int i = 0; i < 20000; ++i) {
    (*node)["content"] = Json::array({Json::object()});
    // Steps into the child just added, so each round nests one level deeper and the blob set after
    // the loop lies 20000 levels down.
    node = &(*node)["content"][0];
  }
  (*node)["attrs"] = Json{{"blob", t}};
  EXPECT_EQ(node_blob_attr(&deep), (std::vector<std::string>{t}));
}

TEST(SecureBlobRefs, NumberedNames) {
  // The split is at the last dot, so a.b.-3 gives a.b and -3. One sign is accepted, and the number
  // has to fill the rest of the name and fit in 64 bits, which the twenty nines do not.
  EXPECT_EQ(split_numbered_name("abc.12"), (std::pair<std::string, int64_t>{"abc", 12}));
  EXPECT_EQ(split_numbered_name("abc.+12"), (std::pair<std::string, int64_t>{"abc", 12}));
  EXPECT_EQ(split_numbered_name("a.b.-3"), (std::pair<std::string, int64_t>{"a.b", -3}));
  for (const char* bad : {"abc", "abc.", "abc.x1", "abc.1x", "abc.+-1", "abc.++1", "abc.99999999999999999999"}) {
    EXPECT_FALSE(split_numbered_name(bad)) << bad;
  }
}

}  // namespace
}  // namespace orvik
