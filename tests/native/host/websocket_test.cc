/*
 * Checks the WebSocket accept key, the frame reader and the frame writer. Frames for the reader
 * are built byte by byte by client_frame, so it is tested against an encoder that shares no code
 * with ws_frame. read_ws_frame takes its input from the front of a string and answers kFrame,
 * kNeedMore or kError, and the tests provoke all three.
 */
#include "host/websocket.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace corvalin {
namespace {

// A client frame: masked, as a browser sends it.
std::string client_frame(std::uint8_t first, const std::string& payload, bool masked = true) {
  const unsigned char mask[4] = {0x37, 0xfa, 0x21, 0x3d};
  std::string out;
  out += static_cast<char>(first);
  const std::size_t n = payload.size();
  const char bit = masked ? static_cast<char>(0x80) : 0;
  // The second byte holds lengths up to 125 itself. From 126 it holds a marker and the length
  // follows, high byte first: 126 bytes give 126, 0x00, 0x7E after the mask bit is added to the
  // marker.
  if (n < 126) {
    out += static_cast<char>(bit | static_cast<char>(n));
  } else if (n <= 0xFFFF) {
    out += static_cast<char>(bit | 126);
    out += static_cast<char>(n >> 8);
    out += static_cast<char>(n & 0xFF);
  } else {
    out += static_cast<char>(bit | 127);
    for (int shift = 56; shift >= 0; shift -= 8) out += static_cast<char>((std::uint64_t{n} >> shift) & 0xFF);
  }
  if (masked) out.append(reinterpret_cast<const char*>(mask), 4);
  for (std::size_t i = 0; i < n; ++i)
    out += masked ? static_cast<char>(payload[i] ^ static_cast<char>(mask[i % 4])) : payload[i];
  return out;
}

TEST(WebSocket, AcceptKeyOfTheHandshakeExample) {
  EXPECT_EQ(websocket_accept_key("dGhlIHNhbXBsZSBub25jZQ=="), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
}

TEST(WebSocket, ReadsTheMaskedHelloExampleAndConsumesItsBytes) {
  // 0x81 is a final text frame and 0x85 the mask bit plus length 5. Four mask bytes follow, then
  // the payload: 0x7f ^ 0x37 is 0x48, 'H'.
  const unsigned char bytes[] = {0x81, 0x85, 0x37, 0xfa, 0x21, 0x3d, 0x7f, 0x9f, 0x4d, 0x51, 0x58, 0x81};
  std::string in(reinterpret_cast<const char*>(bytes), sizeof bytes);
  WsFrame frame;
  std::string error;
  ASSERT_EQ(read_ws_frame(in, 1024, frame, error), WsRead::kFrame);
  EXPECT_TRUE(frame.fin);
  EXPECT_EQ(frame.opcode, kWsText);
  EXPECT_EQ(frame.payload, "Hello");
  EXPECT_EQ(in, std::string(1, static_cast<char>(0x81)));  // the next frame's first byte stays
}

TEST(WebSocket, PayloadLengthsAcrossTheThreeLengthForms) {
  // The sizes sit on both sides of each switch of form, 125/126 and 65535/65536. The limit of 1 <<
  // 20 is above them all, so it never decides the result.
  for (std::size_t n : {0u, 125u, 126u, 65535u, 65536u, 300000u}) {
    std::string payload(n, 'x');
    for (std::size_t i = 0; i < n; ++i) payload[i] = static_cast<char>('a' + i % 26);
    std::string whole = client_frame(0x81, payload);
    // Every cut short of the whole frame waits for more.
    for (std::size_t cut : {std::size_t{0}, std::size_t{1}, whole.size() / 2, whole.size() - 1}) {
      std::string part = whole.substr(0, cut);
      WsFrame frame;
      std::string error;
      EXPECT_EQ(read_ws_frame(part, 1 << 20, frame, error), WsRead::kNeedMore) << n << " cut " << cut;
    }
    WsFrame frame;
    std::string error;
    ASSERT_EQ(read_ws_frame(whole, 1 << 20, frame, error), WsRead::kFrame) << n;
    EXPECT_EQ(frame.payload, payload);
    EXPECT_TRUE(whole.empty());

    // The server's own frame of that payload: unmasked, same length form.
    std::string server = ws_frame(kWsText, payload);
    std::size_t head = n < 126 ? 2 : n <= 0xFFFF ? 4 : 10;
    ASSERT_EQ(server.size(), head + n);
    EXPECT_EQ(static_cast<unsigned char>(server[0]), 0x81);
    EXPECT_EQ(static_cast<unsigned char>(server[1]) & 0x80, 0);
    EXPECT_EQ(server.substr(head), payload);
  }
}

TEST(WebSocket, RefusesWhatABrowserNeverSends) {
  struct Case {
    const char* what;
    std::string bytes;
    std::size_t limit;
  };
  // 0x09 is a ping without the final bit. 126 bytes is one more than a control frame may carry,
  // and 1025 one more than the limit given.
  const std::vector<Case> cases = {
      {"client frame not masked", client_frame(0x81, "hi", false), 1024},
      {"reserved bits set", client_frame(0xC1, "hi"), 1024},
      {"unknown opcode", client_frame(0x83, "hi"), 1024},
      {"bad control frame", client_frame(0x09, "ping"), 1024},  // a fragmented ping
      {"bad control frame", client_frame(0x89, std::string(126, 'p')), 1024},
      {"frame too large", client_frame(0x81, std::string(1025, 'x')), 1024},
  };
  for (const Case& c : cases) {
    std::string in = c.bytes;
    WsFrame frame;
    std::string error;
    EXPECT_EQ(read_ws_frame(in, c.limit, frame, error), WsRead::kError) << c.what;
    EXPECT_EQ(error, c.what);
  }
  // The size is refused from the header alone, before the payload arrives.
  std::string head = client_frame(0x81, std::string(70000, 'x')).substr(0, 14);
  // Those 14 bytes are two fixed ones, eight of length and four of mask.
  WsFrame frame;
  std::string error;
  EXPECT_EQ(read_ws_frame(head, 1024, frame, error), WsRead::kError);
}

}  // namespace
}  // namespace corvalin
