// Lenient reading of JSON records: field types, key matching, null, unknown
// and repeated keys, and the error texts clients see.
#include "common/json_record.h"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

namespace kavro::common {
namespace {

struct Record {
  std::string text = "preset";
  bool flag = false;
  int64_t num = 7;
  uint64_t big = 9;
  const boost::json::value* raw = nullptr;
};

Status Read(const boost::json::value& v, Record& r) {
  return ReadRecord(v, "rec", {{"text", &r.text},
                               {"flag", &r.flag},
                               {"num", &r.num},
                               {"big", &r.big},
                               {"raw", &r.raw}});
}

TEST(ReadRecordTest, Table) {
  const struct {
    const char* json;
    const char* error;  // "" when the read succeeds
    std::string text;
    bool flag;
    int64_t num;
    uint64_t big;
  } cases[] = {
      {"null", "", "preset", false, 7, 9},
      {"{}", "", "preset", false, 7, 9},
      {R"({"text":"a","flag":true,"num":-3,"big":18446744073709551615})", "", "a", true, -3,
       UINT64_MAX},
      // Keys without regard to ASCII letter case; the last match wins.
      {R"({"TEXT":"a","Text":"b","FLAG":true,"Flag":false})", "", "b", false, 7, 9},
      // Null leaves a field alone; unknown keys are ignored whatever they hold.
      {R"({"text":null,"flag":null,"num":null,"big":null})", "", "preset", false, 7, 9},
      {R"({"other":[1,{"x":2}],"texts":5,"num":42})", "", "preset", false, 42, 9},
      {R"({"big":0,"num":9223372036854775807})", "", "preset", false, INT64_MAX, 0},
      // Values that are no object.
      {"[]", "cannot unmarshal array into rec", "preset", false, 7, 9},
      {R"("x")", "cannot unmarshal string into rec", "preset", false, 7, 9},
      {"5", "cannot unmarshal number into rec", "preset", false, 7, 9},
      {"true", "cannot unmarshal bool into rec", "preset", false, 7, 9},
      // Members of the wrong type.
      {R"({"text":5})", "cannot unmarshal number into rec.text of type string", "preset", false, 7,
       9},
      {R"({"flag":"true"})", "cannot unmarshal string into rec.flag of type bool", "preset", false,
       7, 9},
      {R"({"flag":1})", "cannot unmarshal number into rec.flag of type bool", "preset", false, 7, 9},
      {R"({"num":1.0})", "cannot unmarshal number into rec.num of type int", "preset", false, 7, 9},
      {R"({"num":1e3})", "cannot unmarshal number into rec.num of type int", "preset", false, 7, 9},
      {R"({"num":9223372036854775808})", "cannot unmarshal number into rec.num of type int",
       "preset", false, 7, 9},
      {R"({"num":[1]})", "cannot unmarshal array into rec.num of type int", "preset", false, 7, 9},
      {R"({"big":-1})", "cannot unmarshal number into rec.big of type uint64", "preset", false, 7,
       9},
      {R"({"big":{}})", "cannot unmarshal object into rec.big of type uint64", "preset", false, 7,
       9},
      // Of a key repeated exactly, the parser keeps the last value only.
      {R"({"text":"a","text":7})", "cannot unmarshal number into rec.text of type string",
       "preset", false, 7, 9},
      {R"({"text":7,"text":"a"})", "", "a", false, 7, 9},
      // The first mismatch is reported; the members after it are still read.
      {R"({"num":"x","flag":"y","text":"z"})", "cannot unmarshal string into rec.num of type int",
       "z", false, 7, 9},
  };
  for (const auto& c : cases) {
    Record r;
    Status st = Read(boost::json::parse(c.json), r);
    if (*c.error == '\0') {
      EXPECT_TRUE(st) << c.json << ": " << st.error().message();
    } else {
      ASSERT_FALSE(st) << c.json;
      EXPECT_EQ(st.error().message(), c.error) << c.json;
    }
    EXPECT_EQ(r.text, c.text) << c.json;
    EXPECT_EQ(r.flag, c.flag) << c.json;
    EXPECT_EQ(r.num, c.num) << c.json;
    EXPECT_EQ(r.big, c.big) << c.json;
  }
}

TEST(ReadRecordTest, RawFieldTakesAnyValueNullIncluded) {
  const struct {
    const char* json;
    boost::json::kind kind;
  } cases[] = {
      {R"({"raw":null})", boost::json::kind::null},
      {R"({"RAW":{"a":1}})", boost::json::kind::object},
      {R"({"raw":"x","raw":[1]})", boost::json::kind::array},
      {R"({"raw":-2})", boost::json::kind::int64},
  };
  for (const auto& c : cases) {
    const boost::json::value v = boost::json::parse(c.json);
    Record r;
    ASSERT_TRUE(Read(v, r)) << c.json;
    ASSERT_NE(r.raw, nullptr) << c.json;
    EXPECT_EQ(r.raw->kind(), c.kind) << c.json;
  }
  Record absent;
  ASSERT_TRUE(Read(boost::json::parse("{}"), absent));
  EXPECT_EQ(absent.raw, nullptr);
}

}  // namespace
}  // namespace kavro::common
