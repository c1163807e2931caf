// Strict integers, secret comparison and lenient request bodies.
#include "server/textutil.h"

#include <gtest/gtest.h>

namespace kavro::server {
namespace {

// The accepted forms are one optional sign and leading zeros. The largest and smallest int64_t
// parse, while one past the maximum and longer digit runs give nullopt instead of wrapping.
// Surrounding whitespace, a lone sign, a fraction, a hex prefix, digit separators and a doubled
// sign are all rejected.
TEST(ParseDecimalTest, Table) {
  struct Case {
    const char* in;
    std::optional<int64_t> want;
  };
  const Case cases[] = {
      {"0", 0},
      {"42", 42},
      {"+7", 7},
      {"-3", -3},
      {"007", 7},
      {"9223372036854775807", INT64_MAX},
      {"-9223372036854775808", INT64_MIN},
      {"9223372036854775808", std::nullopt},
      {"99999999999999999999999", std::nullopt},
      {"", std::nullopt},
      {"+", std::nullopt},
      {" 1", std::nullopt},
      {"1 ", std::nullopt},
      {"1.0", std::nullopt},
      {"0x10", std::nullopt},
      {"1_000", std::nullopt},
      {"abc", std::nullopt},
      {"--1", std::nullopt},
  };
  // The input is printed on failure so that a failing row names itself.
  for (const Case& c : cases) EXPECT_EQ(ParseDecimal(c.in), c.want) << "in: " << c.in;
}

// Equality needs the same length and the same bytes. Two empty strings are equal; a prefix, a
// changed case or a leading space is not.
TEST(SecretEqualTest, LengthAndBytes) {
  EXPECT_TRUE(SecretEqual("s3cret", "s3cret"));
  EXPECT_FALSE(SecretEqual("s3cret", "s3cre"));
  EXPECT_FALSE(SecretEqual("s3cret", "s3creT"));
  EXPECT_FALSE(SecretEqual(" s3cret", "s3cret"));
  EXPECT_TRUE(SecretEqual("", ""));
  EXPECT_FALSE(SecretEqual("", "x"));
}

TEST(ReadBodyTest, Table) {
  struct Case {
    const char* body;
    BodyRead want;
    const char* command;
    bool confirm;
  };
  const Case cases[] = {
      {"", BodyRead::kEmpty, "", false},
      {" \r\n\t", BodyRead::kEmpty, "", false},
      {"null", BodyRead::kOK, "", false},
      {"{}", BodyRead::kOK, "", false},
      {R"({"command":"ls","require_confirm":true})", BodyRead::kOK, "ls", true},
      // Key names without regard to case; the last match wins.
      {R"({"COMMAND":"a","Command":"b"})", BodyRead::kOK, "b", false},
      {R"({"Require_Confirm":true})", BodyRead::kOK, "", true},
      // Unknown keys are ignored; null leaves a field alone.
      {R"({"x":[1,{"y":2}],"command":"ls","extra":null})", BodyRead::kOK, "ls", false},
      {R"({"command":null})", BodyRead::kOK, "", false},
      // Only the first value is read.
      {R"({"command":"one"}{"command":"two"})", BodyRead::kOK, "one", false},
      {R"({"command":"one"} trailing garbage)", BodyRead::kOK, "one", false},
      // Wrong types, truncation, garbage and non-objects fail.
      {R"({"command":5})", BodyRead::kInvalid, "", false},
      {R"({"command":"ls","require_confirm":"true"})", BodyRead::kInvalid, "", false},
      {R"({"command":"ls","require_confirm":1})", BodyRead::kInvalid, "", false},
      {R"({"command":"a","command":7})", BodyRead::kInvalid, "", false},
      {R"({"command":"ls")", BodyRead::kInvalid, "", false},
      {"{", BodyRead::kInvalid, "", false},
      {"not json", BodyRead::kInvalid, "", false},
      {"[]", BodyRead::kInvalid, "", false},
      {"\"ls\"", BodyRead::kInvalid, "", false},
      {"5", BodyRead::kInvalid, "", false},
  };
  for (const Case& c : cases) {
    // The sentinel lets the loop tell a field left alone from one set to empty. The kInvalid row
    // with a second, numeric command shows that a failed read leaves no partly read value such as
    // "a" behind.
    std::string command = "preset";
    bool confirm = false;
    // Each binding maps a key to a typed destination. The kInvalid rows show that a string field
    // takes only a JSON string and a bool field only true or false.
    BodyRead got = ReadBody(c.body, {{"command", &command},
                                     {"require_confirm", &confirm}});
    if (command == "preset") command.clear();
    EXPECT_EQ(got, c.want) << "body: " << c.body;
    EXPECT_EQ(command, c.command) << "body: " << c.body;
    EXPECT_EQ(confirm, c.confirm) << "body: " << c.body;
  }
}

// 100000 opening brackets under one key must give kInvalid rather than crash the parser.
TEST(ReadBodyTest, DeepNestingIsAFailureNotACrash) {
  std::string deep = R"({"x":)" + std::string(100000, '[') ;
  std::string command;
  EXPECT_EQ(ReadBody(deep, {{"command", &command}}), BodyRead::kInvalid);
}

}  // namespace
}  // namespace kavro::server
