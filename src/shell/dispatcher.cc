/*
 * Finds a command by name, runs it and turns the outcome into an answer. invoke_handler keeps an
 * unknown name (nullopt) apart from a command that failed (an Answer holding an error);
 * answer_call wraps it and gives both unknown names and exceptions their error text.
 */
#include "shell/dispatcher.h"

#include <source_location>
#include <string>

#include "shell/panic.h"

namespace corvalin {

namespace detail {

std::string invalid_arg(std::string_view command, std::string_view key, const std::string& why) {
  return "invalid args `" + std::string(key) + "` for command `" + std::string(command) +
         "`: " + why;
}

}  // namespace detail

std::optional<Answer> invoke_handler(ManagedState& state, std::string_view name,
                                     const CommandArgs& args, std::span<const Command> table) {
  for (const Command& command : table) {
    if (command.name != name) continue;
    // Tested after the name matched, so an unknown name with refused arguments still counts as not
    // found.
    if (!args.refused.empty()) return Answer(Err(args.refused));
    return command.run(state, args);
  }
  return std::nullopt;
}

Answer answer_call(ManagedState& state, std::string_view name, const CommandArgs& args,
                   std::span<const Command> table) {
  std::optional<Answer> answer;
  try {
    answer = invoke_handler(state, name, args, table);
  } catch (...) {
    raise_panic(panic_info_from(std::current_exception(), std::source_location::current()));
    return Err("command " + std::string(name) + " panicked");
  }
  if (!answer) return Err("command " + std::string(name) + " not found");
  return std::move(*answer);
}

}  // namespace corvalin
