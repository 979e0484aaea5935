// The URL Standard's basic URL parser, restricted to what an absolute URL without a base needs:
// no base URL, no state override, UTF-8 only. The input is worked on as UTF-8 bytes: every
// delimiter is ASCII, and every percent-encode set contains all non-ASCII code points, so
// encoding a code point is the same as encoding each of its bytes.
#include "quarnelith/url.hpp"

#include <algorithm>
#include <array>
#include <cstddef>
#include <limits>

#include "host.hpp"
#include "quarnelith/text.hpp"

namespace quarnelith::url {
namespace {

constexpr std::string_view kInvalidPort = "invalid port number";
constexpr std::string_view kRelativeWithoutBase = "relative URL without a base";

// ---------------------------------------------------------------------------------------------
// Code point classes and percent-encode sets

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
using text::is_digit;

// Each byte value maps to a mask of the sets that encode it, so a lookup is one index and one AND.
// '%' is in no set: escapes already in the input, such as "%41", pass through unchanged instead of
// becoming "%2541".
constexpr std::array<std::uint8_t, 256> make_encode_table() {
  std::array<std::uint8_t, 256> table{};
  const auto add = [&](std::uint8_t sets, std::string_view chars) {
    for (char c : chars) table[static_cast<unsigned char>(c)] |= sets;
  };
  constexpr std::uint8_t all = kC0Control | kFragment | kQuery | kSpecialQuery | kPath | kUserinfo;
  for (int c = 0; c < 256; ++c) {
    // Values above 0x7E take in DEL and every byte of a multi-byte UTF-8 sequence, so "é" (C3 A9)
    // comes out as "%C3%A9" under any set.
    if (c < 0x20 || c > 0x7E) table[c] = all;
  }
  add(kFragment | kQuery | kSpecialQuery | kPath | kUserinfo, " \"<>");
  add(kFragment | kPath | kUserinfo, "`");
  add(kQuery | kSpecialQuery | kPath | kUserinfo, "#");
  add(kSpecialQuery, "'");
  add(kPath | kUserinfo, "?^{}");
  add(kUserinfo, "/:;=@[\\]|");
  return table;
}
constexpr std::array<std::uint8_t, 256> kEncodeTable = make_encode_table();

inline void percent_encode_byte(std::string& out, char c, EncodeSet set) {
  // Plain char may be signed; without the cast a byte from 0x80 up could index the table with a
  // negative number.
  const auto byte = static_cast<unsigned char>(c);
  if ((kEncodeTable[byte] & set) == 0) {
    out.push_back(c);
    return;
  }
  constexpr char digits[] = "0123456789ABCDEF";
  out.push_back('%');
  out.push_back(digits[byte >> 4]);
  out.push_back(digits[byte & 0xF]);
}

bool is_windows_drive_letter(std::string_view s) {
  return s.size() == 2 && is_alpha(s[0]) && (s[1] == ':' || s[1] == '|');
}

// Accepts only the ":" form. shorten_path() can rely on it because end_segment() has by then
// rewritten "C|" to "C:".
bool is_normalized_windows_drive_letter(std::string_view s) { return s.size() == 2 && is_alpha(s[0]) && s[1] == ':'; }

bool is_single_dot_segment(std::string_view s) { return s == "." || text::equal_ignoring_ascii_case(s, "%2e"); }

// The path set leaves '%' alone, so an escaped dot reaches url_.path as typed and has to be
// recognised here, in either letter case.
bool is_double_dot_segment(std::string_view s) {
  return s == ".." || text::equal_ignoring_ascii_case(s, ".%2e") || text::equal_ignoring_ascii_case(s, "%2e.") ||
         text::equal_ignoring_ascii_case(s, "%2e%2e");
}

// ---------------------------------------------------------------------------------------------
// Schemes

struct SchemeInfo {
  std::string_view name;
  int default_port;  // -1: none
};
constexpr std::array<SchemeInfo, 6> kSpecialSchemes{
    {{"ftp", 21}, {"file", -1}, {"http", 80}, {"https", 443}, {"ws", 80}, {"wss", 443}}};

// The result points into a constant table and stays valid for the whole program; nullptr means the
// scheme is not special. The comparison is case-sensitive, which works for the parser because it
// lower-cases the scheme as it collects it.
const SchemeInfo* special_scheme(std::string_view scheme) {
  for (const auto& info : kSpecialSchemes) {
    if (info.name == scheme) return &info;
  }
  return nullptr;
}

// ---------------------------------------------------------------------------------------------
// The state machine

enum class State : std::uint8_t {
  SchemeStart,
  Scheme,
  SpecialAuthoritySlashes,
  SpecialAuthorityIgnoreSlashes,
  PathOrAuthority,
  Authority,
  Host,
  Port,
  File,
  FileSlash,
  FileHost,
  PathStart,
  Path,
  OpaquePath,
  Query,
  Fragment,
};

// Lies outside 0..255, the range of real input bytes, so a NUL byte in the text is not mistaken
// for the end.
constexpr int kEof = -1;

class Parser {
 public:
  // Keeps only a view: the text must outlive the parser.
  explicit Parser(std::string_view input) : input_(input) {}

  // Feeds the current state one character at a time, then kEof. A state that wants its successor
  // to see the same character steps the pointer back, and the increment here restores it. The
  // result is moved out of url_, so a parser is good for one run.
  std::expected<Url, std::string_view> run() {
    const auto size = static_cast<std::ptrdiff_t>(input_.size());
    for (pointer_ = 0;; ++pointer_) {
      // Through unsigned char, since a signed 0xFF would turn into -1 and read as kEof.
      const int c = pointer_ < size ? static_cast<unsigned char>(input_[pointer_]) : kEof;
      if (auto step = this->step(c); !step) return std::unexpected(step.error());
      if (pointer_ >= size) break;
    }
    return std::move(url_);
  }

 private:
  using Step = std::expected<void, std::string_view>;

  Step step(int c) {
    switch (state_) {
      case State::SchemeStart: return scheme_start(c);
      case State::Scheme: return scheme(c);
      case State::SpecialAuthoritySlashes: return special_authority_slashes(c);
      case State::SpecialAuthorityIgnoreSlashes: return special_authority_ignore_slashes(c);
      case State::PathOrAuthority: return path_or_authority(c);
      case State::Authority: return authority(c);
      case State::Host: return host(c);
      case State::Port: return port(c);
      case State::File: return file(c);
      case State::FileSlash: return file_slash(c);
      case State::FileHost: return file_host(c);
      case State::PathStart: return path_start(c);
      case State::Path: return path(c);
      case State::OpaquePath: return opaque_path(c);
      case State::Query: return query(c);
      case State::Fragment: return fragment(c);
    }
    return {};
  }

  // The characters after the current one.
  std::string_view remaining() const {
    // At kEof the pointer equals the size, so next is one past it, where substr would throw; hence
    // the test.
    const auto next = static_cast<std::size_t>(pointer_ + 1);
    return next < input_.size() ? input_.substr(next) : std::string_view{};
  }
  // The buffer of the authority, host, port and file host states: raw input up to the pointer.
  std::string_view buffer() const {
    return input_.substr(buffer_begin_, static_cast<std::size_t>(pointer_) - buffer_begin_);
  }
  void reset_buffer_after_current() { buffer_begin_ = static_cast<std::size_t>(pointer_ + 1); }
  bool is_slash(int c) const { return c == '/' || (special_ != nullptr && c == '\\'); }
  bool ends_authority(int c) const { return c == kEof || c == '?' || c == '#' || is_slash(c); }

  // Characters without a meaning of their own in the current state are taken in one run: from
  // the current one up to the next that `stops` matches, with the pointer left on the run's last
  // character.
  template <typename Stops>
  std::string_view take_run(Stops stops) {
    // The current character is taken without asking `stops`, so callers must have ruled out kEof
    // and any character they treat specially. On "ab?" with the pointer at 'a' this returns "ab"
    // and leaves the pointer on 'b'; run() then moves to '?'.
    const auto begin = static_cast<std::size_t>(pointer_);
    std::size_t end = begin + 1;
    while (end < input_.size() && !stops(input_[end])) ++end;
    pointer_ = static_cast<std::ptrdiff_t>(end) - 1;
    return input_.substr(begin, end - begin);
  }
  // What ends a path segment, and with more characters the authority and the host.
  auto path_stops() const {
    return [backslash = special_ != nullptr](char ch) {
      return ch == '/' || ch == '?' || ch == '#' || (backslash && ch == '\\');
    };
  }

  Step scheme_start(int c) {
    if (c == kEof || !is_alpha(static_cast<char>(c))) return Failure(kRelativeWithoutBase);
    // Lower-cased here so that "HTTP" finds its entry in the scheme table.
    url_.scheme.push_back(text::ascii_lower(static_cast<char>(c)));
    state_ = State::Scheme;
    return {};
  }

  Step scheme(int c) {
    if (c != kEof &&
        (is_alpha(static_cast<char>(c)) || is_digit(static_cast<char>(c)) || c == '+' || c == '-' || c == '.')) {
      url_.scheme.push_back(text::ascii_lower(static_cast<char>(c)));
      return {};
    }
    // Without a base, a text that has no scheme can only fail.
    if (c != ':') return Failure(kRelativeWithoutBase);
    // Set once, before any state that depends on it: backslash handling, the query's encode set,
    // the empty host rule and the default port all read it afterwards.
    special_ = special_scheme(url_.scheme);
    if (url_.scheme == "file") {
      state_ = State::File;
    } else if (special_ != nullptr) {
      state_ = State::SpecialAuthoritySlashes;
    } else if (remaining().starts_with('/')) {
      state_ = State::PathOrAuthority;
      ++pointer_;
    } else {
      url_.opaque_path = true;
      state_ = State::OpaquePath;
    }
    return {};
  }

  Step special_authority_slashes(int c) {
    if (c == '/' && remaining().starts_with('/')) {
      ++pointer_;
    } else {
      --pointer_;
    }
    state_ = State::SpecialAuthorityIgnoreSlashes;
    return {};
  }

  Step special_authority_ignore_slashes(int c) {
    if (c != '/' && c != '\\') {
      state_ = State::Authority;
      --pointer_;
      // After the step back, pointer_ + 1 is the character just examined, so the buffer starts
      // with it rather than after it.
      buffer_begin_ = static_cast<std::size_t>(pointer_ + 1);
    }
    return {};
  }

  Step path_or_authority(int c) {
    if (c == '/') {
      state_ = State::Authority;
      reset_buffer_after_current();
    } else {
      state_ = State::Path;
      // The slash already skipped is not lost: path() writes a '/' of its own when it opens a
      // segment.
      --pointer_;
    }
    return {};
  }

  // Nothing is known to be a credential until an '@' turns up, so text is only buffered until
  // then. With "a@b:c@h", the first '@' gives username "a"; the second appends "%40b" and, past
  // the colon, sets the password to "c". What follows the last '@' is left for the host state.
  Step authority(int c) {
    if (c == '@') {
      std::string& first = password_token_seen_ ? url_.password : url_.username;
      if (at_sign_seen_) first += "%40";
      at_sign_seen_ = true;
      for (char byte : buffer()) {
        // Only the first colon separates; later ones belong to the password and are encoded as
        // "%3A".
        if (byte == ':' && !password_token_seen_) {
          password_token_seen_ = true;
          continue;
        }
        percent_encode_byte(password_token_seen_ ? url_.password : url_.username, byte, kUserinfo);
      }
      reset_buffer_after_current();
    } else if (ends_authority(c)) {
      if (at_sign_seen_ && buffer().empty()) return Failure(kEmptyHost);
      // Goes back to just before the buffer, so that the host state reads the same characters
      // again, this time minding colons and brackets.
      pointer_ = static_cast<std::ptrdiff_t>(buffer_begin_) - 1;
      state_ = State::Host;
    } else {
      take_run([stops = path_stops()](char ch) { return ch == '@' || stops(ch); });
    }
    return {};
  }

  // On failure url_ keeps its previous host and kind.
  Step set_host(std::string_view text) {
    auto parsed = parse_host(text, special_ != nullptr);
    if (!parsed) return std::unexpected(parsed.error());
    url_.host_kind = parsed->kind;
    url_.host = std::move(parsed->text);
    return {};
  }

  Step host(int c) {
    // Inside brackets a colon is part of the address: in "[::1]:80" only the last one starts the
    // port.
    if (c == ':' && !inside_brackets_) {
      if (buffer().empty()) return Failure(kEmptyHost);
      if (auto set = set_host(buffer()); !set) return set;
      state_ = State::Port;
      reset_buffer_after_current();
    } else if (ends_authority(c)) {
      if (special_ != nullptr && buffer().empty()) return Failure(kEmptyHost);
      if (auto set = set_host(buffer()); !set) return set;
      state_ = State::PathStart;
      --pointer_;
    } else if (c == '[') {
      inside_brackets_ = true;
    } else if (c == ']') {
      inside_brackets_ = false;
    } else {
      take_run([stops = path_stops()](char ch) { return ch == ':' || ch == '[' || ch == ']' || stops(ch); });
    }
    return {};
  }

  Step port(int c) {
    if (c != kEof && is_digit(static_cast<char>(c))) return {};
    if (!ends_authority(c)) return Failure(kInvalidPort);
    const std::string_view digits = buffer();
    if (!digits.empty()) {
      std::uint32_t value = 0;
      for (char d : digits) {
        value = value * 10 + static_cast<std::uint32_t>(d - '0');
        // Checked after each digit, so the value is at most 655359 before it is rejected and
        // cannot overflow however long the text is. Leading zeros do no harm: "00080" is 80.
        if (value > 65535) return Failure(kInvalidPort);
      }
      if (special_ == nullptr || static_cast<int>(value) != special_->default_port) {
        url_.port = static_cast<std::uint16_t>(value);
      }
    }
    state_ = State::PathStart;
    --pointer_;
    return {};
  }

  Step file(int c) {
    url_.host_kind = HostKind::Empty;
    if (c == '/' || c == '\\') {
      state_ = State::FileSlash;
    } else {
      state_ = State::Path;
      --pointer_;
    }
    return {};
  }

  Step file_slash(int c) {
    if (c == '/' || c == '\\') {
      state_ = State::FileHost;
      reset_buffer_after_current();
    } else {
      state_ = State::Path;
      --pointer_;
    }
    return {};
  }

  // A colon does not end this buffer, unlike in the host state: "C:" has to arrive whole for the
  // drive letter test.
  Step file_host(int c) {
    if (c != kEof && c != '/' && c != '\\' && c != '?' && c != '#') return {};
    // Taken before the step back, because buffer() ends at the pointer and would lose its last
    // character afterwards.
    const std::string_view text = buffer();
    --pointer_;
    if (is_windows_drive_letter(text)) {
      // The drive letter is the path's first segment, not a host.
      url_.path.push_back('/');
      url_.path += text;
      segment_start_ = 0;
      segment_open_ = true;
      state_ = State::Path;
    } else if (text.empty()) {
      state_ = State::PathStart;
    } else {
      if (auto set = set_host(text); !set) return set;
      if (url_.host == "localhost") {
        url_.host_kind = HostKind::Empty;
        url_.host.clear();
      }
      state_ = State::PathStart;
    }
    return {};
  }

  Step path_start(int c) {
    if (special_ != nullptr) {
      state_ = State::Path;
      if (c != '/' && c != '\\') --pointer_;
    } else if (c == '?') {
      // An engaged but empty query differs from none: href() writes the '?' for the first. query()
      // also dereferences it, so it must exist before the state changes.
      url_.query.emplace();
      state_ = State::Query;
    } else if (c == '#') {
      url_.fragment.emplace();
      state_ = State::Fragment;
    } else if (c != kEof) {
      state_ = State::Path;
      if (c != '/') --pointer_;
    }
    return {};
  }

  // Drops the last segment with its slash: "/a/b" becomes "/a". A file URL's lone drive letter
  // stays, so ".." cannot climb out of "/C:". In the path state a non-empty path starts with '/',
  // so rfind finds one.
  void shorten_path() {
    std::string& path = url_.path;
    if (url_.scheme == "file" && path.size() == 3 &&
        is_normalized_windows_drive_letter(std::string_view(path).substr(1))) {
      return;
    }
    if (!path.empty()) path.resize(path.rfind('/'));
  }

  // Settles a finished segment; `c` is the character that ended it. When no slash follows a dot
  // segment, a '/' is added to keep the path's trailing slash: "/a/b/.." at the end gives "/a/".
  // When one follows, path() adds the '/' on opening the next segment.
  void end_segment(int c) {
    std::string& path = url_.path;
    const std::string_view segment = std::string_view(path).substr(segment_start_ + 1);
    const bool slash = is_slash(c);
    if (is_double_dot_segment(segment)) {
      path.resize(segment_start_);
      shorten_path();
      if (!slash) path.push_back('/');
    } else if (is_single_dot_segment(segment)) {
      path.resize(segment_start_);
      if (!slash) path.push_back('/');
    } else if (url_.scheme == "file" && segment_start_ == 0 && is_windows_drive_letter(segment)) {
      // The segment is the path's first, so the path is "/C|" and index 2 is the separator.
      path[2] = ':';
    }
    segment_open_ = false;
  }

  Step path(int c) {
    // A segment is opened by the first character after the previous one closed, and kEof counts.
    // That keeps the last slash of "/a/": 'a' opens "/a", the second slash closes it, and kEof
    // opens and closes an empty segment.
    if (!segment_open_) {
      segment_start_ = url_.path.size();
      url_.path.push_back('/');
      segment_open_ = true;
    }
    if (c == kEof || is_slash(c) || c == '?' || c == '#') {
      end_segment(c);
      if (c == '?') {
        url_.query.emplace();
        state_ = State::Query;
      } else if (c == '#') {
        url_.fragment.emplace();
        state_ = State::Fragment;
      }
    } else {
      percent_encode(url_.path, take_run(path_stops()), kPath);
    }
    return {};
  }

  Step opaque_path(int c) {
    if (c == '?') {
      url_.query.emplace();
      state_ = State::Query;
    } else if (c == '#') {
      url_.fragment.emplace();
      state_ = State::Fragment;
    } else if (c == ' ') {
      // A space that would end the path once the query or fragment is dropped stays visible.
      const std::string_view rest = remaining();
      url_.path += rest.starts_with('?') || rest.starts_with('#') ? "%20" : " ";
    } else if (c != kEof) {
      // Spaces end the run so that each is looked at on its own; in "x  ?q" just the second
      // becomes "%20". Quotes and angle brackets stay literal under this set.
      percent_encode(url_.path, take_run([](char ch) { return ch == '?' || ch == '#' || ch == ' '; }), kC0Control);
    }
    return {};
  }

  Step query(int c) {
    if (c == '#') {
      url_.fragment.emplace();
      state_ = State::Fragment;
    } else if (c != kEof) {
      percent_encode(*url_.query, take_run([](char ch) { return ch == '#'; }),
                     special_ != nullptr ? kSpecialQuery : kQuery);
    }
    return {};
  }

  Step fragment(int c) {
    // Nothing ends a fragment, so the rest of the input is one run, '#' included.
    if (c != kEof) percent_encode(*url_.fragment, take_run([](char) { return false; }), kFragment);
    return {};
  }

  std::string_view input_;
  Url url_;
  State state_ = State::SchemeStart;
  // Signed, as states step it back as well as forward.
  std::ptrdiff_t pointer_ = 0;
  std::size_t buffer_begin_ = 0;
  // Index in url_.path of the segment's leading '/', not of its first character; it means
  // something only while segment_open_ is set.
  std::size_t segment_start_ = 0;
  bool segment_open_ = false;
  const SchemeInfo* special_ = nullptr;
  bool at_sign_seen_ = false;
  bool inside_brackets_ = false;
  bool password_token_seen_ = false;
};

bool is_c0_control_or_space(char c) { return static_cast<unsigned char>(c) <= 0x20; }
bool is_tab_or_newline(char c) { return c == '\t' || c == '\n' || c == '\r'; }

}  // namespace

void percent_encode(std::string& out, std::string_view text, EncodeSet set) {
  for (char c : text) percent_encode_byte(out, c, set);
}

bool Url::special() const { return special_scheme(scheme) != nullptr; }

// Builds the text from the stored parts, which are already encoded, so nothing is encoded again.
std::string Url::href() const {
  std::string out;
  // The separators and a five-digit port add at most 13 characters, so 16 spares a reallocation.
  out.reserve(scheme.size() + username.size() + password.size() + host.size() + path.size() +
              (query ? query->size() : 0) + (fragment ? fragment->size() : 0) + 16);
  out += scheme;
  out.push_back(':');
  if (host_kind != HostKind::None) {
    out += "//";
    if (has_credentials()) {
      out += username;
      if (!password.empty()) {
        out.push_back(':');
        out += password;
      }
      out.push_back('@');
    }
    out += host;
    if (port) {
      out.push_back(':');
      out += std::to_string(*port);
    }
  } else if (!opaque_path && path.starts_with("//")) {
    // Without this, the path's empty first segment would read back as an authority.
    out += "/.";
  }
  out += path;
  if (query) {
    out.push_back('?');
    out += *query;
  }
  if (fragment) {
    out.push_back('#');
    out += *fragment;
  }
  return out;
}

std::expected<Url, std::string> parse(std::string_view input) {
  while (!input.empty() && is_c0_control_or_space(input.front())) input.remove_prefix(1);
  while (!input.empty() && is_c0_control_or_space(input.back())) input.remove_suffix(1);

  // Work on a copy only when the text needs one: ill-formed UTF-8 is read as U+FFFD, as a
  // string of code points would hold it, and tabs and newlines vanish anywhere.
  std::string cleaned;
  const bool valid = text::is_valid_utf8(input);
  bool has_tab_or_newline = false;
  for (char c : input) has_tab_or_newline = has_tab_or_newline || is_tab_or_newline(c);
  if (!valid || has_tab_or_newline) {
    // Decoding comes before the removal of newlines. In the other order, two stray bytes on either
    // side of a newline could join into a valid character.
    const std::string decoded = valid ? std::string() : text::lossy_utf8(input);
    const std::string_view source = valid ? input : std::string_view(decoded);
    cleaned.reserve(source.size());
    for (char c : source) {
      if (!is_tab_or_newline(c)) cleaned.push_back(c);
    }
    // From here on the input points into cleaned, which is declared outside the block so that it
    // outlives the parser.
    input = cleaned;
  }

  auto result = Parser(input).run();
  if (!result) return std::unexpected(std::string(result.error()));
  return std::move(*result);
}

std::string redacted(std::string_view text) {
  if (auto parsed = parse(text)) {
    // Nothing to hide: the address is shown exactly as it was given.
    if (!parsed->has_credentials() && !parsed->query && !parsed->fragment) return std::string(text);
    if (parsed->has_credentials()) {
      // The placeholder replaces both parts, so the output does not tell whether there was a
      // password. As it comes from href(), the rest appears in normalised form.
      parsed->username = "***";
      parsed->password.clear();
    }
    parsed->query.reset();
    parsed->fragment.reset();
    return parsed->href();
  }
  // A text that fails to parse may still carry a password before its host. Read it as the parser
  // would: without tabs and newlines, the authority starting after the scheme's ":" and any
  // slashes or backslashes (special schemes take "\\" for "/" and need neither: the text
  // "https:user:pw@host" names a password too).
  std::string kept;
  kept.reserve(text.size());
  // Cutting at the first '?' or '#' drops the query and fragment here too.
  for (char c : text.substr(0, text.find_first_of("?#"))) {
    if (!is_tab_or_newline(c)) kept.push_back(c);
  }
  std::size_t begin = 0;
  while (begin < kept.size() && is_c0_control_or_space(kept[begin])) ++begin;
  const std::size_t colon = kept.find(':', begin);
  // Only a prefix that could be a scheme is skipped. Otherwise the search starts at the beginning,
  // so that a password in "//u:p@h" is still found.
  if (colon != std::string::npos && colon > begin && is_alpha(kept[begin]) &&
      std::all_of(kept.begin() + static_cast<std::ptrdiff_t>(begin), kept.begin() + static_cast<std::ptrdiff_t>(colon),
                  [](char c) { return is_alpha(c) || is_digit(c) || c == '+' || c == '-' || c == '.'; })) {
    begin = colon + 1;
  }
  while (begin < kept.size() && (kept[begin] == '/' || kept[begin] == '\\')) ++begin;
  // find_first_of gives npos when no slash follows; the minimum turns that into the end of the
  // text.
  const std::size_t end = std::min(kept.size(), kept.find_first_of("/\\", begin));
  const std::size_t at = std::string_view(kept).substr(begin, end - begin).rfind('@');
  if (at != std::string_view::npos) kept.replace(begin, at, "***");
  return kept;
}

}  // namespace quarnelith::url
