// The shell's own commands ("plugin:<plugin>|<command>") that the window may
// call: only those the capability grants and the interface uses are
// answered; everything else is refused. Each checks the types of its
// options and refuses a wrong one with a text that names it. Runs on a
// bridge thread; the file dialog holds that thread until the user answers,
// while the updater's commands answer later from the updater's own thread.
#pragma once

#include <functional>
#include <string>

#include <nlohmann/json.hpp>

#include "host/config.h"
#include "host/exit_event.h"
#include "host/grants.h"
#include "shell/dispatcher.h"

namespace corvalin {

inline constexpr const char* kUpdatesUnavailableText = "updates are not available in this build";

struct PluginContext {
  const AppConfig& config;
  const HostSettings& settings;
  FileGrants& grants;
  ExitEvent& exit;
};

bool is_plugin_command(const std::string& name);

// The answer to one plug-in command; refusals are error answers.
Answer call_plugin(PluginContext& context, const std::string& name, const nlohmann::json& args);

// True for the commands that wait on the release server: call_plugin_later
// answers them through `done`, at once or from the updater's thread.
bool answers_later(const std::string& name);
void call_plugin_later(PluginContext& context, const std::string& name, const nlohmann::json& args,
                       std::function<void(Answer)> done);

}  // namespace corvalin
