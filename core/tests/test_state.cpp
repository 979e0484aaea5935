/*
 * Checks how the record of installed builds is written, parsed, updated and loaded. Table tests
 * cover the JSON text, and a store fixture covers changes that must reach the file before they
 * reach memory. The loading tests plant a state.json and per-build markers in a temporary data
 * root, then check whether load_state uses the file, sets it aside, rebuilds it from the markers
 * or fails. The last group runs the same loading in a separate process and checks its exit status,
 * output and log. Many tests share sample_state() and its exact text, so the two have to change
 * together.
 */
#include "quarnelith/state.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "quarnelith/fsutil.hpp"
#include "quarnelith/log.hpp"
#include "quarnelith/testing/process.hpp"
#include "quarnelith/testing/temp_dir.hpp"

namespace quarnelith::state {
namespace {

using testing::TempDir;

const std::string kDigestA = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";
const std::string kDigestB = "ffeeddccbbaa99887766554433221100ffeeddccbbaa99887766554433221100";
const std::string kId = "3f2c1b9e-8a4d-4c6b-9e2f-0a1b2c3d4e5f";

// Version and time follow from seq: a seq of 7 gives version "1.2.7" and an installed_at of
// 1700000000007, the values found in kSampleBytes. The dir is passed separately, so that a marker
// can name a directory other than the one it lies in.
BuildRecord record(std::string dir, std::string channel, std::uint64_t seq, const std::string& digest = kDigestA) {
  return BuildRecord{std::move(dir),
                     std::move(channel),
                     "1.2." + std::to_string(seq),
                     seq,
                     *util::parse_sha256_hex(digest),
                     1'700'000'000'000 + static_cast<std::int64_t>(seq)};
}

StateFile sample_state() {
  StateFile state;
  state.install_id = kId;
  state.channel = "live";
  state.channels["live"] = ChannelState{record("1.2.7_7", "live", 7), record("1.2.5_5", "live", 5, kDigestB), 7};
  // This channel has no builds but still remembers a max_seq of 3, so the sample covers null
  // builds as well as full ones.
  state.channels["beta"] = ChannelState{std::nullopt, std::nullopt, 3};
  return state;
}

// The exact text for sample_state(): channels sorted, absent builds written as null, two-space
// indent and no newline at the end. It is the writer's expected output, the parser's input and the
// file that a failed update must leave untouched.
const std::string kSampleBytes = R"({
  "schema": 1,
  "install_id": "3f2c1b9e-8a4d-4c6b-9e2f-0a1b2c3d4e5f",
  "channel": "live",
  "channels": {
    "beta": {
      "installed": null,
      "previous": null,
      "max_seq": 3
    },
    "live": {
      "installed": {
        "dir": "1.2.7_7",
        "channel": "live",
        "version": "1.2.7",
        "seq": 7,
        "manifest_sha256": "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff",
        "installed_at": 1700000000007
      },
      "previous": {
        "dir": "1.2.5_5",
        "channel": "live",
        "version": "1.2.5",
        "seq": 5,
        "manifest_sha256": "ffeeddccbbaa99887766554433221100ffeeddccbbaa99887766554433221100",
        "installed_at": 1700000000005
      },
      "max_seq": 7
    }
  }
})";

TEST(SaveState, WritesTheExactBytes) {
  TempDir dir;
  ASSERT_TRUE(save_state(dir / "state.json", sample_state()));
  EXPECT_EQ(testing::read_file(dir / "state.json"), kSampleBytes);

  // This save goes over the file written above, so it also shows that a shorter state fully
  // replaces a longer one. An unset channel is written as null and not left out, and an empty map
  // stays on one line.
  StateFile empty;
  empty.install_id = kId;
  ASSERT_TRUE(save_state(dir / "state.json", empty));
  EXPECT_EQ(testing::read_file(dir / "state.json"),
            "{\n  \"schema\": 1,\n  \"install_id\": \"" + kId + "\",\n  \"channel\": null,\n  \"channels\": {}\n}");
}

TEST(SaveState, ChannelsInByteOrderAndStringsEscaped) {
  StateFile state;
  state.install_id = "a\"b\\c\n";
  // Names go in unsorted and must come out by byte value: "Zeta" first because Z (0x5A) is below a
  // (0x61), "alpha" before the longer "alpha-2", and the name starting with byte 0xC3 last.
  for (const char* name : {"live", "Zeta", "beta", "\xC3\xA9t\xC3\xA9", "alpha-2", "alpha"}) state.channels[name] = {};
  auto text = serialize_state_text(state);
  ASSERT_TRUE(text);
  std::vector<std::string> order;
  auto parsed = json::parse(*text);
  ASSERT_TRUE(parsed);
  // The order is taken from the parsed document's member list, which keeps the members as they
  // stood in the text.
  for (const auto& member : parsed->find("channels")->members) order.push_back(member.key);
  EXPECT_EQ(order, (std::vector<std::string>{"Zeta", "alpha", "alpha-2", "beta", "live", "\xC3\xA9t\xC3\xA9"}));
  EXPECT_NE(text->find(R"("install_id": "a\"b\\c\n")"), std::string::npos);
}

TEST(SaveState, TextThatCannotBeProducedIsInternal) {
  TempDir dir;
  StateFile state;
  state.install_id = kId;
  state.channel = "\xff";  // not UTF-8
  // The text cannot be serialized, so the save ends with "internal" instead of an I/O error and
  // leaves no state.json behind.
  auto saved = save_state(dir / "state.json", state);
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().code, "internal");
  EXPECT_FALSE(saved.error().details.empty());
  EXPECT_FALSE(std::filesystem::exists(dir / "state.json"));
}

TEST(BuildRecordText, IsTheSameObjectAsInsideTheState) {
  auto text = serialize_build_record_text(record("1.2.7_7", "live", 7));
  ASSERT_TRUE(text);
  // Keys and their order match a build nested in kSampleBytes; only the indentation differs. Build
  // markers hold this same text, so changing it affects recovery as well.
  EXPECT_EQ(*text, R"({
  "dir": "1.2.7_7",
  "channel": "live",
  "version": "1.2.7",
  "seq": 7,
  "manifest_sha256": "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff",
  "installed_at": 1700000000007
})");
  EXPECT_EQ(parse_build_record(*text), record("1.2.7_7", "live", 7));
}

TEST(ParseState, RoundTripOfTheWrittenForm) {
  // SaveState pins these same bytes as the writer's output, so the two tests together prove the
  // round trip in both directions.
  auto parsed = parse_state(kSampleBytes);
  ASSERT_TRUE(parsed) << parsed.error().text();
  EXPECT_EQ(*parsed, sample_state());
}

// A build record with one field replaced (the text of its JSON value).
std::string build_json(std::string_view field, std::string_view value) {
  const std::vector<std::pair<std::string_view, std::string>> fields = {{"dir", R"("d")"},
                                                                        {"channel", R"("live")"},
                                                                        {"version", R"("1.0.0")"},
                                                                        {"seq", "1"},
                                                                        {"manifest_sha256", '"' + kDigestA + '"'},
                                                                        {"installed_at", "5"}};
  std::string out = "{";
  for (const auto& [name, text] : fields) {
    // The text starts as a lone brace, so a size above 1 means that a member has already been
    // written and a comma is due.
    if (out.size() > 1) out += ",";
    // The replacement goes in as raw JSON, so string values need their own quotes while numbers
    // and null do not. This is what lets a case plant a wrong type.
    out += fmt::format(R"("{}":{})", name, name == field ? std::string(value) : text);
  }
  return out + "}";
}

std::string state_with_installed(const std::string& installed) {
  // The id "x" is not a valid install id, but parse_state does not check that. Only loading does,
  // so these texts can fail solely for what is inside the build record.
  return R"({"install_id":"x","channels":{"live":{"installed":)" + installed + "}}}";
}

// One text that parse_state must refuse. The message is compared for equality, so any rewording in
// the reader shows up here.
struct RefusedCase {
  std::string name;
  std::string text;
  std::string message;  // without position
};

// A repeated key is reported as soon as it is met, before missing fields are considered:
// {"seq":1,"seq":2} also lacks a dir, yet the duplicate is what gets named. Missing fields are
// reported in record order, so {"dir":"d"} complains about channel. A build's dir must be one
// ordinary path component, which rules out the empty name, dot, dot-dot, slashes and NUL.
TEST(ParseState, RefusedFiles) {
  // Kept apart because its position is checked as well. The first key fills columns 2 to 13 and
  // the repeated one columns 30 to 41, and the reader reports the column of the closing quote, 41.
  const std::string dup_top = R"({"install_id":"a","schema":1,"install_id":"b"})";
  // For a short array the reported length is the index of the first required element that is
  // missing. Both [] and [1] say 1, because the schema at index 0 may be absent but the install_id
  // at index 1 may not. A build array of two elements stops at index 2, its version.
  const std::vector<RefusedCase> cases = {
      {"empty", "", "EOF while parsing a value"},
      {"empty object", "{}", "missing field `install_id`"},
      {"duplicate top-level key", dup_top, "duplicate field `install_id`"},
      {"duplicate in channel", R"({"install_id":"x","channels":{"live":{"max_seq":1,"max_seq":2}}})",
       "duplicate field `max_seq`"},
      {"duplicate installed", R"({"install_id":"x","channels":{"live":{"installed":null,"installed":null}}})",
       "duplicate field `installed`"},
      {"duplicate in build record", state_with_installed(R"({"seq":1,"seq":2})"), "duplicate field `seq`"},
      {"uppercase digest",
       state_with_installed(build_json("manifest_sha256", '"' + std::string(kDigestA).replace(10, 1, "A") + '"')),
       "expected 64 lowercase hex chars"},
      {"63-char digest", state_with_installed(build_json("manifest_sha256", '"' + kDigestA.substr(1) + '"')),
       "expected 64 lowercase hex chars"},
      {"65-char digest", state_with_installed(build_json("manifest_sha256", '"' + kDigestA + "0\"")),
       "expected 64 lowercase hex chars"},
      {"missing build field", state_with_installed(R"({"dir":"d"})"), "missing field `channel`"},
      {"short state array", "[1]", "invalid length 1, expected struct StateFile with 4 elements"},
      {"empty state array", "[]", "invalid length 1, expected struct StateFile with 4 elements"},
      {"short build array", state_with_installed(R"(["d","live"])"),
       "invalid length 2, expected struct BuildRecord with 6 elements"},
      {"long state array", R"([1,"x",null,{},5])", "trailing characters"},
      {"second document", R"({"install_id":"x"} {"install_id":"y"})", "trailing characters"},
      {"null schema", R"({"install_id":"x","schema":null})", "invalid type: null, expected u32"},
      {"schema too large", R"({"install_id":"x","schema":4294967296})",
       "invalid value: integer `4294967296`, expected u32"},
      {"null channels", R"({"install_id":"x","channels":null})", "invalid type: null, expected a map"},
      {"null max_seq", R"({"install_id":"x","channels":{"live":{"max_seq":null}}})",
       "invalid type: null, expected u64"},
      {"negative seq", state_with_installed(build_json("seq", "-1")), "invalid value: integer `-1`, expected u64"},
      {"float seq", state_with_installed(build_json("seq", "1.0")), "invalid type: floating point `1.0`, expected u64"},
      {"null build field", state_with_installed(build_json("version", "null")),
       "invalid type: null, expected a string"},
      {"numeric install id", R"({"install_id":5})", "invalid type: integer `5`, expected a string"},
      {"empty dir", state_with_installed(build_json("dir", R"("")")), R"(invalid build directory name "")"},
      {"dot dir", state_with_installed(build_json("dir", R"(".")")), R"(invalid build directory name ".")"},
      {"dot-dot dir", state_with_installed(build_json("dir", R"("..")")), R"(invalid build directory name "..")"},
      {"dir with slash", state_with_installed(build_json("dir", R"("../x")")),
       R"(invalid build directory name "../x")"},
      {"dir absolute", state_with_installed(build_json("dir", R"("/tmp")")), R"(invalid build directory name "/tmp")"},
      {"dir with NUL", state_with_installed(build_json("dir", R"("a\u0000b")")),
       R"(invalid build directory name "a\0b")"},
  };
  for (const auto& c : cases) {
    auto parsed = parse_state(c.text);
    ASSERT_FALSE(parsed) << c.name;
    EXPECT_EQ(parsed.error().message, c.message) << c.name << ": " << c.text;
  }
  // Positions come with the message where the reader has one.
  EXPECT_EQ(parse_state(dup_top).error().text(), "duplicate field `install_id` at line 1 column 41");
}

TEST(ParseState, AcceptedVariants) {
  // Whitespace around the document is fine, although a second document after it is refused.
  // Unknown keys are skipped together with whatever is nested in them.
  auto defaults = parse_state(R"( {"install_id":"x","extra":{"deep":[1,2]},"channels":{"live":{}}} )"
                              "\n\t\r");
  ASSERT_TRUE(defaults) << defaults.error().text();
  EXPECT_EQ(defaults->schema, 1u);
  EXPECT_EQ(defaults->channel, std::nullopt);
  // An empty channel object equals a default ChannelState, so its builds and max_seq may all be
  // left out.
  EXPECT_EQ(defaults->channels.at("live"), ChannelState{});
  // Unknown keys are not kept, so the next save drops them.
  EXPECT_EQ(serialize_state_text(*defaults)->find("extra"), std::string::npos);

  // A schema number other than 1 is neither refused nor reset; it is kept and written back by the
  // next save.
  auto schema7 = parse_state(R"({"schema":7,"install_id":"x","channel":null})");
  ASSERT_TRUE(schema7);
  EXPECT_EQ(schema7->schema, 7u);
  EXPECT_NE(serialize_state_text(*schema7)->find("\"schema\": 7,"), std::string::npos);

  // Channel names are map keys, and a repeated one is not an error, unlike a repeated field of a
  // record. The last entry replaces the earlier one, which gives a max_seq of 2.
  auto twice = parse_state(R"({"install_id":"x","channels":{"live":{"max_seq":1},"live":{"max_seq":2}}})");
  ASSERT_TRUE(twice);
  EXPECT_EQ(twice->channels.at("live").max_seq, 2u);

  // Positional order for a build is dir, channel, version, seq, digest and installed_at. The -20
  // shows that installed_at is signed, whereas a negative seq is refused.
  const std::string positional_build = R"(["d","live","1.0.0",4,")" + kDigestA + R"(",-20])";
  // The outer array holds schema, install_id, channel and channels, and each channel's array holds
  // installed, previous and max_seq.
  auto positional = parse_state(R"([7,"x","beta",{"live":[)" + positional_build + R"(,null,9]}])");
  ASSERT_TRUE(positional) << positional.error().text();
  EXPECT_EQ(positional->schema, 7u);
  EXPECT_EQ(positional->channel, "beta");
  const ChannelState& live = positional->channels.at("live");
  ASSERT_TRUE(live.installed);
  EXPECT_EQ(live.installed->installed_at, -20);
  EXPECT_EQ(live.installed->seq, 4u);
  EXPECT_EQ(live.previous, std::nullopt);
  EXPECT_EQ(live.max_seq, 9u);

  // The channel and channels elements may be missing from the end of the array; only the first two
  // are given here.
  auto short_array = parse_state(R"([3,"x"])");
  ASSERT_TRUE(short_array);
  EXPECT_EQ(short_array->schema, 3u);
  EXPECT_TRUE(short_array->channels.empty());

  // Names that look like paths are fine as long as they are one component.
  auto odd_dir = parse_state(state_with_installed(build_json("dir", R"("...")")));
  ASSERT_TRUE(odd_dir);
  EXPECT_EQ(odd_dir->channels.at("live").installed->dir, "...");
}

TEST(Sha256Hex, Codec) {
  const util::Sha256 digest = *util::parse_sha256_hex(kDigestA);
  EXPECT_EQ(serialize_sha256_hex(digest), kDigestA);
  // The decoder takes a parsed JSON value and not plain text, so the digest is quoted and parsed
  // first.
  auto value = json::parse('"' + kDigestA + '"');
  ASSERT_TRUE(value);
  EXPECT_EQ(deserialize_sha256_hex(*value), digest);
}

// Starts each test with the same sample state in memory and on disk, so any later difference comes
// from the call under test.
struct StoreFixture : ::testing::Test {
  // The member order matters: path is built from dir and store from path, and members are
  // initialised in the order they are declared.
  TempDir dir;
  std::filesystem::path path = dir / "state.json";
  StateStore store{path, sample_state()};

  void SetUp() override { ASSERT_TRUE(save_state(path, sample_state())); }
};

TEST_F(StoreFixture, AccessorsCopy) {
  EXPECT_EQ(clone_state(store), sample_state());
  EXPECT_EQ(install_id(store), kId);
  EXPECT_EQ(installed_build(store, "live"), record("1.2.7_7", "live", 7));
  EXPECT_EQ(installed_build(store, "beta"), std::nullopt);  // record without installed build
  // Channel names are matched by exact case, and an unknown channel simply has no build; it is not
  // an error.
  EXPECT_EQ(installed_build(store, "LIVE"), std::nullopt);
  EXPECT_EQ(installed_build(store, "nightly"), std::nullopt);
}

TEST_F(StoreFixture, UpdateSavesThenSwaps) {
  ASSERT_TRUE(update_state(store, [](StateFile& state) { state.channel = "beta"; }));
  EXPECT_EQ(clone_state(store).channel, "beta");
  // The file is parsed again and compared whole with the store's copy, so saving one state while
  // keeping a different one in memory would fail here.
  auto on_disk = parse_state(*testing::read_file(path));
  ASSERT_TRUE(on_disk);
  EXPECT_EQ(*on_disk, clone_state(store));
}

TEST_F(StoreFixture, FailedUpdateLeavesFileAndMemory) {
  // Declared outside the block so that the file size limit is lifted before the checks run and
  // read the files again.
  Status updated;
  {
    // The state's text is far longer than 16 bytes, so writing it fails with error 27, EFBIG on
    // Linux.
    testing::FileSizeLimit limit(16);
    updated = update_state(store, [](StateFile& state) {
      state.channel = "beta";
      state.channels.erase("live");
    });
  }
  ASSERT_FALSE(updated);
  EXPECT_EQ(updated.error().details, path.string() + ": File too large (os error 27)");
  // Neither the new channel nor the erased "live" entry shows in memory. The callback's edits
  // therefore may not take hold until the save has succeeded.
  EXPECT_EQ(clone_state(store), sample_state());
  EXPECT_EQ(testing::read_file(path), kSampleBytes);
}

TEST(InstallId, AcceptedForms) {
  // Four forms pass, in either case: hyphenated, 32 plain digits, hyphenated within braces, and
  // hyphenated after "urn:uuid:". Braces or the prefix around 32 plain digits are refused, as are
  // hyphens anywhere but after digits 8, 12, 16 and 20.
  const std::vector<std::pair<std::string, bool>> cases = {
      {"3f2c1b9e-8a4d-4c6b-9e2f-0a1b2c3d4e5f", true},
      {"3F2C1B9E-8A4D-4C6B-9E2F-0A1B2C3D4E5F", true},
      {"3f2c1b9e8a4d4c6b9e2f0a1b2c3d4e5f", true},
      {"{3F2C1B9E-8a4d-4c6b-9e2f-0a1b2c3d4e5f}", true},
      {"urn:uuid:3f2c1b9e-8a4d-4c6b-9e2f-0a1b2c3d4e5f", true},
      {"URN:UUID:3f2c1b9e-8a4d-4c6b-9e2f-0a1b2c3d4e5f", true},
      {"00000000-0000-0000-0000-000000000000", true},  // version and variant are not examined
      {"", false},
      {"abc", false},
      {"3f2c1b9e-8a4d-4c6b-9e2f-0a1b2c3d4e5", false},
      {"3f2c1b9e-8a4d-4c6b-9e2f-0a1b2c3d4e5g", false},
      {"3f2c1b9e8-a4d-4c6b-9e2f-0a1b2c3d4e5f", false},
      {"3f2c1b9e-8a4d-4c6b-9e2f_0a1b2c3d4e5f", false},
      {"{3f2c1b9e-8a4d-4c6b-9e2f-0a1b2c3d4e5f", false},
      {"(3f2c1b9e-8a4d-4c6b-9e2f-0a1b2c3d4e5f)", false},
      {"urn:uuid:3f2c1b9e8a4d4c6b9e2f0a1b2c3d4e5f", false},
      {"uuid:3f2c1b9e-8a4d-4c6b-9e2f-0a1b2c3d4e5f", false},
      {" 3f2c1b9e-8a4d-4c6b-9e2f-0a1b2c3d4e5f", false},
      {"3f2c1b9e8a4d4c6b9e2f0a1b2c3d4e5", false},
      {"{3f2c1b9e8a4d4c6b9e2f0a1b2c3d4e5f}", false},
  };
  for (const auto& [text, valid] : cases) EXPECT_EQ(is_valid_install_id(text), valid) << text;
}

TEST(InstallId, NewIdsAreLowercaseVersion4) {
  // The 4 that opens the third group is the UUID version, and 8, 9, a or b at the start of the
  // fourth is the variant. New ids must have both, although is_valid_install_id does not ask for
  // them.
  const std::regex shape("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  const std::string a = new_install_id();
  EXPECT_TRUE(std::regex_match(a, shape)) << a;
  EXPECT_NE(a, new_install_id());
}

// ---- Loading and recovery ----

struct LoadFixture : ::testing::Test {
  // The fixture creates a builds directory but no state.json, so a test that plants nothing sees a
  // first start. The capture lives as long as the fixture, so a test can also assert that loading
  // logged nothing. The first three members depend on each other in declaration order.
  TempDir dir;
  DataLayout layout = DataLayout::under(dir.path());
  std::filesystem::path state_path = layout.root / "state.json";
  log::Capture capture;

  void SetUp() override { std::filesystem::create_directories(layout.builds); }

  // Plants a finished build's marker at builds/<entry>/.quarnelith/build.json. The entry and the
  // record's own dir are independent, which lets a test make them disagree.
  void marker(const std::string& entry, BuildRecord build) {
    std::filesystem::create_directories(layout.builds / entry / ".quarnelith");
    testing::write_file(layout.builds / entry / ".quarnelith/build.json", *serialize_build_record_text(build));
  }
  // The target tells the sources apart: quarnelith_core::fsutil reports files set aside as
  // corrupt, and quarnelith_core::state reports recovered channels.
  std::vector<std::string> warnings(std::string_view target) const {
    return capture.messages(log::Level::Warn, target);
  }
  // Each call loads from disk into a new store and returns a copy of its state, so calling it
  // twice acts as two starts. A failed load is recorded without ending the test, and the empty
  // state returned makes the later checks fail too.
  StateFile load() {
    auto store = load_state(layout);
    if (!store) ADD_FAILURE() << store.error().text();
    return store ? clone_state(*store) : StateFile{};
  }
  std::vector<std::string> root_names() const {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(layout.root)) names.push_back(e.path().filename());
    // Directory iteration has no defined order, so the names are sorted before they are compared.
    std::sort(names.begin(), names.end());
    return names;
  }
};

TEST_F(LoadFixture, FirstStartWritesANewState) {
  auto store = load_state(layout);
  ASSERT_TRUE(store);
  EXPECT_EQ(store->path(), state_path);
  const StateFile state = clone_state(*store);
  // The id is new on every first start, so only its shape can be checked. It is then put into the
  // expected bytes of the whole file.
  EXPECT_TRUE(std::regex_match(state.install_id,
                               std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")));
  EXPECT_EQ(testing::read_file(state_path), "{\n  \"schema\": 1,\n  \"install_id\": \"" + state.install_id +
                                                "\",\n  \"channel\": null,\n  \"channels\": {}\n}");
  EXPECT_TRUE(capture.records().empty());
}

TEST_F(LoadFixture, SecondStartWritesNothingAndKeepsTheId) {
  const std::string id = load().install_id;
  // The struct keyword is needed because the function stat hides the type of the same name.
  struct stat before {};
  ASSERT_EQ(::stat(state_path.c_str(), &before), 0);
  EXPECT_EQ(load().install_id, id);
  struct stat after {};
  ASSERT_EQ(::stat(state_path.c_str(), &after), 0);
  EXPECT_EQ(before.st_ino, after.st_ino);  // a save would have renamed a new file into place
}

TEST_F(LoadFixture, ValidStateIsUsedUnchanged) {
  // This marker describes a build that the state file does not list. As long as state.json is
  // usable the markers are not merged in, so the channels stay empty.
  marker("1.2.9_9", record("ignored", "live", 9));
  // The text differs on purpose from what a save would write: a braced uppercase id, another key
  // order and an unknown key. Finding the same bytes afterwards proves that loading did not
  // rewrite the file.
  const std::string text = R"({"install_id":"{3F2C1B9E-8A4D-4C6B-9E2F-0A1B2C3D4E5F}","schema":3,"channels":{},"x":1})";
  testing::write_file(state_path, text);
  const StateFile state = load();
  EXPECT_EQ(state.install_id, "{3F2C1B9E-8A4D-4C6B-9E2F-0A1B2C3D4E5F}");
  EXPECT_EQ(state.schema, 3u);
  EXPECT_TRUE(state.channels.empty());
  EXPECT_EQ(testing::read_file(state_path), text);
  EXPECT_TRUE(capture.records().empty());
}

TEST_F(LoadFixture, InvalidInstallIdDropsTheStateSilently) {
  marker("1.2.5_5", record("1.2.5_5", "live", 5));
  // This parses well, but "abc" is not a valid install id. The whole file is then given up,
  // including the selected channel and beta's max_seq of 40, and the state is rebuilt from the
  // markers under a new id. Since the text was not damaged, nothing is set aside.
  testing::write_file(state_path, R"({"install_id":"abc","channel":"beta","channels":{"beta":{"max_seq":40}}})");
  const StateFile state = load();
  EXPECT_TRUE(is_valid_install_id(state.install_id));
  EXPECT_EQ(state.channel, std::nullopt);
  EXPECT_EQ(state.channels.count("beta"), 0u);
  EXPECT_EQ(state.channels.at("live").installed->dir, "1.2.5_5");
  EXPECT_EQ(root_names(), (std::vector<std::string>{"builds", "state.json"}));  // no corrupt- copy
  EXPECT_EQ(parse_state(*testing::read_file(state_path)), state);
  EXPECT_TRUE(warnings("quarnelith_core::fsutil").empty());
}

TEST_F(LoadFixture, DamagedStateIsSetAsideAndRebuilt) {
  testing::write_file(state_path, R"({"install_id":"3f2c1b9e-8a4d-4c6b-9e2f-0a1b2c3d4e5f","install_id":"x"})");
  marker("1.0.0_1", record("1.0.0_1", "live", 1));
  const StateFile state = load();
  // The first of the two ids in the damaged text is kId, which is valid. It is still not reused,
  // because nothing is taken from a file that fails to parse.
  EXPECT_NE(state.install_id, kId);
  EXPECT_EQ(state.channels.at("live").max_seq, 1u);
  auto names = root_names();
  // The sorted names are builds, the set-aside copy and state.json; "state.corrupt-" sorts before
  // "state.json" because c comes before j.
  ASSERT_EQ(names.size(), 3u);
  EXPECT_TRUE(names[1].starts_with("state.corrupt-")) << names[1];
  EXPECT_EQ(names[2], "state.json");
  ASSERT_EQ(warnings("quarnelith_core::fsutil").size(), 1u);
  EXPECT_TRUE(warnings("quarnelith_core::fsutil")[0].starts_with(
      state_path.string() + " is corrupt (duplicate field `install_id` at line 1 column "));
}

// Markers are grouped by channel and ranked by seq. Live has 5 and 7, so B becomes installed, A
// previous and max_seq 7; beta has a single build and therefore no previous one. The selected
// channel stays unset, as no marker records it.
TEST_F(LoadFixture, RecoveryGroupsSortsAndWarns) {
  marker("A", record("A", "live", 5));
  marker("B", record("B", "live", 7));
  marker("C", record("C", "beta", 3));
  const StateFile state = load();
  ASSERT_EQ(state.channels.size(), 2u);
  EXPECT_EQ(state.channels.at("beta"), (ChannelState{record("C", "beta", 3), std::nullopt, 3}));
  EXPECT_EQ(state.channels.at("live"), (ChannelState{record("B", "live", 7), record("A", "live", 5), 7}));
  EXPECT_EQ(state.channel, std::nullopt);
  // One warning per channel, in channel name order. The comparison covers the sequence, so beta
  // has to come before live.
  EXPECT_EQ(warnings("quarnelith_core::state"),
            (std::vector<std::string>{R"(recovered state for channel beta: Some("C"))",
                                      R"(recovered state for channel live: Some("B"))"}));
}

TEST_F(LoadFixture, OnlyTheTwoHighestAreKept) {
  marker("x9", record("x9", "live", 9));
  marker("x2", record("x2", "live", 2));
  marker("x8", record("x8", "live", 8));
  // Of the seqs 9, 2 and 8, the two highest fill installed and previous, and the build with seq 2
  // gets no place in the state.
  const ChannelState live = load().channels.at("live");
  EXPECT_EQ(live.installed->dir, "x9");
  EXPECT_EQ(live.previous->dir, "x8");
  EXPECT_EQ(live.max_seq, 9u);
}

TEST_F(LoadFixture, DirectoryNameWinsOverTheMarkersDir) {
  // The recovered record takes the name of the directory it was found in, so it refers to an entry
  // that exists even when the marker says otherwise.
  marker("Y", record("X", "live", 1));
  marker("Q \"quoted\"", record("../../escape", "beta", 1));  // the marker's own dir is never used
  const StateFile state = load();
  EXPECT_EQ(state.channels.at("live").installed->dir, "Y");
  EXPECT_EQ(state.channels.at("beta").installed->dir, "Q \"quoted\"");
  // Beta sorts before live, so its warning is the first. Quotes inside the directory name are
  // escaped in the message.
  EXPECT_EQ(warnings("quarnelith_core::state")[0], R"(recovered state for channel beta: Some("Q \"quoted\""))");
}

TEST_F(LoadFixture, SkipsDotNamesFilesAndUnreadableMarkers) {
  // The marker itself is valid and its seq of 50 would beat every other build, so the result
  // depends on names with a leading dot being skipped.
  marker(".hidden", record(".hidden", "live", 50));
  marker("good", record("good", "live", 1));
  testing::write_file(layout.builds / "plain-file", "x");
  std::filesystem::create_directories(layout.builds / "no-marker");
  // A directory where the marker file belongs cannot be read as a file. Like a missing marker, it
  // makes recovery pass over the build without a quarantine or an fsutil warning.
  std::filesystem::create_directories(layout.builds / "marker-is-dir/.quarnelith/build.json");
  const StateFile state = load();
  EXPECT_EQ(state.channels.size(), 1u);
  EXPECT_EQ(state.channels.at("live").installed->dir, "good");
  EXPECT_EQ(state.channels.at("live").previous, std::nullopt);
  EXPECT_TRUE(warnings("quarnelith_core::fsutil").empty());
}

TEST_F(LoadFixture, DamagedMarkerIsSetAside) {
  marker("bad", record("bad", "live", 9));
  const auto marker_path = layout.builds / "bad/.quarnelith/build.json";
  std::string text = *testing::read_file(marker_path);
  // Only the first digit of the digest becomes an uppercase A; the length stays 64. The JSON is
  // still well formed, and the damage lies in the value alone.
  text.replace(text.find(kDigestA), 1, "A");
  testing::write_file(marker_path, text);
  marker("good", record("good", "live", 1));

  const StateFile state = load();
  // The damaged marker had the higher seq, 9 against 1, so it would have been installed had it
  // been accepted. One bad marker does not stop the recovery of the others.
  EXPECT_EQ(state.channels.at("live").installed->dir, "good");
  EXPECT_EQ(state.channels.at("live").previous, std::nullopt);
  EXPECT_FALSE(std::filesystem::exists(marker_path));
  std::vector<std::string> moved;
  // The copy stays beside its origin in the build's own .quarnelith directory, where it is the
  // only entry left.
  for (const auto& e : std::filesystem::directory_iterator(layout.builds / "bad/.quarnelith")) {
    moved.push_back(e.path().filename());
  }
  ASSERT_EQ(moved.size(), 1u);
  EXPECT_TRUE(moved[0].starts_with("build.corrupt-")) << moved[0];
  ASSERT_EQ(warnings("quarnelith_core::fsutil").size(), 1u);
  EXPECT_NE(warnings("quarnelith_core::fsutil")[0].find("(expected 64 lowercase hex chars at line "),
            std::string::npos);
}

TEST_F(LoadFixture, EqualSeqKeepsListingOrder) {
  marker("first", record("first", "live", 4));
  marker("second", record("second", "live", 4));
  // The file system decides the listing order, so the test reads it first and expects the load to
  // agree. Builds with equal seq must keep that order, which calls for a stable ranking. Loading
  // adds nothing to the builds directory that could change the listing in between.
  std::vector<std::string> listed;
  for (const auto& e : std::filesystem::directory_iterator(layout.builds)) listed.push_back(e.path().filename());
  const ChannelState live = load().channels.at("live");
  EXPECT_EQ(live.installed->dir, listed[0]);
  EXPECT_EQ(live.previous->dir, listed[1]);
}

TEST_F(LoadFixture, MissingBuildsStillSaves) {
  // Removing the empty directory must not make the load fail: no builds directory means no builds
  // to recover, and a new state is still saved.
  std::filesystem::remove(layout.builds);
  const StateFile state = load();
  EXPECT_TRUE(state.channels.empty());
  EXPECT_TRUE(std::filesystem::exists(state_path));
}

// What another process left in state.json replaces the store's copy; without a usable file the
// markers rebuild it, keeping this run's id; a file that cannot be read changes nothing.
TEST_F(LoadFixture, ReloadTakesWhatTheFileHoldsNow) {
  auto store = load_state(layout);
  ASSERT_TRUE(store);
  ASSERT_TRUE(update_state(*store, [](StateFile& state) { state.channel = "live"; }));
  const std::string id = clone_state(*store).install_id;

  StateFile other = clone_state(*store);
  other.channels["beta"].installed = record("2.0.0_5", "beta", 5);
  other.channels["beta"].max_seq = 5;
  // Saving straight to the path bypasses the store, just as another process would. The store keeps
  // its older copy until reload_state runs.
  ASSERT_TRUE(save_state(state_path, other));
  ASSERT_TRUE(reload_state(*store, layout.builds));
  EXPECT_EQ(clone_state(*store), other);

  std::filesystem::remove(state_path);
  marker("1.0.0_1", record("1.0.0_1", "live", 1));
  ASSERT_TRUE(reload_state(*store, layout.builds));
  StateFile rebuilt = clone_state(*store);
  // The id and the selected channel come from the store's memory, as no marker holds them. The
  // channels come from the markers alone, so the beta entry that the removed file held is gone.
  EXPECT_EQ(rebuilt.install_id, id);
  EXPECT_EQ(rebuilt.channel, "live");
  EXPECT_EQ(rebuilt.channels.size(), 1u);
  EXPECT_EQ(rebuilt.channels.at("live").installed->dir, "1.0.0_1");
  // The rebuilt state is written to disk too, so file and memory agree again.
  EXPECT_EQ(parse_state(*testing::read_file(state_path)), rebuilt);

  std::filesystem::remove(state_path);
  // A directory at the file's path makes the read itself fail. That is neither a missing nor a
  // damaged file, so no rebuild happens and the copy in memory stays as it was.
  std::filesystem::create_directory(state_path);
  auto failed = reload_state(*store, layout.builds);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().details, state_path.string() + ": Is a directory (os error 21)");
  EXPECT_EQ(clone_state(*store), rebuilt);
}

TEST_F(LoadFixture, StateThatIsADirectoryFails) {
  std::filesystem::create_directory(state_path);
  auto store = load_state(layout);
  ASSERT_FALSE(store);
  // A state that cannot be read must end the load with an error. Treating it as a first start
  // would give the installation a new id although its old state may still exist.
  EXPECT_EQ(store.error().code, "io");
  EXPECT_EQ(store.error().details, state_path.string() + ": Is a directory (os error 21)");
}

TEST_F(LoadFixture, UnwritableRootFailsWithTheSaveError) {
  ::chmod(dir.path().c_str(), 0755);
  // With mode 0755 an unprivileged user can enter the directory but cannot create files in it. The
  // returned number tells which check failed: 1 for a load that succeeded, 2 for the wrong code, 3
  // for the wrong details.
  auto result = testing::run_unprivileged([&] {
    auto store = load_state(layout);
    if (store) return 1;
    if (store.error().code != "permission_denied") return 2;
    // The details name state.json itself, the path a caller knows.
    if (store.error().details != state_path.string() + ": Permission denied (os error 13)") return 3;
    return 0;
  });
  if (!result) GTEST_SKIP() << "needs root to load as an unprivileged user";
  EXPECT_EQ(*result, 0);
  EXPECT_FALSE(std::filesystem::exists(state_path));
}

TEST_F(LoadFixture, UnreadableStateFailsAndIsNotMoved) {
  // An empty object would count as damaged if it could be read, since install_id is missing. The
  // directory is made writable for everyone, so a rename would be possible as well. The file
  // staying in place therefore shows that a failed read is not treated as damage.
  testing::write_file(state_path, "{}");
  ::chmod(state_path.c_str(), 0);
  ::chmod(dir.path().c_str(), 0777);
  auto result = testing::run_unprivileged([&] {
    auto store = load_state(layout);
    if (store) return 1;
    if (store.error().details != state_path.string() + ": Permission denied (os error 13)") return 2;
    return 0;
  });
  if (!result) GTEST_SKIP() << "needs root to load as an unprivileged user";
  EXPECT_EQ(*result, 0);
  EXPECT_EQ(root_names(), (std::vector<std::string>{"builds", "state.json"}));
}

TEST(ReadBuildRecord, MissingParsedAndDamaged) {
  TempDir dir;
  // The result has two layers: the outer one reports a failed read, and the inner one is empty
  // when there is no usable record. A missing file is thus a success without a record.
  EXPECT_EQ(fsutil::read_build_record(dir / "build.json").value(), std::nullopt);
  testing::write_file(dir / "build.json", *serialize_build_record_text(record("d", "live", 3)));
  EXPECT_EQ(fsutil::read_build_record(dir / "build.json").value(), record("d", "live", 3));
  // A marker's own `dir` is never used as a path, so it is not checked.
  auto odd = record("..", "live", 3);
  testing::write_file(dir / "build.json", *serialize_build_record_text(odd));
  EXPECT_EQ(fsutil::read_build_record(dir / "build.json").value(), odd);

  testing::write_file(dir / "build.json", R"({"dir":"d","channel":"live","dir":"e"})");
  log::Capture capture;
  // A damaged marker gives the same empty result as a missing one. What sets it apart is that the
  // file is gone from its place and a warning gives the reason.
  EXPECT_EQ(fsutil::read_build_record(dir / "build.json").value(), std::nullopt);
  EXPECT_FALSE(std::filesystem::exists(dir / "build.json"));
  EXPECT_NE(capture.messages(log::Level::Warn)[0].find("(duplicate field `dir` at line 1 column "), std::string::npos);
}

// ---- qcore state-load ----

testing::ProcessResult state_load(const std::filesystem::path& root) {
  // Runs the real program, whose path is set at build time, and returns its exit status and both
  // output streams.
  return testing::run_process({QUARNELITH_QCORE_PATH, "state-load", root.string()});
}

TEST(QcoreStateLoad, CreatesTheLayoutRecoversAndPrintsTheFile) {
  TempDir dir;
  const auto root = dir / "root";
  const auto builds = root / "builds";
  for (const auto& [entry, build] : std::vector<std::pair<std::string, BuildRecord>>{
           {"A", record("A", "live", 5)}, {"B", record("B", "live", 7)}, {"C", record("C", "beta", 3)}}) {
    std::filesystem::create_directories(builds / entry / ".quarnelith");
    testing::write_file(builds / entry / ".quarnelith/build.json", *serialize_build_record_text(build));
  }
  // The text breaks off after the colon and a space, which is 15 characters. That is the column in
  // the message expected further down.
  testing::write_file(root / "state.json", "{\"install_id\": ");

  const auto result = state_load(root);
  ASSERT_EQ(result.status, 0) << result.out << result.err;
  // The test itself made only builds, so the other directories, including the nested
  // logs/instances, must come from the command.
  for (const char* sub : {"builds", "staging", "data", "logs/instances", "cache"}) {
    EXPECT_TRUE(std::filesystem::is_directory(root / sub)) << sub;
  }
  const auto written = testing::read_file(root / "state.json");
  ASSERT_TRUE(written);
  // Standard output carries the saved file's text plus one newline, since the file does not end
  // with one. Log lines go to standard error and so do not mix with it.
  EXPECT_EQ(result.out, *written + "\n");
  auto state = parse_state(*written);
  ASSERT_TRUE(state);
  EXPECT_EQ(state->channels.at("live"), (ChannelState{record("B", "live", 7), record("A", "live", 5), 7}));
  EXPECT_EQ(state->channels.at("beta"), (ChannelState{record("C", "beta", 3), std::nullopt, 3}));
  EXPECT_NE(result.err.find("is corrupt (EOF while parsing a value at line 1 column 15)"), std::string::npos)
      << result.err;
  const auto beta = result.err.find(R"(recovered state for channel beta: Some("C"))");
  const auto live = result.err.find(R"(recovered state for channel live: Some("B"))");
  ASSERT_NE(beta, std::string::npos) << result.err;
  ASSERT_NE(live, std::string::npos) << result.err;
  // Found positions stand in for order here: the warning for beta must come before the one for
  // live, as in the in-process recovery test.
  EXPECT_LT(beta, live);

  // Loaded again: the same file, nothing rebuilt.
  const auto again = state_load(root);
  EXPECT_EQ(again.status, 0);
  EXPECT_EQ(again.out, result.out);
  EXPECT_EQ(again.err.find("recovered"), std::string::npos) << again.err;
}

TEST(QcoreStateLoad, NeverCrashesOnADamagedFile) {
  const std::string valid_build = build_json("dir", R"("d")");
  // Each text fails in its own way: no bytes, a NUL, bytes that are not UTF-8, nesting deep enough
  // to exhaust a reader with unbounded recursion, a lone surrogate, a number beyond the range of a
  // double, a dir that climbs out of builds, an array in place of the channel map, and one array
  // element too many.
  const std::vector<std::string> contents = {
      "",
      std::string(1, '\0'),
      "\xff\xfe{}",
      std::string(100000, '['),
      std::string(5000, '{') + "\"a\":",
      "null",
      "{\"install_id\":\"\\ud800\"}",
      "{\"install_id\":\"3f2c1b9e-8a4d-4c6b-9e2f-0a1b2c3d4e5f\",\"schema\":1e999}",
      "{\"install_id\":\"3f2c1b9e-8a4d-4c6b-9e2f-0a1b2c3d4e5f\",\"channels\":{\"live\":{\"installed\":" +
          build_json("dir", R"("../..")") + "}}}",
      "{\"install_id\":\"3f2c1b9e-8a4d-4c6b-9e2f-0a1b2c3d4e5f\",\"channels\":[" + valid_build + "]}",
      "[1,\"3f2c1b9e-8a4d-4c6b-9e2f-0a1b2c3d4e5f\",null,{},null]",
  };
  for (const auto& content : contents) {
    TempDir dir;
    std::filesystem::create_directories(dir / "builds");
    testing::write_file(dir / "state.json", content);
    const auto result = state_load(dir.path());
    // Damage is recovered from, so the exit status is 0 even here. The message shows at most 80
    // characters of the input, as one entry is 100000 bytes long.
    ASSERT_EQ(result.status, 0) << content.substr(0, 80) << "\n" << result.err;
    auto state = parse_state(result.out);
    ASSERT_TRUE(state) << result.out;
    // Several entries carry kId in a well-formed install_id field. A different id in the result
    // shows that no part of the damaged text was kept.
    EXPECT_NE(state->install_id, kId);
    EXPECT_TRUE(state->channels.empty());
    EXPECT_NE(result.err.find("is corrupt ("), std::string::npos) << result.err;
  }
}

TEST(QcoreStateLoad, ReadFailureIsTheErrorObject) {
  TempDir dir;
  std::filesystem::create_directories(dir / "state.json");
  const auto result = state_load(dir.path());
  EXPECT_EQ(result.status, 1);
  // With exceptions turned off, output that is not JSON gives a discarded value, which is not an
  // object. The next check then fails with the output shown, and nothing is thrown.
  auto error = nlohmann::json::parse(result.out, nullptr, false);
  ASSERT_TRUE(error.is_object()) << result.out;
  EXPECT_EQ(error["code"], "io");
  EXPECT_EQ(error["details"], (dir / "state.json").string() + ": Is a directory (os error 21)");
}

}  // namespace
}  // namespace quarnelith::state
