// Strict decoding of command arguments from JSON, for the argument records
// of the database commands (and for the dispatcher's plain values). Texts
// must be JSON strings, integers JSON integers within range (no fraction, no
// exponent), booleans true or false; null is no value of any type. Every
// error names the value found and what was expected.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "core/result.h"

namespace corvalin {

// "string \"x\"", "integer `5`", "floating point `1.5`", "boolean `true`",
// "null", "sequence" or "map": how an error names the value it found.
std::string describe_json(const nlohmann::json& value);

Result<std::string> decode_text(const nlohmann::json& value);
Result<std::int64_t> decode_i64(const nlohmann::json& value);
Result<std::int32_t> decode_i32(const nlohmann::json& value);
Result<bool> decode_bool(const nlohmann::json& value);

// Reads an argument record given as a JSON object (keys in any order, extra
// keys ignored) or as an array holding the fields by position, at least
// `required` and at most `fields` long.
class RecordReader {
 public:
  static Result<RecordReader> open(const nlohmann::json& value, const char* record,
                                   std::size_t fields, std::size_t required);

  // The field at position index (array form) or under key (object form);
  // nullptr when it is left out.
  const nlohmann::json* find(std::size_t index, const char* key) const;

  Result<std::string> text(std::size_t index, const char* key) const;
  Result<std::int64_t> i64(std::size_t index, const char* key) const;
  Result<std::string> text_or(std::size_t index, const char* key, std::string fallback) const;
  Result<std::int64_t> i64_or(std::size_t index, const char* key, std::int64_t fallback) const;
  Result<bool> bool_or(std::size_t index, const char* key, bool fallback) const;

 private:
  explicit RecordReader(const nlohmann::json& value) : value_(&value) {}
  const nlohmann::json* value_;
};

}  // namespace corvalin
