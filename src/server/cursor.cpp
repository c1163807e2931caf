/*
 * Turns an audit position into a text token and back. The position is written as compact JSON,
 * then encoded with OpenSSL's base64 block codec, with padding stripped and '+' and '/' mapped to
 * '-' and '_'. Decoding reverses the mapping, restores the padding and decodes. It then reads the
 * JSON leniently: keys are matched without regard to case, and nulls and other keys are ignored. A
 * negative offset is rejected. The file also parses the listing's optional RFC 3339 time bounds.
 */
#include "server/auditlist.h"

#include <openssl/evp.h>

#include <boost/json/value.hpp>

#include "common/json.h"
#include "common/text.h"

namespace kavro::server {
namespace {

std::string Base64UrlEncode(std::string_view data) {
  // EVP_EncodeBlock writes 4 characters per 3 input bytes, rounded up, plus a NUL; 5 bytes need 8
  // characters plus 1.
  std::string out(4 * ((data.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(data.data()),
                          static_cast<int>(data.size()));
  // Trims to the encoded length, dropping the NUL.
  out.resize(n > 0 ? static_cast<size_t>(n) : 0);
  while (!out.empty() && out.back() == '=') out.pop_back();
  for (char& c : out) {
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  return out;
}

common::Result<std::string> Base64UrlDecode(std::string_view text) {
  std::string std64;
  std64.reserve(text.size() + 3);
  for (char c : text) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
      std64 += c;
    } else if (c == '-') {
      std64 += '+';
    } else if (c == '_') {
      std64 += '/';
    } else {
      return common::Error::New("illegal base64 data");
    }
  }
  // No base64 text has a length of 4k+1; 5 characters, for example, is rejected.
  if (std64.size() % 4 == 1) return common::Error::New("illegal base64 data");
  // Restores the stripped padding: 6 characters get two '='.
  size_t pad = (4 - std64.size() % 4) % 4;
  std64.append(pad, '=');
  std::string out(std64.size() / 4 * 3, '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(std64.data()),
                          static_cast<int>(std64.size()));
  // EVP_DecodeBlock counts padding as output bytes. For 6 characters padded to 8 it reports 6
  // bytes, of which 6-2=4 are real.
  if (n < 0 || static_cast<size_t>(n) < pad) return common::Error::New("illegal base64 data");
  out.resize(static_cast<size_t>(n) - pad);
  return out;
}

}  // namespace

std::string EncodeAuditCursor(std::string_view file, int64_t before) {
  std::string json;
  common::JsonWriter(json).BeginObject().Key("file").String(file).Key("before").Int(before)
      .EndObject();
  return Base64UrlEncode(json);
}

common::Result<AuditCursor> DecodeAuditCursor(std::string_view raw) {
  std::string_view token = common::TrimSpace(raw);
  if (token.empty()) return AuditCursor{};
  auto bytes = Base64UrlDecode(token);
  if (!bytes) return bytes.error();
  auto parsed = common::ParseJsonValue(*bytes);
  if (!parsed) return parsed.error();
  AuditCursor c;
  // A JSON null gives the empty cursor, like a blank token.
  if (parsed->is_null()) return c;
  if (!parsed->is_object()) return common::Error::New("cursor is not an object");
  // A key given twice keeps its last value.
  for (const auto& m : parsed->get_object()) {
    const boost::json::value& v = m.value();
    if (v.is_null()) continue;
    if (common::EqualFoldASCII(m.key(), "file")) {
      if (!v.is_string()) return common::Error::New("cursor file is not a text");
      c.file.assign(v.get_string().data(), v.get_string().size());
    } else if (common::EqualFoldASCII(m.key(), "before")) {
      // Integers only: a fraction, an exponent or a value past 64 bits fails.
      if (!v.is_int64()) return common::Error::New("cursor offset is not an integer");
      c.before = v.get_int64();
    }
  }
  if (c.before < 0) return common::Error::New("negative cursor");
  return c;
}

common::Result<std::optional<common::Time>> ParseOptionalTime(std::string_view raw) {
  // Only the blank test trims: a value with surrounding spaces is passed to the parser as is.
  if (common::TrimSpace(raw).empty()) return std::optional<common::Time>{};
  auto t = common::ParseRFC3339(raw);
  if (!t) return common::Error::New("invalid time");
  return std::optional<common::Time>(*t);
}

}  // namespace kavro::server
