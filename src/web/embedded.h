// The files of web/ as the build embeds them (src/web/embed.cmake writes one
// source per file, CMakeLists.txt the list of them). Only assets.cpp reads
// this; everyone else asks assets.h.
#ifndef KAVRO_WEB_EMBEDDED_H_
#define KAVRO_WEB_EMBEDDED_H_

#include <span>
#include <string_view>

namespace kavro::web::embedded {

struct File {
  std::string_view path;  // "/index.html"
  std::string_view body;
};

// Every embedded file, in the order CMakeLists.txt lists them.
std::span<const File* const> Files();

}  // namespace kavro::web::embedded

#endif  // KAVRO_WEB_EMBEDDED_H_
