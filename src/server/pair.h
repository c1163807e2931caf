// Pairing: POST /api/v1/pair/start.
#ifndef KAVRO_SERVER_PAIR_H_
#define KAVRO_SERVER_PAIR_H_

#include "server/api.h"
#include "server/http_types.h"

namespace kavro::server {

// A new device sends the shared pair code and receives its device
// identifier and bearer token. The guessing limit and the pair limiter run
// first, so every request to this route, well-formed or not, uses up one
// attempt of its address.
void HandlePairStart(const Deps& deps, const audit::Recorder& audit, ResponseWriter& w,
                     Request& r);

}  // namespace kavro::server

#endif  // KAVRO_SERVER_PAIR_H_
