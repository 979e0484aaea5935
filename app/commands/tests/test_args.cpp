// Argument decoding: every text the bridge promises, the edge cases the page relies on, and no
// value of a call ever repeated in a failure.
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "quarnelith/commands/args.hpp"

namespace quarnelith::commands {
namespace {

// Names the Args method a row goes through, so that one table can hold methods with different
// result types.
enum class Reader { string, optional_string, optional_bool, u64, folder, login };

// One call and the text it should decode to. Results of each type are turned into text first, so
// rows for numbers, folders and logins compare in the same way.
struct Case {
  std::string command;
  std::optional<std::string> args;  // none: a bytes payload
  Reader reader;
  std::string key;
  std::string expected;  // "ok <value>" or the whole rejection text
};

// Nothing is trimmed or quoted, so spaces in a password stay visible: " pw " for ann without a
// code gives "ann/ pw /-". The dash stands for an absent otp, whether the key was left out or
// null.
std::string render(const accounts::LoginInput& input) {
  return fmt::format("{}/{}/{}", input.username, input.password, input.otp.value_or("-"));
}

// The "ok " prefix keeps a decoded value apart from a rejection, which is returned unchanged. show
// runs only on success and must return a std::string, so that both branches have one type.
template <class T, class F>
std::string outcome(const Decoded<T>& decoded, F show) {
  return decoded ? "ok " + show(*decoded) : decoded.error();
}

// Builds Args afresh from the raw text for each row. Building it reports nothing, even for a bytes
// payload or broken JSON; the failure comes from the reader called next, which is why those
// rejections can name the key.
std::string decode(const Case& c) {
  const Args args(c.command, c.args);
  switch (c.reader) {
    case Reader::string: return outcome(args.required_string(c.key), [](const std::string& s) { return s; });
    case Reader::optional_string:
      return outcome(args.optional_string(c.key),
                     [](const std::optional<std::string>& s) { return s.value_or("(none)"); });
    case Reader::optional_bool:
      return outcome(args.optional_bool(c.key), [](bool b) { return std::string(b ? "true" : "false"); });
    case Reader::u64: return outcome(args.required_u64(c.key), [](std::uint64_t n) { return std::to_string(n); });
    case Reader::folder:
      // The folder is shown as its enumerator's number, so the table expects install as 0, logs as
      // 1 and data as 2, and reordering FolderKind would break those rows.
      return outcome(args.required_folder_kind(c.key),
                     [](FolderKind kind) { return std::to_string(static_cast<int>(kind)); });
    case Reader::login: return outcome(args.required_login_input(c.key), render);
  }
  // Each enumerator returns above. The switch has no default, so a compiler can warn when a new
  // Reader is not handled.
  return "unreachable";
}

// Spells out the frame around each reason here, so a change of wording in the decoder shows up as
// a mismatch. With "login", "input" and "missing field `password`" it gives "invalid args `input`
// for command `login`: missing field `password`".
std::string invalid(std::string_view command, std::string_view key, std::string_view reason) {
  return fmt::format("invalid args `{}` for command `{}`: {}", key, command, reason);
}

// Rejections are compared as whole texts, so any change of wording in the decoder needs the same
// change here. Null depends on the reader: the optional ones take it as absent, while the required
// number and the login input reject it as a wrong type. A bytes payload is refused even by
// optional_bool, although an empty object is fine there.
TEST(Args, DecodingTable) {
  // Ends both folder rejections: a string that is not an exact name, such as "Logs" or "logs ", is
  // an unknown variant, while a number is an invalid type.
  const std::string folders = "one of `install`, `logs`, `data`";
  // 18446744073709551615 is the largest 64-bit unsigned value and passes; one more no longer fits
  // an integer, is parsed as floating point and is refused as such. 1.0 and 1e0 are refused too,
  // although their value is whole. Repeated keys are treated differently by depth: a second id
  // among the arguments wins over the first, but a second password inside the login input is an
  // error, even with the same value.
  const std::vector<Case> cases = {
      // dismiss_error's id: an unsigned integer written as one.
      {"dismiss_error", R"({"id":7})", Reader::u64, "id", "ok 7"},
      {"dismiss_error", R"({"id":18446744073709551615})", Reader::u64, "id", "ok 18446744073709551615"},
      {"dismiss_error", "{}", Reader::u64, "id",
       invalid("dismiss_error", "id", "command dismiss_error missing required key id")},
      {"dismiss_error", R"({"id":1.0})", Reader::u64, "id",
       invalid("dismiss_error", "id", "invalid type: floating point, expected u64")},
      {"dismiss_error", R"({"id":1e0})", Reader::u64, "id",
       invalid("dismiss_error", "id", "invalid type: floating point, expected u64")},
      {"dismiss_error", R"({"id":-1})", Reader::u64, "id",
       invalid("dismiss_error", "id", "invalid value: negative integer, expected u64")},
      {"dismiss_error", R"({"id":18446744073709551616})", Reader::u64, "id",
       invalid("dismiss_error", "id", "invalid type: floating point, expected u64")},
      {"dismiss_error", R"({"id":"7"})", Reader::u64, "id",
       invalid("dismiss_error", "id", "invalid type: string, expected u64")},
      {"dismiss_error", R"({"id":null})", Reader::u64, "id",
       invalid("dismiss_error", "id", "invalid type: null, expected u64")},
      {"dismiss_error", std::nullopt, Reader::u64, "id",
       invalid("dismiss_error", "id",
               "command dismiss_error expected a value for key id but the IPC call used a bytes payload")},
      // A key named twice keeps its later value, as a map does.
      {"dismiss_error", R"({"id":1,"id":2})", Reader::u64, "id", "ok 2"},
      // Arguments that are not an object name no key.
      {"dismiss_error", "[]", Reader::u64, "id",
       invalid("dismiss_error", "id", "command dismiss_error missing required key id")},
      {"dismiss_error", "{", Reader::u64, "id",
       invalid("dismiss_error", "id", "the arguments are not a valid JSON document")},

      // open_folder's target: exactly one of three lower-case names.
      {"open_folder", R"({"target":"install"})", Reader::folder, "target", "ok 0"},
      {"open_folder", R"({"target":"logs"})", Reader::folder, "target", "ok 1"},
      {"open_folder", R"({"target":"data","extra":[1,2]})", Reader::folder, "target", "ok 2"},
      {"open_folder", R"({"target":"Logs"})", Reader::folder, "target",
       invalid("open_folder", "target", "unknown variant, expected " + folders)},
      {"open_folder", R"({"target":"logs "})", Reader::folder, "target",
       invalid("open_folder", "target", "unknown variant, expected " + folders)},
      {"open_folder", R"({"target":1})", Reader::folder, "target",
       invalid("open_folder", "target", "invalid type: integer, expected " + folders)},
      {"open_folder", "{}", Reader::folder, "target",
       invalid("open_folder", "target", "command open_folder missing required key target")},

      // cancel_task's discard: absent and null are false; other keys are ignored.
      {"cancel_task", "{}", Reader::optional_bool, "discard", "ok false"},
      {"cancel_task", R"({"discard":null})", Reader::optional_bool, "discard", "ok false"},
      {"cancel_task", R"({"discard":true,"other":"x"})", Reader::optional_bool, "discard", "ok true"},
      {"cancel_task", R"({"discard":"yes"})", Reader::optional_bool, "discard",
       invalid("cancel_task", "discard", "invalid type: string, expected a boolean")},
      {"cancel_task", std::nullopt, Reader::optional_bool, "discard",
       invalid("cancel_task", "discard",
               "command cancel_task expected a value for key discard but the IPC call used a bytes payload")},

      // select_account's id: a string, or absent or null for no account.
      {"select_account", "{}", Reader::optional_string, "id", "ok (none)"},
      {"select_account", R"({"id":null})", Reader::optional_string, "id", "ok (none)"},
      {"select_account", R"({"id":"acc-1"})", Reader::optional_string, "id", "ok acc-1"},
      {"select_account", R"({"id":5})", Reader::optional_string, "id",
       invalid("select_account", "id", "invalid type: integer, expected a string")},

      // Required strings.
      {"set_channel", R"({"channel":"beta"})", Reader::string, "channel", "ok beta"},
      {"set_channel", R"({"channel":["live"]})", Reader::string, "channel",
       invalid("set_channel", "channel", "invalid type: sequence, expected a string")},
      {"open_external", R"({"url":{}})", Reader::string, "url",
       invalid("open_external", "url", "invalid type: map, expected a string")},
      {"remove_account", R"({"id":false})", Reader::string, "id",
       invalid("remove_account", "id", "invalid type: boolean, expected a string")},
      {"remove_account", std::nullopt, Reader::string, "id",
       invalid("remove_account", "id",
               "command remove_account expected a value for key id but the IPC call used a bytes payload")},

      // login's input.
      {"login", R"({"input":{"username":"ann","password":" pw "}})", Reader::login, "input", "ok ann/ pw /-"},
      {"login", R"({"input":{"username":"ann","password":"pw","otp":null,"remember":true}})", Reader::login, "input",
       "ok ann/pw/-"},
      {"login", R"({"input":{"otp":"123456","password":"pw","username":"ann"}})", Reader::login, "input",
       "ok ann/pw/123456"},
      {"login", "{}", Reader::login, "input", invalid("login", "input", "command login missing required key input")},
      {"login", R"({"input":null})", Reader::login, "input",
       invalid("login", "input", "invalid type: null, expected struct LoginInput")},
      {"login", R"({"input":{"username":"ann"}})", Reader::login, "input",
       invalid("login", "input", "missing field `password`")},
      {"login", R"({"input":{"username":"ann","password":"pw","password":"pw"}})", Reader::login, "input",
       invalid("login", "input", "duplicate field `password`")},
      {"login", R"({"input":{"username":"ann","password":12}})", Reader::login, "input",
       invalid("login", "input", "invalid type: integer, expected a string")},
      {"login", R"({"input":{"username":"ann","password":"pw","otp":123456}})", Reader::login, "input",
       invalid("login", "input", "invalid type: integer, expected a string")},
      {"login", std::nullopt, Reader::login, "input",
       invalid("login", "input", "command login expected a value for key input but the IPC call used a bytes payload")},
  };
  for (const auto& c : cases) {
    // A mismatch does not stop the loop, so one run reports all failing rows, each named by its
    // command and raw arguments.
    EXPECT_EQ(decode(c), c.expected) << c.command << ' ' << c.args.value_or("<bytes>");
  }
}

// A password sent the wrong way must not come back in a text the page shows or a log keeps.
TEST(Args, FailuresNeverRepeatAValue) {
  // Each row puts a marker where a different failure could pick it up: as a value of the wrong
  // type, as an array element, as an object's key, as an unknown folder name, or in a valid
  // username beside a missing password. The expected text is left empty because this test does not
  // compare it.
  const std::vector<Case> cases = {
      {"login", R"({"input":"s3cret-pw"})", Reader::login, "input", {}},
      {"login", R"({"input":["ann","s3cret-pw","x","y"]})", Reader::login, "input", {}},
      {"login", R"({"input":{"username":"s3cret-pw"}})", Reader::login, "input", {}},
      {"login", R"({"input":{"username":"ann","password":["s3cret-pw"]}})", Reader::login, "input", {}},
      {"login",
       R"({"input":{"username":"ann","password":"s3cret-pw","otp":{"s3cret-pw":1}}})",
       Reader::login,
       "input",
       {}},
      {"set_channel", R"({"channel":{"s3cret-pw":true}})", Reader::string, "channel", {}},
      {"open_folder", R"({"target":"s3cret-pw"})", Reader::folder, "target", {}},
      {"dismiss_error", R"({"id":"s3cret-pw"})", Reader::u64, "id", {}},
      {"dismiss_error", R"({"id":123456789.5})", Reader::u64, "id", {}},
      {"cancel_task", R"({"discard":"s3cret-pw"})", Reader::optional_bool, "discard", {}},
  };
  for (const auto& c : cases) {
    const std::string text = decode(c);
    // Makes sure that the call was rejected at all. A success starts with "ok ", and one that
    // happened to leave the marker out would otherwise pass the two searches below.
    EXPECT_TRUE(text.starts_with("invalid args `")) << text;
    // Looks for the start of the marker only, so a value that was cut short is caught as well.
    EXPECT_EQ(text.find("s3cret"), std::string::npos) << text;
    // Covers the numeric row. Searching for the whole part of 123456789.5 finds the number even if
    // it was printed without its fraction.
    EXPECT_EQ(text.find("123456789"), std::string::npos) << text;
  }
}

TEST(Args, BridgeTexts) {
  EXPECT_EQ(not_found_text("Install"), "Command Install not found");
  // The name is repeated as it came: its trailing space and the one before "not found" make two.
  EXPECT_EQ(not_found_text("install "), "Command install  not found");
  // A long name is repeated only in part, never splitting a character, with its whole size.
  const std::string sixty_four(64, 'n');
  // 64 bytes is the longest name repeated in full.
  EXPECT_EQ(not_found_text(sixty_four), "Command " + sixty_four + " not found");
  // 16 << 20 is 16777216, the size given in the text; only the first 64 bytes of the name are
  // kept, followed by an ellipsis.
  EXPECT_EQ(not_found_text(std::string(16 << 20, 'n')), "Command " + sixty_four + "\u2026 (16777216 bytes) not found");
  // 63 letters and a two-byte character make 65 bytes. A cut at 64 would fall inside that
  // character, so the text keeps just the 63 letters, while the size still counts all 65.
  EXPECT_EQ(not_found_text(sixty_four.substr(1) + "\u00e9"),
            "Command " + sixty_four.substr(1) + "\u2026 (65 bytes) not found");
  // The bare reason, without the "invalid args" frame that the table's rows for a missing key put
  // around the same wording.
  EXPECT_EQ(missing_key_text("set_channel", "channel"), "command set_channel missing required key channel");
}

}  // namespace
}  // namespace quarnelith::commands
