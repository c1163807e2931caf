/*
 * Checks JSON string escaping, the UTF-8 repair it shares with ReplaceInvalidUtf8, the compact and
 * indented writers, writing parsed values back out, parsing with and without trailing text, and
 * key lookup that ignores ASCII case.
 */
#include "common/json.h"

#include <gtest/gtest.h>

namespace kavro::common {
namespace {

TEST(JsonTest, StringEscaping) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"plain", "\"plain\""},
      {"<a href=\"x\">&</a>", "\"\\u003ca href=\\\"x\\\"\\u003e\\u0026\\u003c/a\\u003e\""},
      {"line\nfeed\r\ttab\\", "\"line\\nfeed\\r\\ttab\\\\\""},
      {std::string("nul\0x", 5), "\"nul\\u0000x\""},
      {"\x1b[0m", "\"\\u001b[0m\""},
      {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", "\"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80\""},
      {"sep\xe2\x80\xa8par\xe2\x80\xa9", "\"sep\\u2028par\\u2029\""},
      {"bad\xff\xfe", "\"bad\\ufffd\\ufffd\""},
      {"trunc\xe2\x82", "\"trunc\\ufffd\\ufffd\""},
      {"overlong\xc0\xaf", "\"overlong\\ufffd\\ufffd\""},
      {"surrogate\xed\xa0\x80", "\"surrogate\\ufffd\\ufffd\\ufffd\""},
  };
  for (const auto& c : cases) EXPECT_EQ(JsonString(c.in), c.want) << c.in;
}

// Parsing what JsonString wrote must give the same text ReplaceInvalidUtf8 makes, so both repair
// bad bytes alike.
TEST(JsonTest, ReplaceInvalidUtf8IsWhatTheWriterWrites) {
  for (std::string s : {std::string("plain"), std::string("caf\xc3\xa9"), std::string("bad\xff\xfe"),
                        std::string("trunc\xe2\x82"), std::string("overlong\xc0\xaf"),
                        std::string("surrogate\xed\xa0\x80"), std::string("nul\0x", 5)}) {
    auto back = ParseJsonValue(JsonString(s));
    ASSERT_TRUE(back);
    EXPECT_EQ(ReplaceInvalidUtf8(s), std::string(back->as_string())) << s;
  }
  EXPECT_EQ(ReplaceInvalidUtf8("a\xff" "b"), "a\xef\xbf\xbd" "b");
}

TEST(JsonTest, CompactAndIndentedWriters) {
  std::string compact;
  JsonWriter(compact)
      .BeginObject()
      .Key("a").Int(-1)
      .Key("b").BeginArray().Uint(2).Bool(true).Null().EndArray()
      .Key("c").BeginObject().EndObject()
      .Key("d").BeginArray().EndArray()
      .EndObject();
  EXPECT_EQ(compact, R"({"a":-1,"b":[2,true,null],"c":{},"d":[]})");

  std::string indented;
  JsonWriter w(indented, "  ");
  w.BeginArray().BeginObject().Key("k").String("v").Key("n").Bool(false).EndObject().EndArray();
  // Each level indents by the given string, and a key is followed by a colon and a space; an empty
  // array stays on one line.
  EXPECT_EQ(indented, "[\n  {\n    \"k\": \"v\",\n    \"n\": false\n  }\n]");
  std::string empty;
  JsonWriter(empty, "  ").BeginArray().EndArray();
  EXPECT_EQ(empty, "[]");
}

TEST(JsonTest, ParsedValuesWriteBackAsJson) {
  // 1e999 reads as an infinity; written back it must still be JSON.
  auto v = ParseFirstJsonValue(std::string(R"({"a":[1e999,-1e999,2.5,-0.0],"b":"x<\u00e9)") +
                               "\xff\"}");
  ASSERT_TRUE(v);
  std::string out;
  JsonWriter(out).Value(*v);
  EXPECT_EQ(out, "{\"a\":[null,null,2.5,-0],\"b\":\"x\\u003c\xc3\xa9\\ufffd\"}");
  EXPECT_TRUE(ParseJsonValue(out));
}

TEST(JsonTest, FirstValueOnly) {
  // ParseFirstJsonValue stops after the first value and accepts leading space, but fails on empty,
  // blank or cut-off input; ParseJsonValue rejects trailing text.
  auto v = ParseFirstJsonValue(R"({"a":1} trailing garbage)");
  ASSERT_TRUE(v);
  EXPECT_EQ(v->as_object().at("a").as_int64(), 1);
  EXPECT_TRUE(ParseFirstJsonValue("  7"));
  EXPECT_FALSE(ParseFirstJsonValue(""));
  EXPECT_FALSE(ParseFirstJsonValue("   "));
  EXPECT_FALSE(ParseFirstJsonValue(R"({"a":)"));
  EXPECT_FALSE(ParseJsonValue(R"({"a":1} x)"));
}

TEST(JsonTest, KeysMatchWithoutCaseLastWins) {
  auto v = ParseJsonValue(R"({"Pair_Code":"a","other":1,"PAIR_CODE":"b"})");
  ASSERT_TRUE(v);
  const auto* found = FindKeyFold(v->as_object(), "pair_code");
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(found->as_string(), "b");
  EXPECT_EQ(FindKeyFold(v->as_object(), "missing"), nullptr);
}

}  // namespace
}  // namespace kavro::common
