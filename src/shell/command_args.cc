#include "shell/command_args.h"

namespace corvalin {

const nlohmann::json* CommandArgs::find(std::string_view key, nlohmann::json& scratch) const {
  if (auto bytes = byte_arrays.find(key); bytes != byte_arrays.end()) {
    scratch = nlohmann::json::array();
    for (std::uint8_t b : bytes->second) scratch.push_back(b);
    return &scratch;
  }
  if (!value.is_object()) return nullptr;
  auto it = value.find(key);
  return it == value.end() ? nullptr : &*it;
}

bool CommandArgs::has(std::string_view key) const {
  nlohmann::json scratch;
  return find(key, scratch) != nullptr;
}

CommandArgs args_from_json(nlohmann::json value) {
  CommandArgs args;
  args.value = std::move(value);
  return args;
}

bool nesting_within(std::string_view text, int limit) {
  int depth = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (in_string) {
      if (c == '\\') ++i;
      else if (c == '"') in_string = false;
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > limit) return false;
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return true;
}

namespace {

// The parser's message for a body it refused, without its exception tag
// ("[json.exception.parse_error.101] ").
std::string parse_failure(std::string_view body) {
  try {
    (void)nlohmann::json::parse(body);
  } catch (const nlohmann::json::exception& e) {
    std::string text = e.what();
    if (!text.empty() && text.front() == '[') {
      const auto end = text.find("] ");
      if (end != std::string::npos) text.erase(0, end + 2);
    }
    return text;
  }
  return "not a JSON value";
}

// True when a top-level array of the arguments object starts with anything
// but a digit: no byte array can be taken from such a body, and the plain
// parser reads it in one pass. The callback parser would be quadratic there:
// after each object of a long array (a change set's rows) it walks the
// array for a value to drop.
bool holds_non_byte_array(std::string_view text) {
  std::size_t i = 0;
  const std::size_t n = text.size();
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  while (i < n && blank(text[i])) ++i;
  if (i == n || text[i] != '{') return false;
  int depth = 0;
  bool in_string = false;
  for (; i < n; ++i) {
    char c = text[i];
    if (in_string) {
      if (c == '\\') ++i;
      else if (c == '"') in_string = false;
      continue;
    }
    if (c == '"') {
      in_string = true;
    } else if (c == '{' || c == '[') {
      if (c == '[' && depth == 1) {
        std::size_t j = i + 1;
        while (j < n && blank(text[j])) ++j;
        if (j < n && text[j] != ']' && (text[j] < '0' || text[j] > '9')) return true;
      }
      ++depth;
    } else if (c == '}' || c == ']') {
      --depth;
    }
  }
  return false;
}

}  // namespace

CommandArgs parse_command_args(std::string_view body) {
  CommandArgs args;
  if (body.empty()) return args;
  if (!nesting_within(body, kMaxArgumentDepth)) {
    args.refused = kTooDeepText;
    return args;
  }

  // Elements of a top-level array that are all byte values go straight into
  // byte_arrays; the first element of any other kind spoils the shortcut and
  // the body is parsed again as plain JSON.
  bool top_is_object = false;
  bool spoiled = false;
  // Whether the first pass left anything out of its tree; only then must a
  // spoiled body be parsed again (a change set's objects spoil it at once).
  bool discarded = false;
  bool in_candidate = false;
  std::string last_key, candidate_key;
  std::vector<std::uint8_t> candidate;
  using Event = nlohmann::json::parse_event_t;
  auto callback = [&](int depth, Event event, nlohmann::json& parsed) -> bool {
    if (spoiled) return true;
    switch (event) {
      case Event::object_start:
        if (depth == 0) top_is_object = true;
        if (in_candidate) spoiled = true;
        return true;
      case Event::key:
        if (depth == 1 && top_is_object) last_key = parsed.get<std::string>();
        return true;
      case Event::array_start:
        if (in_candidate) spoiled = true;
        else if (depth == 1 && top_is_object) {
          in_candidate = true;
          candidate_key = last_key;
          candidate.clear();
        }
        return true;
      case Event::value:
        if (in_candidate && depth == 2) {
          if (parsed.is_number_unsigned() && parsed.get<std::uint64_t>() <= 255) {
            candidate.push_back(static_cast<std::uint8_t>(parsed.get<std::uint64_t>()));
            discarded = true;
            return false;
          }
          spoiled = true;
        }
        return true;
      case Event::array_end:
        if (in_candidate && depth == 1) {
          in_candidate = false;
          args.byte_arrays[candidate_key] = std::move(candidate);
          candidate.clear();
          discarded = true;
          return false;
        }
        return true;
      default:
        return true;
    }
  };

  const bool plain = holds_non_byte_array(body);
  nlohmann::json parsed = plain ? nlohmann::json::parse(body, nullptr, /*allow_exceptions=*/false)
                                 : nlohmann::json::parse(body, callback, /*allow_exceptions=*/false);
  if (!plain && spoiled && discarded) {
    args.byte_arrays.clear();
    parsed = nlohmann::json::parse(body, nullptr, /*allow_exceptions=*/false);
  }
  if (parsed.is_discarded()) {
    // Taken as no arguments, a truncated body ran the command with its
    // defaults (a file dialog opened for "{"): it is refused instead, with
    // the parser's own account of where the text stops being JSON.
    args = CommandArgs{};
    args.refused = std::string(kNotJsonText) + parse_failure(body);
    return args;
  }
  if (parsed.is_object()) {
    for (auto it = parsed.begin(); it != parsed.end();) {
      if (it->is_discarded()) it = parsed.erase(it);
      else ++it;
    }
  }
  args.value = std::move(parsed);
  return args;
}

}  // namespace corvalin
