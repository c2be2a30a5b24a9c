// The bridge of a real `corvalin --no-window` under abuse from local
// processes that hold no session, and from hostile command bodies: the
// bounds on heads, read times, bodies and nesting, slow and idle clients, a
// burst of connections, and the port that no second instance may share.
// Every case ends by itself: sockets carry receive timeouts, loops have fixed
// ends.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>

#include <atomic>

#include "../shell/temp_dir.h"
#include "instance.h"
#include "raw_client.h"

namespace corvalin {
namespace {

using nlohmann::json;
using testing::Instance;
using testing::TempDir;
using testing::Raw;
using testing::body_of;
using testing::status_of;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

std::string command_request(const Instance& instance, const std::string& name,
                            const std::string& body) {
  return "POST /invoke/" + testing::percent_encode(name) + " HTTP/1.1\r\nHost: " + instance.host() +
         "\r\nOrigin: " + instance.origin() + "\r\nCookie: " + instance.cookie() +
         "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\n\r\n" + body;
}

std::string nested(std::size_t depth, const std::string& inner = "1") {
  return std::string(depth, '[') + inner + std::string(depth, ']');
}

class Abuse : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir = new TempDir();
    fs::path dialog = dir->path() / "dialog.sh";
    testing::write_text(dialog, "#!/bin/sh\nexit 1\n");
    fs::permissions(dialog, fs::perms::owner_all);
    instance = new Instance(dir->path() / "run", {{"CORVALIN_DIALOG_COMMAND", dialog.string()}});
    ASSERT_TRUE(instance->started()) << instance->err();
    ASSERT_FALSE(instance->boot().empty());
  }
  static void TearDownTestSuite() {
    delete instance;
    delete dir;
  }
  void TearDown() override {
    ASSERT_TRUE(instance->running()) << instance->err();
    EXPECT_EQ(instance->invoke("is_unlocked"), json({{"ok", true}, {"value", false}}));
  }

  // The window's call on a connection of its own.
  static json call(const std::string& name, const std::string& body) {
    Raw raw(instance->port());
    if (!raw.send_all(command_request(*instance, name, body))) return {{"http", "send failed"}};
    std::string answer = raw.read_answer();
    if (status_of(answer) != 200) return {{"http", status_of(answer)}};
    return json::parse(body_of(answer));
  }

  static TempDir* dir;
  static Instance* instance;
};
TempDir* Abuse::dir = nullptr;
Instance* Abuse::instance = nullptr;

TEST_F(Abuse, ArgumentsNestedTooDeepAreRefusedBeforeDecoding) {
  const json too_deep = {{"ok", false}, {"error", "arguments are nested deeper than 32 levels"}};
  struct Case {
    const char* name;
    std::string body;
  };
  const std::vector<Case> cases = {
      // 100,000 levels under the dialog's options: a 200 KB body
      {"plugin:dialog|open", R"({"options":)" + std::string(100000, '{') + std::string(100000, '}') + "}"},
      {"plugin:dialog|open", R"({"options":{"filters":)" + nested(100000) + "}}"},
      {"db_add_message", R"({"message":)" + nested(40) + "}"},
      {"db_apply_changes", R"({"changes":)" + nested(32) + "}"},
      {"has_identity", nested(33)},
      {"save_file", R"({"path":"x","data":)" + nested(5000) + "}"},
      // truncated: never closed
      {"db_get_contacts", std::string(50000, '[')},
      {"plugin:notification|is_permission_granted", R"({"a":)" + nested(64) + "}"},
  };
  for (const Case& c : cases) EXPECT_EQ(call(c.name, c.body), too_deep) << c.name << " " << c.body.size();

  // Brackets inside strings are text; 32 levels are allowed.
  EXPECT_EQ(call("db_get_app_setting", R"({"key":")" + std::string(1000, '[') + R"("})"),
            json({{"ok", true}, {"value", nullptr}}));
  json allowed = call("db_add_message", R"({"message":)" + nested(31) + "}");
  ASSERT_EQ(allowed["ok"], false);
  EXPECT_EQ(allowed["error"].get<std::string>().rfind("invalid args `message` for command `db_add_message`", 0), 0u)
      << allowed.dump();
  // An unknown name stays unknown.
  EXPECT_EQ(call("nope", nested(100)), json({{"ok", false}, {"error", "command nope not found"}}));
}

TEST_F(Abuse, BodiesAboveTheBoundAreRefusedWithoutBeingRead) {
  // Only the head is sent: the answer comes without waiting for the body.
  for (std::size_t length : {std::size_t{4} << 20 | 1, std::size_t{50} << 20, std::size_t{1} << 40}) {
    Raw raw(instance->port());
    std::string head = command_request(*instance, "is_unlocked", "");
    head.replace(head.find("Content-Length: 0"), 17, "Content-Length: " + std::to_string(length));
    ASSERT_TRUE(raw.send_all(head));
    std::string answer = raw.read_answer();
    EXPECT_EQ(status_of(answer), 413) << length << " " << answer;
    EXPECT_NE(answer.find("Connection: close\r\n"), std::string::npos);
    EXPECT_TRUE(raw.ended_by_server());
  }
  // The bound leaves room for the largest real arguments.
  std::string chunk = "[" + std::string(262144 * 4 - 1, ' ') + "]";
  json spaced = call("db_get_app_setting", R"({"key":"k","padding":)" + chunk + "}");
  EXPECT_EQ(spaced, json({{"ok", true}, {"value", nullptr}}));
}

// The old server read all of it and parsed it: 4.2 GB and 43 s.
TEST_F(Abuse, AFiftyMegabyteBodyIsCutOffAtItsHead) {
  Raw raw(instance->port());
  std::string body(50u << 20, '[');
  raw.send_all(command_request(*instance, "is_unlocked", body));
  EXPECT_TRUE(raw.ended_by_server());
}

TEST_F(Abuse, SaveFileTakesAWholeFileAboveTheCommandBound) {
  // 1.5 MB of bytes as a list of values: a 5.5 MB body.
  std::string data = "[";
  std::string expected;
  for (std::size_t i = 0; i < 1500000; ++i) {
    unsigned value = 155 + i % 100;
    data += (i ? "," : "") + std::to_string(value);
    expected += static_cast<char>(value);
  }
  data += "]";
  ASSERT_GT(data.size(), std::size_t{4} << 20);
  fs::path target = dir->path() / "run" / "home" / "Desktop" / "big.bin";
  json saved = call("save_file", R"({"path":")" + target.string() + R"(","data":)" + data + "}");
  EXPECT_EQ(saved, json({{"ok", true}, {"value", nullptr}}));
  EXPECT_EQ(testing::slurp(target), expected);
}

TEST_F(Abuse, AnEndlessHeadIsCutOff) {
  for (std::string start : {std::string("GET / HTTP/1.1\r\nX-Long: "), std::string("GET /"),
                            "GET / HTTP/1.1\r\nHost: " + instance->host() + "\r\n"}) {
    Raw raw(instance->port());
    std::string piece(65536, 'a');
    if (start.back() == '\n') piece = "X-Many: " + std::string(100, 'b') + "\r\n";
    bool open = raw.send_all(start);
    std::size_t sent = 0;
    // The old server buffered every byte of this; 32 MiB are far past the
    // bound and what the socket buffers of both ends can hold together.
    while (open && sent < (std::size_t{32} << 20)) {
      open = raw.send_all(piece);
      sent += piece.size();
    }
    EXPECT_FALSE(open) << start << ": " << sent << " bytes taken";
    EXPECT_TRUE(raw.ended_by_server());
  }
}

// Sixteen clients that send their heads a byte at a time, 64 that connect
// and say nothing, and 300 more idle ones beyond the limit of open
// connections: the window is served all along, and the slow ones are cut off
// by the bound on a head's read time.
TEST_F(Abuse, SlowAndIdleClientsNeverKeepTheWindowWaiting) {
  std::vector<std::unique_ptr<Raw>> idle, slow;
  for (int i = 0; i < 64; ++i) idle.push_back(std::make_unique<Raw>(instance->port()));
  for (int i = 0; i < 16; ++i) slow.push_back(std::make_unique<Raw>(instance->port(), 1));
  std::atomic<bool> stop{false};
  std::vector<int> cut_off(slow.size(), 0);
  std::thread trickle([&] {
    const std::string head = "GET / HTTP/1.1\r\nHost: " + instance->host() + "\r\nX-Slow: " + std::string(400, 'z');
    for (std::size_t at = 0; at < head.size() && !stop; ++at) {
      for (std::size_t i = 0; i < slow.size(); ++i)
        if (!cut_off[i] && !slow[i]->send_all(head.substr(at, 1))) cut_off[i] = 1;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  });
  for (int i = 0; i < 10; ++i) {
    EXPECT_EQ(call("has_identity", "{}"), json({{"ok", true}, {"value", false}})) << i;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  std::vector<std::unique_ptr<Raw>> crowd;
  for (int i = 0; i < 300; ++i) crowd.push_back(std::make_unique<Raw>(instance->port()));
  for (int i = 0; i < 5; ++i)
    EXPECT_EQ(call("has_identity", "{}"), json({{"ok", true}, {"value", false}})) << "crowded " << i;
  // Each slow head is ended by the server well before it is complete
  // (40 s at this pace).
  for (int second = 0; second < 30; ++second) {
    if (std::all_of(cut_off.begin(), cut_off.end(), [](int c) { return c == 1; })) break;
    std::this_thread::sleep_for(std::chrono::seconds(1));
  }
  stop = true;
  trickle.join();
  for (std::size_t i = 0; i < slow.size(); ++i) EXPECT_EQ(cut_off[i], 1) << "slow client " << i;
}

// The bridge is paused, so nothing is accepted: the kernel's queue alone
// holds the burst. A backlog of 5 takes six connections and leaves the rest
// waiting for SYN retries.
TEST_F(Abuse, ABurstOfConnectionsIsQueuedNotDropped) {
  constexpr int kBurst = 200;
  ASSERT_EQ(::kill(instance->pid(), SIGSTOP), 0);
  std::vector<int> fds;
  for (int i = 0; i < kBurst; ++i) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(instance->port()));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    fds.push_back(fd);
  }
  int established = 0;
  auto deadline = Clock::now() + std::chrono::seconds(2);
  std::vector<bool> done(fds.size(), false);
  while (Clock::now() < deadline && established < kBurst) {
    for (std::size_t i = 0; i < fds.size(); ++i) {
      if (done[i]) continue;
      pollfd p{fds[i], POLLOUT, 0};
      if (::poll(&p, 1, 0) == 1 && (p.revents & POLLOUT)) {
        int error = 0;
        socklen_t size = sizeof error;
        ::getsockopt(fds[i], SOL_SOCKET, SO_ERROR, &error, &size);
        done[i] = true;
        if (error == 0) ++established;
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_EQ(::kill(instance->pid(), SIGCONT), 0);
  EXPECT_EQ(established, kBurst);
  // Every queued connection is then served (refused: none holds a session).
  int answered = 0;
  const std::string request = "GET / HTTP/1.1\r\nHost: " + instance->host() + "\r\n\r\n";
  for (int fd : fds) {
    int flags = ::fcntl(fd, F_GETFL);
    ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    timeval tv{20, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
      char buffer[64] = {};
      if (::recv(fd, buffer, 12, MSG_WAITALL) == 12 && std::string(buffer, 12) == "HTTP/1.1 403") ++answered;
    }
    ::close(fd);
  }
  EXPECT_EQ(answered, kBurst);
}

TEST_F(Abuse, RefusalsAreAnsweredBeforeAnyBodyIsRead) {
  // No session: 403 at once, though the declared body never comes.
  Raw raw(instance->port());
  ASSERT_TRUE(raw.send_all("POST /invoke/is_unlocked HTTP/1.1\r\nHost: " + instance->host() +
                           "\r\nOrigin: " + instance->origin() +
                           "\r\nContent-Type: application/json\r\nContent-Length: 1000000\r\n\r\n"));
  std::string answer = raw.read_answer();
  EXPECT_EQ(status_of(answer), 403) << answer;
  EXPECT_TRUE(raw.ended_by_server());
  // Malformed heads.
  for (std::string head : {std::string("GARBAGE\r\n\r\n"), std::string("GET / HTTP/2.0\r\n\r\n"),
                           std::string("GET / HTTP/1.1\r\n folded: x\r\n\r\n"),
                           std::string("POST /invoke/x HTTP/1.1\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\n"),
                           std::string("POST /invoke/x HTTP/1.1\r\nContent-Length: -1\r\n\r\n")}) {
    Raw bad(instance->port());
    ASSERT_TRUE(bad.send_all(head));
    EXPECT_EQ(status_of(bad.read_answer()), 400) << head;
  }
  // A body of unknown length is not taken.
  Raw chunked(instance->port());
  ASSERT_TRUE(chunked.send_all("POST /invoke/is_unlocked HTTP/1.1\r\nHost: " + instance->host() + "\r\nOrigin: " +
                               instance->origin() + "\r\nCookie: " + instance->cookie() +
                               "\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n2\r\n{}\r\n0\r\n\r\n"));
  EXPECT_EQ(status_of(chunked.read_answer()), 411);
}

TEST_F(Abuse, PipelinedRequestsAreAnsweredInOrder) {
  Raw raw(instance->port());
  std::string requests;
  for (int i = 0; i < 200; ++i)
    requests += command_request(*instance, "db_get_app_setting", R"({"key":"k)" + std::to_string(i) + R"("})");
  // and a thousand refused ones behind them, in the same buffer
  for (int i = 0; i < 1000; ++i) requests += "GET / HTTP/1.1\r\nHost: " + instance->host() + "\r\n\r\n";
  ASSERT_TRUE(raw.send_all(requests));
  for (int i = 0; i < 200; ++i) {
    std::string answer = raw.read_answer();
    ASSERT_EQ(status_of(answer), 200) << i;
    EXPECT_EQ(body_of(answer), R"({"ok":true,"value":null})");
  }
  for (int i = 0; i < 1000; ++i) ASSERT_EQ(status_of(raw.read_answer()), 403) << i;
}

// Hostile bodies for every plug-in name the bridge knows and for a command
// of each argument kind, straight from the wire: the program answers each
// with a clean JSON error (or a plain answer) and stays up.
TEST_F(Abuse, HostileBodiesForPlugInsAnswerCleanly) {
  const std::vector<std::string> names = {
      "plugin:dialog|open", "plugin:notification|is_permission_granted", "plugin:resources|close",
      "plugin:updater|check", "plugin:updater|download_and_install", "plugin:process|exit",
      "plugin:window|close", "plugin:", "plugin:dialog|", "has_identity", "db_add_message",
      "save_file", "read_file_chunk", "db_apply_changes"};
  const std::vector<std::string> bodies = {
      "", "{", "[", "nul", "{}x", R"({"options":)", R"({"options":{"title":")", "\"\\ud800\"",
      R"({"options":{"title":"\ud800","defaultPath":"\udfff"}})",
      std::string("{\"options\":{\"title\":\"a") + '\0' + "b\"}}", "{\"options\":{\"title\":\"\xff\xfe\"}}",
      R"({"options":{"title":"a\u0000b","filters":[{"name":"\u0000","extensions":["\u0000",1,null,{}]}]}})",
      R"({"options":{"multiple":"yes","directory":1e400,"filters":{"x":1}}})",
      R"({"options":[1,2,3]})", R"({"options":null})", R"({"rid":-1})", R"({"rid":18446744073709551616})",
      R"({"message":{"id":1}})", R"({"path":"\u0000","data":[256]})", R"({"changes":[[1,2,3]]})",
      "[" + std::string(100000, '1') + "]", R"({"options":{"title":")" + std::string(1 << 20, 'x') + "\"}}",
      std::string("\x00\x01\x02", 3)};
  for (const auto& name : names) {
    for (const auto& body : bodies) {
      json answer = call(name, body);
      ASSERT_TRUE(answer.contains("ok")) << name << " " << body.substr(0, 80) << " -> " << answer.dump();
      if (answer["ok"] == false) {
        std::string error = answer["error"];
        EXPECT_FALSE(error.empty());
        EXPECT_EQ(error.find("panicked"), std::string::npos) << name << ": " << error;
      }
    }
  }
}

// Two programs whose port files name one port: the second moves, and says so.
TEST(Port, IsNeverSharedWithAnotherListener) {
  TempDir t;
  Instance first(t.path() / "a");
  ASSERT_TRUE(first.started()) << first.err();
  fs::create_directories(t.path() / "b" / "data" / "webview");
  testing::write_text(t.path() / "b" / "data" / "webview" / "port", std::to_string(first.port()) + "\n");
  Instance second(t.path() / "b");
  ASSERT_TRUE(second.started()) << second.err();
  EXPECT_NE(second.port(), first.port());
  EXPECT_NE(second.err().find("port " + std::to_string(first.port()) + " is taken"), std::string::npos)
      << second.err();
  EXPECT_EQ(testing::slurp(t.path() / "b" / "data" / "webview" / "port"), std::to_string(second.port()) + "\n");

  // A foreign listener that offers to share its port is not joined either.
  int holder = ::socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  ::setsockopt(holder, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
  ::setsockopt(holder, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(holder, 4), 0);
  socklen_t size = sizeof addr;
  ::getsockname(holder, reinterpret_cast<sockaddr*>(&addr), &size);
  int taken = ntohs(addr.sin_port);
  fs::create_directories(t.path() / "c" / "data" / "webview");
  testing::write_text(t.path() / "c" / "data" / "webview" / "port", std::to_string(taken) + "\n");
  Instance third(t.path() / "c");
  ASSERT_TRUE(third.started()) << third.err();
  EXPECT_NE(third.port(), taken);
  ::close(holder);

  ASSERT_FALSE(first.boot().empty());
  EXPECT_EQ(first.invoke("has_identity")["ok"], true);
  EXPECT_EQ(first.stop(), 0);
  EXPECT_EQ(second.stop(), 0);
  EXPECT_EQ(third.stop(), 0);
}

}  // namespace
}  // namespace corvalin
