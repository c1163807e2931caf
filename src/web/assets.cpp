/*
 * Builds the table of served files once from the embedded list, giving each a media type picked by
 * its name's ending and a quoted SHA-256 tag of its bytes. Find then scans that table in order, so
 * a lookup costs one comparison per file.
 */
#include "web/assets.h"

#include <openssl/evp.h>

#include <array>
#include <vector>

#include "web/embedded.h"

namespace kavro::web {
namespace {

struct TypeByExtension {
  std::string_view extension;
  std::string_view type;
};

constexpr TypeByExtension kTypes[] = {
    {".html", "text/html; charset=utf-8"},
    {".js", "text/javascript"},
    {".css", "text/css"},
    {".webmanifest", "application/manifest+json"},
    {".svg", "image/svg+xml"},
    {".png", "image/png"},
};

std::vector<Asset> Build() {
  std::vector<Asset> assets;
  for (const embedded::File* f : embedded::Files()) {
    assets.push_back(Asset{f->path, ContentTypeFor(f->path), f->body, StrongETag(f->body)});
  }
  return assets;
}

}  // namespace

std::span<const Asset> Assets() {
  // A function-local static is initialised exactly once even when threads race to it; the span
  // stays valid because the vector is never changed afterwards.
  static const std::vector<Asset> kAssets = Build();
  return kAssets;
}

const Asset* Find(std::string_view path) {
  if (path == "/") path = "/index.html";
  for (const Asset& a : Assets()) {
    if (a.path == path) return &a;
  }
  return nullptr;
}

std::string_view ContentTypeFor(std::string_view path) {
  for (const TypeByExtension& t : kTypes) {
    if (path.ends_with(t.extension)) return t.type;
  }
  return "application/octet-stream";
}

std::string StrongETag(std::string_view body) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int len = 0;
  // One-shot SHA-256 cannot fail on in-memory input short of memory
  // exhaustion; an empty digest would then give an empty tag.
  if (EVP_Digest(body.data(), body.size(), digest.data(), &len, EVP_sha256(), nullptr) != 1) {
    len = 0;
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string tag = "\"";
  for (unsigned int i = 0; i < len; ++i) {
    // Each digest byte becomes two hex digits, high nibble first: 0xa3 gives "a3". The 32 bytes of
    // SHA-256 give 64 digits between the quotes.
    tag += kHex[digest[i] >> 4];
    tag += kHex[digest[i] & 0xf];
  }
  tag += '"';
  return tag;
}

}  // namespace kavro::web
