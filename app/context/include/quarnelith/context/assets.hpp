// The embedded page: a read-only map from an absolute path to the file's Brotli-compressed bytes,
// generated at build time from the page's build output.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quarnelith::context {

class AssetTable {
 public:
  using Blob = std::span<const std::uint8_t>;
  AssetTable(std::initializer_list<std::pair<std::string_view, Blob>> entries);
  AssetTable(std::vector<std::pair<std::string_view, Blob>> entries);

  // The compressed bytes stored under exactly this path.
  std::optional<Blob> get(std::string_view path) const;
  std::size_t size() const { return entries_.size(); }
  std::vector<std::string_view> paths() const;

  // The entry that answers a request path: the path with one trailing "/" dropped and percent
  // escapes decoded (empty means the start page), then the first of: the path, the path with
  // ".html", the path with "/index.html", and "/index.html". Always finds an entry when the
  // table holds "/index.html".
  struct Hit {
    std::string path;
    Blob brotli;
  };
  std::optional<Hit> resolve(std::string_view request_path) const;

 private:
  std::vector<std::pair<std::string_view, Blob>> entries_;  // sorted by path
};

// Brotli-decoded bytes of one entry; nothing when the blob does not decode.
std::optional<std::string> decompress(AssetTable::Blob blob);

// The content type of a served file: from the content where it is recognisable (JPEG, PNG,
// fonts), else from the extension.
std::string_view content_type(std::string_view path, std::string_view content);

// Provided by the generated source of the page that the program embeds.
const AssetTable& embedded_assets();
// The scripts the shell injects into every page, in injection order (bridge, link interceptor),
// and their policy hashes ("'sha256-...'"), in the same order.
std::vector<std::string> injected_scripts();
std::vector<std::string> injected_script_hashes();
// Per HTML document, the policy hashes of its own inline scripts (none for the real page).
std::vector<std::pair<std::string, std::vector<std::string>>> document_script_hashes();

}  // namespace quarnelith::context
