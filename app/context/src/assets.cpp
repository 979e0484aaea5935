/*
 * Looks up embedded web assets by path, falls back to the start page, unpacks Brotli data and
 * picks a media type. The table is sorted once when it is built, and each lookup is a binary
 * search in that order. A page request goes through resolve, which decodes the path and tries
 * several names with get. The blob it hands back is as stored, so Brotli data still has to pass
 * through decompress.
 */
#include "quarnelith/context/assets.hpp"

#include <algorithm>

#include <brotli/decode.h>

#include "quarnelith/text.hpp"

namespace quarnelith::context {

namespace {

// A malformed escape stays as it is: it then names no entry and the start page answers.
std::string percent_decoded(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Both digits must lie inside the text: "%41" passes since 0 + 2 < 3 and gives 4 × 16 + 1 =
    // 65, the letter A, while "%4" is copied unchanged. Decoded text is not read again, so "%2541"
    // ends as "%41".
    if (text[i] == '%' && i + 2 < text.size()) {
      const int high = text::hex_value(text[i + 1]), low = text::hex_value(text[i + 2]);
      if (high >= 0 && low >= 0) {
        out += static_cast<char>(high * 16 + low);
        i += 2;
        continue;
      }
    }
    out += text[i];
  }
  return out;
}

bool ends_with(std::string_view text, std::string_view tail) { return text.ends_with(tail); }

}  // namespace

AssetTable::AssetTable(std::initializer_list<std::pair<std::string_view, Blob>> entries)
    : AssetTable(std::vector<std::pair<std::string_view, Blob>>(entries)) {}

// get relies on this order. The keys are views, so the text they point to must outlive the table.
AssetTable::AssetTable(std::vector<std::pair<std::string_view, Blob>> entries) : entries_(std::move(entries)) {
  std::sort(entries_.begin(), entries_.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
}

std::optional<AssetTable::Blob> AssetTable::get(std::string_view path) const {
  const auto it = std::lower_bound(entries_.begin(), entries_.end(), path,
                                   [](const auto& entry, std::string_view key) { return entry.first < key; });
  // lower_bound gives the first entry not less than the path, so an absent path lands on a later
  // entry or on the end.
  if (it == entries_.end() || it->first != path) return std::nullopt;
  return it->second;
}

std::vector<std::string_view> AssetTable::paths() const {
  std::vector<std::string_view> out;
  for (const auto& entry : entries_) out.push_back(entry.first);
  return out;
}

std::optional<AssetTable::Hit> AssetTable::resolve(std::string_view request_path) const {
  // One slash goes, so "/" becomes empty and then "/index.html", and "/docs/" is looked up as
  // "/docs".
  if (request_path.ends_with('/')) request_path.remove_suffix(1);
  std::string path = percent_decoded(request_path);
  if (path.empty()) path = "/index.html";
  if (!path.starts_with('/')) path.insert(0, 1, '/');
  // The order decides which entry wins: "/docs" tries its exact name, then "/docs.html", then
  // "/docs/index.html", then the start page.
  for (std::string candidate : {path, path + ".html", path + "/index.html", std::string("/index.html")}) {
    if (auto blob = get(candidate)) return Hit{std::move(candidate), *blob};
  }
  return std::nullopt;
}

std::optional<std::string> decompress(AssetTable::Blob blob) {
  BrotliDecoderState* state = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
  if (state == nullptr) return std::nullopt;
  std::string out;
  std::size_t available_in = blob.size();
  const std::uint8_t* next_in = blob.data();
  BrotliDecoderResult result = BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT;
  // Each turn moves up to 16384 bytes into out. All the input is given at the start, so a decoder
  // asking for more has met a cut-off stream: the loop ends and the caller gets nothing, as with
  // corrupt data.
  while (result == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) {
    std::uint8_t buffer[16384];
    std::size_t available_out = sizeof buffer;
    std::uint8_t* next_out = buffer;
    result = BrotliDecoderDecompressStream(state, &available_in, &next_in, &available_out, &next_out, nullptr);
    out.append(reinterpret_cast<const char*>(buffer), sizeof buffer - available_out);
  }
  BrotliDecoderDestroyInstance(state);
  if (result != BROTLI_DECODER_RESULT_SUCCESS) return std::nullopt;
  return out;
}

// Leading bytes win over the extension: a PNG named "logo.jpg" is still image/png. This works only
// on unpacked content.
std::string_view content_type(std::string_view path, std::string_view content) {
  if (content.starts_with("\xff\xd8\xff")) return "image/jpeg";
  if (content.starts_with("\x89PNG\r\n\x1a\n")) return "image/png";
  if (content.starts_with("wOF2")) return "font/woff2";
  if (content.starts_with("wOFF")) return "font/woff";
  struct Row {
    std::string_view extension, type;
  };
  static constexpr Row rows[] = {
      {".html", "text/html"},    {".js", "text/javascript"},    {".mjs", "text/javascript"}, {".css", "text/css"},
      {".svg", "image/svg+xml"}, {".json", "application/json"}, {".woff2", "font/woff2"},    {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},   {".png", "image/png"},         {".ico", "image/x-icon"},    {".txt", "text/plain"},
  };
  for (const Row& row : rows)
    if (ends_with(path, row.extension)) return row.type;
  return "application/octet-stream";
}

}  // namespace quarnelith::context
