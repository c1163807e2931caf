// The device endpoints: one sorted page of the registry (admin), and
// revocation, by the admin or by a device of itself, which also ends the
// device's open live sessions; and the sorting and paging of the listing
// (devicepage.cpp).
#ifndef KAVRO_SERVER_DEVICES_H_
#define KAVRO_SERVER_DEVICES_H_

#include <cstdint>
#include <string_view>
#include <vector>

#include "auth/store.h"
#include "common/error.h"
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

// POST /api/v1/devices/{id}/role: {"role": "drive"|"watch"}; the device's
// open live sessions are told at once.
void HandleSetRole(const Deps& deps, const audit::Recorder& audit, ResponseWriter& w,
                   Request& r);

struct DevicePageMeta {
  int64_t page = 1;
  int64_t per_page = 50;
  int64_t total_items = 0;
  int64_t total_pages = 1;
};

// Sorts in place by "device_id", "created_at" or "last_seen_at", "asc" or
// "desc"; "invalid sort" or "invalid order" otherwise (the key is judged
// first).
common::Status SortDevices(std::vector<auth::Device>& devices, std::string_view sort,
                           std::string_view order);
// The devices of page `page` (from 1) of `per_page` (at least 1). A page past
// the end, however large, is empty.
std::vector<auth::Device> PaginateDevices(const std::vector<auth::Device>& devices,
                                          int64_t page, int64_t per_page,
                                          DevicePageMeta* meta);

}  // namespace kavro::server

#endif  // KAVRO_SERVER_DEVICES_H_
