/*
 * Copies the members of a JSON object into caller variables described by a list of RecordField
 * entries, matching keys without regard to ASCII case. ReadRecord walks the object's members in
 * stored order and hands each matched member to Assign. Assign dispatches on the kind of pointer
 * in the field's target and reports a type mismatch as an error naming the kind found, the record,
 * the key and the expected type. A null record, or a null member with a typed target, leaves the
 * target untouched.
 */
#include "common/json_record.h"

#include <optional>

#include <fmt/format.h>

#include "common/text.h"

namespace kavro::common {
namespace {

namespace json = boost::json;

// Every numeric kind, whether int64, uint64 or double, is named "number" in error texts.
std::string_view KindName(const json::value& v) {
  switch (v.kind()) {
    case json::kind::string:
      return "string";
    case json::kind::bool_:
      return "bool";
    case json::kind::array:
      return "array";
    case json::kind::object:
      return "object";
    case json::kind::null:
      return "null";
    default:
      return "number";
  }
}

std::optional<Error> Assign(const RecordField& f, const json::value& v,
                            std::string_view record) {
  auto mismatch = [&](std::string_view type) {
    return Error::New(fmt::format("cannot unmarshal {} into {}.{} of type {}", KindName(v),
                                  record, f.key, type));
  };
  // A raw target receives a pointer to the member's value, even a null one, with no type check.
  // That pointer is valid only as long as v is.
  if (auto* raw = std::get_if<const json::value**>(&f.target)) {
    **raw = &v;
    return std::nullopt;
  }
  if (v.is_null()) return std::nullopt;
  if (auto* s = std::get_if<std::string*>(&f.target)) {
    if (!v.is_string()) return mismatch("string");
    (*s)->assign(v.get_string().data(), v.get_string().size());
  } else if (auto* b = std::get_if<bool*>(&f.target)) {
    if (!v.is_bool()) return mismatch("bool");
    **b = v.get_bool();
  } else if (auto* i = std::get_if<int64_t*>(&f.target)) {
    // Only values Boost stored as int64 fit here, so 1.5 is a mismatch for int.
    if (!v.is_int64()) return mismatch("int");
    **i = v.get_int64();
  } else if (auto* u = std::get_if<uint64_t*>(&f.target)) {
    // A non-negative int64 such as 5 is accepted, while -1 is a mismatch.
    if (v.is_uint64()) {
      **u = v.get_uint64();
    } else if (v.is_int64() && v.get_int64() >= 0) {
      **u = static_cast<uint64_t>(v.get_int64());
    } else {
      return mismatch("uint64");
    }
  }
  return std::nullopt;
}

}  // namespace

Status ReadRecord(const json::value& v, std::string_view record,
                  std::initializer_list<RecordField> fields) {
  if (v.is_null()) return {};
  if (!v.is_object()) {
    return Error::New(fmt::format("cannot unmarshal {} into {}", KindName(v), record));
  }
  // Every member is read, so the last matching key wins; the first
  // mismatch is the one reported.
  std::optional<Error> first;
  for (const auto& member : v.get_object()) {
    for (const RecordField& f : fields) {
      // The break stops at the first field whose key matches, so when fields repeat a key only the
      // first of them is filled.
      if (!EqualFoldASCII(member.key(), f.key)) continue;
      auto err = Assign(f, member.value(), record);
      // Only the first error is kept; later members are still assigned.
      if (err && !first) first = std::move(err);
      break;
    }
  }
  if (first) return *first;
  return {};
}

}  // namespace kavro::common
