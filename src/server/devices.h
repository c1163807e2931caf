// The device endpoints: one sorted page of the registry (admin), and
// revocation, by the admin or by a device of itself, which also ends the
// device's open live sessions.
#ifndef KAVRO_SERVER_DEVICES_H_
#define KAVRO_SERVER_DEVICES_H_

#include "server/api.h"
#include "server/http_types.h"

namespace kavro::server {

// GET /api/v1/devices?page=&per_page=&sort=&order=
void HandleListDevices(auth::Store& store, ResponseWriter& w, Request& r);
// POST /api/v1/devices/{id}/revoke
void HandleRevokeDevice(const Deps& deps, const audit::Recorder& audit, ResponseWriter& w,
                        Request& r);
// POST /api/v1/devices/self/revoke: the device the guard checked.
void HandleRevokeSelf(const Deps& deps, const audit::Recorder& audit, ResponseWriter& w,
                      Request& r);

}  // namespace kavro::server

#endif  // KAVRO_SERVER_DEVICES_H_
