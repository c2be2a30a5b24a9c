// Strict decoding of command arguments by their declared C++ type: integers
// only as JSON integers within range (no fraction, no exponent, no string),
// booleans only as true/false, optionals as absent or null. Records decode
// through their own decode_<record>() and keep that function's error text.
#pragma once

#include <concepts>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/result.h"
#include "db/decode.h"  // describe_json: how an error names the value found

namespace corvalin {

template <typename T>
struct Decode;  // static Result<T> from(const nlohmann::json&)

template <>
struct Decode<std::string> {
  static Result<std::string> from(const nlohmann::json& v) {
    if (!v.is_string()) return Err("invalid type: " + describe_json(v) + ", expected a string");
    return v.get<std::string>();
  }
};

template <>
struct Decode<bool> {
  static Result<bool> from(const nlohmann::json& v) {
    if (!v.is_boolean()) return Err("invalid type: " + describe_json(v) + ", expected a boolean");
    return v.get<bool>();
  }
};

template <typename T>
constexpr const char* integer_name() {
  if constexpr (std::is_same_v<T, std::uint8_t>) return "u8";
  else if constexpr (std::is_same_v<T, std::uint32_t>) return "u32";
  else if constexpr (std::is_same_v<T, std::uint64_t>) return "u64";
  else if constexpr (std::is_same_v<T, std::int32_t>) return "i32";
  else return "i64";
}

template <typename T>
  requires(std::integral<T> && !std::is_same_v<T, bool>)
struct Decode<T> {
  static Result<T> from(const nlohmann::json& v) {
    const std::string expected = std::string(", expected ") + integer_name<T>();
    if (v.is_number_unsigned()) {
      auto n = v.get<std::uint64_t>();
      if (n > static_cast<std::uint64_t>(std::numeric_limits<T>::max()))
        return Err("invalid value: integer `" + v.dump() + "`" + expected);
      return static_cast<T>(n);
    }
    if (v.is_number_integer()) {
      auto n = v.get<std::int64_t>();
      if constexpr (std::is_unsigned_v<T>) {
        return Err("invalid value: integer `" + v.dump() + "`" + expected);
      } else {
        if (n < std::numeric_limits<T>::min() || n > std::numeric_limits<T>::max())
          return Err("invalid value: integer `" + v.dump() + "`" + expected);
        return static_cast<T>(n);
      }
    }
    return Err("invalid type: " + describe_json(v) + expected);
  }
};

template <typename T>
struct Decode<std::vector<T>> {
  static Result<std::vector<T>> from(const nlohmann::json& v) {
    if (!v.is_array()) return Err("invalid type: " + describe_json(v) + ", expected a sequence");
    std::vector<T> out;
    out.reserve(v.size());
    for (const auto& item : v) {
      auto decoded = Decode<T>::from(item);
      if (!decoded.ok()) return decoded.err();
      out.push_back(std::move(*decoded));
    }
    return out;
  }
};

// Records: any type with a decoder found by argument-dependent lookup on a
// tag, registered with CORVALIN_RECORD_DECODER in the command table.
template <typename T>
struct RecordDecoder;

template <typename T>
  requires requires { RecordDecoder<T>::decode; }
struct Decode<T> {
  static Result<T> from(const nlohmann::json& v) { return RecordDecoder<T>::decode(v); }
};

}  // namespace corvalin
