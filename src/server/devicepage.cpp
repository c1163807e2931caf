/*
 * Orders and slices the device registry for the listing. Sorting validates the key, then the
 * direction, and sorts in place. Paging computes page metadata for any input and returns the
 * requested page's slice, which is empty when the page lies past the end.
 */
#include "server/devices.h"

#include <algorithm>

namespace kavro::server {

common::Status SortDevices(std::vector<auth::Device>& devices, std::string_view sort,
                           std::string_view order) {
  if (sort != "device_id" && sort != "created_at" && sort != "last_seen_at") {
    return common::Error::New("invalid sort");
  }
  if (order != "asc" && order != "desc") return common::Error::New("invalid order");
  const bool asc = order == "asc";
  // Descending order swaps the arguments of this same comparison. std::sort is not stable, so
  // devices with equal keys come in no fixed order.
  auto less = [&](const auth::Device& a, const auth::Device& b) {
    if (sort == "device_id") return a.device_id < b.device_id;
    if (sort == "created_at") return a.created_at < b.created_at;
    return a.last_seen_at < b.last_seen_at;
  };
  if (asc) {
    std::sort(devices.begin(), devices.end(), less);
  } else {
    std::sort(devices.begin(), devices.end(),
              [&](const auth::Device& a, const auth::Device& b) { return less(b, a); });
  }
  return {};
}

std::vector<auth::Device> PaginateDevices(const std::vector<auth::Device>& devices,
                                          int64_t page, int64_t per_page,
                                          DevicePageMeta* meta) {
  const int64_t total = static_cast<int64_t>(devices.size());
  if (per_page < 1) per_page = 1;
  // Ceiling division: 101 devices at 50 per page gives 3 pages; 0 devices gives 0, raised to 1
  // below.
  int64_t total_pages = total / per_page + (total % per_page != 0 ? 1 : 0);
  if (total_pages < 1) total_pages = 1;
  // The meta echoes the requested page even when that page lies past the end.
  if (meta != nullptr) *meta = DevicePageMeta{page, per_page, total, total_pages};
  // (page-1)*per_page could overflow for a huge page; a page whose index
  // exceeds the device count starts past the end anyway.
  if (page < 1 || page - 1 >= total) return {};
  const int64_t start = (page - 1) * per_page;
  // For 101 devices, 50 per page, page 3: start 100, end min(150,101)=101, so one device.
  if (start >= total) return {};
  const int64_t end = std::min(start + per_page, total);
  return std::vector<auth::Device>(devices.begin() + start, devices.begin() + end);
}

}  // namespace kavro::server
