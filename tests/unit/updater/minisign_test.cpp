/*
 * Tests the minisign reader and verifier. Keys from the test helper sign files with the tool's two
 * algorithms, the signatures are parsed, and verify must name the check that failed: the key id,
 * the signature over the data, or the signature over the trusted comment. The parser tests build
 * records by hand in Base64 to reach each refusal, the exact size bounds and the strict Base64
 * decoding.
 */
#include <gtest/gtest.h>

#include "shell/facilities/updater/minisign.hpp"
#include "tests/unit/updater/test_support.hpp"

namespace {

using namespace updater_test;
using namespace std::string_literals;
namespace ms = shell::minisign;

std::span<const std::uint8_t> bytes(const std::string& text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// Both keys are made once for the whole suite and shared by its tests; other_ serves only to sign
// with a key whose id differs.
class MinisignTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    key_ = new MinisignKey;
    other_ = new MinisignKey;
  }
  static void TearDownTestSuite() {
    delete key_;
    delete other_;
  }
  ms::PublicKey public_key(const MinisignKey& key) {
    auto parsed = ms::parse_public_key(key.public_file());
    EXPECT_TRUE(parsed) << parsed.error();
    return parsed.value_or(ms::PublicKey{});
  }
  // Writes the contents to a file in this test's own directory and has the helper sign it; legacy
  // selects the Ed algorithm instead of the prehashed ED one. On a parse failure it records a
  // non-fatal failure and returns an empty Signature.
  ms::Signature sign(const std::string& contents, bool legacy, const MinisignKey& by) {
    write_file(dir_ / "file", contents);
    auto parsed = ms::parse_signature(by.sign(dir_ / "file", legacy));
    EXPECT_TRUE(parsed) << parsed.error();
    return parsed.value_or(ms::Signature{});
  }
  static MinisignKey* key_;
  static MinisignKey* other_;
  TempDir dir_;
};
MinisignKey* MinisignTest::key_ = nullptr;
MinisignKey* MinisignTest::other_ = nullptr;

TEST_F(MinisignTest, VerifiesBothAlgorithmsOfTheTool) {
  // The s suffix keeps the embedded NUL, so the signed bytes include a zero and a 0xff byte.
  const std::string contents = "update file\n\x00\xff binary"s, tampered = contents + "!";
  for (const bool legacy : {false, true}) {
    SCOPED_TRACE(legacy ? "Ed" : "ED");
    const auto sig = sign(contents, legacy, *key_);
    // Only the ED algorithm, used when legacy is false, hashes the file before signing.
    EXPECT_EQ(sig.prehashed, !legacy);
    EXPECT_EQ(sig.trusted_comment, "timestamp:0\tfile:update");
    EXPECT_TRUE(ms::verify(public_key(*key_), sig, bytes(contents)));
    EXPECT_EQ(ms::verify(public_key(*key_), sig, bytes(tampered)).error(),
              "signature does not verify");
  }
}

TEST_F(MinisignTest, RefusesAnotherKeyByItsId) {
  const auto sig = sign("payload", false, *other_);
  const auto result = ms::verify(public_key(*key_), sig, bytes("payload"));
  ASSERT_FALSE(result);
  // The message gives both key ids in the same text form that key_id_text produces.
  EXPECT_EQ(result.error(), "signature key id does not match: the file is signed by key " +
                                ms::key_id_text(public_key(*other_).key_id) +
                                ", the configured key is " +
                                ms::key_id_text(public_key(*key_).key_id));
}

TEST_F(MinisignTest, KeyIdTextIsTheOneInTheToolsComment) {
  const std::string pub = key_->public_file();
  // The id must appear as a whole line ending in a newline in the public file's comment, in
  // exactly the form key_id_text gives.
  EXPECT_NE(pub.find("minisign public key " + ms::key_id_text(public_key(*key_).key_id) + "\n"),
            std::string::npos)
      << pub;
}

TEST_F(MinisignTest, BindsTheTrustedComment) {
  auto sig = sign("payload", false, *key_);
  sig.trusted_comment += "x";
  EXPECT_EQ(ms::verify(public_key(*key_), sig, bytes("payload")).error(),
            "the trusted comment's signature does not verify");
  auto swapped = sign("payload", false, *key_);
  // The data signature stays valid for "payload", and only the global signature comes from a
  // signature over other data. The refusal shows that the global signature covers the data
  // signature together with the comment, not the comment alone.
  swapped.global_signature = sign("other", false, *key_).global_signature;
  EXPECT_EQ(ms::verify(public_key(*key_), swapped, bytes("payload")).error(),
            "the trusted comment's signature does not verify");
}

TEST_F(MinisignTest, ParsesThePublicKeyFileAndItsBareLine) {
  const std::string pub = key_->public_file();
  // The key id in the comment has no leading zeros, so 113 bytes at the most.
  ASSERT_LE(pub.size(), 113u);
  const auto whole = ms::parse_public_key(pub);
  // Dropping the first line leaves only the key line; both forms must give the same key and key
  // id.
  const auto bare = ms::parse_public_key(pub.substr(pub.find('\n') + 1));
  ASSERT_TRUE(whole && bare);
  EXPECT_EQ(whole->key, bare->key);
  EXPECT_EQ(whole->key_id, bare->key_id);
}

TEST(MinisignParse, RefusesMalformedKeys) {
  // A 42-byte record whose tag is not "Ed"; and one that is too short.
  const std::string other_tag = base64("XX" + std::string(40, '\x01'));
  // An Ed public key record is 2 tag bytes, an 8-byte key id and a 32-byte key, 42 bytes in all;
  // the 32-byte record is refused with the same message as a wrong tag.
  const std::string short_record = base64("Ed" + std::string(30, '\x01'));
  struct Case {
    std::string text;
    const char* error;
  };
  const Case cases[] = {
      {"untrusted comment: k\n" + other_tag + "\n", "not an Ed25519 minisign public key"},
      {"untrusted comment: k\n" + short_record + "\n", "not an Ed25519 minisign public key"},
      {"untrusted comment: k\n%%%%\n",
       "not a minisign public key (its key line is not valid Base64)"},
      {"comment: k\n" + other_tag + "\n",
       "not a minisign public key (expected an \"untrusted comment:\" line and a key line)"},
      {"", "not a minisign public key (expected an \"untrusted comment:\" line and a key line)"},
      {"untrusted comment: " + std::string(3000, 'k') + "\n" + other_tag + "\n",
       "not a minisign public key (longer than 2048 bytes)"},
  };
  for (const auto& c : cases) {
    const auto key = ms::parse_public_key(c.text);
    ASSERT_FALSE(key) << c.text;
    EXPECT_EQ(key.error(), c.error) << c.text;
  }
}

TEST(MinisignParse, RefusesMalformedSignatures) {
  // A signature record is 2 algorithm bytes, an 8-byte key id and a 64-byte signature, 74 bytes in
  // all, and the global signature is 64 bytes. Cases with an empty error must parse: a missing
  // final newline and CRLF line ends are both accepted, while an extra line is refused.
  const std::string record = base64("ED" + std::string(72, '\x02'));
  const std::string global = base64(std::string(64, '\x03'));
  const std::string layout =
      "not a minisign signature (expected an untrusted comment, the signature, a trusted comment "
      "and its signature)";
  struct Case {
    std::string text;
    std::string error;
  };
  const Case cases[] = {
      {"untrusted comment: s\n" + record + "\ntrusted comment: t\n" + global + "\n", ""},
      {"untrusted comment: s\n" + record + "\ntrusted comment: t\n" + global, ""},
      {"untrusted comment: s\r\n" + record + "\r\ntrusted comment: t\r\n" + global + "\r\n", ""},
      {"untrusted comment: s\n" + record + "\n", layout},
      {"untrusted comment: s\n" + record + "\ncomment: t\n" + global + "\n", layout},
      {"untrusted comment: s\n" + base64("Ex" + std::string(72, '\x02')) +
           "\ntrusted comment: t\n" + global + "\n",
       "not a supported minisign signature (its algorithm is neither Ed nor ED)"},
      {"untrusted comment: s\n" + base64("ED" + std::string(71, '\x02')) +
           "\ntrusted comment: t\n" + global + "\n",
       "not a minisign signature (its signature line is malformed)"},
      {"untrusted comment: s\n" + record + "\ntrusted comment: t\n" + base64("short") + "\n",
       "not a minisign signature (its trusted comment's signature is malformed)"},
      {"untrusted comment: s\n" + record + "\ntrusted comment: t\n" + global + "\nextra\n", layout},
      {std::string(100000, '\n'), "not a minisign signature (longer than 16384 bytes)"},
      {"untrusted comment: s\n" + record + "\ntrusted comment: " + std::string(20000, 't') + "\n" +
           global + "\n",
       "not a minisign signature (longer than 16384 bytes)"},
  };
  for (const auto& c : cases) {
    const auto sig = ms::parse_signature(c.text);
    if (c.error.empty()) {
      ASSERT_TRUE(sig) << c.text << ": " << sig.error();
      EXPECT_EQ(sig->trusted_comment, "t");
    } else {
      ASSERT_FALSE(sig) << c.text;
      EXPECT_EQ(sig.error(), c.error);
    }
  }
}

TEST(MinisignParse, SizeBoundsAreExact) {
  // "untrusted comment: " and filler up to `size` bytes in all, then `rest`.
  const auto file = [](std::size_t size, const std::string& rest) {
    const std::string head = "untrusted comment: ";
    return head + std::string(size - head.size() - rest.size(), 'c') + rest;
  };
  const std::string key = "\n" + base64("Ed" + std::string(40, '\x01')) + "\n";
  EXPECT_TRUE(ms::parse_public_key(file(ms::MAX_PUBLIC_KEY_BYTES, key)));
  EXPECT_EQ(ms::parse_public_key(file(ms::MAX_PUBLIC_KEY_BYTES + 1, key)).error(),
            "not a minisign public key (longer than 2048 bytes)");
  const std::string signature = "\n" + base64("ED" + std::string(72, '\x02')) +
                                "\ntrusted comment: t\n" + base64(std::string(64, '\x03')) + "\n";
  EXPECT_TRUE(ms::parse_signature(file(ms::MAX_SIGNATURE_BYTES, signature)));
  EXPECT_EQ(ms::parse_signature(file(ms::MAX_SIGNATURE_BYTES + 1, signature)).error(),
            "not a minisign signature (longer than 16384 bytes)");
}

TEST(MinisignParse, Base64IsStrict) {
  EXPECT_EQ(ms::decode_base64("aGk=").value(), (std::vector<std::uint8_t>{'h', 'i'}));
  // Padding is required, and whitespace and any data after the padding are refused.
  for (const char* text : {"aGk", "aGk=\n", " aGk=", "aG!=", "aGk=aGk="}) {
    EXPECT_FALSE(ms::decode_base64(text)) << text;
  }
  // Only the alphabet and its padding: no byte outside ASCII, no NUL.
  for (const std::string& text :
       {std::string("aG\x80=", 4), std::string("aG\xff=", 4), std::string("\xe0\xe1\xe2\xe3", 4),
        std::string("aG\0=", 4), std::string("aGk-"), std::string("aGk_")}) {
    EXPECT_FALSE(ms::decode_base64(text)) << text;
  }
}

}  // namespace
