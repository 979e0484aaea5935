// The asset table generated from the fixture page: the lookup order, shared blobs, content types
// and the completed policy of an HTML answer.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <ostream>
#include <regex>
#include <string>

#include "quarnelith/context/context.hpp"

namespace quarnelith::context {
namespace {

struct LookupCase {
  const char* name;
  const char* request;
  const char* served;
  // GoogleTest finds this by argument-dependent lookup and prints the row's name in a failure, in
  // place of the struct's raw bytes.
  friend void PrintTo(const LookupCase& c, std::ostream* out) { *out << c.name; }
};

class AssetLookup : public ::testing::TestWithParam<LookupCase> {};

// A lookup that finds nothing of its own still has a value, the start page, so the path of the hit
// is what tells a real match from the fallback.
TEST_P(AssetLookup, FirstHitWins) {
  const auto hit = embedded_assets().resolve(GetParam().request);
  ASSERT_TRUE(hit.has_value());
  EXPECT_EQ(hit->path, GetParam().served);
}

// The last argument turns the row names into test names, so they must be unique and use letters,
// digits and underscores. For the order of the lookup take "/news/": the slash is dropped and
// "/news.html" is tried first, which wins although "/news/index.html" exists too. "/kit/" has no
// such sibling and falls through to "/kit/index.html".
INSTANTIATE_TEST_SUITE_P(
    Table, AssetLookup,
    ::testing::Values(LookupCase{"empty_path", "", "/index.html"}, LookupCase{"root", "/", "/index.html"},
                      LookupCase{"start_page", "/index.html", "/index.html"},
                      // the path itself before its variants
                      LookupCase{"page_itself", "/news.html", "/news.html"},
                      // ".html" before "/index.html"
                      LookupCase{"html_sibling", "/news", "/news.html"},
                      LookupCase{"html_sibling_after_slash", "/news/", "/news.html"},
                      LookupCase{"folder_index_itself", "/news/index.html", "/news/index.html"},
                      // "/index.html" when there is no ".html" sibling
                      LookupCase{"folder_index", "/kit", "/kit/index.html"},
                      LookupCase{"folder_index_after_slash", "/kit/", "/kit/index.html"},
                      // percent escapes are decoded before the lookup
                      LookupCase{"escaped_dash", "/assets/main%2Dabc.js", "/assets/main-abc.js"},
                      LookupCase{"escaped_letters", "/assets/%6D%61in-abc.js", "/assets/main-abc.js"},
                      // unknown paths and malformed escapes get the start page
                      LookupCase{"unknown_path", "/nowhere/at/all", "/index.html"},
                      LookupCase{"malformed_escape", "/assets/%zz", "/index.html"},
                      LookupCase{"file_with_trailing_slash", "/assets/main-abc.js/", "/assets/main-abc.js"}),
    [](const ::testing::TestParamInfo<LookupCase>& row) { return std::string(row.param.name); });

TEST(AssetTable, SharedContentSharesOneBlobAndDecodes) {
  const auto& table = embedded_assets();
  const auto a = table.get("/assets/tex-burlap-x.svg");
  const auto b = table.get("/kit/frames/tex-burlap.svg");
  ASSERT_TRUE(a && b);
  // Compares addresses, not bytes: two paths with equal content must point at the same stored
  // blob. Equal copies would fail here.
  EXPECT_EQ(a->data(), b->data());
  EXPECT_EQ(decompress(*a), std::optional<std::string>("<svg xmlns=\"http://www.w3.org/2000/svg\"/>\n"));
  // No bytes at all is not a valid compressed stream, so the result is nullopt and not an empty
  // string.
  EXPECT_EQ(decompress(std::span<const std::uint8_t>()), std::nullopt);
}

TEST(AssetTable, ContentTypesFromContentThenExtension) {
  struct Row {
    const char* path;
    const char* type;
  };
  // "/picture.bin" is the row that shows content going first: its extension says nothing of an
  // image, yet the type is image/jpeg.
  for (const Row& row : {Row{"/index.html", "text/html"}, Row{"/assets/main-abc.js", "text/javascript"},
                         Row{"/assets/style.css", "text/css"}, Row{"/kit/frames/tex-burlap.svg", "image/svg+xml"},
                         Row{"/picture.bin", "image/jpeg"}}) {
    // Both the paths here must exist in the fixture page and be spelled as in the table, since the
    // result of get is dereferenced without a check.
    const auto bytes = decompress(*embedded_assets().get(row.path));
    ASSERT_TRUE(bytes) << row.path;
    EXPECT_EQ(content_type(row.path, *bytes), row.type) << row.path;
  }
  EXPECT_EQ(content_type("/kit/fonts/face.woff2", "wOF2rest"), "font/woff2");
}

// Splits a policy at its semicolons and keeps the first word of each piece, in order: "default-src
// 'self'; object-src 'none'" gives default-src and object-src. A directive without values is kept
// whole, because find then returns npos. Blanks after a last semicolon would add an empty name,
// which the exact list in the test below would reject.
std::vector<std::string> directive_names(const std::string& policy) {
  std::vector<std::string> names;
  std::stringstream in(policy);
  for (std::string part; std::getline(in, part, ';');) {
    part.erase(0, part.find_first_not_of(' '));
    names.push_back(part.substr(0, part.find(' ')));
  }
  return names;
}

TEST(Policy, ElevenDirectivesWithTheTwoInjectedScriptHashes) {
  const ApplicationContext context = make_application_context();
  const std::string policy = complete_policy(context, "/index.html");
  // ElementsAre compares order and length as well, so a new, missing or moved directive fails and
  // this list has to change with the policy.
  EXPECT_THAT(directive_names(policy),
              ::testing::ElementsAre("default-src", "script-src", "style-src", "font-src", "img-src", "media-src",
                                     "connect-src", "object-src", "frame-src", "form-action", "base-uri"));
  ASSERT_EQ(context.script_hashes.size(), 2u);
  // A SHA-256 digest has 32 bytes, which base64 writes as 43 characters and one "=".
  const std::regex hash("'sha256-[A-Za-z0-9+/]{43}='");
  for (const auto& h : context.script_hashes) {
    // Two quotes, the 7 characters of "sha256-" and 44 of base64 make 53. The quotes belong to the
    // stored value, so it can go into the policy as it is.
    EXPECT_EQ(h.size(), 53u);
    EXPECT_TRUE(std::regex_match(h, hash)) << h;
  }
  // The semicolon right after the second hash proves that nothing else was added to script-src for
  // this page.
  EXPECT_THAT(policy, ::testing::HasSubstr("script-src 'self' " + context.script_hashes[0] + " " +
                                           context.script_hashes[1] + ";"));
  EXPECT_THAT(policy, ::testing::HasSubstr("img-src 'self' data: https://"));
  EXPECT_THAT(policy, ::testing::HasSubstr("object-src 'none'"));
}

// The completed policy depends on the path asked for: a hash found in one document must not loosen
// the policy of another.
TEST(Policy, AnInlineScriptOfADocumentJoinsOnlyThatDocumentsPolicy) {
  const ApplicationContext context = make_application_context();
  const std::string plain = complete_policy(context, "/index.html");
  // The hash covers the exact text between the script tags, so a change of even one blank in the
  // fixture's script needs a new value here.
  const std::string inline_page = complete_policy(context, "/inline.html");
  // sha256 of "window.inline = 1;"
  const std::string own =
      "'sha256-"
      "UqLDfmCvJsc/HxyYTrEunHj/eJcqs6Dph5KZHCgcaWg="
      "'";
  EXPECT_THAT(inline_page, ::testing::HasSubstr(own));
  EXPECT_THAT(plain, ::testing::Not(::testing::HasSubstr(own)));
}

TEST(Context, IdentityWindowAndPermissions) {
  const ApplicationContext context = make_application_context();
  EXPECT_EQ(context.identity.identifier, "dev.veskora.quarnelith.launcher");
  EXPECT_EQ(context.window.label, "main");
  // The window starts hidden and is shown in a later step.
  EXPECT_FALSE(context.window.visible_at_creation);
  EXPECT_FALSE(context.window.decorations);
  EXPECT_EQ(context.window.min_width, 960);
  EXPECT_EQ(context.window.min_height, 720);
  EXPECT_EQ(context.injected_scripts.size(), 2u);
  // Operations are permitted by name; a name that is not on the list gives nullopt, which the two
  // checks below rely on.
  EXPECT_EQ(permitted_window_operation("start_dragging"), WindowOperation::start_dragging);
  EXPECT_EQ(permitted_window_operation("create_window"), std::nullopt);
  EXPECT_EQ(permitted_window_operation("set_title"), std::nullopt);
  ASSERT_EQ(context.update.endpoints.size(), 1u);
  // Checks the path alone, leaving the host open.
  EXPECT_TRUE(context.update.endpoints[0].ends_with("/v1/launcher/latest.json"));
}

// The desktop picks the size it shows from the window's list: each of the icon theme's sizes up
// to the 256 pixels that X still takes, drawn by the kit (the rows of its PNG files).
TEST(Context, TheWindowIconIsTheKitsAtEverySize) {
  const ApplicationContext context = make_application_context();
  std::vector<int> sizes;
  for (const auto& icon : context.icons) {
    // Collected in the context's order and compared at the end, so a missing, extra or misplaced
    // size fails even when all the pixels match.
    sizes.push_back(icon.size);
    const auto file = std::filesystem::path(QUARNELITH_SOURCE_DIR) / "ui/kit/out" /
                      ("window-icon-" + std::to_string(icon.size) + ".rgba");
    std::ifstream in(file, std::ios::binary);
    // A file that cannot be opened reads as empty, so a missing kit file fails the comparison
    // below instead of passing unnoticed.
    const std::vector<char> kit{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    // Four bytes for each pixel: size 16 needs 1024 bytes, size 256 needs 262144.
    ASSERT_EQ(icon.rgba.size(), static_cast<std::size_t>(icon.size) * icon.size * 4) << icon.size;
    // The file is read as char, which may be signed, so a byte of 255 could compare as -1 without
    // the cast. Ranges of different length are unequal too.
    EXPECT_TRUE(std::ranges::equal(icon.rgba, kit, [](std::uint8_t a, char b) {
      return a == static_cast<std::uint8_t>(b);
    })) << file;
  }
  EXPECT_THAT(sizes, ::testing::ElementsAre(16, 24, 32, 48, 64, 128, 256));
}

}  // namespace
}  // namespace quarnelith::context
