// News items and community links, judged one entry at a time.
#include <array>

#include "entries.hpp"
#include "quarnelith/config.hpp"
#include "quarnelith/json/record.hpp"
#include "quarnelith/log.hpp"

namespace quarnelith::config {
namespace {

// Only id and title are required; an item lacking either fails to read and is dropped. The other
// parts can be missing without losing the item.
struct RawNews {
  std::string id;
  std::string title;
  std::optional<std::string> summary;
  std::optional<std::vector<std::string>> body;
  std::optional<std::string> url;
  std::optional<std::string> image;
  std::optional<std::string> tag;
  std::optional<bool> pinned;
  std::optional<bool> featured;
  std::optional<std::string> published_at;
};

// Here the url is required, unlike in RawNews, since next_link drops a link that has no usable
// address.
struct RawLink {
  std::string id;
  std::string label;
  std::optional<std::string> detail;
  std::string url;
};

json::Parsed<std::vector<std::string>> read_paragraphs(const json::Value& value) {
  return json::read_vec<std::string>(value, json::read_string);
}

// The table serves twice: read_record reads by it, and last_occurrences takes from it the names
// whose repeated keys are reduced to the last one.
const std::vector<json::Field<RawNews>>& news_fields() {
  using json::Presence;
  static const std::vector<json::Field<RawNews>> fields = {
      json::field("id", Presence::Required, &RawNews::id, json::read_string),
      json::field("title", Presence::Required, &RawNews::title, json::read_string),
      json::optional_field("summary", &RawNews::summary, json::read_string),
      json::optional_field("body", &RawNews::body, read_paragraphs),
      json::optional_field("url", &RawNews::url, json::read_string),
      json::optional_field("image", &RawNews::image, json::read_string),
      json::optional_field("tag", &RawNews::tag, json::read_string),
      json::optional_field("pinned", &RawNews::pinned, json::read_bool),
      json::optional_field("featured", &RawNews::featured, json::read_bool),
      json::optional_field("published_at", &RawNews::published_at, json::read_string),
  };
  return fields;
}

const std::vector<json::Field<RawLink>>& link_fields() {
  using json::Presence;
  static const std::vector<json::Field<RawLink>> fields = {
      json::field("id", Presence::Required, &RawLink::id, json::read_string),
      json::field("label", Presence::Required, &RawLink::label, json::read_string),
      json::optional_field("detail", &RawLink::detail, json::read_string),
      json::field("url", Presence::Required, &RawLink::url, json::read_string),
  };
  return fields;
}

// Accepts lowercase ASCII letters, digits and hyphens, with no leading hyphen: "patch-12" passes,
// "-patch" and "Patch" do not. The length limit differs between news and links.
bool valid_id(std::string_view id, std::size_t max_length) {
  if (id.empty() || id.size() > max_length || id.front() == '-') return false;
  for (char c : id) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
  }
  return true;
}

// Images are served only from the game's own file host, under a content-addressed name.
bool valid_image(std::string_view image, std::string_view files_base_url) {
  constexpr std::string_view kDir = "/news/";
  constexpr std::size_t kNameLength = 16;
  if (!image.starts_with(files_base_url)) return false;
  image.remove_prefix(files_base_url.size());
  if (!image.starts_with(kDir)) return false;
  image.remove_prefix(kDir.size());
  // Equality is refused too, as an extension must follow the name. This also guarantees that the
  // 16 characters read below exist.
  if (image.size() <= kNameLength) return false;
  for (char c : image.substr(0, kNameLength)) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  image.remove_prefix(kNameLength);
  constexpr std::array<std::string_view, 4> kExtensions = {".png", ".jpg", ".webp", ".avif"};
  for (auto extension : kExtensions) {
    // The whole remainder must equal an extension, so "0123456789abcdef.png" passes while the same
    // name with "?x" or a further path after it does not.
    if (image == extension) return true;
  }
  return false;
}

std::vector<std::string> clean_body(const std::optional<std::vector<std::string>>& paragraphs) {
  std::vector<std::string> body;
  if (!paragraphs) return body;
  for (const auto& paragraph : *paragraphs) {
    // The cap counts kept paragraphs, so those that clean_text rejects do not use up a place.
    if (body.size() == kMaxBodyParagraphs) break;
    if (auto cleaned = clean_text(paragraph, 2000)) body.push_back(std::move(*cleaned));
  }
  return body;
}

// The caller must make sure the view is not empty. The returned reference points at the entry in
// the parsed document, so it stays valid after the view moves on.
const json::Value& take_front(Entries& remaining) {
  const json::Value& entry = remaining.front();
  remaining = remaining.subspan(1);
  return entry;
}

}  // namespace

// Consumes entries from the front until one passes, then returns it. Progress lives in the
// caller's `remaining` and `seen_ids`, so the same two objects must be passed to each call for one
// list.
std::optional<NewsItem> next_news_item(Entries& remaining, std::set<std::string>& seen_ids,
                                       std::string_view files_base_url) {
  while (!remaining.empty()) {
    auto raw = detail::read_entry(take_front(remaining), "struct RawNews", news_fields());
    if (!raw) {
      log::warn(detail::kTarget, "news item ignored: {}", raw.error().message);
      continue;
    }
    if (!valid_id(raw->id, 64)) continue;
    // Claimed before the title is judged, so a dropped entry still keeps its id.
    if (!seen_ids.insert(raw->id).second) continue;
    auto title = clean_text(raw->title, 120);
    if (!title) continue;

    NewsItem item;
    item.id = std::move(raw->id);
    item.title = std::move(*title);
    // From here on a rejected part only leaves its field empty; the item itself is already
    // accepted.
    item.summary = clean_text(raw->summary, 300);
    item.body = clean_body(raw->body);
    item.url = https_link(raw->url);
    if (raw->image && valid_image(*raw->image, files_base_url)) item.image = std::move(raw->image);
    item.tag = clean_text(raw->tag, 24);
    item.pinned = raw->pinned.value_or(false);
    item.featured = raw->featured.value_or(false);
    item.published_at = std::move(raw->published_at);
    return item;
  }
  return std::nullopt;
}

// Works like next_news_item, with a count of places left that is carried across calls. Nothing is
// returned once the places or the entries run out.
std::optional<Link> next_link(Entries& remaining, std::set<std::string>& seen_ids, std::size_t& links_left) {
  while (links_left > 0 && !remaining.empty()) {
    auto raw = detail::read_entry(take_front(remaining), "struct RawLink", link_fields());
    // Unlike a malformed news item, a malformed link is skipped without a log line.
    if (!raw || !valid_id(raw->id, 32)) continue;
    // The id is claimed before the label and url are judged, so a later link with the same id is
    // refused even when this one is dropped.
    if (!seen_ids.insert(raw->id).second) continue;
    auto label = clean_text(raw->label, 40);
    if (!label) continue;
    // This local hides the `detail` namespace for the rest of the loop body, so any call such as
    // detail::read_entry has to stay above it.
    auto detail = clean_text(raw->detail, 60);
    auto url = https_link(raw->url);
    if (!url) continue;
    // Reached only by an accepted link: with two places left and a bad first entry, the next two
    // good ones still fit.
    --links_left;
    return Link{std::move(raw->id), std::move(*label), std::move(detail), std::move(*url)};
  }
  return std::nullopt;
}

}  // namespace quarnelith::config
