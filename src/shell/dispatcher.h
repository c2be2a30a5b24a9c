// The command dispatcher: one table of the 75 commands, each row naming the
// command, its parameters in declared order (managed state, the application
// handle, value arguments by JSON key) and its worker. A call runs to its end
// on the calling thread; the first parameter that fails answers the call and
// the worker does not run. Exceptions from a worker are not caught here: the
// host treats them as panics.
#pragma once

#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/result.h"
#include "shell/command_args.h"
#include "shell/decode.h"
#include "shell/state.h"

namespace corvalin {

using Answer = Result<nlohmann::ordered_json>;

struct Command {
  std::string_view name;
  std::function<Answer(ManagedState&, const CommandArgs&)> run;
};

// The table, in the order of the command index.
std::span<const Command> command_table();

// None when the name is not one of the table's (matched whole, byte for
// byte); otherwise the command's answer (arguments refused undecoded answer
// their refusal, and the worker does not run). A worker's exception passes
// through.
std::optional<Answer> invoke_handler(ManagedState& state, std::string_view name,
                                     const CommandArgs& args,
                                     std::span<const Command> table = command_table());

// What the host answers for one call: "command <name> not found" for an
// unknown name; a worker that throws is a panic: the panic hook records it
// (every lock the worker held is poisoned by its unwinding) and the call
// answers "command <name> panicked" instead of never answering.
Answer answer_call(ManagedState& state, std::string_view name, const CommandArgs& args,
                   std::span<const Command> table = command_table());

// ---- parameter descriptors -------------------------------------------------

struct DbParam {};        // DbState&
struct IdentityParam {};  // IdentityState&

template <typename T>
struct Arg {
  const char* key;  // the camel-case JSON key
};

inline constexpr DbParam db{};
inline constexpr IdentityParam identity{};
template <typename T>
constexpr Arg<T> arg(const char* key) { return Arg<T>{key}; }

namespace detail {

template <typename T> struct is_optional : std::false_type {};
template <typename T> struct is_optional<std::optional<T>> : std::true_type {};
template <typename T> struct is_vector : std::false_type {};
template <typename T, typename A> struct is_vector<std::vector<T, A>> : std::true_type {};

std::string invalid_arg(std::string_view command, std::string_view key, const std::string& why);

inline Result<DbState*> resolve(const DbParam&, ManagedState& s, const CommandArgs&,
                                std::string_view command) {
  if (!s.db) return Err("state `db` of command `" + std::string(command) +
                        "` is not available: the database is not open");
  return s.db.get();
}
inline Result<IdentityState*> resolve(const IdentityParam&, ManagedState& s, const CommandArgs&,
                                      std::string_view) {
  return &s.identity;
}

template <typename T>
Result<T> decode_value(const nlohmann::json& value) {
  if constexpr (is_optional<T>::value) {
    if (value.is_null()) return T{};
    auto inner = Decode<typename T::value_type>::from(value);
    if (!inner.ok()) return inner.err();
    return T{std::move(*inner)};
  } else {
    return Decode<T>::from(value);
  }
}

template <typename T>
Result<T> resolve(const Arg<T>& param, ManagedState&, const CommandArgs& args,
                  std::string_view command) {
  if constexpr (std::is_same_v<T, std::vector<std::uint8_t>>) {
    if (auto it = args.byte_arrays.find(param.key); it != args.byte_arrays.end())
      return it->second;
  }
  nlohmann::json scratch;
  const nlohmann::json* value = args.find(param.key, scratch);
  if (value == nullptr) {
    if constexpr (is_optional<T>::value) return T{};
    return Err(invalid_arg(command, param.key,
                           std::string("missing required key ") + param.key));
  }
  auto decoded = decode_value<T>(*value);
  if (!decoded.ok()) return Err(invalid_arg(command, param.key, decoded.error()));
  return decoded;
}

template <typename T>
decltype(auto) unwrap(T& slot) {
  if constexpr (std::is_pointer_v<T>) return *slot;
  else return std::move(slot);
}

// A worker's result as JSON: records through their to_json(), lists as
// arrays, absent optionals as null.
template <typename T>
nlohmann::ordered_json answer_json(const T& value) {
  if constexpr (std::is_same_v<T, nlohmann::ordered_json>) {
    return value;
  } else if constexpr (std::is_same_v<T, nlohmann::json>) {
    return nlohmann::ordered_json::parse(value.dump());
  } else if constexpr (std::is_arithmetic_v<T> || std::is_same_v<T, std::string>) {
    return value;
  } else if constexpr (is_optional<T>::value) {
    if (!value) return nullptr;
    return answer_json(*value);
  } else if constexpr (is_vector<T>::value) {
    nlohmann::ordered_json out = nlohmann::ordered_json::array();
    for (const auto& item : value) out.push_back(answer_json(item));
    return out;
  } else {
    return to_json(value);
  }
}

template <typename R> struct is_result : std::false_type {};
template <typename T> struct is_result<Result<T>> : std::true_type {};

// Workers that cannot fail return their value directly.
template <typename R>
Answer answer(R&& result) {
  using Value = std::remove_cvref_t<R>;
  if constexpr (!is_result<Value>::value) {
    return answer_json(result);
  } else {
    if (!result.ok()) return result.err();
    if constexpr (std::is_same_v<Value, Result<void>>) return nlohmann::ordered_json(nullptr);
    else return answer_json(*result);
  }
}

template <typename P>
using resolved_t = typename std::remove_cvref_t<decltype(resolve(
    std::declval<const P&>(), std::declval<ManagedState&>(),
    std::declval<const CommandArgs&>(), std::string_view{}))>;

template <typename R> struct result_value;
template <typename T> struct result_value<Result<T>> { using type = T; };

}  // namespace detail

// One row of the table: make_command("db_get_messages", db_get_messages, db,
// arg<std::string>("peerId"), arg<std::optional<std::int64_t>>("limit")).
template <typename Worker, typename... Params>
Command make_command(std::string_view name, Worker worker, Params... params) {
  return Command{name, [name, worker, params = std::make_tuple(params...)](
                           ManagedState& state, const CommandArgs& args) -> Answer {
    std::tuple<std::optional<typename detail::result_value<detail::resolved_t<Params>>::type>...>
        slots;
    std::optional<std::string> failure;
    auto resolve_one = [&](auto& slot, const auto& param) {
      if (failure) return;
      auto r = detail::resolve(param, state, args, name);
      if (!r.ok()) failure = r.error();
      else slot.emplace(std::move(*r));
    };
    std::apply([&](auto&... slot) {
      std::apply([&](const auto&... param) { (resolve_one(slot, param), ...); }, params);
    }, slots);
    if (failure) return Err(*failure);
    return detail::answer(std::apply(
        [&](auto&... slot) { return worker(detail::unwrap(*slot)...); }, slots));
  }};
}

}  // namespace corvalin
