// The bridge's kept-open channel at /bridge on a real `corvalin --no-window`:
// the handshake passes the same door as a command's POST, every frame gets
// the answer a POST would, answers carry their request's id, and what a
// browser never sends ends the connection.
#include <gtest/gtest.h>

#include <set>

#include "../shell/temp_dir.h"
#include "host/websocket.h"
#include "instance.h"
#include "raw_client.h"
#include "ws_client.h"

namespace corvalin {
namespace {

using nlohmann::json;
using testing::Instance;
using testing::Raw;
using testing::TempDir;
using testing::ServerFrame;
using testing::client_frame;
using testing::handshake;
using testing::kKey;
using testing::next_frame;

// The tests share one running program and each opens its own connections to it. No test here sets
// up an identity, which is why is_unlocked is expected to answer false throughout.
class BridgeSocket : public ::testing::Test {
 protected:
  // boot() has to succeed before a test runs, since the handshakes use the cookie of the session
  // it starts.
  static void SetUpTestSuite() {
    dir = new TempDir();
    instance = new Instance(dir->path() / "run");
    ASSERT_TRUE(instance->started()) << instance->err();
    ASSERT_FALSE(instance->boot().empty());
  }
  static void TearDownTestSuite() {
    // The program goes first because its run folder lies inside dir.
    delete instance;
    delete dir;
  }
  // A socket past its handshake.
  static std::unique_ptr<Raw> open_socket() { return testing::open_socket(*instance); }
  static TempDir* dir;
  static Instance* instance;
};
TempDir* BridgeSocket::dir = nullptr;
Instance* BridgeSocket::instance = nullptr;

TEST_F(BridgeSocket, TheHandshakePassesTheSameDoorAsACommand) {
  // A whole header line with its line ending, so a case can append to it, or leave it out to send
  // a handshake without a key.
  const std::string key = std::string("Sec-WebSocket-Key: ") + kKey + "\r\n";
  struct Case {
    const char* what;
    std::string request;
    int status;
  };
  const std::string host = instance->host(), origin = instance->origin(), cookie = instance->cookie();
  // Each case spoils one thing in an otherwise good handshake. A wrong session, Origin, Host or
  // method is refused with 403; a request that passes those checks but is no valid upgrade gets
  // 400. The version case swaps the 11 characters of "Version: 13" for "Version: 8".
  const std::vector<Case> cases = {
      {"no session", handshake(*instance, host, origin, "", key), 403},
      {"a foreign session", handshake(*instance, host, origin, "corvalin_session=" + std::string(64, 'a'), key), 403},
      {"a foreign Origin", handshake(*instance, host, "http://evil.example", cookie, key), 403},
      {"no Origin", handshake(*instance, host, "", cookie, key), 403},
      {"a foreign Host", handshake(*instance, "evil.example", origin, cookie, key), 403},
      {"not a GET", handshake(*instance, host, origin, cookie, key + "Content-Length: 0\r\n", "POST"), 403},
      {"no key", handshake(*instance, host, origin, cookie), 400},
      {"another version", handshake(*instance, host, origin, cookie, key).replace(
                              handshake(*instance, host, origin, cookie, key).find("Version: 13"), 11, "Version: 8"), 400},
  };
  for (const Case& c : cases) {
    Raw raw(instance->port());
    ASSERT_TRUE(raw.send_all(c.request)) << c.what;
    std::string answer = raw.read_answer();
    EXPECT_EQ(testing::status_of(answer), c.status) << c.what << "\n" << answer;
  }
}

TEST_F(BridgeSocket, EveryFrameGetsThePostAnswerUnderItsOwnId) {
  auto raw = open_socket();
  const json posted = instance->invoke("is_unlocked");
  // Six frames go out in one write: five text messages (0x81, final and text) and one ping (0x89).
  // The arguments under id 9 are 100 arrays deep, well past the limit of 32, and id -3 shows that
  // a negative id comes back unchanged.
  ASSERT_TRUE(raw->send_all(client_frame(0x81, R"({"id":7,"name":"is_unlocked"})") +
                            client_frame(0x81, R"({"id":8,"name":"no_such_command","args":{}})") +
                            client_frame(0x81, R"({"name":"is_unlocked"})") +  // no id: nothing to answer
                            client_frame(0x81, R"({"id":9,"name":"is_unlocked","args":)" +
                                                   std::string(100, '[') + std::string(100, ']') + "}") +
                            client_frame(0x89, "beat") +
                            client_frame(0x81, R"({"id":-3,"args":{}})")));
  std::map<long, json> answers;
  bool ponged = false;
  // Answers are filed by id, so their order does not matter. The loop stops at the fourth distinct
  // id, so the pong must arrive before that. An answer to the message without an id would make
  // get<long>() throw on null.
  while (answers.size() < 4) {
    ServerFrame frame = next_frame(*raw);
    ASSERT_NE(frame.opcode, -1) << "the connection ended early";
    if (frame.opcode == kWsPong) {
      EXPECT_EQ(frame.payload, "beat");
      ponged = true;
      continue;
    }
    ASSERT_EQ(frame.opcode, kWsText);
    json answer = json::parse(frame.payload);
    answers[answer["id"].get<long>()] = answer;
  }
  EXPECT_TRUE(ponged);
  // The POST answer plus the id must equal the socket's answer, so the two routes cannot drift
  // apart unnoticed.
  json same = posted;
  same["id"] = 7;
  EXPECT_EQ(answers[7], same);
  EXPECT_EQ(answers[8], json({{"id", 8}, {"ok", false}, {"error", "command no_such_command not found"}}));
  EXPECT_EQ(answers[9], json({{"id", 9}, {"ok", false}, {"error", "arguments are nested deeper than 32 levels"}}));
  EXPECT_EQ(answers[-3], json({{"id", -3}, {"ok", false}, {"error", "command name missing"}}));
}

TEST_F(BridgeSocket, ManyCommandsInFlightAreAllAnswered) {
  auto raw = open_socket();
  std::string burst;
  for (int id = 0; id < 300; ++id)
    burst += client_frame(0x81, R"({"id":)" + std::to_string(id) + R"(,"name":"is_unlocked","args":{}})");
  ASSERT_TRUE(raw->send_all(burst));
  // A set ignores the order of the answers and does not count a repeated id twice. 300 distinct
  // integers with smallest 0 and largest 299 can only be 0 to 299, so the two checks after the
  // loop prove that each command was answered.
  std::set<int> seen;
  while (seen.size() < 300) {
    ServerFrame frame = next_frame(*raw);
    ASSERT_EQ(frame.opcode, kWsText) << seen.size() << " answered";
    seen.insert(json::parse(frame.payload)["id"].get<int>());
  }
  EXPECT_EQ(*seen.begin(), 0);
  EXPECT_EQ(*seen.rbegin(), 299);
}

TEST_F(BridgeSocket, WhatABrowserNeverSendsEndsTheConnection) {
  struct Case {
    const char* what;
    std::string bytes;
    int code;
  };
  // The top bit of the second byte says that a frame is masked, and for this short payload the
  // four key bytes follow directly. Clearing the bit and erasing the key leaves a well-formed but
  // unmasked frame.
  std::string unmasked = client_frame(0x81, "{}");
  unmasked[1] = static_cast<char>(unmasked[1] & 0x7F);
  unmasked.erase(2, 4);
  // Close codes: 1000 is a normal end, 1002 a protocol error, 1009 a message too big. The close
  // payload 03 e8 is 1000 in network byte order. The bound is 4 << 20, or 4194304 bytes; the frame
  // announces one more, but only its first 1024 bytes are sent.
  const std::vector<Case> cases = {
      {"a close", client_frame(0x88, std::string("\x03\xe8", 2)), 1000},
      {"an unmasked frame", unmasked, 1002},
      {"a binary frame in the middle of a text message", client_frame(0x01, "{") + client_frame(0x82, "}"), 1002},
      // Refused from its header: the rest is never waited for.
      {"a message over the command bound", client_frame(0x81, std::string((4u << 20) + 1, ' ')).substr(0, 1024), 1009},
      {"a continuation with nothing to continue", client_frame(0x80, "{}"), 1002},
  };
  for (const Case& c : cases) {
    auto raw = open_socket();
    ASSERT_TRUE(raw->send_all(c.bytes)) << c.what;
    ServerFrame frame = next_frame(*raw);
    ASSERT_EQ(frame.opcode, kWsClose) << c.what;
    ASSERT_EQ(frame.payload.size(), 2u) << c.what;
    // The code is big-endian: 03 ea gives 3 * 256 + 234 = 1002. Without the casts a signed char
    // such as ea would turn negative and spoil the result.
    EXPECT_EQ((static_cast<unsigned char>(frame.payload[0]) << 8) | static_cast<unsigned char>(frame.payload[1]), c.code)
        << c.what;
    EXPECT_TRUE(raw->ended_by_server()) << c.what;
  }
  // The bridge goes on serving.
  EXPECT_EQ(instance->invoke("is_unlocked"), json({{"ok", true}, {"value", false}}));
}

TEST_F(BridgeSocket, AFragmentedMessageIsOneCommand) {
  auto raw = open_socket();
  const std::string text = R"({"id":1,"name":"is_unlocked","args":{}})";
  // The 39 characters travel as 10, 10 and 19: a text frame that is not final (0x01), a
  // continuation (0x00) and a final continuation (0x80). The ping sits between them because
  // control frames may interrupt a fragmented message, and its pong is expected before the
  // command's answer.
  ASSERT_TRUE(raw->send_all(client_frame(0x01, text.substr(0, 10)) + client_frame(0x89, "mid") +
                            client_frame(0x00, text.substr(10, 10)) + client_frame(0x80, text.substr(20))));
  ServerFrame pong = next_frame(*raw);
  EXPECT_EQ(pong.opcode, kWsPong);
  ServerFrame frame = next_frame(*raw);
  ASSERT_EQ(frame.opcode, kWsText);
  EXPECT_EQ(json::parse(frame.payload), json({{"id", 1}, {"ok", true}, {"value", false}}));
}

}  // namespace
}  // namespace corvalin
