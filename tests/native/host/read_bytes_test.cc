// The binary read route of a real `corvalin --no-window`: read_file_bytes
// answers the bytes read_file_chunk would give as base64, as one binary
// socket message tagged with the request's id (or as the body of a POST),
// behind the same door and the same picked-file check; every refusal is the
// usual text answer under the id.
#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "../shell/temp_dir.h"
#include "instance.h"
#include "raw_client.h"
#include "ws_client.h"

namespace corvalin {
namespace {

using nlohmann::json;
using testing::client_frame;
using testing::Instance;
using testing::next_frame;
using testing::Raw;
using testing::ServerFrame;
using testing::TempDir;
namespace fs = std::filesystem;

std::string le_id(std::uint64_t id) {
  std::string out;
  for (int i = 0; i < 8; ++i) out += static_cast<char>((id >> (8 * i)) & 0xFF);
  return out;
}

// Builds the text of one socket request. The numbers are unsigned here, so the cases that need a
// negative value or a missing argument write their JSON by hand instead.
std::string read_frame(std::uint64_t id, const std::string& path, std::uint64_t offset, std::uint64_t length) {
  return json({{"id", id}, {"name", "read_file_bytes"}, {"args", {{"path", path}, {"offset", offset}, {"length", length}}}})
      .dump();
}

// Padded base64 worked out here in the test, so the text route's answer is compared with something
// the program did not produce. Whole groups of three bytes become four characters; a rest of one
// or two bytes is filled up with '='. The single byte 0x4D gives 19, 16 and two pads: "TQ==".
// Empty input gives an empty string.
std::string base64_of(const std::string& bytes) {
  static const char* kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    // The casts to unsigned char matter: where char is signed, a byte from 0x80 up would otherwise
    // be sign-extended and overwrite the bits of its neighbours.
    std::uint32_t v = (std::uint32_t{static_cast<unsigned char>(bytes[i])} << 16) |
                      (std::uint32_t{static_cast<unsigned char>(bytes[i + 1])} << 8) |
                      static_cast<unsigned char>(bytes[i + 2]);
    for (int s = 18; s >= 0; s -= 6) out += kAlphabet[(v >> s) & 63];
  }
  if (std::size_t rest = bytes.size() - i; rest > 0) {
    std::uint32_t v = std::uint32_t{static_cast<unsigned char>(bytes[i])} << 16;
    if (rest == 2) v |= std::uint32_t{static_cast<unsigned char>(bytes[i + 1])} << 8;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

// Gives each test its own directory, a running program and one file already picked through the
// dialog command. The instance is declared last and so destroyed first, while the directory it
// runs in still exists.
class ReadBytes : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::path dialog = t.path() / "dialog.sh";
    answer_file = t.path() / "answer";
    // The script reads the answer file only when it runs, so the path to pick can be written after
    // the program has started with this command in its environment.
    testing::write_text(dialog, "#!/bin/sh\ncat '" + answer_file.string() + "'\n");
    fs::permissions(dialog, fs::perms::owner_all);
    instance = std::make_unique<Instance>(
        t.path() / "run", std::map<std::string, std::string>{{"CORVALIN_DIALOG_COMMAND", dialog.string()}});
    ASSERT_TRUE(instance->started()) << instance->err();
    ASSERT_FALSE(instance->boot().empty());
    // Every byte value, a run of zeros and more than one read's worth.
    picked = t.path() / "picked.bin";
    // Longer than the 262,144 bytes one read may give, so a request for more shows the cap and not
    // the end of the file.
    content.resize(300'000);
    // 131 is odd, so 256 neighbouring bytes with the same i / 977 take all 256 values. The i / 977
    // term shifts the pattern by one every 977 bytes; without it the content would repeat every
    // 256 bytes and could hide a read from a wrong offset.
    for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>((i * 131 + i / 977) & 0xFF);
    for (std::size_t i = 5'000; i < 6'000; ++i) content[i] = '\0';
    testing::write_text(picked, content);
    testing::write_text(t.path() / "other.bin", "not picked");
    testing::write_text(answer_file, picked.string() + "\n");
    // This call is what makes the file a picked one, so it has to come before any read. The
    // expected value also shows that the newline the script printed is not part of the path.
    // other.bin exists but never goes through the dialog.
    ASSERT_EQ(instance->invoke("plugin:dialog|open", {{"options", json::object()}}),
              json({{"ok", true}, {"value", picked.string()}}));
  }

  // The caller supplies the session cookie and the Origin, so that a test can leave out or falsify
  // either one.
  httplib::Result post(const std::string& body, httplib::Headers headers) {
    return instance->invoke_raw("read_file_bytes", body, std::move(headers));
  }

  TempDir t;
  fs::path answer_file, picked;
  std::string content;
  std::unique_ptr<Instance> instance;
};

TEST_F(ReadBytes, TheSocketAnswersThePickedFilesBytesUnderTheRequestsId) {
  auto raw = testing::open_socket(*instance);
  struct Case {
    std::uint64_t id;
    std::uint64_t offset, length;
    std::string bytes;  // what the answer must carry
  };
  // The second case reads 4,900 to 6,899 and so crosses both edges of the zeros at 5,000 to 5,999,
  // which would cut short anything that treats the bytes as a C string. The third asks for 100
  // bytes but only 10 remain before 300,000. The last one starts past the end and is still
  // answered, with a tag and no bytes.
  const std::vector<Case> cases = {
      {1, 0, 65'536, content.substr(0, 65'536)},
      {2, 4'900, 2'000, content.substr(4'900, 2'000)},
      // Ids past 32 bits keep every byte of their tag.
      {(std::uint64_t{1} << 40) + 3, 299'990, 100, content.substr(299'990)},
      {(std::uint64_t{1} << 53) - 1, 1, 1, content.substr(1, 1)},
      // One read gives at most 256 KiB; past the end it gives nothing.
      {4, 0, 1'000'000, content.substr(0, 262'144)},
      {5, 400'000, 10, ""},
  };
  // All requests go out in one write before any answer is read, so the answers are matched by id
  // and may come in any order. 0x81 is a final text frame.
  std::string burst;
  for (const Case& c : cases) burst += client_frame(0x81, read_frame(c.id, picked.string(), c.offset, c.length));
  ASSERT_TRUE(raw->send_all(burst));
  std::map<std::uint64_t, std::string> got;
  // Counts distinct ids: a repeated id overwrites its entry and does not bring the loop closer to
  // its end. An id nobody asked for does count, but then a wanted one is missing and the check
  // below fails.
  while (got.size() < cases.size()) {
    ServerFrame frame = next_frame(*raw);
    ASSERT_EQ(frame.opcode, kWsBinary) << frame.payload.substr(0, 200);
    // Exactly 8 is allowed, because the read past the end carries only the tag.
    ASSERT_GE(frame.payload.size(), 8u);
    std::uint64_t id = 0;
    // The tag is little-endian, so it is put together from its last byte down. For 2^40 + 3 the
    // bytes are 03 00 00 00 00 01 00 00.
    for (int i = 7; i >= 0; --i) id = (id << 8) | static_cast<unsigned char>(frame.payload[static_cast<std::size_t>(i)]);
    got[id] = frame.payload.substr(8);
  }
  for (const Case& c : cases) {
    ASSERT_EQ(got.count(c.id), 1u) << c.id;
    EXPECT_EQ(got[c.id].size(), c.bytes.size()) << c.id;
    // Compared as a bool so that a mismatch does not print up to 256 KiB of binary; the size check
    // above already narrows down the cause.
    EXPECT_TRUE(got[c.id] == c.bytes) << c.id;
  }
  // The very bytes whose base64 the text route answers.
  json text = instance->invoke("read_file_chunk", {{"path", picked.string()}, {"offset", 4'900}, {"length", 2'000}});
  // 2,000 bytes are 666 groups of three and two more, so this also covers the padded end of the
  // encoding.
  EXPECT_EQ(text, json({{"ok", true}, {"value", base64_of(got[2])}}));
}

TEST_F(ReadBytes, RefusalsAreTheTextRoutesAnswersUnderTheId) {
  const std::string other = (t.path() / "other.bin").string();
  fs::path link = t.path() / "link.bin";
  // The link and the "/./" spelling below both lead to the picked file's bytes, yet both must be
  // refused: access goes by the path as it was picked, not by the file it reaches.
  fs::create_symlink(picked, link);
  struct Case {
    const char* what;
    std::string frame;
    std::string error;  // "" : the text route's own error for the same arguments
    json same_args;     // the arguments read_file_chunk is asked with to compare
  };
  // Each case is judged in one of three ways: a given error must be the start of the answer;
  // otherwise, with same_args, the error must equal the text route's; with neither, it need only
  // name the command.
  const std::vector<Case> cases = {
      {"a file that was not picked", read_frame(10, other, 0, 10), "", {{"path", other}, {"offset", 0}, {"length", 10}}},
      {"a link to a picked file", read_frame(11, link.string(), 0, 10), "",
       {{"path", link.string()}, {"offset", 0}, {"length", 10}}},
      {"a picked file reached another way", read_frame(12, (t.path() / "." / "picked.bin").string(), 0, 10), "",
       {{"path", (t.path() / "." / "picked.bin").string()}, {"offset", 0}, {"length", 10}}},
      {"no offset", R"({"id":13,"name":"read_file_bytes","args":{"path":")" + picked.string() + R"(","length":1}})",
       "invalid args `offset` for command `read_file_bytes`: missing", json()},
      {"a negative offset", R"({"id":14,"name":"read_file_bytes","args":{"path":")" + picked.string() + R"(","offset":-1,"length":1}})",
       "", json()},
      {"a negative id", R"({"id":-1,"name":"read_file_bytes","args":{"path":")" + picked.string() + R"(","offset":0,"length":1}})",
       "read_file_bytes needs an id from 0 to 2^53 - 1", json()},
      {"an id the page cannot hold", read_frame(std::uint64_t{1} << 53, picked.string(), 0, 1),
       "read_file_bytes needs an id from 0 to 2^53 - 1", json()},
  };
  auto raw = testing::open_socket(*instance);
  // One request at a time on a single connection, so each refusal must also leave the socket open
  // and usable for the next case.
  for (const Case& c : cases) {
    ASSERT_TRUE(raw->send_all(client_frame(0x81, c.frame))) << c.what;
    ServerFrame frame = next_frame(*raw);
    ASSERT_EQ(frame.opcode, kWsText) << c.what;
    json answer = json::parse(frame.payload);
    EXPECT_EQ(answer["ok"], false) << c.what;
    // The id comes back as it was sent, even when the id itself is the reason for the refusal, as
    // with -1 and 2^53.
    EXPECT_EQ(answer["id"], json::parse(c.frame)["id"]) << c.what;
    ASSERT_TRUE(answer["error"].is_string()) << c.what;
    std::string error = answer["error"];
    if (!c.error.empty()) {
      EXPECT_EQ(error.rfind(c.error, 0), 0u) << c.what << ": " << error;
    } else if (!c.same_args.is_null()) {
      json text = instance->invoke("read_file_chunk", c.same_args);
      // The text route's answer has no id, so the whole object can be compared once the socket's
      // error is put in.
      EXPECT_EQ(text, json({{"ok", false}, {"error", error}})) << c.what;
      EXPECT_EQ(error.rfind("access denied: ", 0), 0u) << c.what << ": " << error;
    } else {
      EXPECT_NE(error.find("read_file_bytes"), std::string::npos) << c.what << ": " << error;
    }
  }
  // A picked file gone since: the read's own failure.
  fs::remove(picked);
  // The path still counts as picked after the file is removed, so the failure comes from opening
  // it and is not "access denied".
  ASSERT_TRUE(raw->send_all(client_frame(0x81, read_frame(20, picked.string(), 0, 1))));
  ServerFrame gone = next_frame(*raw);
  ASSERT_EQ(gone.opcode, kWsText);
  EXPECT_EQ(json::parse(gone.payload),
            json({{"id", 20}, {"ok", false}, {"error", "failed to open file: No such file or directory (os error 2)"}}));
}

TEST_F(ReadBytes, ThePostRouteAnswersTheBytesBehindTheSameDoor) {
  // The body holds the bare arguments: on this route the command is named by the request itself
  // and the answer needs no id.
  const std::string args = json({{"path", picked.string()}, {"offset", 10}, {"length", 70'000}}).dump();
  auto ok = post(args, {{"Cookie", instance->cookie()}, {"Origin", instance->origin()}});
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->status, 200);
  EXPECT_EQ(ok->get_header_value("Content-Type"), "application/octet-stream");
  EXPECT_TRUE(ok->body == content.substr(10, 70'000));

  struct Door {
    const char* what;
    httplib::Headers headers;
  };
  // Each entry differs from the accepted request above in one header only, so a 403 can be put
  // down to that header.
  const std::vector<Door> doors = {
      {"no session", {{"Origin", instance->origin()}}},
      {"a foreign session", {{"Cookie", "corvalin_session=" + std::string(64, 'a')}, {"Origin", instance->origin()}}},
      {"a foreign Origin", {{"Cookie", instance->cookie()}, {"Origin", "http://evil.example"}}},
      {"no Origin", {{"Cookie", instance->cookie()}}},
  };
  for (const Door& d : doors) {
    auto res = post(args, d.headers);
    ASSERT_TRUE(res) << d.what;
    EXPECT_EQ(res->status, 403) << d.what;
    // The first 16 bytes of the requested range must not turn up in the refusal's body.
    EXPECT_EQ(res->body.find(content.substr(10, 16)), std::string::npos) << d.what;
  }
  // Without a session the socket never opens either.
  Raw raw(instance->port());
  std::string key = std::string("Sec-WebSocket-Key: ") + testing::kKey + "\r\n";
  ASSERT_TRUE(raw.send_all(testing::handshake(*instance, instance->host(), instance->origin(), "", key)));
  EXPECT_EQ(testing::status_of(raw.read_answer()), 403);

  // A refusal is the usual JSON answer.
  const std::string other = (t.path() / "other.bin").string();
  // Cookie and Origin are the accepted ones, so this request gets past the door and is stopped by
  // the picked-file check. The content type is what tells such a refusal from file bytes.
  auto refused = post(json({{"path", other}, {"offset", 0}, {"length", 10}}).dump(),
                      {{"Cookie", instance->cookie()}, {"Origin", instance->origin()}});
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->get_header_value("Content-Type"), "application/json");
  EXPECT_EQ(json::parse(refused->body),
            json({{"ok", false}, {"error", "access denied: " + other + " was not picked in the file dialog"}}));
}

}  // namespace
}  // namespace corvalin
