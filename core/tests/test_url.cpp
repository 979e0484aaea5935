#include "quarnelith/url.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

extern char** environ;

namespace {

using quarnelith::url::HostKind;
using quarnelith::url::parse;
using quarnelith::url::redacted;
using namespace std::string_literals;

// ---------------------------------------------------------------------------------------------
// Differential inputs: every one is run through our parser and through Node's URL class, and
// both must agree on the serialisation or on failing.

// Hosts that are tried in special, non-special and file URLs alike.
const std::vector<std::string> kHosts = {
    "example.com",
    "EXAMPLE.com.",
    "Example.COM..",
    "a..b",
    ".",
    "..",
    "ex%41mple.com",
    "example%2ecom",
    "example%2Ecom",
    "%2e",
    "%2E%2e",
    "ex ample",
    "ex%20ample",
    "ex%00ample",
    "ex%ample",
    "ex%25ample",
    "ex%zzample",
    "m\u00fcnchen.de",
    "M\u00dcNCHEN.de",
    "fa\u00df.de",
    "FASS.de",
    "stra\u00dfe.example",
    "\u00df.de",
    "\u4f8b\u3048\uff0e\u30c6\u30b9\u30c8",
    "\u4f8b\u3048\u3002\u30c6\u30b9\u30c8",
    "a\uff0eb",
    "a\u3002b",
    "a\uff61b",
    "xn--mnchen-3ya.de",
    "XN--MNCHEN-3YA.de",
    "xn--zca.de",
    "xn--a.de",
    "xn--.de",
    "xn--abc",
    "xn--ls8h.la",
    "\U0001F4A9.la",
    "\u2603.net",
    "\uff25\uff38\uff21\uff2d\uff30\uff2c\uff25\uff0e\uff23\uff2f\uff2d",
    "\uff11\uff12\uff17\uff0e\uff10\uff0e\uff10\uff0e\uff11",
    "a\u200db",
    "a\u200cb",
    "\u0645\u062b\u0627\u0644.\u0625\u062e\u062a\u0628\u0627\u0631",
    "a\u0645",
    "\u0301a",
    "-a-.com",
    "a--b.com",
    "ab--cd.com",
    "\u00ad",
    "a\u00adb",
    "\ufffd",
    "%ef%bf%bd",
    "%c3%bc.de",
    "%C3%BC.de",
    "%c3.de",
    "%EF%BB%BFexample.com",
    std::string(64, 'a') + ".com",
    "a_b",
    "a*b",
    "a~b",
    "a!b",
    "a$b",
    "a&b",
    "a(b)",
    "a'b",
    "a\"b",
    "a`b",
    "a{b}",
    "a<b",
    "a>b",
    "a^b",
    "a|b",
    "a[b",
    "a]b",
    "a\\b",
    "a\x7f"
    "b",
    "a\x01"
    "b",
    "a=b",
    "a;b",
    "a,b",
    "a+b",
    "localhost",
    "LOCALHOST",
    "localhost.",
    "\u03c2.gr",
    "\u0130.com",
    "\u00e0\u00c9.fr",
    "\ufb01.com",
    "\u0915\u094d\u200d\u0937.in",
    "xn--nxasmm1c.gr",
    "\u2100.com",
    "\u2488.com",
    "\u3002",
    "a\u3002",
    "\u05d0.\u05d1",
    "a.\u05d0",
    "\u0661\u06f1",
    "\u05d0a",
    "xn--4db",
    "\u2474.com",
    "\uff1c.com",
    "%3C.com",
    "a%2fb",
    "a%3ab",
    "a%40b",
    // IPv4 forms and numbers at the end of a domain
    "127.0.0.1",
    "0x7f.1",
    "0177.0.0.1",
    "127.1",
    "4294967295",
    "4294967296",
    "1.2.3.4.",
    "1.2.3.4..",
    "1.2.3.4.5",
    "0x100000000",
    "0xffffffff",
    "0XFFFFFFFF",
    "1.256",
    "256.1",
    "1.2.65536",
    "1.2.65535",
    "1.16777216",
    "1.16777215",
    "00000000000000000000001",
    "0x",
    "0x.0x.0",
    "09",
    "08.1",
    "0.09",
    "1.0x",
    "example.123",
    "example.0x1",
    "example.0xg",
    "1.2.3.4x",
    "1.2.3.x4",
    "123abc",
    "foo.09",
    "foo.09.",
    "0..0",
    "1e1",
    "%31%32%37.0.0.1",
    "\uff11\uff12\uff17.0.0.1",
    "999999999999999999999999",
    "0x7fffffffffffffff",
    "0xg.1",
    "1.2.3.08",
    "0.0.0.0x100",
    // IPv6 forms
    "[::1]",
    "[::]",
    "[1:0::]",
    "[0:0:0:0:0:0:0:1]",
    "[1:2:3:4:5:6:7:8]",
    "[1:2:3:4:5:6:7:8:9]",
    "[1::2::3]",
    "[::ffff:1.2.3.4]",
    "[::ffff:1.2.3]",
    "[::ffff:1.2.3.4.5]",
    "[::ffff:01.2.3.4]",
    "[::ffff:256.2.3.4]",
    "[1:2:3:4:5:6:1.2.3.4]",
    "[1:2:3:4:5:6:7:1.2.3.4]",
    "[::1.2.3.4]",
    "[:1]",
    "[1:]",
    "[1::]",
    "[ABCD::EF]",
    "[0:0:1:0:0:1:0:0]",
    "[1:0:0:2:0:0:0:3]",
    "[1:0:1:0:1:0:1:0]",
    "[12345::]",
    "[g::]",
    "[::1",
    "::1]",
    "[::1]x",
    "[%3A%3A1]",
    "[::1%25eth0]",
    "[]",
    "[ ::1]",
    "[0000:0000::0001]",
    "[1:2:3:4:5:6:7::]",
    "[::2:3:4:5:6:7:8]",
    "[1:2:3:4:5:6:7:8::]",
    "[::ffff:0x7f.1]",
    "[1:2::3:4:5:6:7:8]",
    "[::.1.2.3]",
};

const std::vector<std::string> kPorts = {
    "",     ":",     ":0",      ":00080",  ":65535",   ":65536", ":99999999999999999999",
    ":443", ":80",   ":21",     ":a",      ":1a",      ": 1",    ":-1",
    ":+1",  ":80/x", ":8080?q", ":8080#f", ":8080\\x", ":1:2",
};

const std::vector<std::string> kOtherInputs = {
    // schemes and case
    "HTTPS://EXAMPLE.COM",
    "HtTp://Example.com:80/",
    "https://example.com",
    "ftp://example.com:21/x",
    "ftp://example.com:22/x",
    "ws://a:80/",
    "wss://a:443/",
    "wss://a:80/",
    "ws://a:443",
    "a+b-c.d://host/p",
    "A1://x",
    "1a://x",
    "+a://x",
    "a",
    "a:",
    "a:/",
    "a://",
    "http:",
    "https:",
    "http:/",
    "http:\\\\a\\b",
    "http:a",
    "http:/a",
    "http:///a",
    "https:\\/\\/a",
    "h\u00e9:x",
    "javascript:alert(1)",
    "JavaScript:alert(1)",
    "mailto:someone@example.com?subject=hi there",
    "data:text/plain,hello world",
    "data:,A%20brief%20note",
    "data:text/html,<b>x</b>#frag",
    "tel:+1-555",
    "urn:isbn:0451450523",
    "about:blank",
    "blob:https://a/uuid",
    "sc:\\../",
    "sc::",
    "sc:?",
    "sc:#",
    "sc:/?",
    "sc://?",
    "sc://#",
    "sc://@/",
    "sc://te@s:t@/",
    "sc://:/",
    "sc://:12/",
    "sc://x:/",
    "sc://\u00f1",
    "localhost:8080",
    "127.0.0.1:8080",
    "c:\\x",
    "example.com/path",
    "//example.com/",
    "/path",
    "?",
    "#",
    "",
    " ",
    "\t",
    "//",
    "a.b/c",
    // user info
    "https://user@host",
    "https://user:pass@host",
    "https://:pass@host",
    "https://user:@host",
    "https://@host",
    "https://a@b@host",
    "https://a:b:c@host",
    "https://us er@host",
    "https://\u00fc:\u00f6@host",
    "https://a%40b@host",
    "https://u:p@",
    "https://u@:80",
    "https://a;b=c@host",
    "https://a/b@host",
    "https://a?b@host",
    "https://a#b@host",
    "https://[u]@host",
    "https://u|v@host",
    "https://user@@host",
    "https://u\\p@host",
    "sc://u\\p@host",
    "sc://a:b@c:d@host/",
    "https://u^`{}@host",
    "https://u:p@[::1]:8080/",
    "https://:@h",
    "https://@",
    "https://u@",
    "sc://u@",
    "sc://u:p@/",
    // paths
    "https://h/a/b/../c",
    "https://h/a/./b",
    "https://h/a/b/..",
    "https://h/a/b/.",
    "https://h/..",
    "https://h/../..",
    "https://h/a/%2e%2E/b",
    "https://h/a/.%2e/b",
    "https://h/a/%2E./b",
    "https://h/a/%2e/b",
    "https://h/a/..%2f",
    "https://h/a/..\\b",
    "https://h/a\\b\\..\\c",
    "https://h/a//b",
    "https://h/a/.../b",
    "https://h/a b/c d",
    "https://h/\"q\"",
    "https://h/<>",
    "https://h/`{}",
    "https://h/%zz",
    "https://h/%",
    "https://h/\u00fc",
    "https://h/a?b?c",
    "https://h/a#b#c",
    "https://h/a|b",
    "https://h/a[b]",
    "https://h/;=",
    "https://h/~!$&'()*+,",
    "https://h/.//a",
    "https://h/./",
    "https://h/.",
    "https://h/%2e",
    "https://h/..a",
    "https://h/a/%2e%2e%2f",
    "sc://h/a/../b",
    "sc://h/a\\..\\b",
    "sc://h/.//a",
    "sc:/a/../b",
    "sc:/.//x",
    "sc:/..//x",
    "sc:////x",
    "sc:a/../b",
    "sc:/a/./b/..",
    "sc:/.",
    "sc:/..",
    "sc:/%2e/",
    "sc://h",
    "sc://h/",
    "sc://h?q",
    "sc://h#f",
    "sc:/",
    "sc:/a b",
    // tabs, newlines, spaces and C0 controls
    "ht\ttp://a/b",
    "https://a\n.com/",
    "https://a.c\rom/p\tq",
    "https://a/b\n?c\t#d\r",
    "\t\nhttps://a/\t",
    "   https://a/  ",
    "\x01\x1f"
    "https://a/\x1f",
    "https://a/\x01"
    "b",
    "https://a/ b ",
    "\u00a0https://a/",
    "https://a/\u3000",
    "https://a/\x7f",
    "https://a:8\t0/",
    "https://a:\n80/",
    "file:///C\t:/x",
    "sc:a\tb\nc",
    "https://a/\xe2\x80\xae",
    "\x0b"
    "https://a/\x0c",
    "https:/\t/a/",
    "https\n://a/",
    // opaque paths
    "mailto:a@b",
    "mailto:a b",
    "data:a ?b",
    "data:a #b",
    "javascript:void(0)#x",
    "data:\u00e9",
    "data:\x01"
    "x",
    "data:%zz",
    "data:/../a",
    "sc:x?y z#w v",
    "sc:<>\"`{}",
    "sc:a\\b",
    "sc:%2e%2e",
    "sc:..",
    "javascript:alert('x')//\u2028",
    // file URLs
    "file:",
    "file:/",
    "file://",
    "file:///",
    "file:///a/b",
    "file://localhost/a",
    "file://LocalHost/a",
    "file://host/a",
    "file://host.com:80/a",
    "file:c:/x",
    "file:/c:/x",
    "file://c:/x",
    "file:///c:/x",
    "file:///c|/x",
    "file:///c:/../..",
    "file:///c:/a/../../..",
    "file:///c/../..",
    "file:\\\\server\\share",
    "file:///a?q#f",
    "file:?q",
    "file:#f",
    "FILE:///X",
    "file:///C%3A/",
    "file:..",
    "file:/.//a",
    "file://host/c:/x",
    "file:///c:",
    "file:c|",
    "file://c|",
    "file:///a/c:/..",
    "file://a%20b/",
    "file:////a",
    "file:////a/../..",
    "file://C|/../x",
    "file:/C|/..",
    "file:///%2e%2e/x",
    "file://h:/",
    "file://[1::8]/",
    "file://\u00df.de/",
    "file:///\u00e9",
    "file://localhost",
    "file:///c:/a/../../../d",
    // query and fragment
    "https://a/?",
    "https://a/#",
    "https://a/?#",
    "https://a/#?",
    "https://a?",
    "https://a#",
    "https://a/?q=a b&c=\"d\"'e'<f>",
    "sc://a/?q=a b'c\"",
    "https://a/#a b\"c<d>`e",
    "https://a/?\u00e9#\u00e9",
    "https://a/?%zz#%zz",
    "https://a/?#a#b",
    "https://a/?a?b",
    "https://a/?\x7f",
    "https://a/?\x01",
    "https://a/#\x01",
    "https://a/#{}|^",
    "https://a/?{}|^`",
    "https://a/?\U0001F600#\U0001F600",
    "sc:x?'",
    "file:///x?'\"",
    "ws://a/?'",
    "https://a/?\\#\\",
    "https://a/#\0x"s,
    "https://h/\0/"s,
    // failures of the authority
    "http://",
    "https://",
    "https://h:",
    "https://h:/",
    "http://h:80x",
    "http://[::1]:",
    "https://[::1]:65536",
    "sc://[::1",
    "sc://a]b/",
    "sc://[1:2]/",
    "sc://%41/",
    "sc://%zz/",
    "sc://\u00e9/",
    "sc://a<b/",
    "sc://a%00b/",
    "sc://a b/",
    "sc://\x7f/",
};

struct Expectation {
  std::string input;
  std::string expected;  // the href, or the failure's reason text
};

std::string outcome(const std::string& input) {
  const auto parsed = parse(input);
  return parsed ? parsed->href() : parsed.error();
}

// Inputs on which Node 20's URL class departs from the URL Standard. They stay out of the
// comparison with Node and are checked against the standard's answer instead.
const std::vector<Expectation> kNodeDeviations = {
    // "^" is in the path percent-encode set (it is left alone in opaque paths, queries and
    // fragments); Node still writes it unencoded in paths.
    {"https://h/a^b", "https://h/a%5Eb"},
    {"sc://h/^", "sc://h/%5E"},
    {"sc:^", "sc:^"},
    {"https://h/?^#^", "https://h/?^#^"},
    // In an opaque path, a space just before the query or fragment is written "%20", so that
    // the path never ends in a space that the next parse would strip; Node keeps it literal.
    {"data:a ?b", "data:a%20?b"},
    {"data:a #b", "data:a%20#b"},
    {"sc:a  b  ?q", "sc:a  b %20?q"},
    {"sc: ?q", "sc:%20?q"},
    // A ".." at the end of a non-special path leaves one empty segment, so the path is "/";
    // Node drops it and serialises an empty path.
    {"sc:/..", "sc:/"},
    {"sc://h/..", "sc://h/"},
    {"sc:/a/../..", "sc:/"},
    {"sc:/./..", "sc:/"},
    // Domain to ASCII runs UTS #46 with CheckBidi, which refuses labels that break the bidi
    // rule of RFC 5893 once the name holds a right-to-left label; Node skips that rule.
    {"https://a\u0645/p", "invalid international domain name"},
    {"file://a\u0645/p", "invalid international domain name"},
    {"https://1\u05d0/", "invalid international domain name"},
    {"https://a.1\u05d0/", "invalid international domain name"},
    // An "xn--" label whose Punycode decodes to ASCII alone is not the canonical form of any
    // label, and UTS #46 refuses it; Node lets it through.
    {"https://xn--zcaxn--/", "invalid international domain name"},
    {"https://xn--zca-/", "invalid international domain name"},
    {"ws:.xn--0xn--./", "invalid international domain name"},
};

bool is_node_deviation(const std::string& input) {
  for (const auto& deviation : kNodeDeviations) {
    if (deviation.input == input) return true;
  }
  return false;
}

std::vector<std::string> differential_inputs() {
  std::vector<std::string> inputs = kOtherInputs;
  for (const auto& host : kHosts) {
    inputs.push_back("https://" + host + "/p");
    inputs.push_back("sc://" + host + "/p");
    inputs.push_back("file://" + host + "/p");
  }
  for (const auto& port : kPorts) {
    inputs.push_back("https://h" + port);
    inputs.push_back("http://h" + port);
    inputs.push_back("sc://h" + port);
  }
  return inputs;
}

// Node's URL class, run once over every input. Its results are {"href": ...} or
// {"failure": true}; only success versus failure is compared, not its messages.
constexpr const char* kNodeScript = R"js(
const inputs = JSON.parse(require('fs').readFileSync(0, 'utf8'));
const parse = s => { try { return { href: new URL(s).href }; } catch (e) { return { failure: true }; } };
process.stdout.write(JSON.stringify({
  icu: process.versions.icu || null,
  sharp: parse('https://\u00df.de').href || null,
  results: inputs.map(parse),
}));
)js";

std::string run_node(const std::string& stdin_text) {
  const auto input_path =
      std::filesystem::temp_directory_path() / ("quarnelith-url-" + std::to_string(getpid()) + ".json");
  std::ofstream(input_path, std::ios::binary) << stdin_text;
  int pipe_fds[2];
  if (pipe2(pipe_fds, O_CLOEXEC) != 0) return {};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, input_path.c_str(), O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 1);
  const std::string node = "/usr/bin/node";
  std::vector<char*> argv{const_cast<char*>(node.c_str()), const_cast<char*>("-e"), const_cast<char*>(kNodeScript),
                          nullptr};
  pid_t pid = 0;
  const int spawned = posix_spawn(&pid, node.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(pipe_fds[1]);
  std::string output;
  if (spawned == 0) {
    char chunk[65536];
    ssize_t n;
    while ((n = read(pipe_fds[0], chunk, sizeof chunk)) > 0) output.append(chunk, static_cast<std::size_t>(n));
    int status = 0;
    waitpid(pid, &status, 0);
  }
  close(pipe_fds[0]);
  std::filesystem::remove(input_path);
  return output;
}

TEST(UrlDifferential, AgreesWithNode) {
  if (access("/usr/bin/node", X_OK) != 0) GTEST_SKIP() << "Node is not installed at /usr/bin/node";
  const std::vector<std::string> inputs = differential_inputs();
  const std::string output = run_node(nlohmann::json(inputs).dump());
  const auto reply = nlohmann::json::parse(output, nullptr, false);
  ASSERT_FALSE(reply.is_discarded()) << "Node's output is not JSON: " << output.substr(0, 500);
  // Without full ICU data Node's own domain handling would be the odd one out.
  ASSERT_FALSE(reply["icu"].is_null()) << "Node was built without ICU";
  ASSERT_EQ(reply["sharp"], "https://xn--zca.de/") << "Node lacks full IDNA support";
  const auto& results = reply["results"];
  ASSERT_EQ(results.size(), inputs.size());

  std::string differences;
  for (std::size_t i = 0; i < inputs.size(); ++i) {
    if (is_node_deviation(inputs[i])) continue;
    const auto ours = parse(inputs[i]);
    const auto& theirs = results[i];
    const std::string their_text = theirs.contains("href") ? theirs["href"].get<std::string>() : "failure";
    const std::string our_text = ours ? ours->href() : "failure (" + ours.error() + ")";
    if (ours.has_value() != theirs.contains("href") || (ours && ours->href() != their_text)) {
      differences += nlohmann::json(inputs[i]).dump() + ": ours " + our_text + ", node " + their_text + "\n";
    }
  }
  EXPECT_TRUE(differences.empty()) << differences;
}

TEST(UrlDifferential, FollowsTheStandardWhereNodeDeparts) {
  for (const auto& [input, expected] : kNodeDeviations) EXPECT_EQ(outcome(input), expected) << input;
}

// ---------------------------------------------------------------------------------------------
// Direct tables

TEST(UrlParse, FailureReasons) {
  const std::vector<Expectation> cases = {
      {"", "relative URL without a base"},
      {"ftp.pinewick.test/game", "relative URL without a base"},
      {"//host/path", "relative URL without a base"},
      {"1http://host/", "relative URL without a base"},
      {"https://", "empty host"},
      {"https://user@/", "empty host"},
      {"https://:80/", "empty host"},
      {"sc://:80/", "empty host"},
      {"https://%C2%AD/", "empty host"},
      {"https://xn--a/", "invalid international domain name"},
      {"https://a\u200db/", "invalid international domain name"},
      {"https://\u0301a/", "invalid international domain name"},
      {"https://h:65536/", "invalid port number"},
      {"https://h:8a/", "invalid port number"},
      {"https://h:99999999999999999999/", "invalid port number"},
      {"https://1.2.3.4.5/", "invalid IPv4 address"},
      {"https://4294967296/", "invalid IPv4 address"},
      {"https://256.0.0.1/", "invalid IPv4 address"},
      {"https://example.09/", "invalid IPv4 address"},
      {"https://[::1/", "invalid IPv6 address"},
      {"https://[1::2::3]/", "invalid IPv6 address"},
      {"sc://[::ffff:256.0.0.1]/", "invalid IPv6 address"},
      {"https://a b/", "invalid domain character"},
      {"https://a%25b/", "invalid domain character"},
      {"https://a%00b/", "invalid domain character"},
      {"https://\uff1c.com/", "invalid domain character"},
      {"sc://a<b/", "invalid domain character"},
      {"file://host:80/", "invalid domain character"},
  };
  for (const auto& [input, expected] : cases) EXPECT_EQ(outcome(input), expected) << input;
}

TEST(UrlParse, Components) {
  struct Case {
    std::string input;
    HostKind kind;
    std::string host;
    std::optional<std::uint16_t> port;
    std::string path;
  };
  const std::vector<Case> cases = {
      {"HTTPS://Files.Pinewick.Test:443/game", HostKind::Domain, "files.pinewick.test", {}, "/game"},
      {"https://0x7f.1:8443", HostKind::Ipv4, "127.0.0.1", 8443, "/"},
      {"http://[::ffff:1.2.3.4]/x", HostKind::Ipv6, "[::ffff:102:304]", {}, "/x"},
      {"sc://Op%41que:0/", HostKind::Opaque, "Op%41que", 0, "/"},
      {"file://localhost/etc", HostKind::Empty, "", {}, "/etc"},
      {"sc://", HostKind::Empty, "", {}, ""},
      {"mailto:x@y", HostKind::None, "", {}, "x@y"},
      {"sc:/.//p", HostKind::None, "", {}, "//p"},
  };
  for (const auto& c : cases) {
    const auto parsed = parse(c.input);
    ASSERT_TRUE(parsed) << c.input << ": " << parsed.error();
    EXPECT_EQ(parsed->host_kind, c.kind) << c.input;
    EXPECT_EQ(parsed->host, c.host) << c.input;
    EXPECT_EQ(parsed->port, c.port) << c.input;
    EXPECT_EQ(parsed->path, c.path) << c.input;
  }
  const auto with_all = parse("https://us%20er:p@ss@h/p?q=1#f");
  ASSERT_TRUE(with_all);
  EXPECT_EQ(with_all->username, "us%20er");
  EXPECT_EQ(with_all->password, "p%40ss");
  EXPECT_EQ(with_all->query, "q=1");
  EXPECT_EQ(with_all->fragment, "f");
  EXPECT_TRUE(with_all->has_credentials());
  const auto bare = parse("https://h/?#");
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare->query, "");
  EXPECT_EQ(bare->fragment, "");
}

// The bytes arrive from files and servers, not from a string of code points: ill-formed UTF-8
// must read as U+FFFD wherever it lands.
TEST(UrlParse, IllFormedUtf8ReadsAsReplacementCharacter) {
  const auto path = parse(
      "https://h/a\xff"
      "b?\xc3#\xed\xa0\x80");
  ASSERT_TRUE(path);
  EXPECT_EQ(path->href(), "https://h/a%EF%BF%BDb?%EF%BF%BD#%EF%BF%BD%EF%BF%BD%EF%BF%BD");
  EXPECT_EQ(parse("https://a\xff"
                  "b/")
                .error(),
            "invalid international domain name");
  EXPECT_EQ(parse("https://a%ffb/").error(), "invalid international domain name");
}

TEST(UrlRedacted, HidesUserInfoQueryAndFragment) {
  const std::vector<Expectation> cases = {
      {"https://user:secret@cdn.pinewick.test/x?token=abc#top", "https://***@cdn.pinewick.test/x"},
      {"https://user@cdn.pinewick.test/", "https://***@cdn.pinewick.test/"},
      {"https://:secret@cdn.pinewick.test/", "https://***@cdn.pinewick.test/"},
      {"HTTPS://CDN.pinewick.test:443/a/../b?x", "https://cdn.pinewick.test/b"},
      {"https://cdn.pinewick.test/#", "https://cdn.pinewick.test/"},
      {"mailto:someone@example.com?subject=x", "mailto:someone@example.com"},
      // Texts that do not parse are cut at the first "?" or "#"; user info is still hidden.
      {"ftp.pinewick.test/game?sig=1", "ftp.pinewick.test/game"},
      {"https://user:secret@bad host/x?sig=1", "https://***@bad host/x"},
      {"https://a@b:secret@[::1/x", "https://***@[::1/x"},
      {"https://[::1/x#frag?q", "https://[::1/x"},
      // Special schemes read backslashes as slashes and need no slashes at all.
      {"https:\\\\user:secret@bad host/x", "https:\\\\***@bad host/x"},
      {"https:user:secret@bad host/x", "https:***@bad host/x"},
      {"  https:/\\user:secret@bad host", "  https:/\\***@bad host"},
      {"https://us\ter:sec\nret@bad host/", "https://***@bad host/"},
      {"relative/a@b?sig=1", "relative/a@b"},
      // Nothing to hide: the text stays exactly as given.
      {"HTTPS://CDN.Pinewick.Test:443/a/../b", "HTTPS://CDN.Pinewick.Test:443/a/../b"},
      {"https://@cdn.pinewick.test/", "https://@cdn.pinewick.test/"},
      {"", ""},
  };
  for (const auto& [input, expected] : cases) EXPECT_EQ(redacted(input), expected) << input;
}

TEST(UrlHref, SerialisationParsesBackToItself) {
  for (const auto& input : differential_inputs()) {
    const auto parsed = parse(input);
    if (!parsed) continue;
    const auto again = parse(parsed->href());
    ASSERT_TRUE(again) << input << " -> " << parsed->href() << ": " << again.error();
    EXPECT_EQ(again->href(), parsed->href()) << input;
  }
}

TEST(UrlQcore, UrlParsePrintsHrefOrFailure) {
  const auto run = [](const std::string& arg, int& status) {
    const std::string command = std::string(QUARNELITH_QCORE_PATH) + " url-parse '" + arg + "'";
    FILE* pipe = popen(command.c_str(), "r");
    std::string out;
    char chunk[256];
    while (pipe != nullptr && fgets(chunk, sizeof chunk, pipe) != nullptr) out += chunk;
    status = pipe != nullptr ? pclose(pipe) : -1;
    return out;
  };
  int status = 0;
  EXPECT_EQ(run("HTTPS://Files.Pinewick.Test:443/game", status), "{\"href\":\"https://files.pinewick.test/game\"}\n");
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(run("https://h:70000/", status), "{\"failure\":\"invalid port number\"}\n");
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1);
}

}  // namespace
