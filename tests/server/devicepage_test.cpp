// Sorting and paging of the device list.
#include <gtest/gtest.h>

#include "server/devices.h"

namespace kavro::server {
namespace {

// Builds a device whose two timestamps have whole seconds only. Tests that need nanoseconds set
// them afterwards.
auth::Device Dev(std::string id, int64_t created, int64_t seen) {
  auth::Device d;
  d.device_id = std::move(id);
  d.created_at = common::Time{created, 0};
  d.last_seen_at = common::Time{seen, 0};
  return d;
}

// Reduces devices to their ids in list order, so the assertions compare only the ordering.
std::vector<std::string> Ids(const std::vector<auth::Device>& ds) {
  std::vector<std::string> out;
  for (const auto& d : ds) out.push_back(d.device_id);
  return out;
}

using V = std::vector<std::string>;

// The three devices rank differently under each key: ids b, c, a; created 200, 100, 300; seen 10,
// 30, 20. So each of the six sort and order pairs must produce its own permutation.
TEST(SortDevicesTest, KeysAndOrders) {
  const std::vector<auth::Device> base = {Dev("b", 200, 10), Dev("c", 100, 30), Dev("a", 300, 20)};
  struct Case {
    const char* sort;
    const char* order;
    V want;
  };
  const Case cases[] = {
      {"device_id", "asc", {"a", "b", "c"}},     {"device_id", "desc", {"c", "b", "a"}},
      {"created_at", "asc", {"c", "b", "a"}},    {"created_at", "desc", {"a", "b", "c"}},
      {"last_seen_at", "asc", {"b", "a", "c"}},  {"last_seen_at", "desc", {"c", "a", "b"}},
  };
  for (const Case& c : cases) {
    // A fresh copy per case, since SortDevices reorders the vector in place.
    auto ds = base;
    ASSERT_TRUE(SortDevices(ds, c.sort, c.order)) << c.sort << " " << c.order;
    EXPECT_EQ(Ids(ds), c.want) << c.sort << " " << c.order;
  }
}

// Both names are matched exactly, case-sensitively and without trimming. When the key and the
// order are both wrong, the key's error is the one reported.
TEST(SortDevicesTest, KeyIsJudgedBeforeOrder) {
  struct Case {
    const char* sort;
    const char* order;
    const char* err;
  };
  const Case cases[] = {
      {"Created_at", "desc", "invalid sort"}, {"created_at", "ASC", "invalid order"},
      {"bogus", "bogus", "invalid sort"},     {"", "asc", "invalid sort"},
      {"device_id", "", "invalid order"},     {"device_id ", "asc", "invalid sort"},
  };
  for (const Case& c : cases) {
    std::vector<auth::Device> ds = {Dev("a", 1, 1)};
    auto st = SortDevices(ds, c.sort, c.order);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), c.err);
  }
}

// Both devices share the same seconds, with nsec 2 and 1. Ascending must put "early" first, so the
// comparison reaches the nanosecond field.
TEST(SortDevicesTest, ComparesInstantsToTheNanosecond) {
  std::vector<auth::Device> ds = {Dev("late", 100, 0), Dev("early", 100, 0)};
  ds[0].created_at.nsec = 2;
  ds[1].created_at.nsec = 1;
  ASSERT_TRUE(SortDevices(ds, "created_at", "asc"));
  EXPECT_EQ(Ids(ds), (V{"early", "late"}));
}

// total_pages is the ceiling of 5 / per_page. For example, per_page 2 gives 3 pages and page 3
// holds only "5". A page past the end is an empty slice, yet meta still echoes the requested page
// and per_page. For INT64_MAX / 2 with per_page 3, the slice is empty and total_pages is still
// ceil(5 / 3) = 2.
TEST(PaginateDevicesTest, Table) {
  std::vector<auth::Device> five;
  for (const char* id : {"1", "2", "3", "4", "5"}) five.push_back(Dev(id, 0, 0));
  struct Case {
    int64_t page, per_page;
    V want;
    int64_t total_pages;
  };
  const Case cases[] = {
      {1, 2, {"1", "2"}, 3},
      {2, 2, {"3", "4"}, 3},
      {3, 2, {"5"}, 3},
      {4, 2, {}, 3},
      {1, 5, {"1", "2", "3", "4", "5"}, 1},
      {1, 200, {"1", "2", "3", "4", "5"}, 1},
      {2, 200, {}, 1},
      {INT64_MAX, 200, {}, 1},  // no overflow: just an empty page
      {INT64_MAX / 2, 3, {}, 2},
  };
  for (const Case& c : cases) {
    DevicePageMeta meta;
    // The meta out-parameter is filled for every page, including out-of-range ones.
    auto got = PaginateDevices(five, c.page, c.per_page, &meta);
    EXPECT_EQ(Ids(got), c.want) << c.page << "/" << c.per_page;
    EXPECT_EQ(meta.page, c.page);
    EXPECT_EQ(meta.per_page, c.per_page);
    EXPECT_EQ(meta.total_items, 5);
    EXPECT_EQ(meta.total_pages, c.total_pages) << c.page << "/" << c.per_page;
  }
}

// An empty list still reports one page, not zero, so total_pages never drops below 1.
TEST(PaginateDevicesTest, EmptyRegistryHasOnePage) {
  DevicePageMeta meta;
  auto got = PaginateDevices({}, 1, 50, &meta);
  EXPECT_TRUE(got.empty());
  EXPECT_EQ(meta.total_items, 0);
  EXPECT_EQ(meta.total_pages, 1);
}

}  // namespace
}  // namespace kavro::server
