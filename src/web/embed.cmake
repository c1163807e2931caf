# Turns one file into a C++ source that holds its bytes, for the agent to
# serve without reading anything at run time:
#   cmake -DIN=<file> -DOUT=<source.cpp> -DURL_PATH=</name> -DSYMBOL=<identifier>
#         -P embed.cmake
# Every byte becomes a \xHH escape (so no byte needs quoting, a NUL included)
# in adjacent string literals of 32 bytes each; the compiler joins them.
# This compiles in a fraction of the time and memory of a list of integers.
foreach(var IN ITEMS IN OUT URL_PATH SYMBOL)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "embed.cmake: ${var} is not set")
  endif()
endforeach()

file(READ "${IN}" hex HEX)
string(REGEX REPLACE "(................................................................)" "\\1\n"
       hex "${hex}")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "\\\\x\\1" escaped "${hex}")
string(REGEX REPLACE "([^\n]+)" "    \"\\1\"" literals "${escaped}")
if(literals STREQUAL "")
  set(literals "    \"\"")
endif()
string(REGEX REPLACE "\n$" "" literals "${literals}")

cmake_path(GET IN FILENAME name)
file(CONFIGURE OUTPUT "${OUT}" @ONLY CONTENT [[
// Made by src/web/embed.cmake from web/@name@ at build time.
#include "web/embedded.h"

namespace kavro::web::embedded {
namespace {

constexpr char kBody[] =
@literals@;

}  // namespace

extern const File @SYMBOL@{"@URL_PATH@", std::string_view(kBody, sizeof kBody - 1)};

}  // namespace kavro::web::embedded
]])
