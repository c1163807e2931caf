// "devices.json" as the store finds it at start-up: any content either fails
// to load with an error or loads into a registry that the store's own writer
// saves in a form that loads back to the same registry.
#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "auth/store.h"
#include "common/file.h"
#include "common/json.h"
#include "fuzz_support.h"

namespace {

using kavro::auth::Device;
using kavro::fuzz::Printable;

std::string Describe(const Device& d) {
  return fmt::format("{{'{}' '{}' {}.{} {}.{} {}}}", Printable(d.device_id),
                     Printable(d.token_hash), d.created_at.sec, d.created_at.nsec,
                     d.last_seen_at.sec, d.last_seen_at.nsec, d.revoked);
}

std::vector<Device> Sorted(std::vector<Device> v) {
  std::sort(v.begin(), v.end(),
            [](const Device& a, const Device& b) { return a.device_id < b.device_id; });
  return v;
}

bool Same(const Device& a, const Device& b) {
  return a.device_id == b.device_id && a.token_hash == b.token_hash &&
         a.created_at == b.created_at && a.last_seen_at == b.last_seen_at && a.revoked == b.revoked;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string kDir = kavro::fuzz::ScratchDir() + "/data";
  static const std::string kPath = kDir + "/devices.json";
  static bool made = kavro::common::MkdirAll(kDir, 0700).has_value();
  if (!made) kavro::fuzz::Fail("cannot make " + kDir);

  std::string_view content(reinterpret_cast<const char*>(data), size);
  kavro::fuzz::WriteWholeFile(kPath, content);
  auto store = kavro::auth::NewStore(kDir);
  if (!store) {
    FUZZ_CHECK(!store.error().message().empty(), "an error without text");
    return 0;
  }
  std::vector<Device> loaded = Sorted((*store)->ListDevices());
  for (size_t i = 1; i < loaded.size(); ++i) {
    FUZZ_CHECK(loaded[i - 1].device_id != loaded[i].device_id, "one identifier listed twice");
  }
  // A wrong token never validates, whatever the file held.
  for (const Device& d : loaded) {
    FUZZ_CHECK(!(*store)->Validate(d.device_id, d.token_hash), "the digest itself validated");
  }

  // What the store writes for this registry (the same writer as its save)
  // must load back to the same registry.
  std::string out;
  kavro::common::JsonWriter w(out, "  ");
  w.BeginArray();
  for (const Device& d : loaded) kavro::auth::AppendDeviceJson(w, d);
  w.EndArray();
  kavro::fuzz::WriteWholeFile(kPath, out);
  auto again = kavro::auth::NewStore(kDir);
  FUZZ_CHECK(again.has_value(), "content '{}' loads, but its save '{}' does not: {}",
             Printable(content), Printable(out), again.error().message());
  std::vector<Device> reloaded = Sorted((*again)->ListDevices());
  FUZZ_CHECK(reloaded.size() == loaded.size(), "{} devices became {}", loaded.size(),
             reloaded.size());
  for (size_t i = 0; i < loaded.size(); ++i) {
    FUZZ_CHECK(Same(loaded[i], reloaded[i]), "device {} saved and loaded as {}",
               Describe(loaded[i]), Describe(reloaded[i]));
  }
  return 0;
}
