// The argument records in their object and array forms, and the decoder's
// messages for everything it refuses.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "db/messages.h"
#include "db/search.h"
#include "db/settings.h"

namespace corvalin {
namespace {

using nlohmann::json;

// A complete payload in object form, the base for the object cases that change or drop one key.
// Its values differ from the defaults where a default exists ("file" instead of "text", encrypted
// true), so a key the decoder skipped would show. The timestamp is negative and expiresAt is
// 2^63-1, the largest value a signed 64-bit field can hold, so neither sign nor size may be lost.
json full_message() {
  return json::parse(R"({"id":"01H","senderPeerId":"a","senderName":"Ann","recipientPeerId":"b",
    "body":"hi","timestamp":-5,"encrypted":true,"messageType":"file","replyTo":"01G",
    "expiresAt":9223372036854775807})");
}

// Keys the struct does not know are ignored and never refused. "ID" differs from "id" only in
// case; if matching folded case, the id would come out as the ignored text and not as "01H".
TEST(DecodeChatMessage, ObjectFormWithAllFieldsAndExtraKeys) {
  json v = full_message();
  v["unknown"] = 1;
  v["ID"] = "ignored: keys match by exact case";
  auto m = decode_chat_message_payload(v);
  // The fatal form of the check ends the test here on a refusal, before the lines below read
  // through m.
  ASSERT_TRUE(m.ok()) << m.error();
  EXPECT_EQ(m->id, "01H");
  EXPECT_EQ(m->sender_peer_id, "a");
  EXPECT_EQ(m->sender_name, "Ann");
  EXPECT_EQ(m->recipient_peer_id, "b");
  EXPECT_EQ(m->body, "hi");
  EXPECT_EQ(m->timestamp, -5);
  EXPECT_TRUE(m->encrypted);
  EXPECT_EQ(m->message_type, "file");
  EXPECT_EQ(m->reply_to, "01G");
  EXPECT_EQ(m->expires_at, INT64_MAX);
}

// Only the first six fields are required. In array form an optional field can be left out only
// from the end, because position alone tells which field a value belongs to: the seventh is
// encrypted, the eighth the message type.
TEST(DecodeChatMessage, OptionalFieldsTakeTheirDefaults) {
  struct Case {
    const char* name;
    json value;
    bool encrypted;
    const char* type;
  };
  const Case cases[] = {
      {"object with the six required keys",
       json::parse(R"({"id":"1","senderPeerId":"a","senderName":"A","recipientPeerId":"b","body":"x","timestamp":1})"),
       false, "text"},
      {"array of six", json::parse(R"(["1","a","A","b","x",1])"), false, "text"},
      {"array of seven sets encrypted only", json::parse(R"(["1","a","A","b","x",1,true])"), true, "text"},
      {"array of eight", json::parse(R"(["1","a","A","b","x",1,false,"image"])"), false, "image"},
  };
  // No row supplies replyTo or expiresAt, so their defaults, empty text and 0, are checked alike
  // for each row and need no column in the table.
  for (const Case& c : cases) {
    auto m = decode_chat_message_payload(c.value);
    ASSERT_TRUE(m.ok()) << c.name << ": " << m.error();
    EXPECT_EQ(m->encrypted, c.encrypted) << c.name;
    EXPECT_EQ(m->message_type, c.type) << c.name;
    EXPECT_EQ(m->reply_to, "") << c.name;
    EXPECT_EQ(m->expires_at, 0) << c.name;
  }
  // Ten elements reach the last two optional positions tested here: the ninth, "r", becomes
  // replyTo and the tenth, 7, becomes expiresAt.
  auto ten = decode_chat_message_payload(
      json::parse(R"(["1","a","A","b","x",1,false,"text","r",7])"));
  ASSERT_TRUE(ten.ok());
  EXPECT_EQ(ten->reply_to, "r");
  EXPECT_EQ(ten->expires_at, 7);
}

TEST(DecodeChatMessage, RefusalsNameTheFault) {
  // Builds a fresh copy for each row, so that a row carries exactly one fault and its message
  // cannot come from another key.
  auto with = [](const char* key, json value) {
    json v = full_message();
    v[key] = std::move(value);
    return v;
  };
  auto without = [](const char* key) {
    json v = full_message();
    v.erase(key);
    return v;
  };
  struct Case {
    const char* name;
    json value;
    const char* error;
  };
  // Too few elements and too many have different texts: five elements lack the sixth required one
  // and the message quotes the full count of 11, while twelve exceed it. A null is not the same as
  // an absent key, so even the optional encrypted and replyTo refuse it. 9223372036854775808 is
  // one above the signed maximum; the parser still holds it as an unsigned integer, hence "invalid
  // value" and not "invalid type". 1e3 is parsed as floating point and refused although its value
  // is whole.
  const Case cases[] = {
      {"a number", json(5), "invalid type: integer `5`, expected struct ChatMessagePayload"},
      {"a string", json("x"), "invalid type: string \"x\", expected struct ChatMessagePayload"},
      {"null", json(nullptr), "invalid type: null, expected struct ChatMessagePayload"},
      {"array of five", json::parse(R"(["1","a","A","b","x"])"),
       "invalid length 5, expected struct ChatMessagePayload with 11 elements"},
      {"empty array", json::array(), "invalid length 0, expected struct ChatMessagePayload with 11 elements"},
      {"array of twelve", json::parse(R"(["1","a","A","b","x",1,false,"t","r",0,"s",0])"),
       "invalid length 12, expected fewer elements in array"},
      {"first missing key in declared order", without("senderName"), "missing field `senderName`"},
      {"timestamp missing", without("timestamp"), "missing field `timestamp`"},
      {"text as number", with("body", 3), "invalid type: integer `3`, expected a string"},
      {"text as null", with("id", nullptr), "invalid type: null, expected a string"},
      {"encrypted as null", with("encrypted", nullptr), "invalid type: null, expected a boolean"},
      {"encrypted as 1", with("encrypted", 1), "invalid type: integer `1`, expected a boolean"},
      {"replyTo as null", with("replyTo", nullptr), "invalid type: null, expected a string"},
      {"timestamp 1.5", with("timestamp", 1.5),
       "invalid type: floating point `1.5`, expected a signed 64-bit integer"},
      {"timestamp as string", with("timestamp", "1"),
       "invalid type: string \"1\", expected a signed 64-bit integer"},
      {"timestamp above range", with("timestamp", json::parse("9223372036854775808")),
       "invalid value: integer `9223372036854775808`, expected a signed 64-bit integer"},
      {"expiresAt with exponent", with("expiresAt", json::parse("1e3")),
       "invalid type: floating point `1000.0`, expected a signed 64-bit integer"},
      {"array element of wrong type", json::parse(R"(["1","a","A","b","x","1"])"),
       "invalid type: string \"1\", expected a signed 64-bit integer"},
  };
  // The whole text is compared, including the quoted value and the back-ticks, so any change of
  // wording in the decoder has to be made here as well.
  for (const Case& c : cases) {
    auto m = decode_chat_message_payload(c.value);
    ASSERT_FALSE(m.ok()) << c.name;
    EXPECT_EQ(m.error(), c.error) << c.name;
  }
}

TEST(DecodeIndexMessage, FormsAndRefusals) {
  // The keys stand in another order than the array form uses, and "x" is unknown: objects are read
  // by name, so neither matters.
  auto obj = decode_index_message_payload(
      json::parse(R"({"timestamp":3,"senderName":"Ann","plaintextBody":"hello","messageId":"m","x":0})"));
  ASSERT_TRUE(obj.ok()) << obj.error();
  EXPECT_EQ(obj->message_id, "m");
  EXPECT_EQ(obj->plaintext_body, "hello");
  EXPECT_EQ(obj->sender_name, "Ann");
  EXPECT_EQ(obj->timestamp, 3);
  // In array form the order is fixed: message id, plain text body, sender name, timestamp.
  auto arr = decode_index_message_payload(json::parse(R"(["m","hello","Ann",3])"));
  ASSERT_TRUE(arr.ok());
  EXPECT_EQ(arr->plaintext_body, "hello");

  struct Case {
    json value;
    const char* error;
  };
  // All four fields are required, so three elements are already too short and a fifth is too many.
  // 3.0 is refused like 1.5 would be: the decoder goes by the JSON number's kind and not by
  // whether it is whole.
  const Case cases[] = {
      {json::parse(R"(["m","hello","Ann"])"),
       "invalid length 3, expected struct IndexMessagePayload with 4 elements"},
      {json::parse(R"(["m","hello","Ann",3,4])"), "invalid length 5, expected fewer elements in array"},
      {json::parse(R"({"messageId":"m","plaintextBody":"b","senderName":"s"})"), "missing field `timestamp`"},
      {json::parse(R"(["m","hello","Ann",3.0])"),
       "invalid type: floating point `3.0`, expected a signed 64-bit integer"},
      {json(true), "invalid type: boolean `true`, expected struct IndexMessagePayload"},
  };
  for (const Case& c : cases) {
    auto m = decode_index_message_payload(c.value);
    ASSERT_FALSE(m.ok()) << c.value;
    EXPECT_EQ(m.error(), c.error);
  }
}

// This record has seven required fields and no optional ones, so six and eight elements both fail.
TEST(DecodeCrashReport, FormsAndRefusals) {
  auto arr = decode_crash_report_payload(json::parse(R"(["c1",10,"boom","at x","0.5.0","linux","ui"])"));
  ASSERT_TRUE(arr.ok()) << arr.error();
  EXPECT_EQ(arr->id, "c1");
  EXPECT_EQ(arr->timestamp, 10);
  EXPECT_EQ(arr->error, "boom");
  EXPECT_EQ(arr->stack, "at x");
  EXPECT_EQ(arr->app_version, "0.5.0");
  EXPECT_EQ(arr->os, "linux");
  EXPECT_EQ(arr->source, "ui");
  // Comparing the dumped text fixes the key names and also their order: id, timestamp, error is
  // not the alphabetical order that a default nlohmann::json object would give.
  EXPECT_EQ(to_json(*arr).dump(),
            R"({"id":"c1","timestamp":10,"error":"boom","stack":"at x","appVersion":"0.5.0","os":"linux","source":"ui"})");

  struct Case {
    json value;
    const char* error;
  };
  const Case cases[] = {
      {json::parse(R"(["c1",10,"boom","at x","0.5.0","linux"])"),
       "invalid length 6, expected struct CrashReportPayload with 7 elements"},
      {json::parse(R"(["c1",10,"boom","at x","0.5.0","linux","ui","more"])"),
       "invalid length 8, expected fewer elements in array"},
      {json::parse(R"(["c1","10","boom","at x","0.5.0","linux","ui"])"),
       "invalid type: string \"10\", expected a signed 64-bit integer"},
      {json::parse(R"({"id":"c1","timestamp":10,"error":"e","stack":"s","appVersion":"v","os":"o"})"),
       "missing field `source`"},
  };
  // The rows have no name, so a failure is identified by printing the JSON value itself.
  for (const Case& c : cases) {
    auto m = decode_crash_report_payload(c.value);
    ASSERT_FALSE(m.ok()) << c.value;
    EXPECT_EQ(m.error(), c.error);
  }
}

}  // namespace
}  // namespace corvalin
