/*
 * Locates, encodes, decodes, loads and saves the device credentials file. CredentialsPath picks
 * the file from the environment. SaveCredentials makes and tightens the directory and any existing
 * file, then writes EncodeCredentials' text atomically. LoadCredentials reads the file and passes
 * it to DecodeCredentials, turning each failure into a one-line message that says what to do next.
 */
#include "client/credentials.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include <boost/json.hpp>

#include "common/file.h"
#include "common/json.h"

namespace kavro::client {

namespace json = boost::json;

EnvLookup ProcessEnv() {
  // The lambda reads the live environment on each call, not when ProcessEnv runs. A variable set
  // to the empty string comes back as an empty string, not nullopt.
  return [](const std::string& name) -> std::optional<std::string> {
    const char* v = ::getenv(name.c_str());
    if (v == nullptr) return std::nullopt;
    return std::string(v);
  };
}

common::Result<std::string> CredentialsPath(const EnvLookup& env) {
  // Relative values are ignored, as the XDG base directory rules ask.
  auto xdg = env("XDG_CONFIG_HOME");
  // An empty or relative XDG_CONFIG_HOME falls through to HOME. For example, "config" is skipped,
  // while "/x" gives "/x/kavro/credentials.json".
  if (xdg && !xdg->empty() && (*xdg)[0] == '/') {
    return common::JoinPath(*xdg, "kavro/credentials.json");
  }
  auto home = env("HOME");
  if (home && !home->empty() && (*home)[0] == '/') {
    return common::JoinPath(*home, ".config/kavro/credentials.json");
  }
  return common::Error::New(
      "cannot find a configuration directory: neither XDG_CONFIG_HOME nor HOME is set");
}

std::string EncodeCredentials(const Credentials& c) {
  std::string out;
  common::JsonWriter w(out, "  ");
  w.BeginObject();
  w.Key("url").String(c.url);
  w.Key("device_id").String(c.device_id);
  w.Key("device_token").String(c.device_token);
  // Optional fields are written only when non-empty. DecodeCredentials treats an empty string like
  // a missing key, so it reads the same struct back.
  if (!c.expires_at.empty()) w.Key("expires_at").String(c.expires_at);
  if (!c.cacert.empty()) w.Key("cacert").String(c.cacert);
  w.EndObject();
  out += '\n';
  return out;
}

common::Result<Credentials> DecodeCredentials(std::string_view text) {
  auto parsed = common::ParseJsonValue(text);
  if (!parsed) return parsed.error();
  if (!parsed->is_object()) return common::Error::New("not a JSON object");
  const json::object& obj = parsed->as_object();
  Credentials c;
  struct Field {
    const char* key;
    std::string* dst;
    bool required;
  };
  const Field fields[] = {{"url", &c.url, true},
                          {"device_id", &c.device_id, true},
                          {"device_token", &c.device_token, true},
                          {"expires_at", &c.expires_at, false},
                          {"cacert", &c.cacert, false}};
  for (const Field& f : fields) {
    const json::value* v = obj.if_contains(f.key);
    // A present but empty string counts as missing, so an empty device_token fails just like an
    // absent one. A value of any other type, including null, is rejected below. Keys not in the
    // table are ignored.
    if (v == nullptr || (v->is_string() && v->as_string().empty())) {
      if (f.required) return common::Errorf("no \"{}\"", f.key);
      continue;
    }
    if (!v->is_string()) return common::Errorf("\"{}\" is not a string", f.key);
    *f.dst = std::string(v->as_string());
  }
  return c;
}

common::Result<Credentials> LoadCredentials(const std::string& path) {
  auto data = common::ReadFile(path);
  if (!data) {
    // A missing file is the normal state before pairing, so it gets a pairing hint instead of the
    // system error.
    if (data.error().Is(std::make_error_code(std::errc::no_such_file_or_directory))) {
      return common::Errorf("no credentials in {}: pair this device first with `kavroctl pair URL`",
                            path);
    }
    // Falls back to the error's own message when it carries no error code.
    std::error_code code = data.error().code();
    return common::Errorf("cannot read credentials {}: {}", path,
                          code ? code.message() : data.error().message());
  }
  auto creds = DecodeCredentials(*data);
  if (!creds) {
    return common::Errorf("credentials file {} is damaged ({}): pair again with `kavroctl pair URL`",
                          path, creds.error().message());
  }
  return creds;
}

common::Status SaveCredentials(const std::string& path, const Credentials& creds) {
  std::string dir = common::DirName(path);
  auto made = common::MkdirAll(dir, 0700);
  if (!made) {
    return common::Errorf("cannot create {}: {}", dir, made.error().code().message());
  }
  // The directory may have existed with looser bits; nobody else needs to
  // list or enter it.
  struct stat st;
  // Only the group and other bits are cleared, so a 0755 directory becomes 0700. If stat fails,
  // the directory is left as MkdirAll made it.
  if (::stat(dir.c_str(), &st) == 0 && (st.st_mode & 077) != 0 &&
      ::chmod(dir.c_str(), st.st_mode & 0700) != 0) {
    return common::Errorf("cannot restrict {} to mode 0700: {}", dir, ::strerror(errno));
  }
  // WriteFileAtomic keeps an existing file's mode; the token must never sit
  // in a file others can read, not even for the moment of the write.
  if (::stat(path.c_str(), &st) == 0 && (st.st_mode & 077) != 0 &&
      ::chmod(path.c_str(), st.st_mode & 0700) != 0) {
    return common::Errorf("cannot restrict {} to mode 0600: {}", path, ::strerror(errno));
  }
  // Mode 0600 applies when the file is new. An existing file keeps its mode, which is why it was
  // tightened above.
  auto written = common::WriteFileAtomic(path, EncodeCredentials(creds), 0600, true);
  if (!written) {
    return common::Errorf("cannot write {}: {}", path,
                          written.error().code() ? written.error().code().message()
                                                 : written.error().message());
  }
  return {};
}

}  // namespace kavro::client
