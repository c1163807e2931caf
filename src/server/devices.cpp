// The device endpoints: one sorted page of the registry, and revocation (by
// the admin, or by a device of itself), which also ends the device's open
// WebSocket sessions.
#include "common/json.h"
#include "metrics/metrics.h"
#include "server/api.h"
#include "server/query.h"
#include "server/textutil.h"

namespace kavro::server {

void API::handleListDevices(ResponseWriter& w, Request& r) const {
  Query q(r);
  int64_t page = 1;
  if (std::string_view v = q.Get("page"); !v.empty()) {
    auto n = ParseDecimal(v);
    if (!n || *n < 1) {
      writeErr(w, 400, "invalid page");
      return;
    }
    page = *n;
  }
  int64_t perPage = 50;
  if (std::string_view v = q.Get("per_page"); !v.empty()) {
    auto n = ParseDecimal(v);
    if (!n || *n < 1 || *n > 200) {
      writeErr(w, 400, "invalid per_page");
      return;
    }
    perPage = *n;
  }
  std::string_view sort = q.Get("sort");
  if (sort.empty()) sort = "created_at";
  std::string_view order = q.Get("order");
  if (order.empty()) order = "desc";

  std::vector<auth::Device> devices = AuthStore->ListDevices();
  if (auto st = sortDevices(devices, sort, order); !st) {
    writeErr(w, 400, st.error().message());
    return;
  }
  DevicePageMeta meta;
  std::vector<auth::Device> pageDevices = paginateDevices(devices, page, perPage, &meta);

  std::string body;
  common::JsonWriter jw(body);
  jw.BeginObject().Key("devices").BeginArray();
  for (const auth::Device& d : pageDevices) auth::AppendDeviceJson(jw, d);
  jw.EndArray();
  jw.Key("meta").BeginObject();
  jw.Key("page").Int(meta.page).Key("per_page").Int(meta.per_page);
  jw.Key("total_items").Int(meta.total_items).Key("total_pages").Int(meta.total_pages);
  jw.EndObject().EndObject();
  writeJSON(w, 200, body);
}

namespace {

// Revokes `id`, audits it as device_revoke and ends its live sessions.
void revokeDevice(const API& api, ResponseWriter& w, const std::string& id) {
  auto found = api.AuthStore->Revoke(id);
  if (!found) {
    writeErr(w, 500, found.error().message());
    return;
  }
  if (!*found) {
    writeErr(w, 404, "device not found");
    return;
  }
  audit::Entry e;
  e.Source = "http";
  e.DeviceID = id;
  e.Action = "device_revoke";
  e.Result = "revoked";
  api.writeAudit(std::move(e));
  if (api.Metrics != nullptr) api.Metrics->IncDeviceRevoked();
  // Sessions that authenticated before the revocation would otherwise keep
  // a live shell; end them now.
  if (api.CloseDeviceSessions) api.CloseDeviceSessions(id);
  writeJSON(w, 200, R"({"revoked":true})");
}

}  // namespace

void API::handleRevokeDevice(ResponseWriter& w, Request& r) const {
  revokeDevice(*this, w, std::string(r.Var("id")));
}

// A device that forgets its credentials revokes them first, so a copy left
// elsewhere stops working too. The device guard has checked the identifier.
void API::handleRevokeSelf(ResponseWriter& w, Request& r) const {
  revokeDevice(*this, w, std::string(r.Header("X-Device-Id")));
}

}  // namespace kavro::server
