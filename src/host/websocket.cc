/*
 * Computes the handshake's accept key, cuts masked client frames out of a byte buffer and builds
 * unmasked server frames. No state is kept between calls: the caller owns the buffer, appends what
 * arrives and calls read_ws_frame again after kNeedMore, which leaves the buffer as it was.
 * Fragments come out one by one with their fin flag, so joining them is left to the caller.
 */
#include "host/websocket.h"

#include <openssl/evp.h>

#include <cstring>

namespace corvalin {

std::string websocket_accept_key(std::string_view client_key) {
  static constexpr std::string_view kGuid = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  std::string text(client_key);
  text += kGuid;
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_Digest(text.data(), text.size(), digest, &size, EVP_sha1(), nullptr);
  unsigned char encoded[64];
  // SHA-1's 20 bytes become 28 characters; the returned length leaves out the NUL written after
  // them.
  int length = EVP_EncodeBlock(encoded, digest, static_cast<int>(size));
  return std::string(reinterpret_cast<char*>(encoded), static_cast<std::size_t>(length));
}

WsRead read_ws_frame(std::string& in, std::size_t max_payload, WsFrame& frame, std::string& error) {
  if (in.size() < 2) return WsRead::kNeedMore;
  const auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(in[i]); };
  const std::uint8_t first = byte(0), second = byte(1);
  if (first & 0x70) {
    error = "reserved bits set";
    return WsRead::kError;
  }
  const std::uint8_t opcode = first & 0x0F;
  const bool control = opcode & 0x08;
  if (opcode != kWsContinuation && opcode != kWsText && opcode != kWsBinary && opcode != kWsClose &&
      opcode != kWsPing && opcode != kWsPong) {
    error = "unknown opcode";
    return WsRead::kError;
  }
  if (!(second & 0x80)) {
    error = "client frame not masked";
    return WsRead::kError;
  }
  std::size_t at = 2;
  std::uint64_t length = second & 0x7F;
  // Bytes FE 01 00 give 126, so the length is 0x0100 = 256 and the mask starts at 4.
  if (length == 126) {
    if (in.size() < 4) return WsRead::kNeedMore;
    length = (std::uint64_t{byte(2)} << 8) | byte(3);
    at = 4;
  } else if (length == 127) {
    if (in.size() < 10) return WsRead::kNeedMore;
    length = 0;
    for (std::size_t i = 2; i < 10; ++i) length = (length << 8) | byte(i);
    at = 10;
  }
  if (control && (length > 125 || !(first & 0x80))) {
    error = "bad control frame";
    return WsRead::kError;
  }
  // Judged from the header alone, before waiting for the payload, so an oversized frame is never
  // buffered whole.
  if (length > max_payload) {
    error = "frame too large";
    return WsRead::kError;
  }
  if (in.size() < at + 4 + length) return WsRead::kNeedMore;
  const std::uint8_t mask[4] = {byte(at), byte(at + 1), byte(at + 2), byte(at + 3)};
  at += 4;
  frame.fin = first & 0x80;
  frame.opcode = opcode;
  frame.payload.assign(in, at, static_cast<std::size_t>(length));
  // A file's pieces come through here megabytes at a time: unmask a word at a time.
  const std::uint8_t twice[8] = {mask[0], mask[1], mask[2], mask[3], mask[0], mask[1], mask[2], mask[3]};
  // memcpy permits unaligned data, and loading mask and payload alike makes byte order irrelevant.
  std::uint64_t wide;
  std::memcpy(&wide, twice, 8);
  char* data = frame.payload.data();
  const std::size_t size = frame.payload.size();
  std::size_t i = 0;
  for (; i + 8 <= size; i += 8) {
    std::uint64_t word;
    std::memcpy(&word, data + i, 8);
    word ^= wide;
    std::memcpy(data + i, &word, 8);
  }
  // i is a multiple of 8 here, so the mask resumes at its first byte: 13 bytes are one word and
  // five singles.
  for (; i < size; ++i) data[i] ^= static_cast<char>(mask[i % 4]);
  // Bytes of a following frame stay at the front for the next call.
  in.erase(0, at + static_cast<std::size_t>(length));
  return WsRead::kFrame;
}

std::string ws_frame(std::uint8_t opcode, std::string_view payload) {
  std::string out;
  out.reserve(payload.size() + 10);
  out += static_cast<char>(0x80 | opcode);
  const std::uint64_t n = payload.size();
  // The shortest length form is used: 300 becomes 126, 0x01, 0x2C.
  if (n < 126) {
    out += static_cast<char>(n);
  } else if (n <= 0xFFFF) {
    out += static_cast<char>(126);
    out += static_cast<char>(n >> 8);
    out += static_cast<char>(n & 0xFF);
  } else {
    out += static_cast<char>(127);
    for (int shift = 56; shift >= 0; shift -= 8) out += static_cast<char>((n >> shift) & 0xFF);
  }
  out.append(payload);
  return out;
}

}  // namespace corvalin
