// CrChange as it crosses the command surface: both accepted forms, the
// refusals, and the written form's key order.
#include <gtest/gtest.h>

#include <string>

#include "db/sync.h"

namespace corvalin {
namespace {

using nlohmann::json;

// These tests hand parsed JSON to decode_cr_change, which gives back a change or an error text. A
// change may come as an object with named keys or as an array of nine values in a fixed order, and
// to_json writes it back as an object. The refusal table pins the exact wording of the errors.
TEST(CrChangeTest, DecodesTheObjectAndTheArrayForm) {
  // The keys come in reverse order with an unknown one added. The written form below has its own
  // fixed order and drops the extra key.
  auto object = decode_cr_change(json::parse(R"({"seq":4,"cl":1,"siteId":"AB","dbVersion":-3,
      "colVersion":2,"val":"v","cid":"body","pk":"'x'","table":"messages","extra":true})"));
  ASSERT_TRUE(object.ok()) << object.error();
  EXPECT_EQ(to_json(*object).dump(),
            R"({"table":"messages","pk":"'x'","cid":"body","val":"v","colVersion":2,"dbVersion":-3,)"
            R"("siteId":"AB","cl":1,"seq":4})");

  // Position decides the field here: null is val, 2 is colVersion, -3 is dbVersion, and the
  // closing 1 and 4 are cl and seq.
  auto array = decode_cr_change(json::parse(R"(["messages","'x'","body",null,2,-3,"AB",1,4])"));
  ASSERT_TRUE(array.ok()) << array.error();
  EXPECT_FALSE(array->val.has_value());
  EXPECT_EQ(to_json(*array)["val"], nullptr);

  // Leaving val out gives the same empty value as null, whereas a missing table is refused in the
  // next test.
  auto without_val = decode_cr_change(json::parse(
      R"({"table":"messages","pk":"'x'","cid":"body","colVersion":2,"dbVersion":3,"siteId":"AB","cl":1,"seq":4})"));
  ASSERT_TRUE(without_val.ok()) << without_val.error();
  EXPECT_FALSE(without_val->val.has_value());
}

TEST(CrChangeTest, RefusesWhatIsNotAChange) {
  // Eight and ten elements sit on either side of the nine required. The number 9223372036854775808
  // is 2^63, one more than a signed 64-bit integer can hold, so it is refused as a bad value and
  // not as a bad type.
  struct Case {
    const char* input;
    const char* error;
  } cases[] = {
      {R"("messages")", "invalid type: string \"messages\", expected struct CrChange"},
      {R"(["messages","'x'","body",null,2,3,"AB",1])", "invalid length 8, expected struct CrChange with 9 elements"},
      {R"(["messages","'x'","body",null,2,3,"AB",1,4,5])", "invalid length 10, expected fewer elements in array"},
      {R"({"pk":"'x'","cid":"body","colVersion":2,"dbVersion":3,"siteId":"AB","cl":1,"seq":4})",
       "missing field `table`"},
      {R"({"table":"messages","pk":"'x'","cid":"body","val":5,"colVersion":2,"dbVersion":3,"siteId":"AB","cl":1,"seq":4})",
       "invalid type: integer `5`, expected a string"},
      {R"({"table":"messages","pk":"'x'","cid":"body","colVersion":1.5,"dbVersion":3,"siteId":"AB","cl":1,"seq":4})",
       "invalid type: floating point `1.5`, expected a signed 64-bit integer"},
      {R"({"table":"messages","pk":"'x'","cid":"body","colVersion":2,"dbVersion":9223372036854775808,"siteId":"AB","cl":1,"seq":4})",
       "invalid value: integer `9223372036854775808`, expected a signed 64-bit integer"},
      {R"({"table":"messages","pk":"'x'","cid":"body","colVersion":2,"dbVersion":3,"siteId":null,"cl":1,"seq":4})",
       "invalid type: null, expected a string"},
      {R"(["messages","'x'","body","v",2,3,"AB",1,null])", "invalid type: null, expected a signed 64-bit integer"},
  };
  for (const auto& c : cases) {
    // Each input is well-formed JSON, so the refusal comes from the decoder and not from the
    // parser.
    auto r = decode_cr_change(json::parse(c.input));
    ASSERT_FALSE(r.ok()) << c.input;
    EXPECT_EQ(r.error(), c.error) << c.input;
  }
}

}  // namespace
}  // namespace corvalin
