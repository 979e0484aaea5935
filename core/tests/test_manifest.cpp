/*
 * Checks how a signed manifest is read and judged, from the raw document through size, digest,
 * envelope, key and signature to the payload's own rules. A typical test edits one good payload,
 * signs it with a fixed key and compares the error's code and detail, which shows both that the
 * fault is refused and which step refused it. ManifestTest holds the key and the signing and
 * verifying helpers, and InstalledManifestTest adds a build directory on disk whose stored copy is
 * read back. The last test takes the same path through the command-line program. Details are
 * compared as text, so changing the wording of an error or the order of the checks shows up here.
 */
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <stdexcept>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sodium.h>

#include "quarnelith/layout.hpp"
#include "quarnelith/manifest.hpp"
#include "quarnelith/testing/signer.hpp"
#include "quarnelith/text.hpp"
#include "quarnelith/util.hpp"

namespace quarnelith {
namespace {

namespace fs = std::filesystem;
using J = nlohmann::ordered_json;
using ::testing::HasSubstr;

// The digest a file of size 0 has to carry. The Chunks test pairs size 0 with kOtherHex instead
// and expects "empty file with wrong hash".
constexpr std::string_view kEmptyHex = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
// Well formed (64 lowercase hex characters) but tied to no content. These tests have no file data
// to compare, so it serves for files and chunks alike.
const std::string kOtherHex(64, 'a');

// The same fill gives the same key on each run, so key ids and signatures can be reproduced. The
// fixture uses 42, and tests that need a stranger's key use 43 or 5.
testing::SigningKey fixed_key(std::uint8_t fill) {
  std::array<std::uint8_t, 32> seed{};
  seed.fill(fill);
  return testing::signing_key_from_seed(seed);
}

// Text goes in as characters, while the encoder takes unsigned bytes. The cast views the same
// memory, so nothing is copied before the encoding.
std::string b64(std::string_view bytes) {
  return trust::encode_base64(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}
std::string b64(std::span<const std::uint8_t> bytes) { return trust::encode_base64(bytes); }

// Leaves out "executable", so entries made here also rely on that field's default of false. With
// no chunks to get right, it suits tests that care about the path alone.
J empty_file(std::string_view path) {
  return J{{"path", path}, {"size", 0}, {"sha256", kEmptyHex}, {"chunks", J::array()}};
}

// Chunks made here share one digest. That is allowed, since the same chunk may occur twice in a
// file, so tests can vary offset, size and csize without making up digests.
J chunk(std::uint64_t offset, std::uint64_t size, std::uint64_t csize) {
  return J{{"sha256", kOtherHex}, {"offset", offset}, {"size", size}, {"csize", csize}};
}

// The size is given apart from the chunks, and not summed from them, so that a test can make the
// two disagree.
J chunked_file(std::string_view path, std::uint64_t size, J chunks) {
  return J{{"path", path}, {"size", size}, {"sha256", kOtherHex}, {"chunks", std::move(chunks)}};
}

// The good payload that the cases start from. The chunks of bin/game cover bytes 0 to 4 and 4 to
// 10, which makes up its size of 10, and launch.exec names that file. J keeps members in the order
// written here, and tests that search the dumped text or work out columns in it depend on that.
J base_payload() {
  return J{{"channel", "live"},
           {"platform", "linux-x86_64"},
           {"version", "1.4.0"},
           {"seq", 57},
           {"created_at", "2026-03-01T10:00:00Z"},
           {"launch", {{"exec", "bin/game"}, {"args", {"--fullscreen"}}, {"env", {{"GAME_MODE", "1"}}}}},
           {"files",
            {J{{"path", "bin/game"},
               {"size", 10},
               {"sha256", kOtherHex},
               {"executable", true},
               {"chunks", {chunk(0, 4, 4), chunk(4, 6, 9)}}},
             empty_file("data/empty.txt")}}};
}

// Points launch.exec at the first file, so the launch check has nothing to object to and the fault
// under test is the one reported. With no files the name is "missing", which matches nothing.
J with_files(std::vector<J> files) {
  J payload = base_payload();
  payload["launch"]["exec"] = files.empty() ? "missing" : files.front()["path"];
  payload["files"] = J(std::move(files));
  return payload;
}

// The first path also becomes launch.exec. A path under test therefore goes second when the first
// has to stay a plain, accepted one.
J with_paths(const std::vector<std::string>& paths) {
  std::vector<J> files;
  for (const auto& path : paths) files.push_back(empty_file(path));
  return with_files(std::move(files));
}

// L, the order of the prime subgroup, little-endian.
constexpr std::array<std::uint8_t, 32> kGroupOrder = {0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58, 0xd6, 0x9c, 0xf7,
                                                      0xa2, 0xde, 0xf9, 0xde, 0x14, 0,    0,    0,    0,    0,    0,
                                                      0,    0,    0,    0,    0,    0,    0,    0,    0,    0x10};

// The signer and the list of trusted keys belong together here: what sign() makes, verify()
// accepts unless the payload itself breaks a rule. Tests that need other keys or another digest
// call verify_manifest directly.
class ManifestTest : public ::testing::Test {
 protected:
  testing::SigningKey key = fixed_key(42);
  // Built from `key`, so it has to be declared after it: members are initialised in the order of
  // their declaration.
  std::vector<trust::TrustedKey> keys{key.trusted()};

  std::string sign(const J& payload) const { return testing::sign_manifest(key, payload.dump()); }
  // Passes the document's own digest, so the digest step succeeds and the steps after it are the
  // ones put to the test.
  Result<manifest::VerifiedManifest> verify(std::string_view document) const {
    return manifest::verify_manifest(document, util::sha256(document), keys);
  }
  Result<manifest::VerifiedManifest> verify_payload(const J& payload) const { return verify(sign(payload)); }
  // Signs the text as it stands. It is for faults a J value cannot hold, such as trailing text, a
  // trailing comma or a repeated member.
  Result<manifest::VerifiedManifest> verify_payload_text(std::string_view payload) const {
    return verify(testing::sign_manifest(key, payload));
  }
  // An envelope around `payload` with a signature made by hand.
  std::string envelope(std::string_view payload, std::span<const std::uint8_t> signature) const {
    // The key id is the fixture's even when the signature is not, so the key lookup succeeds and
    // the signature check has to do the refusing.
    return testing::envelope_json(key.key_id, b64(payload), b64(signature));
  }
  // The signature covers a prefix followed by the payload, not the payload alone. A test that
  // computes the signature's hash itself needs these exact bytes.
  std::string signed_message(std::string_view payload) const {
    return std::string(manifest::kSignedPrefix) + std::string(payload);
  }
};

// Checks the whole error, not just its code: the kind and the message are the same for each
// verification failure, and retryable has to be true for manifest_hash_mismatch and false for the
// other codes. An ASSERT here returns from this helper alone, so the calling test goes on with its
// next check.
void expect_failure(const Result<manifest::VerifiedManifest>& result, std::string_view code, std::string_view detail,
                    const std::string& name) {
  // Has to stop here if the manifest was accepted, because the lines below read an error that
  // would not exist.
  ASSERT_FALSE(result) << name << ": accepted";
  EXPECT_EQ(result.error().code, code) << name << ": " << result.error().details;
  EXPECT_EQ(result.error().details, detail) << name;
  EXPECT_EQ(result.error().kind, ErrorKind::Integrity) << name;
  EXPECT_EQ(result.error().message, "Downloaded data failed verification.") << name;
  EXPECT_EQ(result.error().retryable, code == "manifest_hash_mismatch") << name;
}

TEST_F(ManifestTest, ValidManifestVerifies) {
  const std::string document = sign(base_payload());
  auto verified = verify(document);
  ASSERT_TRUE(verified) << verified.error().text();
  // The result carries the document as received and the digest of those bytes, not a payload
  // written out anew.
  EXPECT_EQ(verified->raw, document);
  EXPECT_EQ(verified->sha256, util::sha256(document));
  const auto& payload = verified->payload;
  EXPECT_EQ(payload.channel, "live");
  EXPECT_EQ(payload.platform, "linux-x86_64");
  EXPECT_EQ(payload.version, "1.4.0");
  EXPECT_EQ(payload.seq, 57u);
  EXPECT_EQ(payload.created_at, "2026-03-01T10:00:00Z");
  EXPECT_EQ(payload.launch.exec, "bin/game");
  EXPECT_EQ(payload.launch.args, std::vector<std::string>{"--fullscreen"});
  // The extra parentheses are needed: the preprocessor does not treat braces as grouping, so the
  // comma in the map would split the macro's arguments.
  EXPECT_EQ(payload.launch.env, (std::map<std::string, std::string>{{"GAME_MODE", "1"}}));
  ASSERT_EQ(payload.files.size(), 2u);
  EXPECT_TRUE(payload.files[0].executable);
  // data/empty.txt has no "executable" member, so this also checks the default.
  EXPECT_FALSE(payload.files[1].executable);
  EXPECT_EQ(payload.files[0].chunks, (std::vector<manifest::ChunkRef>{{*util::parse_sha256_hex(kOtherHex), 0, 4, 4},
                                                                      {*util::parse_sha256_hex(kOtherHex), 4, 6, 9}}));
}

// The envelope's checks up to the signature (envelope, format and version, key, the two base64
// texts, the signature's length and the signature itself), each failing where it should and not
// earlier or later.
TEST_F(ManifestTest, EnvelopeStepsInOrder) {
  const std::string good = sign(base_payload());
  const std::string payload_text = base_payload().dump();
  // Signs the same text that goes into the envelopes below, so a case can swap one part, payload
  // or signature, and leave the rest matching.
  const auto signature = testing::sign_payload(key, payload_text);
  std::string changed_payload = payload_text;
  changed_payload[0] = '[';  // would fail the payload reader, but the signature fails first
  auto non_canonical = signature;
  {
    // Adds L to S, the last 32 bytes of the signature, from the low byte up. If a byte of S is
    // 0x20, then 0x20 + 0xed = 0x10d, so 0x0d is stored and 1 carried. S is below L and L below
    // 2^253, so the sum fits and no carry is lost at the end. The base point has order L, so [S +
    // L]B equals [S]B: the curve equation still holds, and the refusal has to come from a range
    // check on S.
    unsigned carry = 0;
    for (std::size_t i = 0; i < 32; ++i) {
      const unsigned sum = non_canonical[32 + i] + kGroupOrder[i] + carry;
      non_canonical[32 + i] = static_cast<std::uint8_t>(sum);
      carry = sum >> 8;
    }
  }
  auto flipped = signature;
  // Byte 5 lies in R, the first half. The length stays 64, so the case gets past the length check
  // and fails on the signature itself.
  flipped[5] ^= 1;
  const std::string key_detail = "key " + key.key_id + ": signature error";
  // 200000 levels are far more than a reader that recursed once per level could count on having
  // stack for. The expected outcome is an ordinary error from a depth limit, even though the key
  // holding the value is unknown and would otherwise be skipped.
  const std::string nested = std::string(200000, '[') + std::string(200000, ']');
  std::string upper_id = key.key_id;
  // toupper is undefined for negative values, which a plain char can have, hence the step through
  // unsigned char.
  for (char& c : upper_id) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // An id made up of digits alone would not change, and the upper-case lookup case would then be
  // looking up the right key.
  ASSERT_NE(upper_id, key.key_id);

  // An empty code marks a document that has to be accepted; its detail is then not looked at.
  struct Case {
    std::string name;
    std::string document;
    std::string code;
    std::string detail;  // exact, or a part of it when `partial`
    bool partial = false;
  };
  // The texts "!" are not base64, so the version, format and unknown-key cases prove that those
  // checks come before the decoding: otherwise a base64 error would be reported. good.substr(1)
  // drops the opening brace so that another member can be put in front of a sound envelope.
  // Signatures of 63 and 65 bytes are good base64 and fail on their length, with a detail that
  // leaves out the key id.
  const std::vector<Case> cases = {
      {"extra envelope key is ignored", R"({"comment":{"x":[1,2]},)" + good.substr(1), "", ""},
      {"positional envelope",
       J::array({"quarnelith-manifest", 1, key.key_id, b64(payload_text), b64(signature)}).dump(), "", ""},
      {"trailing white space", good + " \n\t\r", "", ""},
      {"not JSON", "{\"format\":", "manifest_invalid", "envelope: ", true},
      {"second value after the envelope", good + " {}", "manifest_invalid", "envelope: trailing characters", true},
      {"missing key_id", R"({"format":"quarnelith-manifest","version":1,"payload":"","signature":""})",
       "manifest_invalid", "envelope: missing field `key_id`", true},
      {"short positional envelope", J::array({"quarnelith-manifest", 1, key.key_id}).dump(), "manifest_invalid",
       "struct Envelope with 5 elements", true},
      {"version 2", testing::envelope_json(key.key_id, "!", "!", "quarnelith-manifest", 2), "manifest_unsupported",
       "format quarnelith-manifest version 2"},
      {"other format", testing::envelope_json(key.key_id, "!", "!", "other", 1), "manifest_unsupported",
       "format other version 1"},
      {"unknown key before any base64", testing::envelope_json("0123456789abcdef", "!", "!"), "manifest_unknown_key",
       "key_id 0123456789abcdef"},
      {"key id in upper case", testing::envelope_json(upper_id, "!", "!"), "manifest_unknown_key",
       "key_id " + upper_id},
      {"payload base64", testing::envelope_json(key.key_id, "e30", b64(signature)), "manifest_invalid",
       "payload base64: ", true},
      {"signature base64", testing::envelope_json(key.key_id, b64(payload_text), "AAAA AAAA"), "manifest_invalid",
       "signature base64: ", true},
      {"signature of 63 bytes",
       testing::envelope_json(key.key_id, b64(payload_text), b64(std::span(signature.data(), 63))),
       "manifest_bad_signature", "signature: signature error"},
      {"signature of 65 bytes", testing::envelope_json(key.key_id, b64(payload_text), b64(std::string(65, 'x'))),
       "manifest_bad_signature", "signature: signature error"},
      {"signature that does not verify", envelope(payload_text, flipped), "manifest_bad_signature", key_detail},
      {"payload changed by one byte after signing", envelope(changed_payload, signature), "manifest_bad_signature",
       key_detail},
      {"non-canonical S (S + L)", envelope(payload_text, non_canonical), "manifest_bad_signature", key_detail},
      {"deeply nested unknown envelope key", R"({"x":)" + nested + "," + good.substr(1), "manifest_invalid",
       "envelope: recursion limit exceeded at line 1 column ", true},
  };
  for (const auto& c : cases) {
    auto result = verify(c.document);
    if (c.code.empty()) {
      EXPECT_TRUE(result) << c.name << ": " << result.error().text();
      continue;
    }
    ASSERT_FALSE(result) << c.name;
    EXPECT_EQ(result.error().code, c.code) << c.name << ": " << result.error().details;
    // Details that hold a column or the reader's own wording are matched in part; the rest have to
    // be equal to the last character.
    if (c.partial) {
      EXPECT_THAT(result.error().details, HasSubstr(c.detail)) << c.name;
    } else {
      EXPECT_EQ(result.error().details, c.detail) << c.name;
    }
    EXPECT_FALSE(result.error().retryable) << c.name;
  }
}

// The other members are correct and the payload is properly signed, so the version is the one
// thing wrong. A number that merely equals 1 is not enough: it has to be written as an integer.
TEST_F(ManifestTest, EnvelopeVersionMustBeAnInteger) {
  const std::string payload_text = base_payload().dump();
  const auto signature = testing::sign_payload(key, payload_text);
  // 4294967297 is 2^32 + 1. Cut down to 32 bits it would become 1 and pass for the supported
  // version, so it has to be refused for its range.
  for (const std::string version : {"1.0", "\"1\"", "1e0", "4294967297", "-1", "null"}) {
    const std::string document = R"({"format":"quarnelith-manifest","version":)" + version + R"(,"key_id":")" +
                                 key.key_id + R"(","payload":")" + b64(payload_text) + R"(","signature":")" +
                                 b64(signature) + "\"}";
    auto result = verify(document);
    ASSERT_FALSE(result) << version;
    EXPECT_EQ(result.error().code, "manifest_invalid") << version;
    EXPECT_THAT(result.error().details, ::testing::StartsWith("envelope: invalid ")) << version;
    EXPECT_THAT(result.error().details, HasSubstr(" at line 1 column ")) << version;
  }
}

// The envelope's encoded texts are read where they stand in the document, white space around
// them aside; one written with JSON escapes stands for the same text.
TEST_F(ManifestTest, EnvelopeTextsMayUseEscapes) {
  J payload = base_payload();
  // Three '?' in a row put one at a place whose base64 digit is '/', which JSON lets a writer
  // escape; `created_at` is not interpreted.
  payload["created_at"] = "???";
  const std::string payload_text = payload.dump();
  // Base64 turns three bytes into four digits, the last digit taking the low six bits of the third
  // byte. '?' is 0x3f, whose low six bits are 63, the digit '/'. Of three in a row, one has to be
  // the third byte of its group.
  ASSERT_NE(b64(payload_text).find('/'), std::string::npos);
  const std::string signature = b64(testing::sign_payload(key, payload_text));
  auto escape = [](std::string_view text) {
    std::string out;
    for (char c : text) {
      if (c == '/') out += "\\/";
      else if (c == 'A') out += "\\u0041";
      else out.push_back(c);
    }
    return out;
  };
  // Puts white space after a colon, around a comma and before the closing brace. It stands outside
  // the quoted texts, so it has to make no difference.
  auto document = [&](std::string_view payload_json_text, std::string_view signature_json_text) {
    return R"({"format":"quarnelith-manifest","version":1,"key_id":")" + key.key_id + R"(","payload": ")" +
           std::string(payload_json_text) + "\" ,\n\"signature\":\"" + std::string(signature_json_text) + "\"\n}";
  };
  auto plain = verify(document(b64(payload_text), signature));
  ASSERT_TRUE(plain) << plain.error().text();
  auto escaped = verify(document(escape(b64(payload_text)), escape(signature)));
  ASSERT_TRUE(escaped) << escaped.error().text();
  // The payloads are compared and not the whole results, since raw and sha256 follow the
  // document's bytes, and those differ between the two.
  EXPECT_EQ(escaped->payload, plain->payload);
  // An escape that stands for a character base64 does not have fails as that character would.
  auto space = verify(document("\\u0020" + b64(payload_text), signature));
  auto raw_space = verify(document(" " + b64(payload_text), signature));
  ASSERT_FALSE(space);
  ASSERT_FALSE(raw_space);
  EXPECT_EQ(space.error().details, raw_space.error().details);
  EXPECT_THAT(space.error().details, HasSubstr("payload base64: "));
}

// The payload's text is checked whole before its records, so a fault of syntax anywhere wins
// over a fault of a record before it, and a record's fault is reported where it stands.
TEST_F(ManifestTest, PayloadSyntaxComesBeforeItsRecords) {
  // The wrong type stands early in the text and the syntax fault at its very end, so a reader that
  // judged records as it went would report the wrong one of the two.
  J wrong_type = base_payload();
  wrong_type["channel"] = 5;
  // For a payload of n characters the added space is column n + 1 and the x is column n + 2, as
  // columns count from 1.
  expect_failure(verify_payload_text(wrong_type.dump() + " x"), "manifest_invalid",
                 "payload: trailing characters at line 1 column " + std::to_string(wrong_type.dump().size() + 2),
                 "trailing text after a wrong type");
  J files_wrong = base_payload();
  files_wrong["files"][1]["size"] = "0";
  std::string broken = files_wrong.dump();
  // Goes in before the closing brace, on a second line of its own. In that line the quotes, x and
  // colon take columns 1 to 4, the bracket 5, the 1 is 6 and the comma 7, so the bracket that
  // makes the comma a trailing one is column 8.
  broken.insert(broken.size() - 1, ",\n\"x\":[1,]");
  expect_failure(verify_payload_text(broken), "manifest_invalid", "payload: trailing comma at line 2 column 8",
                 "trailing comma after a wrong type");
  // The searched text is 10 characters long. Found at index p, its last quote has index p + 9 and
  // so column p + 10: a wrong type is reported where the value ends.
  expect_failure(verify_payload_text(files_wrong.dump()), "manifest_invalid",
                 "payload: invalid type: string \"0\", expected u64 at line 1 column " +
                     std::to_string(files_wrong.dump().find(R"("size":"0")") + 10),
                 "wrong type alone");
}

TEST_F(ManifestTest, SizeAndDigestComeFirst) {
  const std::string good = sign(base_payload());
  // Exactly at the limit (padded with white space) passes; one more byte does not, even with a
  // wrong digest.
  std::string at_limit = good;
  // White space after the envelope is allowed, so padding changes the size and the digest but not
  // the meaning. The limit is 8388608 bytes, and verify() takes the digest of the padded text.
  at_limit.resize(manifest::kMaxDocumentBytes, ' ');
  EXPECT_TRUE(verify(at_limit));
  std::string over = at_limit + " ";
  // The digest passed does not match either. Getting the size error shows that the size is looked
  // at first.
  expect_failure(manifest::verify_manifest(over, util::Sha256{}, keys), "manifest_too_large", "8388609 bytes",
                 "over the limit");
  // Here nothing would pass: not the digest, the envelope or the empty key list. The size is still
  // what gets reported.
  expect_failure(manifest::verify_manifest(std::string(manifest::kMaxDocumentBytes + 1, 'x'), util::Sha256{}, {}),
                 "manifest_too_large", "8388609 bytes", "garbage over the limit");

  const util::Sha256 wrong{};
  // The detail gives both digests in lowercase hex, the expected one first. It is 64 zeros, since
  // util::Sha256{} is 32 zero bytes.
  expect_failure(manifest::verify_manifest(good, wrong, keys), "manifest_hash_mismatch",
                 "expected " + std::string(64, '0') + ", got " + util::hex_lower(util::sha256(good)), "wrong digest");
  // The digest is checked before the envelope is read.
  expect_failure(manifest::verify_manifest("not json", wrong, keys), "manifest_hash_mismatch",
                 "expected " + std::string(64, '0') + ", got " + util::hex_lower(util::sha256("not json")),
                 "digest before envelope");
}

TEST_F(ManifestTest, KeyLookup) {
  const std::string document = sign(base_payload());
  const auto other = fixed_key(43);
  // The detail names the id that the document asks for, so it is the same for an empty list and
  // for a list of other keys.
  const std::string unknown = "key_id " + key.key_id;
  expect_failure(manifest::verify_manifest(document, util::sha256(document), {}), "manifest_unknown_key", unknown,
                 "empty key list");
  const std::vector<trust::TrustedKey> others = {other.trusted()};
  expect_failure(manifest::verify_manifest(document, util::sha256(document), others), "manifest_unknown_key", unknown,
                 "another key");
  // Only the first key with the id is tried.
  const std::vector<trust::TrustedKey> shadowed = {{key.key_id, other.public_key}, key.trusted()};
  // The wrong key stands first under the right id and the right key second. The failure is a bad
  // signature and not an unknown key, because the id was found and the search ended there.
  expect_failure(manifest::verify_manifest(document, util::sha256(document), shadowed), "manifest_bad_signature",
                 "key " + key.key_id + ": signature error", "shadowed key");
  // A key with another id is passed over, and the wrong key with the same id does no harm after
  // the right one.
  const std::vector<trust::TrustedKey> first = {other.trusted(), key.trusted(), {key.key_id, other.public_key}};
  EXPECT_TRUE(manifest::verify_manifest(document, util::sha256(document), first));
}

TEST_F(ManifestTest, SmallOrderPointsAreRefused) {
  // libsodium has to be initialised before its other functions are used. It returns 0 the first
  // time and 1 if that was done before, so both are fine and a negative value is the failure.
  ASSERT_GE(sodium_init(), 0);
  const std::string payload_text = base_payload().dump();
  // The hash made further down has to cover the same bytes the verifier hashes, prefix included.
  // Otherwise the forged S would be wrong for a dull reason and the case would prove nothing.
  const std::string message = signed_message(payload_text);

  // A small-order key: R = identity and S = 0 satisfy [S]B = R + [k]A for any message.
  std::array<std::uint8_t, 32> identity{};
  // The identity is the point (0, 1), encoded as y = 1 in little-endian order: a 1 followed by 31
  // zero bytes.
  identity[0] = 1;
  // The id is computed from the key, and the key is put in the trusted list below, so the lookup
  // succeeds and the refusal has to come from the signature check.
  const trust::TrustedKey small_key{trust::key_id_for(identity), identity};
  std::array<std::uint8_t, 64> forged{};
  // Byte 0 sets R to the identity, and S stays zero. [0]B is the identity, and so is R + [k]A when
  // A is the identity, whatever k comes out of the hash.
  forged[0] = 1;
  const std::string forged_document = testing::envelope_json(small_key.key_id, b64(payload_text), b64(forged));
  const std::vector<trust::TrustedKey> small_keys = {small_key};
  expect_failure(manifest::verify_manifest(forged_document, util::sha256(forged_document), small_keys),
                 "manifest_bad_signature", "key " + small_key.key_id + ": signature error", "small-order key");

  // A small-order R (the point of order 2) with S = k·a, which a cofactored check accepts.
  std::array<std::uint8_t, 32> order_two{};
  // The point of order 2 is (0, -1). With p = 2^255 - 19, y is p - 1 = 2^255 - 20, which in
  // little-endian order is 0xec, thirty bytes of 0xff and 0x7f.
  order_two.fill(0xff);
  order_two[0] = 0xec;
  order_two[31] = 0x7f;
  std::array<std::uint8_t, 64> hashed{};
  // Ed25519 takes its secret scalar from the first half of the SHA-512 of the seed. The scalar
  // itself is needed here, because an ordinary signing call would choose its own R.
  crypto_hash_sha512(hashed.data(), key.seed.data(), key.seed.size());
  // The standard clamping: clear the lowest three bits, clear the top bit and set the one below
  // it. A last byte of 0x00 becomes 0x40, and one of 0xff becomes 0x7f.
  hashed[0] &= 248;
  hashed[31] &= 127;
  hashed[31] |= 64;
  std::array<std::uint8_t, 64> wide{};
  // The reduction takes 64 bytes. The scalar goes in the low 32 and the upper 32 stay zero, so the
  // value is unchanged until it is reduced modulo L.
  std::memcpy(wide.data(), hashed.data(), 32);
  std::array<std::uint8_t, 32> a{};
  crypto_core_ed25519_scalar_reduce(a.data(), wide.data());
  crypto_hash_sha512_state state;
  crypto_hash_sha512_init(&state);
  // k is the SHA-512 of R, the public key and the message, in this order, reduced modulo L.
  // Another order would give another k than the verifier's.
  crypto_hash_sha512_update(&state, order_two.data(), 32);
  crypto_hash_sha512_update(&state, key.public_key.data(), 32);
  crypto_hash_sha512_update(&state, reinterpret_cast<const unsigned char*>(message.data()), message.size());
  crypto_hash_sha512_final(&state, wide.data());
  std::array<std::uint8_t, 32> k{};
  crypto_core_ed25519_scalar_reduce(k.data(), wide.data());
  std::array<std::uint8_t, 64> small_r{};
  std::memcpy(small_r.data(), order_two.data(), 32);
  // S goes in the second half of the signature. With S = k·a, [S]B equals [k]A, so the two sides
  // of the equation differ by R alone. Eight times a point of order 2 is the identity, which is
  // why multiplying by the cofactor would hide the difference.
  crypto_core_ed25519_scalar_mul(small_r.data() + 32, k.data(), a.data());
  expect_failure(verify(envelope(payload_text, small_r)), "manifest_bad_signature",
                 "key " + key.key_id + ": signature error", "small-order R");
}

// One change to the good payload and its expected outcome. The edit gets a payload of its own, so
// cases do not build on each other and can be added in any order.
struct PayloadCase {
  std::string name;
  std::function<void(J&)> edit;
  std::string detail;  // empty: accepted
  // True when detail is just a part of the real one, for errors whose column or further wording is
  // not spelled out in the table.
  bool partial = false;
};

// The verifying step comes in as a function because verify_payload is protected in the fixture: a
// lambda written inside a test body may call it, but this free function may not. A refused case
// has to be manifest_invalid, so the table is for faults found in the payload, after the signature
// has passed.
void run_payload_cases(const ManifestTest& fixture, const std::vector<PayloadCase>& cases,
                       const std::function<Result<manifest::VerifiedManifest>(const J&)>& verify) {
  (void)fixture;
  for (const auto& c : cases) {
    J payload = base_payload();
    c.edit(payload);
    auto result = verify(payload);
    if (c.detail.empty()) {
      EXPECT_TRUE(result) << c.name << ": " << result.error().text();
      continue;
    }
    // Ends the whole table if a bad payload was accepted, since there is no error to read. The
    // checks below it let the remaining cases run.
    ASSERT_FALSE(result) << c.name;
    EXPECT_EQ(result.error().code, "manifest_invalid") << c.name << ": " << result.error().details;
    EXPECT_FALSE(result.error().retryable) << c.name;
    if (c.partial) {
      EXPECT_THAT(result.error().details, HasSubstr(c.detail)) << c.name;
    } else {
      EXPECT_EQ(result.error().details, c.detail) << c.name;
    }
  }
}

TEST_F(ManifestTest, PayloadRecords) {
  // Leaving a field out is not the same as null: created_at may be absent, but null is a wrong
  // type. A record may also be written as an array, and then nothing may be left out, not even a
  // field that has a default in the object form.
  const std::vector<PayloadCase> cases = {
      {"created_at absent", [](J& p) { p.erase("created_at"); }, ""},
      {"created_at null", [](J& p) { p["created_at"] = nullptr; }, "payload: invalid type: null", true},
      {"created_at a number", [](J& p) { p["created_at"] = 5; }, "payload: invalid type: integer `5`", true},
      {"executable absent", [](J& p) { p["files"][0].erase("executable"); }, ""},
      {"launch with only exec",
       [](J& p) {
         p["launch"] = {{"exec", "bin/game"}};
       },
       ""},
      {"upper-case file digest", [](J& p) { p["files"][0]["sha256"] = std::string(64, 'A'); },
       "payload: expected 64 lowercase hex chars at line ", true},
      {"63-character chunk digest", [](J& p) { p["files"][0]["chunks"][0]["sha256"] = std::string(63, 'a'); },
       "payload: expected 64 lowercase hex chars at line ", true},
      {"files missing", [](J& p) { p.erase("files"); }, "payload: missing field `files`", true},
      {"seq as a float", [](J& p) { p["seq"] = 57.0; }, "payload: invalid type: floating point", true},
      {"negative size", [](J& p) { p["files"][1]["size"] = -1; }, "payload: invalid ", true},
      {"file entry positional",
       [](J& p) {
         // The positions are path, size, sha256, executable and chunks.
         p["files"][1] = J::array({"data/empty.txt", 0, kEmptyHex, false, J::array()});
       },
       ""},
      {"positional entry without executable before chunks",
       [](J& p) {
         // Without "executable" the chunks array falls in the fourth place, where a boolean is
         // expected, so the failure is a wrong type and not a wrong count.
         p["files"][1] = J::array({"data/empty.txt", 0, kEmptyHex, J::array()});
       },
       "payload: invalid type", true},
      {"positional file entry cut short",
       [](J& p) {
         p["files"][1] = J::array({"data/empty.txt", 0});
       },
       "struct FileEntry with 5 elements", true},
      {"file entry as a string", [](J& p) { p["files"][1] = "x"; }, "struct FileEntry", true},
      {"launch as a number", [](J& p) { p["launch"] = 1; }, "struct Launch", true},
      {"env value not a string", [](J& p) { p["launch"]["env"]["X"] = 1; }, "payload: invalid type", true},
      {"deeply nested unknown key",
       [](J& p) {
         J deep = J::array();
         // Wraps the empty array 300 times, which gives 301 nested arrays. The key is unknown and
         // would be ignored, but its value still has to be read through and is held to the depth
         // limit.
         for (int i = 0; i < 300; ++i) deep = J::array({deep});
         p["x"] = deep;
       },
       "payload: recursion limit exceeded at line 1 column ", true},
  };
  run_payload_cases(*this, cases, [this](const J& p) { return verify_payload(p); });

  // The table above shows that these fields may be left out; this shows which values stand in for
  // them. The lambda is called on the spot so that the edited payload can be built inside the
  // call.
  auto defaults = verify_payload([] {
    J p = base_payload();
    p.erase("created_at");
    p["files"][0].erase("executable");
    p["launch"] = {{"exec", "bin/game"}};
    return p;
  }());
  ASSERT_TRUE(defaults) << defaults.error().text();
  EXPECT_EQ(defaults->payload.created_at, "");
  EXPECT_FALSE(defaults->payload.files[0].executable);
  EXPECT_TRUE(defaults->payload.launch.args.empty());
  EXPECT_TRUE(defaults->payload.launch.env.empty());
}

// These faults are made by editing the dumped text, because a J object holds a name once and could
// not be made to repeat it.
TEST_F(ManifestTest, PayloadTextRules) {
  const std::string good = base_payload().dump();
  // A repeated env key keeps its later value.
  std::string repeated = good;
  const std::string env = R"("env":{"GAME_MODE":"1"})";
  // Guards the replacement below: had the text not been found, replace() would throw for a
  // position past the end instead of giving a clear failure.
  ASSERT_NE(repeated.find(env), std::string::npos);
  repeated.replace(repeated.find(env), env.size(), R"("env":{"GAME_MODE":"1","GAME_MODE":"2"})");
  auto verified = verify_payload_text(repeated);
  ASSERT_TRUE(verified) << verified.error().text();
  EXPECT_EQ(verified->payload.launch.env.at("GAME_MODE"), "2");

  std::string duplicate_seq = good;
  // Replacing zero characters is an insertion, so the text now reads "seq":1,"seq":57. A record
  // refuses a repeated field, unlike env, which is a map and lets the later value win.
  duplicate_seq.replace(duplicate_seq.find("\"seq\""), 0, R"("seq":1,)");
  auto dup = verify_payload_text(duplicate_seq);
  ASSERT_FALSE(dup);
  EXPECT_THAT(dup.error().details, HasSubstr("payload: duplicate field `seq` at line 1 column "));

  auto trailing = verify_payload_text(good + " x");
  ASSERT_FALSE(trailing);
  EXPECT_THAT(trailing.error().details, HasSubstr("payload: trailing characters at line 1 column "));
}

TEST_F(ManifestTest, ChannelVersionSeq) {
  // The inner lambda copies member and value. They are parameters of the outer one and gone by the
  // time the edit is run.
  auto set = [](std::string member, J value) { return [member, value](J& p) { p[member] = value; }; };
  // A channel has 1 to 32 lowercase letters, digits and dashes and does not start with a dash. In
  // a version, leading zeros are refused in the three numbers and in numeric pre-release parts
  // ("01") but allowed in the build part ("05"), and 18446744073709551616 is 2^64, one more than
  // 64 bits hold. seq runs from 1 to 2^53 - 1. The tab case shows that the detail escapes the text
  // it quotes.
  const std::vector<PayloadCase> cases = {
      {"channel of 32", set("channel", std::string(32, 'a')), ""},
      {"channel of 33", set("channel", std::string(33, 'a')), "channel \"" + std::string(33, 'a') + "\""},
      {"channel starting with -", set("channel", "-live"), "channel \"-live\""},
      {"channel with upper case", set("channel", "Live"), "channel \"Live\""},
      {"empty channel", set("channel", ""), "channel \"\""},
      {"channel with a space", set("channel", "li ve"), "channel \"li ve\""},
      {"channel with digits and dashes", set("channel", "0-beta-2"), ""},
      {"version with pre-release and build", set("version", "1.0.0-alpha.1+build.05"), ""},
      {"version 0.0.0", set("version", "0.0.0"), ""},
      {"version with a v", set("version", "v1.0.0"), "version \"v1.0.0\""},
      {"version of two numbers", set("version", "1.0"), "version \"1.0\""},
      {"version with leading zero", set("version", "01.0.0"), "version \"01.0.0\""},
      {"pre-release with leading zero", set("version", "1.0.0-01"), "version \"1.0.0-01\""},
      {"empty pre-release identifier", set("version", "1.0.0-a..b"), "version \"1.0.0-a..b\""},
      {"version with a space", set("version", "1.0.0 "), "version \"1.0.0 \""},
      {"version with a tab", set("version", "1.0.0\t"), "version \"1.0.0\\t\""},
      {"version number too large", set("version", "18446744073709551616.0.0"), "version \"18446744073709551616.0.0\""},
      {"seq 0", set("seq", 0), "seq 0"},
      {"seq 2^53", set("seq", 9007199254740992ull), "seq 9007199254740992"},
      {"seq 2^53 - 1", set("seq", 9007199254740991ull), ""},
      {"bad channel before bad version",
       [](J& p) {
         // Three faults in one payload, with the channel's expected: it is checked before the
         // version and seq.
         p["channel"] = "-";
         p["version"] = "x";
         p["seq"] = 0;
       },
       "channel \"-\""},
  };
  run_payload_cases(*this, cases, [this](const J& p) { return verify_payload(p); });
}

// A path is judged component by component, and the first failing check gives the reason. "con." is
// both a reserved name and one ending in a dot, and it is reported for the dot.
TEST_F(ManifestTest, Paths) {
  struct Case {
    std::string path;
    std::string reason;  // empty: accepted
  };
  // Reserved names are compared without regard to case, on the part before the first dot with its
  // trailing spaces taken off, so "aux .dat" and "Lpt1.tar.gz" are caught while "com10" and " aux"
  // are not. The superscript digits U+00B9 and U+00B3 count as digits here, but U+2074 does not.
  // The launcher's directory is reserved as the first component alone, so "x/.quarnelith" passes.
  // The literal holding \x7f is split because a following b would be read as another hex digit.
  const std::vector<Case> cases = {
      {"", "length must be 1..=180 bytes"},
      {std::string(181, 'a'), "length must be 1..=180 bytes"},
      {std::string(180, 'a'), ""},
      {"/abs", "must be relative"},
      {"a//b", "empty component"},
      {"a/", "empty component"},
      {"./a", "dot component"},
      {"a/../b", "dot component"},
      {"..", "dot component"},
      {"a/b.", "component ends with a dot or space"},
      {"a/b ", "component ends with a dot or space"},
      {"con.", "component ends with a dot or space"},
      {"a:b", "forbidden character"},
      {"a\tb", "forbidden character"},
      {"a\x7f"
       "b",
       "forbidden character"},
      {"a\u0085b", "forbidden character"},
      {"a\u009fb", "forbidden character"},
      {"a\"b", "forbidden character"},
      {"a\\b", "forbidden character"},
      {"x/a?b", "forbidden character"},
      {"a|b/c.", "forbidden character"},  // checks run in order within a component
      {"a\u00a0b", ""},
      {"CON", "reserved Windows name"},
      {"con.txt", "reserved Windows name"},
      {"Lpt1.tar.gz", "reserved Windows name"},
      {"aux .dat", "reserved Windows name"},
      {"nul  .x", "reserved Windows name"},
      {"x/Com9", "reserved Windows name"},
      {"COM\u00b9.log", "reserved Windows name"},
      {"lpt\u00b3", "reserved Windows name"},
      {"console.txt", ""},
      {"com10", ""},
      {"lpt", ""},
      {"prn_", ""},
      {" aux", ""},
      {"com\u2074", ""},
      {".quarnelith/x", "reserved launcher directory"},
      {".QUARNELITH", "reserved launcher directory"},
      {".Quarnelith/build.json", "reserved launcher directory"},
      {"x/.quarnelith", ""},
      {".quarnelithx", ""},
      {"a b/c d.txt", ""},
      {"\u0391\u03a3/\u00e9t\u00e9.txt", ""},
  };
  for (const auto& c : cases) {
    // bin/game goes first and serves as launch.exec, so the path under test is the one thing that
    // can fail.
    auto result = verify_payload(with_paths({"bin/game", c.path}));
    if (c.reason.empty()) {
      EXPECT_TRUE(result) << c.path << ": " << result.error().text();
      continue;
    }
    // The detail shows the path quoted and escaped, which keeps a tab or a control character in it
    // readable.
    expect_failure(result, "manifest_invalid", "path " + text::quoted(c.path) + ": " + c.reason, c.path);
  }
}

TEST_F(ManifestTest, CaseInsensitiveConflicts) {
  struct Case {
    std::vector<std::string> paths;
    std::string detail;  // empty: accepted
  };
  // A duplicate is reported with the later path as it was written, while a clash between a file
  // and a directory shows the lowercase form, "bin" for "Bin". Sigma lowers to a different letter
  // at the end of a word than inside it, hence the pair that clashes and the pair that does not.
  // Whole components are compared, so "bin2" does not clash with the directory "bin".
  const std::vector<Case> cases = {
      {{"Data/Readme.txt", "data/README.TXT"}, "duplicate path \"data/README.TXT\""},
      {{"a", "a"}, "duplicate path \"a\""},
      {{"\u0391\u03a3", "\u03b1\u03c2"}, "duplicate path \"\u03b1\u03c2\""},  // ΑΣ lowers to ας
      {{"\u0391\u03a3", "\u03b1\u03c3"}, ""},                                 // not to ασ
      {{"STRASSE", "strasse"}, "duplicate path \"strasse\""},
      {{"bin", "bin/game"}, "\"bin\" is both a file and a directory"},
      {{"Bin", "bin/game"}, "\"bin\" is both a file and a directory"},
      {{"bin/game", "Bin"}, "\"bin\" is both a file and a directory"},
      {{"A/B/c", "a/b"}, "\"a/b\" is both a file and a directory"},
      {{"bin2", "bin/game"}, ""},
  };
  for (const auto& c : cases) {
    auto result = verify_payload(with_paths(c.paths));
    const std::string name = c.paths[0] + " + " + c.paths[1];
    if (c.detail.empty()) {
      EXPECT_TRUE(result) << name << ": " << result.error().text();
      continue;
    }
    expect_failure(result, "manifest_invalid", c.detail, name);
  }
  // Every file passes its own checks before files are compared with directories.
  J payload = with_paths({"bin", "bin/game"});
  // The payload already has a clash over "bin", and z, the last file, starts its chunk at offset
  // 1. The chunk fault is reported, so the clash cannot have been looked for while the files were
  // still being checked.
  payload["files"].push_back(chunked_file("z", 5, J::array({chunk(1, 5, 5)})));
  expect_failure(verify_payload(payload), "manifest_invalid", "z: chunks are not contiguous", "step order");
}

TEST_F(ManifestTest, Chunks) {
  // The largest chunk size, 4 * 1024 * 1024 bytes. A file one byte longer needs a second chunk.
  constexpr std::uint64_t kMax = 4194304;
  struct Case {
    std::string name;
    J file;
    std::string reason;  // empty: accepted
  };
  // An offset has to equal the sum of the sizes before it: after a chunk of 4 bytes the next
  // starts at 4, so 5 is a gap. csize may run from 1 to size + 4096, so for a size of 10 the last
  // accepted value is 4106. The sizes then have to add up to the file's size exactly, neither 10
  // for a file of 11 nor 10 for one of 9.
  const std::vector<Case> cases = {
      {"empty file with empty digest", empty_file("f"), ""},
      {"empty file with another digest", J{{"path", "f"}, {"size", 0}, {"sha256", kOtherHex}, {"chunks", J::array()}},
       "empty file with wrong hash"},
      {"non-empty file without chunks", J{{"path", "f"}, {"size", 5}, {"sha256", kEmptyHex}, {"chunks", J::array()}},
       "non-empty file without chunks"},
      {"full chunk and one byte", chunked_file("f", kMax + 1, J::array({chunk(0, kMax, kMax), chunk(kMax, 1, 1)})), ""},
      {"first chunk at offset 1", chunked_file("f", 5, J::array({chunk(1, 5, 5)})), "chunks are not contiguous"},
      {"gap between chunks", chunked_file("f", 10, J::array({chunk(0, 4, 4), chunk(5, 6, 6)})),
       "chunks are not contiguous"},
      {"chunk of size 0", chunked_file("f", 0, J::array({chunk(0, 0, 1)})), "chunk size out of range"},
      {"chunk one byte over 4 MiB", chunked_file("f", kMax + 1, J::array({chunk(0, kMax + 1, 100)})),
       "chunk size out of range"},
      {"csize = size + 4096", chunked_file("f", 10, J::array({chunk(0, 10, 4106)})), ""},
      {"csize = size + 4097", chunked_file("f", 10, J::array({chunk(0, 10, 4107)})), "chunk csize out of range"},
      {"csize 0", chunked_file("f", 10, J::array({chunk(0, 10, 0)})), "chunk csize out of range"},
      {"sizes short of the file", chunked_file("f", 11, J::array({chunk(0, 10, 10)})),
       "chunk sizes do not sum to the file size"},
      {"sizes past the file", chunked_file("f", 9, J::array({chunk(0, 10, 10)})),
       "chunk sizes do not sum to the file size"},
      {"same chunk digest twice", chunked_file("f", 8, J::array({chunk(0, 4, 4), chunk(4, 4, 4)})), ""},
  };
  for (const auto& c : cases) {
    // "game" takes the place of launch.exec, so the file under test is free to be wrong in its
    // chunks alone.
    auto result = verify_payload(with_files({empty_file("game"), c.file}));
    if (c.reason.empty()) {
      EXPECT_TRUE(result) << c.name << ": " << result.error().text();
      continue;
    }
    expect_failure(result, "manifest_invalid", "f: " + c.reason, c.name);
  }
  // The file detail shows the path unchanged, not quoted.
  auto odd = verify_payload(with_files({empty_file("game"), chunked_file("a b\u00e9", 5, J::array({chunk(1, 5, 5)}))}));
  expect_failure(odd, "manifest_invalid", "a b\u00e9: chunks are not contiguous", "unquoted path");
}

TEST_F(ManifestTest, Launch) {
  // Makes an edit that sets count copies of one argument, so one helper serves both the limit on
  // their number and the limit on their length.
  auto args = [](std::size_t count, const std::string& arg) {
    return [count, arg](J& p) { p["launch"]["args"] = std::vector<std::string>(count, arg); };
  };
  auto env = [](J entries) { return [entries](J& p) { p["launch"]["env"] = entries; }; };
  // 4096 characters of two bytes are 8192 bytes, and 4096 of three bytes, made next, are 12288.
  // Both are accepted while 4097 plain letters are not, so the limit counts characters and not
  // bytes.
  std::string two_byte;
  for (int i = 0; i < 4096; ++i) two_byte += "\u00e9";
  std::string three_byte;
  for (int i = 0; i < 4096; ++i) three_byte += "\u20ac";
  J many_env = J::object();
  // One entry past the limit; max_env below sits exactly on it. Keys K0, K1 and so on are valid
  // and distinct, so the count is the one thing in question.
  for (int i = 0; i < 257; ++i) many_env["K" + std::to_string(i)] = "v";
  J max_env = J::object();
  for (int i = 0; i < 256; ++i) max_env["K" + std::to_string(i)] = "v";

  // launch.exec is compared exactly, although paths that differ in case alone count as duplicates
  // of each other. An env key has 1 to 64 uppercase letters, digits and underscores and does not
  // start with a digit. Reserved are some full names and whatever starts with
  // QUARNELITH_LAUNCHER_, but not the shorter prefix, so QUARNELITH_FOO passes. Strings with a NUL
  // are given a length, because a bare literal would end at the NUL.
  const std::vector<PayloadCase> cases = {
      {"exec in other letter case", [](J& p) { p["launch"]["exec"] = "bin/Game"; },
       "launch: exec is not one of the files"},
      {"no files", [](J& p) { p["files"] = J::array(); }, "launch: exec is not one of the files"},
      {"exec is a directory", [](J& p) { p["launch"]["exec"] = "bin"; }, "launch: exec is not one of the files"},
      {"256 arguments", args(256, "x"), ""},
      {"257 arguments", args(257, "x"), "launch: too many arguments or env entries"},
      {"256 env entries", env(max_env), ""},
      {"257 env entries", env(many_env), "launch: too many arguments or env entries"},
      {"argument of 4096 two-byte characters", args(1, two_byte), ""},
      {"argument of 4097 two-byte characters", args(1, two_byte + "\u00e9"),
       "launch: argument is too long or contains NUL"},
      {"argument of 4097 bytes", args(1, std::string(4097, 'a')), "launch: argument is too long or contains NUL"},
      {"argument with NUL", args(1, std::string("a\0b", 3)), "launch: argument is too long or contains NUL"},
      {"empty argument", args(1, ""), ""},
      {"QUARNELITH_CHANNEL", env({{"QUARNELITH_CHANNEL", "x"}}), "launch: env key is reserved for the launcher"},
      {"QUARNELITH_SESSION_TOKEN", env({{"QUARNELITH_SESSION_TOKEN", "x"}}),
       "launch: env key is reserved for the launcher"},
      {"QUARNELITH_LAUNCHER_X", env({{"QUARNELITH_LAUNCHER_X", "x"}}), "launch: env key is reserved for the launcher"},
      {"QUARNELITH_LAUNCHER_", env({{"QUARNELITH_LAUNCHER_", "x"}}), "launch: env key is reserved for the launcher"},
      {"QUARNELITH_FOO", env({{"QUARNELITH_FOO", "x"}}), ""},
      {"QUARNELITH_LAUNCHE", env({{"QUARNELITH_LAUNCHE", "x"}}), ""},
      {"_X", env({{"_X", "x"}}), ""},
      {"1X", env({{"1X", "x"}}), "launch: invalid env key"},
      {"lower", env({{"lower", "x"}}), "launch: invalid env key"},
      {"empty key", env({{"", "x"}}), "launch: invalid env key"},
      {"key with a dash", env({{"A-B", "x"}}), "launch: invalid env key"},
      {"key of 64 bytes", env({{std::string(64, 'A'), "x"}}), ""},
      {"key of 65 bytes", env({{std::string(65, 'A'), "x"}}), "launch: invalid env key"},
      {"value of 4096 three-byte characters", env({{"V", three_byte}}), ""},
      {"value of 4097 characters", env({{"V", three_byte + "a"}}), "launch: env value is too long or contains NUL"},
      {"value with NUL", env({{"V", std::string("\0", 1)}}), "launch: env value is too long or contains NUL"},
      // Entries in byte order, each checked completely: "A" (bad value) comes before "b" (bad key).
      {"one entry at a time", env({{"b", "x"}, {"A", std::string("\0", 1)}}),
       "launch: env value is too long or contains NUL"},
      {"reserved before value", env({{"QUARNELITH_DATA_DIR", std::string("\0", 1)}}),
       "launch: env key is reserved for the launcher"},
  };
  run_payload_cases(*this, cases, [this](const J& p) { return verify_payload(p); });
}

TEST_F(ManifestTest, LargestManifestVerifies) {
  // The limit is for the finished document, and base64 makes four characters of three bytes. The
  // payload's own text therefore has to stay below 8388608 * 3 / 4 = 6291456 bytes.
  const auto payload = testing::largest_payload(key, manifest::kMaxDocumentBytes);
  const std::string document = testing::sign_manifest(key, testing::payload_json(payload));
  ASSERT_LE(document.size(), manifest::kMaxDocumentBytes);
  // Keeps the test honest: if the generator fell well short of the limit, accepting its document
  // would say little about the largest one.
  EXPECT_GT(document.size(), manifest::kMaxDocumentBytes - 1024);
  auto verified = verify(document);
  ASSERT_TRUE(verified) << verified.error().text();
  EXPECT_EQ(verified->payload, payload);
  EXPECT_GT(verified->payload.files.size(), 25000u);
}

// A document of a megabyte or more has its hash and signature checked beside the reading of its
// payload: whatever finishes first, the failure reported is the first one in step order, and a
// payload whose signature fails is never judged.
TEST_F(ManifestTest, ALargeDocumentReportsTheFirstFailureInStepOrder) {
  const auto payload = testing::largest_payload(key, std::size_t{3} << 20);
  const std::string payload_text = testing::payload_json(payload);
  const std::string good = testing::sign_manifest(key, payload_text);
  // Fails early if the generated document is too small, because the cases below are about how a
  // large one is handled.
  ASSERT_GE(good.size(), std::size_t{2} << 20);
  auto verified = verify(good);
  ASSERT_TRUE(verified) << verified.error().text();
  EXPECT_EQ(verified->payload, payload);
  EXPECT_EQ(verified->raw, good);
  EXPECT_EQ(verified->sha256, util::sha256(good));
  // With no digest given beforehand, the result is the same, the document's digest included.
  auto unpinned = manifest::verify_manifest_unpinned(good, keys);
  ASSERT_TRUE(unpinned) << unpinned.error().text();
  EXPECT_EQ(unpinned->payload, payload);
  EXPECT_EQ(unpinned->raw, good);
  EXPECT_EQ(unpinned->sha256, util::sha256(good));

  const std::string broken_text = payload_text + " x";
  // The added x is the last character of the text, so its column equals the text's length.
  const std::string trailing = "payload: trailing characters at line 1 column " + std::to_string(broken_text.size());
  const std::string bad_signature = "key " + key.key_id + ": signature error";
  // Another payload's signature, over a payload that is not even JSON.
  const std::string unsigned_garbage =
      envelope(std::string(payload_text.size(), '\x01'), testing::sign_payload(key, payload_text));
  // The first file is repeated at the very end, so the fault cannot be known before the last
  // record has been reached.
  J duplicated = testing::payload_to_json(payload);
  duplicated["files"].push_back(duplicated["files"][0]);
  const std::string duplicate_path = duplicated["files"][0]["path"];
  // The payload's text with some of its characters replaced: a large text is decoded in two
  // halves at once, and the fault reported is still the first one in the text.
  const std::string payload_b64 = b64(payload_text);
  // Half the length, rounded down to a multiple of 4, since base64 is decoded in groups of four
  // characters. A length of 100 gives 100 / 8 * 4 = 48, with the division rounding down.
  const std::size_t half = payload_b64.size() / 8 * 4;
  // Overwrites characters in place, so the length and the grouping stay as they were. The
  // signature belongs to the unaltered payload, but the base64 step comes first and reports the
  // fault.
  const auto altered = [&](std::vector<std::pair<std::size_t, char>> changes) {
    std::string text = payload_b64;
    for (const auto& [at, c] : changes) text[at] = c;
    return testing::envelope_json(key.key_id, text, b64(testing::sign_payload(key, payload_text)));
  };
  // Ten characters from the end is in the second half and clear of the padding, which takes up two
  // characters at most.
  const std::size_t late = payload_b64.size() - 10;

  struct Case {
    std::string name;
    std::string document;
    bool digest_matches;
    std::string code;
    std::string detail;
  };
  // In the first three cases the digest is wrong along with something later, and the digest wins.
  // In the padding case the last three characters of the first half become "A==". That is a proper
  // ending for a text on its own, with 'A' adding six zero bits and so leaving no stray ones, but
  // it is wrong in the middle. A decoder that treated the halves as separate texts would accept
  // it; the expected offset is that of the first '='.
  const std::vector<Case> cases = {
      {"a wrong digest before a broken envelope", std::string(good.size(), '{'), false, "manifest_hash_mismatch", ""},
      {"a wrong digest before a bad signature", unsigned_garbage, false, "manifest_hash_mismatch", ""},
      {"a wrong digest before a broken payload", testing::sign_manifest(key, broken_text), false,
       "manifest_hash_mismatch", ""},
      {"a broken envelope", good.substr(0, good.size() - 1), true, "manifest_invalid",
       "envelope: EOF while parsing an object at line 1 column " + std::to_string(good.size() - 1)},
      {"a bad signature over a payload that is not JSON", unsigned_garbage, true, "manifest_bad_signature",
       bad_signature},
      {"a bad signature over a valid payload", envelope(payload_text, testing::sign_payload(key, broken_text)), true,
       "manifest_bad_signature", bad_signature},
      {"a signed payload that is not JSON", testing::sign_manifest(key, broken_text), true, "manifest_invalid",
       trailing},
      {"a signed payload that breaks a file rule", sign(duplicated), true, "manifest_invalid",
       "duplicate path " + text::quoted(duplicate_path)},
      {"bad bytes in both halves of the payload text", altered({{10, '!'}, {late, '*'}}), true, "manifest_invalid",
       "payload base64: invalid byte 0x21 at offset 10"},
      {"a bad byte in the second half of the payload text", altered({{late, '*'}}), true, "manifest_invalid",
       fmt::format("payload base64: invalid byte 0x2a at offset {}", late)},
      {"padding that ends the first half of the payload text",
       altered({{half - 3, 'A'}, {half - 2, '='}, {half - 1, '='}}), true, "manifest_invalid",
       fmt::format("payload base64: invalid padding at offset {}", half - 2)},
  };
  for (const Case& c : cases) {
    // Each document has to reach the megabyte from which hash and signature are checked beside the
    // payload. A smaller one could pass without exercising that.
    ASSERT_GE(c.document.size(), std::size_t{1} << 20) << c.name;
    const util::Sha256 digest = util::sha256(c.document);
    const util::Sha256 expected = c.digest_matches ? digest : util::Sha256{};
    // For a wrong digest the detail is worked out here from the document, which is why those cases
    // leave it empty in the table.
    const std::string detail =
        c.digest_matches ? c.detail : "expected " + std::string(64, '0') + ", got " + util::hex_lower(digest);
    expect_failure(manifest::verify_manifest(c.document, expected, keys), c.code, detail, c.name);
    // With no digest given beforehand, every failure after the digest step is the same.
    if (c.digest_matches) {
      // Cases with a wrong digest are left out, as there is no expected digest here for the
      // document to differ from.
      expect_failure(manifest::verify_manifest_unpinned(c.document, keys), c.code, detail, c.name + ", unpinned");
    }
  }
}

TEST(ManifestPointer, ComparesEveryValue) {
  manifest::Payload payload;
  payload.channel = "beta";
  payload.platform = "linux-x86_64";
  payload.version = "1.2.3";
  payload.seq = 7;
  // A type local to this test can be passed to check_pointer, so that function is not bound to one
  // release type; it gets by with the members version and seq.
  struct Release {
    std::string version;
    std::uint64_t seq;
  };
  struct Case {
    std::string channel;
    std::string platform;
    Release release;
    std::string detail;  // empty: a match
  };
  // The refused cases change one value each: channel, platform, seq and version. Versions are
  // compared as text, so "1.2.3+build" does not match "1.2.3" although they differ in the build
  // part alone. The detail lists both sides in full, whichever value differs.
  const std::vector<Case> cases = {
      {"beta", "linux-x86_64", {"1.2.3", 7}, ""},
      {"live",
       "linux-x86_64",
       {"1.2.3", 7},
       "manifest is beta/linux-x86_64 1.2.3 seq 7, expected live/linux-x86_64 1.2.3 seq 7"},
      {"beta",
       "linux-arm64",
       {"1.2.3", 7},
       "manifest is beta/linux-x86_64 1.2.3 seq 7, expected beta/linux-arm64 1.2.3 seq 7"},
      {"beta",
       "linux-x86_64",
       {"1.2.3", 8},
       "manifest is beta/linux-x86_64 1.2.3 seq 7, expected beta/linux-x86_64 1.2.3 seq 8"},
      {"beta",
       "linux-x86_64",
       {"1.2.3+build", 7},
       "manifest is beta/linux-x86_64 1.2.3 seq 7, expected beta/linux-x86_64 1.2.3+build seq 7"},
  };
  for (const auto& c : cases) {
    auto checked = manifest::check_pointer(payload, c.channel, c.platform, c.release);
    if (c.detail.empty()) {
      EXPECT_TRUE(checked) << c.detail;
      continue;
    }
    ASSERT_FALSE(checked) << c.detail;
    EXPECT_EQ(checked.error().code, "manifest_pointer_mismatch");
    EXPECT_EQ(checked.error().kind, ErrorKind::Integrity);
    EXPECT_EQ(checked.error().message, "Downloaded data failed verification.");
    EXPECT_FALSE(checked.error().retryable);
    EXPECT_EQ(checked.error().details, c.detail);
  }
}

// Owns a new directory for as long as the object lives and removes it with its contents at the
// end, also when a test stops early. Copying is disabled because two owners would both remove the
// same directory.
struct TempDir {
  TempDir() {
    // mkdtemp replaces the six X characters in place, so it needs a writable string of its own.
    // After the call, pattern holds the real name.
    std::string pattern = (fs::temp_directory_path() / "quarnelith-manifest-XXXXXX").string();
    // Throws because gtest's ASSERT macros return from the function and cannot be used in a
    // constructor.
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path = pattern;
  }
  // remove_all removes a symbolic link itself and does not follow it, so the link to /dev/zero
  // made by one of the tests goes and the device stays.
  ~TempDir() { fs::remove_all(path); }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  fs::path path;
};

// Truncates first, so writing a shorter text over a longer one leaves no old tail. The stream is
// closed on return, which lets a child process read the complete file. The parent directory has to
// exist already.
void write_file(const fs::path& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

// Starts each test with one installed build, 1.4.0_57, whose stored manifest is good. Tests then
// damage that copy or set up further build directories beside it.
class InstalledManifestTest : public ManifestTest {
 protected:
  void SetUp() override {
    builds = temp.path / "builds";
    fs::create_directories(builds / "1.4.0_57" / ".quarnelith");
    document = sign(base_payload());
    write(manifest_path("1.4.0_57"), document);
  }

  // Spelled out by hand and not taken from the library, so that the library's own path function
  // can be checked against it.
  fs::path manifest_path(std::string_view dir) const { return builds / dir / ".quarnelith" / "manifest.json"; }
  static void write(const fs::path& path, std::string_view bytes) { write_file(path, bytes); }
  Result<std::shared_ptr<const manifest::VerifiedManifest>> load(std::string_view dir, const util::Sha256& digest) {
    return manifest::load_installed_manifest(builds, dir, digest, keys);
  }

  TempDir temp;
  fs::path builds;
  std::string document;
};

TEST_F(InstalledManifestTest, VerifiesTheStoredCopy) {
  // The other tests write where manifest_path points, so they depend on the two agreeing.
  EXPECT_EQ(manifest::installed_manifest_path(builds, "1.4.0_57"), manifest_path("1.4.0_57"));
  auto loaded = load("1.4.0_57", util::sha256(document));
  ASSERT_TRUE(loaded) << loaded.error().text();
  EXPECT_EQ((*loaded)->raw, document);
  EXPECT_EQ((*loaded)->payload.seq, 57u);

  // Through the install state's build record.
  state::BuildRecord record;
  // The record supplies both the directory name and the digest that load() passes separately. The
  // two overloads have to agree.
  record.dir = "1.4.0_57";
  record.manifest_sha256 = util::sha256(document);
  auto through_record = manifest::load_installed_manifest(builds, record, keys);
  ASSERT_TRUE(through_record) << through_record.error().text();
  EXPECT_EQ((*through_record)->raw, document);
  // Now the record is wrong and the file untouched. The outcome is the same mismatch, as the check
  // compares the two and cannot tell which one changed.
  record.manifest_sha256[0] ^= 1;
  EXPECT_EQ(manifest::load_installed_manifest(builds, record, keys).error().code, "manifest_hash_mismatch");
}

TEST_F(InstalledManifestTest, RefusesChangedMissingAndOddFiles) {
  const util::Sha256 recorded = util::sha256(document);
  const std::string expected_hex = util::hex_lower(recorded);

  // No such build directory exists. The detail names the full path and the system's error, where 2
  // is ENOENT.
  auto missing = load("1.4.0_58", recorded);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code, "io");
  EXPECT_EQ(missing.error().details, manifest_path("1.4.0_58").string() + ": No such file or directory (os error 2)");

  std::string changed = document;
  // One flipped bit in the middle leaves the length unchanged, so it is the digest that has to
  // notice.
  changed[changed.size() / 2] ^= 1;
  write(manifest_path("1.4.0_57"), changed);
  auto altered = load("1.4.0_57", recorded);
  ASSERT_FALSE(altered);
  EXPECT_EQ(altered.error().code, "manifest_hash_mismatch");
  EXPECT_TRUE(altered.error().retryable);
  // Stops at the digest found, which would have to be computed anew from the changed text; the
  // recorded one is spelled out in full.
  EXPECT_THAT(altered.error().details, ::testing::StartsWith("expected " + expected_hex + ", got "));

  write(manifest_path("1.4.0_57"), document.substr(0, document.size() - 1));
  EXPECT_EQ(load("1.4.0_57", recorded).error().code, "manifest_hash_mismatch");

  // A valid manifest of another build fails on its digest although its signature is good.
  fs::create_directories(builds / "1.5.0_58" / ".quarnelith");
  J other = base_payload();
  // Signed with the trusted key and sound in itself. Without the recorded digest, nothing in the
  // verification would show that this manifest belongs to another build.
  other["seq"] = 58;
  write(manifest_path("1.5.0_58"), sign(other));
  EXPECT_EQ(load("1.5.0_58", recorded).error().code, "manifest_hash_mismatch");

  // Only limit + 1 bytes are read: an endless or huge file is "too large", never read whole.
  fs::create_directories(builds / "zero" / ".quarnelith");
  // The link leads to a device and not to a regular file. An Io error is expected here, not the
  // size error that the large regular file below gets.
  fs::create_symlink("/dev/zero", manifest_path("zero"));
  auto device = load("zero", recorded);
  ASSERT_FALSE(device);
  EXPECT_EQ(device.error().kind, ErrorKind::Io);
  EXPECT_THAT(device.error().details, HasSubstr("manifest.json"));

  fs::create_directories(builds / "big" / ".quarnelith");
  // The file has 8388608 + 4096 = 8392704 bytes, but the detail says 8388609: it reports how much
  // was read before giving up, which is the limit and one byte.
  write(manifest_path("big"), std::string(manifest::kMaxDocumentBytes + 4096, ' '));
  auto big = load("big", recorded);
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().code, "manifest_too_large");
  EXPECT_EQ(big.error().details, "8388609 bytes");
}

TEST_F(InstalledManifestTest, FifoDoesNotHang) {
  fs::create_directories(builds / "fifo" / ".quarnelith");
  // Opening a FIFO for reading normally waits until someone opens it for writing. Nobody does
  // here, so a loader that opened it the plain way would never return and the test would hang.
  ASSERT_EQ(::mkfifo(manifest_path("fifo").c_str(), 0600), 0);
  auto fifo = load("fifo", util::sha256(document));
  ASSERT_FALSE(fifo);
  EXPECT_EQ(fifo.error().kind, ErrorKind::Io);
  EXPECT_THAT(fifo.error().details, HasSubstr("not a regular file"));
}

// What a finished child process left behind. status is its exit code, or -1 if it could not be
// started or did not exit by itself, for instance when a signal ended it.
struct Command {
  int status;
  std::string output;
};

// The command goes through a shell with nothing quoted, so the arguments must not contain spaces
// or characters that mean something to the shell. Error output is dropped, which leaves the
// program's JSON alone in output.
Command run(const std::string& arguments) {
  const std::string command = std::string(QUARNELITH_QCORE_PATH) + " " + arguments + " 2>/dev/null";
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return {-1, {}};
  std::string output;
  char buffer[4096];
  while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) output.append(buffer, n);
  // Comes after the output has been read to its end. Waiting first could block for good, with the
  // child stuck on a full pipe and this process waiting for it to exit.
  const int status = ::pclose(pipe);
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, output};
}

TEST(QcoreManifest, KeygenSignVerify) {
  TempDir temp;
  const Command keygen = run("keygen");
  ASSERT_EQ(keygen.status, 0);
  const J key = J::parse(keygen.output);
  // The form that --key takes: the id, a colon and the public key. Both are taken from the
  // program's own output, so keygen and verify-manifest have to agree on their encoding.
  const std::string key_arg = key["key_id"].get<std::string>() + ":" + key["public_key"].get<std::string>();

  write_file(temp.path / "payload.json", base_payload().dump());
  const Command signed_doc = run("sign-manifest --secret-key " + key["secret_key"].get<std::string>() + " " +
                                 (temp.path / "payload.json").string());
  ASSERT_EQ(signed_doc.status, 0) << signed_doc.output;
  EXPECT_EQ(J::parse(signed_doc.output)["key_id"], key["key_id"]);
  // Stored exactly as printed. The digest expected further down is taken over these same bytes, so
  // trimming or reformatting them here would break the comparison.
  write_file(temp.path / "manifest.json", signed_doc.output);

  const std::string file = (temp.path / "manifest.json").string();
  const Command verified = run("verify-manifest --key " + key_arg + " " + file);
  ASSERT_EQ(verified.status, 0) << verified.output;
  // "files" is the number of files, two in the base payload, and the digest is that of the signed
  // document and not of payload.json.
  EXPECT_EQ(J::parse(verified.output),
            J::parse(R"({"sha256":")" + util::hex_lower(util::sha256(signed_doc.output)) +
                     R"(","channel":"live","platform":"linux-x86_64","version":"1.4.0","seq":57,"files":2})"));

  // The key is right and the digest wrong. The program reports failure twice over, with exit
  // status 1 and with a JSON object on standard output that holds the error code.
  const Command mismatch = run("verify-manifest --key " + key_arg + " --sha256 " + std::string(64, '0') + " " + file);
  EXPECT_EQ(mismatch.status, 1);
  EXPECT_EQ(J::parse(mismatch.output)["code"], "manifest_hash_mismatch");

  const auto other = fixed_key(5);
  // A well-formed key that did not sign the document, so the refusal comes from the lookup by id
  // and not from reading the argument.
  const Command unknown = run("verify-manifest --key " + other.key_id + ":" + other.public_key_base64() + " " + file);
  EXPECT_EQ(unknown.status, 1);
  EXPECT_EQ(J::parse(unknown.output)["code"], "manifest_unknown_key");
}

}  // namespace
}  // namespace quarnelith
