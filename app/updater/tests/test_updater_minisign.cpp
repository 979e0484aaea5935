// The package signature check against signatures made by the minisign tool itself (data/), and
// the signer that qcore publishes with.
#include <cstring>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "quarnelith/testing/minisign_signer.hpp"
#include "quarnelith/testing/temp_dir.hpp"
#include "quarnelith/updater/minisign.hpp"
#include "quarnelith/updater/updater.hpp"

namespace quarnelith::updater {
namespace {

namespace signer = testing::minisign;

// A file that can't be read is recorded as a failed expectation, not thrown. The caller then goes
// on with an empty string, so the later assertions of the same test usually fail too.
std::string fixture(std::string_view name) {
  auto text = testing::read_file(std::filesystem::path(QUARNELITH_TEST_DATA_DIR) / name);
  EXPECT_TRUE(text) << name;
  return text.value_or("");
}

minisign::PublicKey key_a() {
  auto key = minisign::parse_public_key(fixture("key-a.pub"));
  EXPECT_TRUE(key) << key.error();
  return *key;
}

// Sets just the two fields that the signature check compares: the version on offer and the
// signature text. The version must parse, since the result is dereferenced without a look.
Release offered(std::string_view version, std::string signature) {
  Release release;
  release.version = *semver::parse(version);
  release.signature = std::move(signature);
  return release;
}

// Replaces the n-th line (0-based) of a signature document.
std::string with_line(const std::string& document, std::size_t n, const std::function<std::string(std::string)>& edit) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  // The document has to end with a newline. Stepping past that last newline is what brings start
  // to document.size() and ends the loop.
  while (start < document.size()) {
    std::size_t end = document.find('\n', start);
    lines.push_back(document.substr(start, end - start));
    start = end + 1;
  }
  // at() throws when the document has no line n, so a wrong index can't pass as an edit that
  // changed nothing.
  lines.at(n) = edit(lines.at(n));
  std::string out;
  for (const auto& line : lines) out += line + "\n";
  return out;
}

// Flips one base64 symbol in the middle of a line, keeping it valid base64 of the same length.
std::string flip_symbol(std::string line) {
  // The middle keeps clear of the padding at the end and of the algorithm and key id at the front.
  // In the 100-symbol signature line this is symbol 50, which lies in bytes 37 and 38 of 74,
  // within the signature proper. In the 88-symbol global signature it is symbol 44, the top six
  // bits of byte 33.
  char& c = line[line.size() / 2];
  c = c == 'A' ? 'B' : 'A';
  return line;
}

// One row of the table: a signature file, an optional edit of its text, and the part of the error
// text that the refusal must contain.
struct SignatureCase {
  std::string name;
  std::string signature_file;
  std::function<std::string(std::string)> edit_signature;  // null: as the tool wrote it
  bool change_package_byte = false;
  // What the release claims to be. The version that was signed stands in the trusted comment of
  // the signature file, and the two must agree.
  std::string offered_version = "0.2.0";
  std::string failure;  // empty: accepted
};

TEST(PackageSignature, MinisignToolTable) {
  const std::string package = fixture("package.bin");
  const std::vector<SignatureCase> cases = {
      {"good prehashed", "good-prehashed.minisig", nullptr, false, "0.2.0", ""},
      {"good plain", "good-plain.minisig", nullptr, false, "0.2.0", ""},
      {"prehashed, one package byte changed", "good-prehashed.minisig", nullptr, true, "0.2.0",
       "signature does not match the package"},
      {"plain, one package byte changed", "good-plain.minisig", nullptr, true, "0.2.0",
       "signature does not match the package"},
      {"another key id", "other-key.minisig", nullptr, false, "0.2.0", "signed with key"},
      {"trusted comment without a version", "no-version.minisig", nullptr, false, "0.2.0", "names no single version"},
      {"trusted comment with another version", "other-version.minisig", nullptr, false, "0.2.0",
       "signed for version \"0.2.1\""},
      {"damaged global signature", "good-prehashed.minisig", [](std::string d) { return with_line(d, 3, flip_symbol); },
       false, "0.2.0", "global signature does not match"},
      {"trusted comment rewritten to another version", "other-version.minisig",
       [](std::string d) {
         // After this edit the comment names the offered version, so the version comparison has
         // nothing to object to. What must refuse it is the global signature, which covers the
         // trusted comment.
         return with_line(d, 2, [](std::string) { return std::string("trusted comment: version:0.2.0"); });
       },
       false, "0.2.0", "global signature does not match"},
      {"signature bytes damaged", "good-plain.minisig", [](std::string d) { return with_line(d, 1, flip_symbol); },
       false, "0.2.0", "does not match"},
      {"good signature offered under a higher version", "good-prehashed.minisig", nullptr, false, "0.3.0",
       "signed for version \"0.2.0\""},
      {"version with build metadata is not the signed one", "good-plain.minisig", nullptr, false, "0.2.0+1",
       "signed for version"},
      {"another key's signature relabelled with our key id", "other-key.minisig",
       [](std::string d) {
         // Put key A's id into key B's signature: the id matches, the Ed25519 check must not.
         auto key = key_a();
         auto parsed = minisign::parse_signature(d);
         EXPECT_TRUE(parsed);
         // The layout of a minisign signature line: 2 bytes of algorithm, 8 of key id and 64 of
         // Ed25519 signature, 74 in all.
         std::array<std::uint8_t, 74> bytes{};
         bytes[0] = 'E';
         bytes[1] = 'D';
         std::memcpy(bytes.data() + 2, key.key_id.data(), 8);
         std::memcpy(bytes.data() + 10, parsed->signature.data(), 64);
         static const char* kB64 = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
         std::string line;
         // Three bytes become four symbols. 74 is 24 groups of three and 2 bytes over, so the last
         // round (i = 72) writes three symbols and one '=', which gives 100 symbols.
         for (std::size_t i = 0; i < bytes.size(); i += 3) {
           const std::uint32_t n = (bytes[i] << 16) | ((i + 1 < bytes.size() ? bytes[i + 1] : 0) << 8) |
                                   (i + 2 < bytes.size() ? bytes[i + 2] : 0);
           // The first two rounds of shifting show the mapping: 'E' is 0x45 and 'D' is 0x44, so
           // the top six bits are 17, written 'R', and the next six are 20, written 'U'.
           line += kB64[(n >> 18) & 63];
           line += kB64[(n >> 12) & 63];
           line += i + 1 < bytes.size() ? kB64[(n >> 6) & 63] : '=';
           line += i + 2 < bytes.size() ? kB64[n & 63] : '=';
         }
         // The trusted comment and the global signature stay as key B made them. The expected text
         // names the package, so the check of the package signature has to be the one that
         // reports.
         return with_line(d, 1, [&](std::string) { return line; });
       },
       false, "0.2.0", "signature does not match the package"},
  };
  const minisign::PublicKey key = key_a();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string signature = fixture(c.signature_file);
    if (c.edit_signature) signature = c.edit_signature(signature);
    std::string bytes = package;
    // Flips the lowest bit of one byte. The length stays the same, so a check of the size alone
    // would not notice.
    if (c.change_package_byte) bytes[bytes.size() / 3] ^= 0x01;
    auto verified = verify_package(key, offered(c.offered_version, signature), bytes);
    if (c.failure.empty()) {
      ASSERT_TRUE(verified) << verified.error().text;
      // The verified object must hand out the very bytes that were checked, because these are what
      // gets installed later.
      EXPECT_EQ(verified->bytes(), package);
      EXPECT_EQ(verified->version(), c.offered_version);
    } else {
      ASSERT_FALSE(verified);
      // A substring is enough, which lets a row leave details open. The damaged signature row asks
      // for "does not match", words that the package refusal and the global signature refusal both
      // contain.
      EXPECT_NE(verified.error().text.find(c.failure), std::string::npos) << verified.error().text;
    }
  }
}

TEST(PackageSignature, KeyIdIsShownAsTheToolShowsIt) {
  const std::string document = fixture("key-a.pub");
  // "public key " is 11 characters long and the id after it is 16 hex digits for 8 bytes.
  // Comparing with the tool's own comment line pins down both the byte order and the letter case.
  const std::string shown = document.substr(document.find("public key ") + 11, 16);
  EXPECT_EQ(minisign::key_id_text(key_a().key_id), shown);
}

TEST(PackageSignature, MalformedDocumentsAreRefused) {
  const std::string good = fixture("good-prehashed.minisig");
  const std::vector<std::pair<std::string, std::string>> signatures = {
      {"", "has 1 lines"},
      {good.substr(0, good.rfind('\n', good.size() - 2) + 1), "has 3 lines"},
      {good + "extra\n", "has 5 lines"},
      {with_line(good, 0, [](std::string l) { return l.substr(2); }), "first line"},
      {with_line(good, 2, [](std::string l) { return "Trusted" + l.substr(7); }), "third line"},
      {with_line(good, 1, [](std::string l) { return l.substr(4); }), "signature is not base64"},
      {with_line(good, 1, [](std::string l) { return "RX" + l.substr(2); }), "neither Ed nor ED"},
      {with_line(good, 3, [](std::string l) { return l + "AAAA"; }), "global signature is not base64"},
      {std::string(9000, 'x'), "too long"},
  };
  for (const auto& [document, failure] : signatures) {
    auto parsed = minisign::parse_signature(document);
    ASSERT_FALSE(parsed) << failure;
    EXPECT_NE(parsed.error().find(failure), std::string::npos) << parsed.error();
  }
  const std::string pub = fixture("key-a.pub");
  // The same treatment for public keys, which have two lines. Two documents in a row must be
  // refused by their line count instead of the first key being taken.
  for (const auto& [document, failure] : std::vector<std::pair<std::string, std::string>>{
           {with_line(pub, 1, [](std::string l) { return l.substr(0, 10) + "!" + l.substr(11); }), "not base64"},
           {pub + pub, "has 4 lines"},
           {"untrusted comment: x\nRUTn2vOQPTtA1m+sziEwQWmsGscyYjGBi8PWPxKvJqzNrZIv/aC32fRB\n", "not an Ed25519 key"},
       }) {
    auto parsed = minisign::parse_public_key(document);
    ASSERT_FALSE(parsed) << failure;
    EXPECT_NE(parsed.error().find(failure), std::string::npos) << parsed.error();
  }
  EXPECT_FALSE(minisign::parse_public_key_base64("not base64!"));
}

TEST(PackageSignature, BuiltInKeySettingIsTheBase64OfTheDocument) {
  const auto key = signer::generate_key();
  const std::string setting = key.public_key_base64();
  // 152 symbols are 38 groups of four, so the document inside is 112 to 114 bytes long. The
  // setting wraps the whole document, comment line included, and not just the key line.
  EXPECT_EQ(setting.size(), 152u);
  auto parsed = minisign::parse_public_key_base64(setting);
  ASSERT_TRUE(parsed) << parsed.error();
  EXPECT_EQ(minisign::key_id_text(parsed->key_id), key.key_id_text());
}

TEST(SignedVersion, FieldsOfTheTrustedComment) {
  // A version counts when exactly one field starts with "version:". Fields may be parted by a tab
  // or a space, a longer word that ends in "version:" is no match, and two versions give none at
  // all instead of the first.
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"version:1.2.3", "1.2.3"},
      {"timestamp:1\tfile:x\tversion:1.2.3-rc.1+b", "1.2.3-rc.1+b"},
      {"file:a b version:2.0.0", "2.0.0"},
      {"timestamp:1\tfile:x", std::nullopt},
      {"version:1.0.0\tversion:2.0.0", std::nullopt},
      {"myversion:1.0.0", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [comment, version] : cases) EXPECT_EQ(minisign::signed_version(comment), version) << comment;
}

TEST(Signer, ReadsTheToolsSecretKeyAndSignsInBothForms) {
  auto key = signer::parse_secret_key(fixture("key-a.key"));
  ASSERT_TRUE(key) << key.error().text();
  // The public half is derived from the secret key file and must equal the tool's own file byte
  // for byte, its comment line included.
  EXPECT_EQ(key->public_key_document(), fixture("key-a.pub"));
  const std::string package = "the launcher";
  for (bool prehashed : {true, false}) {
    const std::string signature =
        signer::sign(*key, package, signer::launcher_trusted_comment("1.0.0", "q", 5), prehashed);
    auto parsed = minisign::parse_signature(signature);
    ASSERT_TRUE(parsed) << parsed.error();
    EXPECT_EQ(parsed->algorithm, prehashed ? minisign::Algorithm::prehashed : minisign::Algorithm::plain);
    // Checked with the key from the tool's public file and not with the signer's own object, so a
    // mistake in how the signer derives its key can't cancel itself out.
    EXPECT_TRUE(verify_package(key_a(), offered("1.0.0", signature), package));
  }
}

TEST(Signer, OwnKeyFilesRoundTripAndDamageIsRefused) {
  const auto key = signer::generate_key();
  // Writes the key as text and reads it back. Both the secret and the key id have to survive,
  // since the id is what ties a signature to its public key.
  auto again = signer::parse_secret_key(key.secret_key_document());
  ASSERT_TRUE(again) << again.error().text();
  EXPECT_EQ(again->secret, key.secret);
  EXPECT_EQ(again->key_id, key.key_id);
  // A symbol inside the secret key's bytes, which the checksum covers.
  std::string damaged = key.secret_key_document();
  // Skips the comment line, then 120 symbols, which are 30 whole groups or 90 bytes. The edit
  // therefore changes the top six bits of byte 90, and the text remains valid base64 of the same
  // length.
  char& symbol = damaged[damaged.find('\n') + 1 + 120];
  symbol = symbol == 'A' ? 'B' : 'A';
  EXPECT_FALSE(signer::parse_secret_key(damaged));
  EXPECT_FALSE(signer::parse_secret_key(fixture("key-a.pub")));
}

}  // namespace
}  // namespace quarnelith::updater
