/*
 * Implements the device endpoints over the auth store. The listing parses and range-checks its
 * paging and sort parameters, sorts and pages the whole registry, and writes the devices together
 * with the page metadata. Revocation and role change each update the store first. Only after the
 * store reports success do they write an audit entry and then notify live sessions through the
 * optional callbacks in Deps. Self-revocation takes the same path, with the device id read from a
 * request header.
 */
#include "server/devices.h"

#include <optional>

#include "auth/store.h"
#include "common/json.h"
#include "metrics/metrics.h"
#include "server/query.h"
#include "server/reply.h"
#include "server/textutil.h"

namespace kavro::server {

void HandleListDevices(auth::Store& store, ResponseWriter& w, Request& r) {
  Query q(r);
  // The page has no upper bound; a page past the end returns an empty list with its metadata.
  int64_t page = 1;
  if (std::string_view v = q.Get("page"); !v.empty()) {
    auto n = ParseDecimal(v);
    if (!n || *n < 1) {
      WriteErr(w, 400, "invalid page");
      return;
    }
    page = *n;
  }
  int64_t per_page = 50;
  if (std::string_view v = q.Get("per_page"); !v.empty()) {
    auto n = ParseDecimal(v);
    if (!n || *n < 1 || *n > 200) {
      WriteErr(w, 400, "invalid per_page");
      return;
    }
    per_page = *n;
  }
  // Sort and order are passed on untrimmed; SortDevices rejects anything but its exact keys.
  std::string_view sort = q.Get("sort");
  if (sort.empty()) sort = "created_at";
  std::string_view order = q.Get("order");
  if (order.empty()) order = "desc";

  // The whole registry is fetched and sorted on every request, before paging.
  std::vector<auth::Device> devices = store.ListDevices();
  if (auto st = SortDevices(devices, sort, order); !st) {
    WriteErr(w, 400, st.error().message());
    return;
  }
  DevicePageMeta meta;
  std::vector<auth::Device> page_devices = PaginateDevices(devices, page, per_page, &meta);

  std::string body;
  common::JsonWriter jw(body);
  jw.BeginObject().Key("devices").BeginArray();
  for (const auth::Device& d : page_devices) auth::AppendDeviceJson(jw, d);
  jw.EndArray();
  jw.Key("meta").BeginObject();
  jw.Key("page").Int(meta.page).Key("per_page").Int(meta.per_page);
  jw.Key("total_items").Int(meta.total_items).Key("total_pages").Int(meta.total_pages);
  jw.EndObject().EndObject();
  WriteJson(w, 200, body);
}

namespace {

// Revokes `id`, audits it as device_revoke and ends its live sessions.
void RevokeDevice(const Deps& deps, const audit::Recorder& audit, ResponseWriter& w,
                  const std::string& id) {
  // A store error gives 500, and false (no such device) gives 404.
  auto found = deps.auth_store->Revoke(id);
  if (!found) {
    WriteErr(w, 500, found.error().message());
    return;
  }
  if (!*found) {
    WriteErr(w, 404, "device not found");
    return;
  }
  audit::Entry e;
  e.source = "http";
  e.device_id = id;
  e.action = "device_revoke";
  e.result = "revoked";
  audit.Write(std::move(e));
  if (deps.metrics != nullptr) deps.metrics->IncDeviceRevoked();
  // WebSocket connections that authenticated before the revocation would
  // otherwise keep a live shell; end them now.
  if (deps.close_device_connections) deps.close_device_connections(id);
  WriteJson(w, 200, R"({"revoked":true})");
}

}  // namespace

void HandleRevokeDevice(const Deps& deps, const audit::Recorder& audit, ResponseWriter& w,
                        Request& r) {
  RevokeDevice(deps, audit, w, std::string(r.Var("id")));
}

void HandleSetRole(const Deps& deps, const audit::Recorder& audit, ResponseWriter& w,
                   Request& r) {
  std::string name;
  (void)ReadBody(r.msg.body(), {{"role", &name}});  // unreadable: no role
  // A body that cannot be read leaves `name` empty, and it is judged by ParseRole like any other
  // name.
  const std::optional<auth::Role> role = auth::ParseRole(name);
  if (!role) {
    WriteErr(w, 400, "invalid role");
    return;
  }
  const std::string id(r.Var("id"));
  // A store error gives 500, an unknown device 404 and a revoked device 409; only the remaining
  // outcome is audited and announced.
  auto outcome = deps.auth_store->SetRole(id, *role);
  if (!outcome) {
    WriteErr(w, 500, outcome.error().message());
    return;
  }
  if (*outcome == auth::Store::SetRoleOutcome::kNotFound) {
    WriteErr(w, 404, "device not found");
    return;
  }
  if (*outcome == auth::Store::SetRoleOutcome::kRevoked) {
    WriteErr(w, 409, "device revoked");
    return;
  }
  audit::Entry e;
  e.source = "http";
  e.device_id = id;
  e.action = "device_role";
  // The audit entry's command field carries the new role's name.
  e.command = std::string(auth::RoleName(*role));
  e.result = "changed";
  audit.Write(std::move(e));
  // Live sessions hear of the role after the audit entry is written and before the response goes
  // out.
  if (deps.device_role_changed) deps.device_role_changed(id, auth::RoleName(*role));
  std::string body;
  common::JsonWriter(body).BeginObject().Key("device_id").String(id).Key("role")
      .String(auth::RoleName(*role)).EndObject();
  WriteJson(w, 200, body);
}

// A device that forgets its credentials revokes them first, so a copy left
// elsewhere stops working too.
void HandleRevokeSelf(const Deps& deps, const audit::Recorder& audit, ResponseWriter& w,
                      Request& r) {
  // The id comes from the X-Device-Id header instead of a path variable.
  RevokeDevice(deps, audit, w, std::string(r.Header("X-Device-Id")));
}

}  // namespace kavro::server
