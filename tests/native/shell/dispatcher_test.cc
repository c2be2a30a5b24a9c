// The dispatcher's decoding and answers, driven through a table of probe
// commands whose workers answer what they received.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "shell/command_args.h"
#include "shell/dispatcher.h"

namespace corvalin {
namespace {

using json = nlohmann::json;
using ojson = nlohmann::ordered_json;

// Sends JSON request bodies through parse_command_args and answer_call into a table of small
// workers, and checks the answer and whether the worker ran. Each worker raises runs, so a test
// can see that a refused call did not reach it, and the echoing ones give back what they received.
// The Decoding cases hold one request each; further tests look at unknown names, at error text and
// directly at parsed CommandArgs. There, top-level arrays of small integers travel in byte_arrays
// beside the JSON tree in value, unless another top-level array holds anything else, which sends
// the whole body back to plain JSON.
int runs = 0;

Result<std::string> echo_text(const std::string& name) { ++runs; return "got " + name; }
// Four integer types side by side, joined with commas so that a value put in the wrong place or
// cut short shows.
Result<std::string> echo_numbers(std::uint32_t a, std::int64_t b, std::uint64_t c, std::int32_t d) {
  ++runs;
  return std::to_string(a) + "," + std::to_string(b) + "," + std::to_string(c) + "," +
         std::to_string(d);
}
// A missing key and an explicit null both arrive as an empty optional and read "none"; a zero or
// an empty text would still print as a value.
Result<std::string> echo_optional(std::optional<std::string> text, std::optional<std::uint32_t> n) {
  ++runs;
  return (text ? "text=" + *text : "text=none") + (n ? ",n=" + std::to_string(*n) : ",n=none");
}
// Its keys in the table are firstKey and secondKey, not the parameter names, because decoding goes
// by the key given to arg. Two arguments are enough to show the order in which failures are
// reported.
Result<std::string> echo_two(const std::string& first, std::uint64_t second) {
  ++runs;
  return first + std::to_string(second);
}
// Sums into 64 bits so that bytes do not wrap: [0,1,255] gives 256. The flag adds a million, so an
// empty list with the flag set gives 1000000 and shows that both arguments arrived.
Result<std::uint64_t> count_bytes(const std::vector<std::uint8_t>& data, bool flag) {
  ++runs;
  std::uint64_t sum = flag ? 1000000 : 0;
  for (auto b : data) sum += b;
  return sum;
}
Result<std::size_t> count_texts(const std::vector<std::string>& items) { ++runs; return items.size(); }
// A worker without a value answers JSON null, the same as the empty optional of absent().
Result<void> nothing() { ++runs; return Ok(); }
Result<std::optional<std::string>> absent() { ++runs; return std::optional<std::string>(); }
Result<std::int64_t> negative() { ++runs; return std::int64_t{-42}; }
// Holds quotes and letters outside ASCII, which escaping or re-encoding on the way out would
// change.
Result<std::string> fails() { ++runs; return Err("it said \"no\" — déjà vu"); }
// Returns a bare bool and no Result, so make_command has to take workers that cannot report an
// error.
bool plain_bool() { ++runs; return true; }

struct Probe {
  std::string b_key, a_key;
};
// Keys go in as zeta, then alpha. ordered_json keeps that order, where nlohmann::json would sort
// alpha first and break the text expected in the "records" case.
ojson to_json(const Probe& p) {
  ojson out;
  out["zeta"] = p.b_key;
  out["alpha"] = p.a_key;
  return out;
}
Result<std::vector<Probe>> records() { ++runs; return std::vector<Probe>{{"z", "a"}}; }
// Its body is not reached in these tests: call() passes a state without a database, and the
// dispatcher answers the error before calling the worker.
Result<std::string> needs_db(DbState&) { ++runs; return std::string("db"); }

const std::vector<Command>& probe_table() {
  using Text = std::string;
  static const std::vector<Command> table = {
      make_command("echo_text", echo_text, arg<Text>("name")),
      make_command("echo_numbers", echo_numbers, arg<std::uint32_t>("a"), arg<std::int64_t>("b"),
                   arg<std::uint64_t>("c"), arg<std::int32_t>("d")),
      make_command("echo_optional", echo_optional, arg<std::optional<Text>>("text"),
                   arg<std::optional<std::uint32_t>>("n")),
      make_command("echo_two", echo_two, arg<Text>("firstKey"), arg<std::uint64_t>("secondKey")),
      make_command("count_bytes", count_bytes, arg<std::vector<std::uint8_t>>("data"),
                   arg<bool>("flag")),
      make_command("count_texts", count_texts, arg<std::vector<Text>>("items")),
      make_command("nothing", nothing),
      make_command("absent", absent),
      make_command("negative", negative),
      make_command("fails", fails),
      make_command("plain_bool", plain_bool),
      make_command("records", records),
      make_command("needs_db", needs_db, db),
  };
  return table;
}

// A parse failure is not handled here: it travels inside CommandArgs to answer_call, which turns
// it into the "invalid arguments" answer. The state is default-constructed, with no database open.
Answer call(const std::string& name, std::string_view body) {
  static ManagedState state;
  return answer_call(state, name, parse_command_args(body), probe_table());
}

struct Case {
  const char* command;
  const char* body;
  bool ran;
  const char* expected;  // the value (JSON) when it ran, else the error text
};

// googletest finds this through the namespace of Case; without it a failing case would be printed
// as raw bytes.
void PrintTo(const Case& c, std::ostream* os) { *os << c.command << " " << c.body; }

class Decoding : public ::testing::TestWithParam<Case> {};

TEST_P(Decoding, AnswersAsExpected) {
  const Case& c = GetParam();
  // The counter runs on across tests, so only its difference counts: one for a case that ran, zero
  // for a refused one.
  int before = runs;
  Answer answer = call(c.command, c.body);
  EXPECT_EQ(runs - before, c.ran ? 1 : 0) << c.body;
  if (c.ran) {
    ASSERT_TRUE(answer.ok()) << answer.error();
    // Compared as compact JSON text, so a string result carries its quotes while the number 256
    // has none.
    EXPECT_EQ(answer->dump(), c.expected);
  } else {
    ASSERT_FALSE(answer.ok()) << answer->dump();
    EXPECT_EQ(answer.error(), c.expected);
  }
}

// In the number cases a u32 takes 4294967295, while 4294967296 and -1 are integers out of range
// and give "invalid value". A number written with a point or exponent has the wrong type even when
// whole, so 1e2 is refused as 100.0. 18446744073709551616 is one more than 64 bits hold; the JSON
// parser turns it into a double, hence the floating point wording for the u64. An empty body
// counts as having no keys, which is enough for optional arguments and for workers without any.
INSTANTIATE_TEST_SUITE_P(
    Table, Decoding,
    ::testing::Values(
        Case{"echo_text", R"({"name":"x"})", true, R"("got x")"},
        Case{"echo_text", R"({"name":null})", false,
             "invalid args `name` for command `echo_text`: invalid type: null, expected a string"},
        Case{"echo_text", R"({"name":5})", false,
             "invalid args `name` for command `echo_text`: invalid type: integer `5`, expected a string"},
        Case{"echo_text", R"({})", false,
             "invalid args `name` for command `echo_text`: missing required key name"},
        Case{"echo_text", "", false,
             "invalid args `name` for command `echo_text`: missing required key name"},
        Case{"echo_text", R"(["x"])", false,
             "invalid args `name` for command `echo_text`: missing required key name"},
        // a body that is not JSON is refused, never taken as no arguments
        Case{"echo_text", "not json", false,
             "invalid arguments: parse error at line 1, column 2: syntax error while parsing value - invalid "
             "literal; last read: 'no'"},
        Case{"echo_text", R"({"name":"x")", false,
             "invalid arguments: parse error at line 1, column 12: syntax error while parsing object - unexpected "
             "end of input; expected '}'"},
        // keys of another letter case are not the key
        Case{"echo_text", R"({"Name":"x"})", false,
             "invalid args `name` for command `echo_text`: missing required key name"},
        Case{"echo_text", R"({"name":"x","extra":[1,2],"NAME":3})", true, R"("got x")"},
        Case{"echo_numbers", R"({"a":4294967295,"b":-9223372036854775808,"c":18446744073709551615,"d":-2147483648})",
             true, R"("4294967295,-9223372036854775808,18446744073709551615,-2147483648")"},
        Case{"echo_numbers", R"({"a":1.5,"b":0,"c":0,"d":0})", false,
             "invalid args `a` for command `echo_numbers`: invalid type: floating point `1.5`, expected u32"},
        Case{"echo_numbers", R"({"a":1.0,"b":0,"c":0,"d":0})", false,
             "invalid args `a` for command `echo_numbers`: invalid type: floating point `1.0`, expected u32"},
        Case{"echo_numbers", R"({"a":1e2,"b":0,"c":0,"d":0})", false,
             "invalid args `a` for command `echo_numbers`: invalid type: floating point `100.0`, expected u32"},
        Case{"echo_numbers", R"({"a":"1","b":0,"c":0,"d":0})", false,
             "invalid args `a` for command `echo_numbers`: invalid type: string \"1\", expected u32"},
        Case{"echo_numbers", R"({"a":4294967296,"b":0,"c":0,"d":0})", false,
             "invalid args `a` for command `echo_numbers`: invalid value: integer `4294967296`, expected u32"},
        Case{"echo_numbers", R"({"a":-1,"b":0,"c":0,"d":0})", false,
             "invalid args `a` for command `echo_numbers`: invalid value: integer `-1`, expected u32"},
        Case{"echo_numbers", R"({"a":0,"b":9223372036854775808,"c":0,"d":0})", false,
             "invalid args `b` for command `echo_numbers`: invalid value: integer `9223372036854775808`, expected i64"},
        Case{"echo_numbers", R"({"a":0,"b":0,"c":18446744073709551616,"d":0})", false,
             "invalid args `c` for command `echo_numbers`: invalid type: floating point `1.8446744073709552e+19`, expected u64"},
        Case{"echo_numbers", R"({"a":0,"b":0,"c":0,"d":2147483648})", false,
             "invalid args `d` for command `echo_numbers`: invalid value: integer `2147483648`, expected i32"},
        Case{"echo_numbers", R"({"a":0,"b":0,"c":0,"d":true})", false,
             "invalid args `d` for command `echo_numbers`: invalid type: boolean `true`, expected i32"},
        Case{"echo_optional", R"({})", true, R"("text=none,n=none")"},
        Case{"echo_optional", "", true, R"("text=none,n=none")"},
        Case{"echo_optional", R"({"text":null,"n":null})", true, R"("text=none,n=none")"},
        Case{"echo_optional", R"({"text":"t","n":7})", true, R"("text=t,n=7")"},
        Case{"echo_optional", R"({"text":3})", false,
             "invalid args `text` for command `echo_optional`: invalid type: integer `3`, expected a string"},
        Case{"echo_optional", R"({"n":-7})", false,
             "invalid args `n` for command `echo_optional`: invalid value: integer `-7`, expected u32"},
        // the first failing key is the one reported; later ones are not looked at
        Case{"echo_two", R"({"secondKey":"wrong"})", false,
             "invalid args `firstKey` for command `echo_two`: missing required key firstKey"},
        Case{"echo_two", R"({"firstKey":"a","secondKey":"wrong"})", false,
             "invalid args `secondKey` for command `echo_two`: invalid type: string \"wrong\", expected u64"},
        Case{"count_bytes", R"({"data":[0,1,255],"flag":false})", true, "256"},
        Case{"count_bytes", R"({"data":[],"flag":true})", true, "1000000"},
        Case{"count_bytes", R"({"data":[1,256],"flag":false})", false,
             "invalid args `data` for command `count_bytes`: invalid value: integer `256`, expected u8"},
        Case{"count_bytes", R"({"data":[1,-1],"flag":false})", false,
             "invalid args `data` for command `count_bytes`: invalid value: integer `-1`, expected u8"},
        Case{"count_bytes", R"({"data":[1,2.5],"flag":false})", false,
             "invalid args `data` for command `count_bytes`: invalid type: floating point `2.5`, expected u8"},
        Case{"count_bytes", R"({"data":[1,[2]],"flag":false})", false,
             "invalid args `data` for command `count_bytes`: invalid type: sequence, expected u8"},
        Case{"count_bytes", R"({"data":"AQI=","flag":false})", false,
             "invalid args `data` for command `count_bytes`: invalid type: string \"AQI=\", expected a sequence"},
        Case{"count_bytes", R"({"data":[1,2],"flag":"true"})", false,
             "invalid args `flag` for command `count_bytes`: invalid type: string \"true\", expected a boolean"},
        Case{"count_texts", R"({"items":["a","b"]})", true, "2"},
        Case{"count_texts", R"({"items":[1,2]})", false,
             "invalid args `items` for command `count_texts`: invalid type: integer `1`, expected a string"},
        // commands without arguments ignore whatever is sent
        Case{"nothing", "", true, "null"},
        Case{"nothing", R"({})", true, "null"},
        Case{"nothing", R"({"x":1})", true, "null"},
        Case{"nothing", "{", false,
             "invalid arguments: parse error at line 1, column 2: syntax error while parsing object key - "
             "unexpected end of input; expected string literal"},
        Case{"nothing", "raw bytes", false,
             "invalid arguments: parse error at line 1, column 1: syntax error while parsing value - invalid "
             "literal; last read: 'r'"},
        Case{"absent", "", true, "null"},
        Case{"negative", "", true, "-42"},
        Case{"plain_bool", "", true, "true"},
        Case{"records", "", true, R"([{"zeta":"z","alpha":"a"}])"},
        Case{"needs_db", "", false,
             "state `db` of command `needs_db` is not available: the database is not open"}));

// Unlike a decoding error, a worker's own text gets no prefix naming the command or the key.
TEST(Dispatcher, WorkerErrorTextPassesUnchanged) {
  Answer answer = call("fails", "");
  ASSERT_FALSE(answer.ok());
  EXPECT_EQ(answer.error(), "it said \"no\" — déjà vu");
}

TEST(Dispatcher, NamesMatchWholeAndCaseSensitive) {
  // These differ by case, by a lost letter, by a blank or by a line feed, so trimming or matching
  // a prefix would be caught.
  for (const char* name : {"ECHO_TEXT", "echo_text ", "echo_tex", " echo_text", "echo_text\n"}) {
    int before = runs;
    Answer answer = call(name, R"({"name":"x"})");
    ASSERT_FALSE(answer.ok());
    EXPECT_EQ(answer.error(), std::string("command ") + name + " not found");
    EXPECT_EQ(runs, before);
  }
}

TEST(CommandArgs, ByteArraysSkipTheJsonTree) {
  // The first data array moves out of the tree as bytes, whereas the one under "other" sits a
  // level down and stays JSON although its value would fit.
  CommandArgs args = parse_command_args(R"({"path":"p","data":[1,2,3],"other":{"data":[4]}})");
  ASSERT_EQ(args.byte_arrays.count("data"), 1u);
  EXPECT_EQ(args.byte_arrays["data"], (std::vector<std::uint8_t>{1, 2, 3}));
  EXPECT_FALSE(args.value.contains("data"));
  EXPECT_EQ(args.value["other"]["data"], json::array({4}));  // only top-level arrays
  EXPECT_EQ(args.value["path"], "p");
  // the last key of the object is the case where the parser keeps a placeholder
  CommandArgs last = parse_command_args(R"({"path":"p","data":[9]})");
  EXPECT_EQ(last.byte_arrays["data"], (std::vector<std::uint8_t>{9}));
  // Equality with an object of one key shows that nothing remains for data, not even a null.
  EXPECT_EQ(last.value, json({{"path", "p"}}));
}

TEST(CommandArgs, AMixedArrayFallsBackToPlainJson) {
  // The text in second place disqualifies data, and n goes back to the tree with it although [5]
  // alone would qualify: a body uses byte arrays as a whole or not at all.
  CommandArgs args = parse_command_args(R"({"data":[1,"x",3],"n":[5]})");
  EXPECT_TRUE(args.byte_arrays.empty());
  EXPECT_EQ(args.value["data"], json::parse(R"([1,"x",3])"));
  EXPECT_EQ(args.value["n"], json::array({5}));
}

TEST(CommandArgs, ASpoiledBodyKeepsEveryValueOfPlainJson) {
  // Spoiled with nothing yet left out (the tree of the one pass is kept) or
  // after byte values were left out (the body is parsed again).
  const char* bodies[] = {
      R"({"changes":[{"table":"messages","pk":"'a'","val":null,"seq":0},{"table":"t","val":"x","seq":255}]})",
      R"({"changes":[{"a":1}],"data":[1,2],"n":3})",
      R"({"data":[1,2],"changes":[{"a":1}]})",
      R"({"n":[5],"list":[[1]]})",
      R"({"s":"x","o":{"k":[1,2]},"l":[null,7]})",
      R"({"k[":"[x\"[","l":[ "a",1],"m":[1,2,{"z":[]}]})",
      R"({"data":[1,2,3000]})",
  };
  // In the third body data has already been taken out when changes spoils it, so a tree kept from
  // that pass would lack data. In the last body 3000 exceeds a byte after 1 and 2 were accepted.
  for (const char* body : bodies) {
    SCOPED_TRACE(body);
    CommandArgs args = parse_command_args(body);
    // Giving up on byte arrays is no error: the body is still valid JSON, so refused stays empty.
    EXPECT_TRUE(args.refused.empty());
    EXPECT_TRUE(args.byte_arrays.empty());
    EXPECT_EQ(args.value, json::parse(body));
  }
  // brackets inside texts do not spoil the bytes that follow
  CommandArgs bytes = parse_command_args(R"({"name":"[x \"[y","data":[4,5]})");
  // The escaped quote does not end the text, so both brackets belong to name and data is still
  // collected as bytes.
  EXPECT_EQ(bytes.byte_arrays["data"], (std::vector<std::uint8_t>{4, 5}));
  EXPECT_EQ(bytes.value, json({{"name", "[x \"[y"}}));
}

// [1,2] passes for bytes and lands in byte_arrays, so the decoder for a list of texts has to look
// there too; in value alone it would find no such key.
TEST(CommandArgs, AByteArrayStillDecodesAsAListOfTexts) {
  // a list-of-text argument given small integers is refused, not taken empty
  Answer answer = call("count_texts", R"({"items":[1,2]})");
  ASSERT_FALSE(answer.ok());
}

TEST(CommandArgs, LargeByteArrayRoundTrips) {
  std::string body = R"({"flag":false,"data":[)";
  std::uint64_t sum = 0;
  // Values cycle through 0 to 255: 1171 full rounds of 32640 each and a rest of 0 to 223 add up to
  // 38246416, which the worker must return.
  for (int i = 0; i < 300000; ++i) {
    body += std::to_string(i % 256) + (i + 1 < 300000 ? "," : "");
    sum += i % 256;
  }
  body += "]}";
  Answer answer = call("count_bytes", body);
  ASSERT_TRUE(answer.ok()) << answer.error();
  EXPECT_EQ(answer->get<std::uint64_t>(), sum);
}

}  // namespace
}  // namespace corvalin
