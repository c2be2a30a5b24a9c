// The shell's own commands ("plugin:<plugin>|<command>") that the window may
// call: only those the capability grants and the interface uses are
// answered; everything else is refused. Runs on a bridge thread; the file
// dialog holds that thread until the user answers.
#pragma once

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

}  // namespace corvalin
