// The arguments of one command call as the bridge received them: a JSON
// value (null for an empty body). A body that is not JSON, or nested too
// deep, is refused undecoded, for every command alike. Top-level
// arrays of byte values (the data of save_file) are kept apart from the JSON
// tree as plain bytes, so that a received file of many megabytes does not
// become one JSON node per byte.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace corvalin {

// The deepest nesting of arrays and objects a call may carry (the
// arguments object counts as one level); real calls stay below six.
inline constexpr int kMaxArgumentDepth = 32;
inline constexpr const char* kTooDeepText = "arguments are nested deeper than 32 levels";
// Followed by the JSON parser's message.
inline constexpr const char* kNotJsonText = "invalid arguments: ";

struct CommandArgs {
  std::string refused;    // set when the body was refused undecoded: every command answers it
  nlohmann::json value;   // null when there were no arguments
  std::map<std::string, std::vector<std::uint8_t>, std::less<>> byte_arrays;

  // The value under key as JSON, byte arrays included; null when absent.
  const nlohmann::json* find(std::string_view key, nlohmann::json& scratch) const;
  bool has(std::string_view key) const;
};

CommandArgs parse_command_args(std::string_view body);
CommandArgs args_from_json(nlohmann::json value);

// True when no array or object in the JSON text lies more than limit levels
// deep; brackets inside strings do not count. Reads the text once, without
// parsing it, so truncated or malformed text is measured too.
bool nesting_within(std::string_view text, int limit);

}  // namespace corvalin
