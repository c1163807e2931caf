// The device administration endpoints: one sorted page of the registry, and
// revocation, which also ends the device's open WebSocket sessions.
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

void API::handleRevokeDevice(ResponseWriter& w, Request& r) const {
  const std::string id(r.Var("id"));
  auto found = AuthStore->Revoke(id);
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
  writeAudit(std::move(e));
  if (Metrics != nullptr) Metrics->IncDeviceRevoked();
  // Sessions that authenticated before the revocation would otherwise keep
  // a live shell; end them now.
  if (CloseDeviceSessions) CloseDeviceSessions(id);
  writeJSON(w, 200, R"({"revoked":true})");
}

}  // namespace kavro::server
