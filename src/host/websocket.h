// The WebSocket framing the bridge's kept-open channel needs: the handshake's
// accept key and the frames of one connection. Client frames must be masked;
// the server's are not. Only what a browser sends to one origin is taken:
// text, binary, continuation, ping, pong and close.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace corvalin {

enum WsOpcode : std::uint8_t {
  kWsContinuation = 0x0,
  kWsText = 0x1,
  kWsBinary = 0x2,
  kWsClose = 0x8,
  kWsPing = 0x9,
  kWsPong = 0xA,
};

// Sec-WebSocket-Accept for a client's Sec-WebSocket-Key.
std::string websocket_accept_key(std::string_view client_key);

struct WsFrame {
  bool fin = false;
  std::uint8_t opcode = 0;
  std::string payload;  // unmasked
};

enum class WsRead { kNeedMore, kFrame, kError };

// Takes one frame from the front of `in` when it is complete (and removes
// its bytes). A frame whose payload exceeds max_payload, an unmasked frame,
// reserved bits, an unknown opcode or a fragmented or oversized control
// frame is an error, with its text in `error`.
WsRead read_ws_frame(std::string& in, std::size_t max_payload, WsFrame& frame, std::string& error);

// One unfragmented server frame.
std::string ws_frame(std::uint8_t opcode, std::string_view payload);

}  // namespace corvalin
