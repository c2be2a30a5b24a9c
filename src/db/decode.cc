/*
 * Turns JSON values into texts, integers and booleans without converting between kinds, and reads
 * argument records given as an object or an array. RecordReader::open checks the outer shape once;
 * the typed getters then locate a field through find, which hides the form, and pass it to the
 * same decoders that serve single values. A reader holds only a pointer to its JSON, so that value
 * must outlive it.
 */
#include "db/decode.h"

#include <limits>

namespace corvalin {
namespace {

Err invalid_type(const nlohmann::json& value, const std::string& expected) {
  return Err("invalid type: " + describe_json(value) + ", expected " + expected);
}

Err missing_field(const char* key) { return Err(std::string("missing field `") + key + "`"); }

}  // namespace

std::string describe_json(const nlohmann::json& value) {
  switch (value.type()) {
    case nlohmann::json::value_t::null: return "null";
    case nlohmann::json::value_t::boolean: return "boolean `" + value.dump() + "`";
    // The JSON library stores non-negative parsed integers as unsigned and negative ones as
    // signed; an error message calls both an integer.
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned: return "integer `" + value.dump() + "`";
    case nlohmann::json::value_t::number_float: return "floating point `" + value.dump() + "`";
    // dump() supplies the quotes and escapes here, so no backticks are added.
    case nlohmann::json::value_t::string: return "string " + value.dump();
    case nlohmann::json::value_t::array: return "sequence";
    case nlohmann::json::value_t::object: return "map";
    default: return "value";
  }
}

Result<std::string> decode_text(const nlohmann::json& value) {
  if (!value.is_string()) return invalid_type(value, "a string");
  return value.get<std::string>();
}

Result<std::int64_t> decode_i64(const nlohmann::json& value) {
  if (value.is_number_unsigned()) {
    auto u = value.get<std::uint64_t>();
    // 9223372036854775807 passes and 9223372036854775808 is refused; without this test the cast
    // would turn the latter negative.
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
      return Err("invalid value: " + describe_json(value) + ", expected a signed 64-bit integer");
    return static_cast<std::int64_t>(u);
  }
  // Also true for unsigned values, so it has to follow the branch above.
  if (value.is_number_integer()) return value.get<std::int64_t>();
  return invalid_type(value, "a signed 64-bit integer");
}

Result<std::int32_t> decode_i32(const nlohmann::json& value) {
  if (!value.is_number_integer()) return invalid_type(value, "a signed 32-bit integer");
  // Compared in the kind it is stored as: 18446744073709551615 read as signed would become -1 and
  // seem to fit. With this, 2147483647 passes and 2147483648 does not.
  bool fits = value.is_number_unsigned()
                  ? value.get<std::uint64_t>() <= std::numeric_limits<std::int32_t>::max()
                  : value.get<std::int64_t>() >= std::numeric_limits<std::int32_t>::min() &&
                        value.get<std::int64_t>() <= std::numeric_limits<std::int32_t>::max();
  if (!fits) return Err("invalid value: " + describe_json(value) + ", expected a signed 32-bit integer");
  return static_cast<std::int32_t>(value.get<std::int64_t>());
}

Result<bool> decode_bool(const nlohmann::json& value) {
  if (!value.is_boolean()) return invalid_type(value, "a boolean");
  return value.get<bool>();
}

// Only arrays have their length checked. With 5 fields of which 3 are required, lengths 3 to 5
// pass, while 2 and 6 fail with different messages. An object is accepted as it is, and a missing
// key shows up only when its getter is called.
Result<RecordReader> RecordReader::open(const nlohmann::json& value, const char* record,
                                        std::size_t fields, std::size_t required) {
  const std::string with = std::string("struct ") + record;
  if (value.is_object()) return RecordReader(value);
  if (!value.is_array()) return invalid_type(value, with);
  if (value.size() < required) {
    return Err("invalid length " + std::to_string(value.size()) + ", expected " + with + " with " +
               std::to_string(fields) + " elements");
  }
  if (value.size() > fields) {
    return Err("invalid length " + std::to_string(value.size()) +
               ", expected fewer elements in array");
  }
  return RecordReader(value);
}

// The index and key passed in must name the same field, since just one of them is used. A field
// present as null is found, not treated as left out. The pointer returned points into the caller's
// JSON.
const nlohmann::json* RecordReader::find(std::size_t index, const char* key) const {
  if (value_->is_array()) return index < value_->size() ? &(*value_)[index] : nullptr;
  auto it = value_->find(key);
  return it == value_->end() ? nullptr : &*it;
}

Result<std::string> RecordReader::text(std::size_t index, const char* key) const {
  const auto* v = find(index, key);
  if (v == nullptr) return missing_field(key);
  return decode_text(*v);
}

Result<std::int64_t> RecordReader::i64(std::size_t index, const char* key) const {
  const auto* v = find(index, key);
  if (v == nullptr) return missing_field(key);
  return decode_i64(*v);
}

// The fallback covers only a field that is left out. A null or a value of the wrong kind is still
// an error; i64_or and bool_or follow the same rule.
Result<std::string> RecordReader::text_or(std::size_t index, const char* key,
                                          std::string fallback) const {
  const auto* v = find(index, key);
  if (v == nullptr) return fallback;
  return decode_text(*v);
}

Result<std::int64_t> RecordReader::i64_or(std::size_t index, const char* key,
                                          std::int64_t fallback) const {
  const auto* v = find(index, key);
  if (v == nullptr) return fallback;
  return decode_i64(*v);
}

Result<bool> RecordReader::bool_or(std::size_t index, const char* key, bool fallback) const {
  const auto* v = find(index, key);
  if (v == nullptr) return fallback;
  return decode_bool(*v);
}

}  // namespace corvalin
