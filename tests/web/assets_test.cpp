/*
 * Checks the web assets built into the program against the web folder named by KAVRO_WEB_DIR. Each
 * regular file must be found by Find under its name with a leading slash, with the same bytes and
 * with an entity tag made by StrongETag from those bytes. The other tests cover how the root path
 * resolves, media types by extension, and the form of the entity tag.
 */
#include "web/assets.h"

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

namespace kavro::web {
namespace {

// Reads in binary mode so the bytes compare exactly, with no newline translation.
std::string ReadFile(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// The build embeds web/ exactly: every file there, each byte for byte, and
// nothing else.
TEST(AssetsTest, EveryFileOfTheWebFolderIsEmbeddedByteForByte) {
  size_t files = 0;
  for (const auto& entry : std::filesystem::directory_iterator(KAVRO_WEB_DIR)) {
    // directory_iterator does not descend, so only top-level regular files are counted.
    if (!entry.is_regular_file()) continue;
    ++files;
    const std::string path = "/" + entry.path().filename().string();
    const Asset* a = Find(path);
    ASSERT_NE(a, nullptr) << path << " is in web/ but not embedded";
    EXPECT_EQ(a->path, path);
    EXPECT_EQ(a->body, ReadFile(entry.path())) << path;
    EXPECT_EQ(a->etag, StrongETag(a->body)) << path;
  }
  // With every file found, an equal count means the asset table has no extra entries.
  EXPECT_EQ(Assets().size(), files);
}

TEST(AssetsTest, TheRootIsThePage) {
  ASSERT_NE(Find("/"), nullptr);
  // Both paths resolve to the same Asset object, not a copy.
  EXPECT_EQ(Find("/"), Find("/index.html"));
  EXPECT_EQ(Find("/")->content_type, "text/html; charset=utf-8");
  // Lookups need the leading slash; a bare name or an empty path finds nothing.
  EXPECT_EQ(Find("index.html"), nullptr);
  EXPECT_EQ(Find("/nothing.js"), nullptr);
  EXPECT_EQ(Find(""), nullptr);
}

TEST(AssetsTest, MediaTypesFollowTheExtension) {
  const struct {
    std::string_view path, type;
  } cases[] = {
      {"/index.html", "text/html; charset=utf-8"},
      {"/app.js", "text/javascript"},
      {"/app.css", "text/css"},
      {"/manifest.webmanifest", "application/manifest+json"},
      {"/icon.svg", "image/svg+xml"},
      {"/icon.png", "image/png"},
      {"/README", "application/octet-stream"},
      {"/app.js.map", "application/octet-stream"},
  };
  // The final extension decides the type: /app.js.map ends in .map, which has no type here, so it
  // falls back to application/octet-stream.
  for (const auto& c : cases) EXPECT_EQ(ContentTypeFor(c.path), c.type) << c.path;
}

TEST(AssetsTest, TheEntityTagIsTheQuotedSha256OfTheBytes) {
  EXPECT_EQ(StrongETag(""),
            "\"e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855\"");
  EXPECT_EQ(StrongETag("abc"),
            "\"ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad\"");
  // The NUL byte is hashed too; 66 characters are 64 hex digits inside two quotes.
  EXPECT_EQ(StrongETag(std::string_view("a\0b", 3)).size(), 66u);
  EXPECT_NE(StrongETag(std::string_view("a\0b", 3)), StrongETag("a"));
}

}  // namespace
}  // namespace kavro::web
