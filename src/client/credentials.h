// The device credentials kavroctl keeps after pairing: the agent's URL, the
// device identifier and its bearer token (and the CA file the agent was
// trusted with, when one was given). One JSON file, mode 0600, in a
// directory of mode 0700 under the user's configuration directory; it is
// replaced atomically, so a failed write leaves the previous file intact.
#ifndef KAVRO_CLIENT_CREDENTIALS_H_
#define KAVRO_CLIENT_CREDENTIALS_H_

#include <functional>
#include <optional>
#include <string>

#include "common/error.h"

namespace kavro::client {

struct Credentials {
  std::string url;           // the agent, as ParseAgentUrl accepts it
  std::string device_id;
  std::string device_token;  // never printed
  std::string expires_at;    // as the agent gave it; informational
  std::string cacert;        // absolute path, or empty
};

// Looks up an environment variable; returns nullopt when unset.
using EnvLookup = std::function<std::optional<std::string>(const std::string&)>;
EnvLookup ProcessEnv();

// $XDG_CONFIG_HOME/kavro/credentials.json when XDG_CONFIG_HOME is an absolute
// path, else $HOME/.config/kavro/credentials.json. Fails when neither
// variable gives a usable directory.
common::Result<std::string> CredentialsPath(const EnvLookup& env);

// Reads and checks the file. Errors are one line each and say what to do:
// a missing file asks to pair first; an unreadable or malformed one names the
// file and the cause.
common::Result<Credentials> LoadCredentials(const std::string& path);

// Writes the file: the directory is made (0700) or tightened to 0700, an
// existing file is tightened to 0600 before the new content replaces it.
common::Status SaveCredentials(const std::string& path, const Credentials& creds);

// The file's JSON text (two-space indentation, trailing newline).
std::string EncodeCredentials(const Credentials& creds);
common::Result<Credentials> DecodeCredentials(std::string_view text);

}  // namespace kavro::client

#endif  // KAVRO_CLIENT_CREDENTIALS_H_
