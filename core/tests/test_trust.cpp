#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sodium.h>

#include "quarnelith/log.hpp"
#include "quarnelith/testing/signer.hpp"
#include "quarnelith/trust.hpp"
#include "quarnelith/util.hpp"

namespace quarnelith {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

testing::SigningKey fixed_key(std::uint8_t fill) {
  std::array<std::uint8_t, 32> seed{};
  seed.fill(fill);
  return testing::signing_key_from_seed(seed);
}

std::string base64_of(std::vector<std::uint8_t> bytes) { return trust::encode_base64(bytes); }

TEST(Trust, DisplayDigestHexKeepsLeadingZerosAndByteOrder) {
  util::Sha256 digest{};
  for (std::size_t i = 0; i < digest.size(); ++i) digest[i] = static_cast<std::uint8_t>(i);
  EXPECT_EQ(trust::display_digest_hex(digest), "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f");
  EXPECT_EQ(trust::display_digest_hex(util::sha256(std::string_view())),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

TEST(Trust, StrictBase64) {
  struct Case {
    std::string text;
    bool ok;
    std::string decoded;
  };
  const std::vector<Case> cases = {
      {"", true, ""},
      {"Zg==", true, "f"},
      {"Zm8=", true, "fo"},
      {"Zm9v", true, "foo"},
      {"+/+/", true, "\xfb\xff\xbf"},
      {"Zg", false, ""},        // padding is required
      {"Zg=", false, ""},       // padding to a multiple of four
      {"Zm9v====", false, ""},  // padding where none belongs
      {"Zh==", false, ""},      // unused low bits set
      {"Zm8", false, ""},
      {"Zm 9v", false, ""},  // no white space anywhere
      {"Zm9v\n", false, ""},
      {" Zm9v", false, ""},
      {"-_-_", false, ""},      // the URL-safe alphabet is another variant
      {"Zg==Zg==", false, ""},  // padding only at the end
      {"Z===", false, ""},
  };
  for (const auto& c : cases) {
    auto decoded = trust::decode_base64_strict(c.text);
    EXPECT_EQ(decoded.has_value(), c.ok) << c.text;
    if (decoded && c.ok) {
      EXPECT_EQ(std::string(decoded->begin(), decoded->end()), c.decoded) << c.text;
    }
    if (!decoded) {
      EXPECT_FALSE(decoded.error().empty()) << c.text;
    }
  }
}

// The decoder must accept exactly what libsodium's strict decoder (padding required, no ignored
// characters) accepts, with the same bytes.
TEST(Trust, StrictBase64AgreesWithLibsodium) {
  ASSERT_GE(sodium_init(), 0);
  constexpr std::string_view kSymbols = "AQgw+/=- ";
  std::uint32_t state = 12345;
  auto next = [&state] {
    state = state * 1103515245u + 12345u;
    return state >> 16;
  };
  for (int round = 0; round < 200000; ++round) {
    std::string text(next() % 14, 'A');
    for (char& c : text) c = kSymbols[next() % kSymbols.size()];
    std::vector<unsigned char> expected(text.size() + 3);
    std::size_t length = 0;
    const bool sodium_ok = sodium_base642bin(expected.data(), expected.size(), text.data(), text.size(), nullptr,
                                             &length, nullptr, sodium_base64_VARIANT_ORIGINAL) == 0;
    auto decoded = trust::decode_base64_strict(text);
    ASSERT_EQ(decoded.has_value(), sodium_ok) << '"' << text << '"';
    if (sodium_ok) {
      expected.resize(length);
      ASSERT_EQ(*decoded, std::vector<std::uint8_t>(expected.begin(), expected.end())) << text;
    }
  }
}

// Long texts, as a manifest's payload is, are decoded sixteen symbols at a time: each symbol class
// edge and each byte outside the alphabet, put at every place of such a text, is decoded or
// refused as libsodium's strict decoder does.
TEST(Trust, LongBase64TextsAgreeWithLibsodium) {
  ASSERT_GE(sodium_init(), 0);
  std::vector<std::uint8_t> bytes(120);
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i * 37 + 11);
  constexpr std::string_view kChanges = "AZaz09+/=@[`{,:.-_ \n\x7f";
  // 64 to 160 symbols, with two, one or no '=' at the end.
  for (const std::size_t length : std::vector<std::size_t>{48, 61, 62, 63, 120}) {
    const std::string good = trust::encode_base64(std::span(bytes.data(), length));
    auto decoded = trust::decode_base64_strict(good);
    ASSERT_TRUE(decoded) << good;
    EXPECT_EQ(*decoded, std::vector<std::uint8_t>(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(length)));
    for (std::size_t at = 0; at < good.size(); ++at) {
      for (const char change : kChanges) {
        std::string text = good;
        text[at] = change;
        std::vector<unsigned char> expected(text.size());
        std::size_t size = 0;
        const bool sodium_ok = sodium_base642bin(expected.data(), expected.size(), text.data(), text.size(), nullptr,
                                                 &size, nullptr, sodium_base64_VARIANT_ORIGINAL) == 0;
        auto ours = trust::decode_base64_strict(text);
        ASSERT_EQ(ours.has_value(), sodium_ok) << text;
        if (sodium_ok) {
          expected.resize(size);
          ASSERT_EQ(*ours, std::vector<std::uint8_t>(expected.begin(), expected.end())) << text;
        }
      }
      // Non-ASCII bytes, which libsodium reads loosely, are never symbols.
      for (const char change : {'\x80', '\xc3', '\xff'}) {
        std::string text = good;
        text[at] = change;
        EXPECT_FALSE(trust::decode_base64_strict(text)) << at;
      }
    }
  }
}

TEST(Trust, KeyEntryChecksInOrder) {
  const auto key = fixed_key(7);
  const std::string b64 = key.public_key_base64();
  std::string upper_id = key.key_id;
  for (char& c : upper_id) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  ASSERT_NE(upper_id, key.key_id) << "the fixture's id needs a hex letter";
  // 32 bytes whose y has no square root for x: not a point (found by trial, checked below).
  std::vector<std::uint8_t> not_point(32, 0);
  not_point[0] = 2;
  ASSERT_FALSE(trust::is_curve_point(std::span<const std::uint8_t, 32>(not_point.data(), 32)));
  std::string flipped_bits = b64;
  {
    // 44 characters: the 43rd carries two unused low bits; set the lowest one.
    constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    flipped_bits[42] = kAlphabet[kAlphabet.find(flipped_bits[42]) ^ 1];
  }
  ASSERT_EQ(b64.size(), 44u);

  struct Case {
    std::string name;
    trust::KeyEntry entry;
    std::string detail;  // empty: accepted
  };
  const std::vector<Case> cases = {
      {"valid", {key.key_id, b64}, ""},
      {"missing padding", {key.key_id, b64.substr(0, 43)}, "key " + key.key_id + ": invalid length 43"},
      {"31 bytes", {key.key_id, base64_of(std::vector<std::uint8_t>(31, 1))}, "key " + key.key_id + ": not 32 bytes"},
      {"33 bytes", {key.key_id, base64_of(std::vector<std::uint8_t>(33, 1))}, "key " + key.key_id + ": not 32 bytes"},
      {"not a point", {key.key_id, base64_of(not_point)}, "key " + key.key_id + ": signature error"},
      {"upper-case id", {upper_id, b64}, "key " + upper_id + ": id does not match the key"},
      {"17-character id", {key.key_id + "0", b64}, "key " + key.key_id + "0: id does not match the key"},
      {"15-character id",
       {key.key_id.substr(0, 15), b64},
       "key " + key.key_id.substr(0, 15) + ": id does not match the key"},
      {"another key's id", {fixed_key(8).key_id, b64}, "key " + fixed_key(8).key_id + ": id does not match the key"},
      {"id of the base64 text",
       {util::hex_lower(util::sha256(b64)).substr(0, 16), b64},
       "key " + util::hex_lower(util::sha256(b64)).substr(0, 16) + ": id does not match the key"},
  };
  for (const auto& c : cases) {
    auto checked = trust::check_key_entry(c.entry);
    if (c.detail.empty()) {
      ASSERT_TRUE(checked) << c.name << ": " << checked.error().text();
      EXPECT_EQ(checked->key_id, key.key_id);
      EXPECT_EQ(checked->public_key, key.public_key);
      continue;
    }
    ASSERT_FALSE(checked) << c.name;
    EXPECT_EQ(checked.error().code, "internal") << c.name;
    EXPECT_EQ(checked.error().kind, ErrorKind::Internal) << c.name;
    EXPECT_EQ(checked.error().message, "Something went wrong inside the launcher.") << c.name;
    EXPECT_FALSE(checked.error().retryable) << c.name;
    EXPECT_EQ(checked.error().details, c.detail) << c.name;
  }
  auto bits = trust::check_key_entry({key.key_id, flipped_bits});
  ASSERT_FALSE(bits);
  EXPECT_THAT(bits.error().details, StartsWith("key " + key.key_id + ": invalid last symbol"));
}

TEST(Trust, SmallOrderKeyDecodesAsAPoint) {
  // The identity point: a valid encoding, refused only when a signature is checked against it.
  std::array<std::uint8_t, 32> identity{};
  identity[0] = 1;
  const trust::KeyEntry entry{trust::key_id_for(identity), trust::encode_base64(identity)};
  auto checked = trust::check_key_entry(entry);
  ASSERT_TRUE(checked) << checked.error().text();
  std::array<std::uint8_t, 64> forged{};
  forged[0] = 1;  // R = identity, S = 0: [S]B = R + [k]A holds for every message
  EXPECT_FALSE(trust::verify_ed25519(*checked, forged, std::span<const std::uint8_t>()));
}

TEST(Trust, NextBuiltinKeySkipsAndLogsEachBadEntryOnce) {
  const auto first = fixed_key(1);
  const auto second = fixed_key(2);
  const std::vector<trust::KeyEntry> table = {
      {"badbadbadbadbad0", "AAAA"},
      first.entry(),
      {first.key_id, second.public_key_base64()},
      second.entry(),
      first.entry(),  // a repeated id stays in the list; verification uses the first
  };
  log::Capture capture;
  std::span<const trust::KeyEntry> remaining(table);
  std::vector<trust::TrustedKey> keys;
  while (auto key = trust::next_builtin_key(remaining)) keys.push_back(*key);
  EXPECT_TRUE(remaining.empty());
  ASSERT_EQ(keys.size(), 3u);
  EXPECT_EQ(keys[0], first.trusted());
  EXPECT_EQ(keys[1], second.trusted());
  EXPECT_EQ(keys[2], first.trusted());
  EXPECT_THAT(capture.messages(log::Level::Error, "quarnelith_core::trust"),
              ::testing::ElementsAre("ignoring invalid built-in manifest key badbadbadbadbad0: Something went wrong "
                                     "inside the launcher. (internal): key badbadbadbadbad0: not 32 bytes",
                                     "ignoring invalid built-in manifest key " + first.key_id +
                                         ": Something went wrong inside the launcher. (internal): key " + first.key_id +
                                         ": id does not match the key"));
  EXPECT_FALSE(trust::next_builtin_key(remaining));
}

TEST(Trust, NoValidEntryFailsStartUp) {
  const std::vector<trust::KeyEntry> table = {{fixed_key(3).key_id, fixed_key(4).public_key_base64()}};
  log::Capture capture;
  auto keys = trust::load_trusted_keys(table);
  ASSERT_FALSE(keys);
  EXPECT_EQ(keys.error(), trust::no_trusted_keys_error());
  EXPECT_EQ(keys.error().code, "internal");
  EXPECT_EQ(keys.error().details, "no trusted manifest keys");
  EXPECT_FALSE(keys.error().retryable);
  EXPECT_FALSE(trust::load_trusted_keys({}));
}

TEST(Trust, BuiltInTableIsValid) {
  log::Capture capture;
  auto keys = trust::load_trusted_keys(trust::builtin_manifest_keys());
  ASSERT_TRUE(keys) << keys.error().text();
  EXPECT_EQ(keys->size(), trust::builtin_manifest_keys().size());
}

TEST(Trust, KeyTableSetting) {
  const auto table = trust::parse_key_table("aaaa:QUJD, bbbb:REVG==,cccc,,");
  ASSERT_EQ(table.size(), 3u);
  EXPECT_EQ(table[0].key_id, "aaaa");
  EXPECT_EQ(table[0].public_key, "QUJD");
  EXPECT_EQ(table[1].key_id, "bbbb");
  EXPECT_EQ(table[1].public_key, "REVG==");
  // A row without a key is kept, so that it fails its checks and shows in the log.
  EXPECT_EQ(table[2].key_id, "cccc");
  EXPECT_EQ(table[2].public_key, "");
  EXPECT_TRUE(trust::parse_key_table("").empty());
}

}  // namespace
}  // namespace quarnelith
