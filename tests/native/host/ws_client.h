// The client side of the bridge's kept-open channel, written by hand: masked
// frames as a browser sends them, the server's frames read back, and the
// handshake's request.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "host/websocket.h"
#include "instance.h"
#include "raw_client.h"

namespace corvalin::testing {

// Fixed, so that open_socket can compute the accept value it expects from the same string it sent.
inline constexpr const char* kKey = "dGhlIHNhbXBsZSBub25jZQ==";

// A masked client frame, as a browser sends it.
inline std::string client_frame(std::uint8_t first, const std::string& payload) {
  const unsigned char mask[4] = {0x11, 0x22, 0x33, 0x44};
  std::string out(1, static_cast<char>(first));
  const std::uint64_t n = payload.size();
  if (n < 126) {
    out += static_cast<char>(0x80 | n);
  } else if (n <= 0xFFFF) {
    out += static_cast<char>(0x80 | 126);
    out += static_cast<char>(n >> 8);
    out += static_cast<char>(n & 0xFF);
  } else {
    out += static_cast<char>(0x80 | 127);
    for (int shift = 56; shift >= 0; shift -= 8) out += static_cast<char>((n >> shift) & 0xFF);
  }
  out.append(reinterpret_cast<const char*>(mask), 4);
  for (std::size_t i = 0; i < n; ++i) out += static_cast<char>(payload[i] ^ static_cast<char>(mask[i % 4]));
  return out;
}

// One server frame from the front of what arrived: unmasked, unfragmented.
struct ServerFrame {
  // No frame has this value, as an opcode is 0 to 15, so -1 tells the caller that none came.
  int opcode = -1;
  std::string payload;
};
// Reads until one whole frame is buffered and removes just its bytes, so frames that arrived with
// it wait for the next call. When read_more gives false first, the result is a default
// ServerFrame.
inline ServerFrame next_frame(Raw& raw) {
  for (;;) {
    std::string& in = raw.buffer();
    if (in.size() >= 2) {
      std::size_t at = 2;
      std::uint64_t n = static_cast<unsigned char>(in[1]) & 0x7F;
      if (n == 126 && in.size() >= 4) {
        n = (std::uint64_t{static_cast<unsigned char>(in[2])} << 8) | static_cast<unsigned char>(in[3]);
        at = 4;
      } else if (n == 127 && in.size() >= 10) {
        n = 0;
        for (int i = 2; i < 10; ++i) n = (n << 8) | static_cast<unsigned char>(in[i]);
        at = 10;
      }
      // While the longer length is still incomplete, n is the marker 126 or 127 and `at` is still
      // 2. The first test then keeps the marker from being taken for a length.
      if ((n < 126 || at > 2) && in.size() >= at + n) {
        ServerFrame frame{static_cast<unsigned char>(in[0]) & 0x0F, in.substr(at, n)};
        in.erase(0, at + n);
        return frame;
      }
    }
    if (!raw.read_more()) return {};
  }
}

// An empty origin or cookie leaves its header out. Lines in `extra` must bring their own line
// ends, and the key has to come that way too.
inline std::string handshake(const Instance& instance, const std::string& host, const std::string& origin,
                      const std::string& cookie, const std::string& extra = "",
                      const std::string& method = "GET") {
  std::string request = method + " /bridge HTTP/1.1\r\nHost: " + host + "\r\nUpgrade: websocket\r\n"
                        "Connection: Upgrade\r\nSec-WebSocket-Version: 13\r\n" + extra;
  if (!origin.empty()) request += "Origin: " + origin + "\r\n";
  if (!cookie.empty()) request += "Cookie: " + cookie + "\r\n";
  (void)instance;
  return request + "\r\n";
}

// A socket of `instance` past its handshake.
inline std::unique_ptr<Raw> open_socket(const Instance& instance) {
  auto raw = std::make_unique<Raw>(instance.port());
  std::string key = std::string("Sec-WebSocket-Key: ") + kKey + "\r\n";
  EXPECT_TRUE(raw->send_all(handshake(instance, instance.host(), instance.origin(), instance.cookie(), key)));
  std::string& in = raw->buffer();
  while (in.find("\r\n\r\n") == std::string::npos)
    if (!raw->read_more()) break;
  std::size_t end = in.find("\r\n\r\n");
  std::string head = end == std::string::npos ? in : in.substr(0, end + 4);
  // Frames sent right behind the response stay in the buffer for next_frame.
  in.erase(0, head.size());
  EXPECT_EQ(head.rfind("HTTP/1.1 101 ", 0), 0u) << head;
  EXPECT_NE(head.find("Sec-WebSocket-Accept: " + websocket_accept_key(kKey) + "\r\n"), std::string::npos) << head;
  return raw;
}

}  // namespace corvalin::testing
