#include "host/plugins.h"

#include <vector>

#include "host/process.h"
#include "host/updater.h"

namespace corvalin {

namespace {

// What the interface calls of the shell; the capability may grant more.
constexpr const char* kServed[] = {
    "plugin:dialog|open",   "plugin:notification|is_permission_granted",
    "plugin:resources|close", "plugin:updater|check",
    "plugin:updater|download_and_install", "plugin:process|restart",
};

bool served(const std::string& name) {
  for (const char* s : kServed)
    if (name == s) return true;
  return false;
}

std::string text_option(const nlohmann::json& options, const char* key) {
  auto it = options.find(key);
  return it != options.end() && it->is_string() ? it->get<std::string>() : "";
}

bool flag_option(const nlohmann::json& options, const char* key) {
  auto it = options.find(key);
  return it != options.end() && it->is_boolean() && it->get<bool>();
}

Answer open_dialog(PluginContext& context, const nlohmann::json& args) {
  nlohmann::json options = nlohmann::json::object();
  if (args.is_object() && args.contains("options") && args["options"].is_object())
    options = args["options"];
  bool multiple = flag_option(options, "multiple");
  bool directory = flag_option(options, "directory");
  std::vector<std::string> command = {context.settings.dialog, "--file-selection",
                                      "--separator=\n"};
  if (multiple) command.push_back("--multiple");
  if (directory) command.push_back("--directory");
  if (std::string title = text_option(options, "title"); !title.empty())
    command.push_back("--title=" + title);
  if (std::string start = text_option(options, "defaultPath"); !start.empty())
    command.push_back("--filename=" + start);
  if (auto it = options.find("filters"); it != options.end() && it->is_array()) {
    for (const auto& filter : *it) {
      if (!filter.is_object() || !filter.contains("extensions")) continue;
      std::string filter_text = text_option(filter, "name") + " |";
      for (const auto& ext : filter["extensions"])
        if (ext.is_string()) filter_text += " *." + ext.get<std::string>();
      command.push_back("--file-filter=" + filter_text);
    }
  }
  auto run = run_and_capture(command);
  if (!run.ok()) return Err("failed to open the file dialog: " + run.error());
  // zenity answers 1 when the user cancels.
  if (run->exit_code == 1) return nlohmann::ordered_json(nullptr);
  if (run->exit_code != 0)
    return Err("the file dialog failed with exit code " + std::to_string(run->exit_code));
  std::vector<std::string> paths;
  std::size_t start = 0;
  const std::string& out = run->out;
  while (start < out.size()) {
    std::size_t end = out.find('\n', start);
    if (end == std::string::npos) end = out.size();
    std::string line = out.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!line.empty() && line[0] == '/') paths.push_back(line);
    start = end + 1;
  }
  if (paths.empty()) return nlohmann::ordered_json(nullptr);
  if (!directory)
    for (const auto& p : paths) context.grants.add_picked(p);
  if (!multiple) return nlohmann::ordered_json(paths.front());
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const auto& p : paths) list.push_back(p);
  return list;
}

}  // namespace

bool is_plugin_command(const std::string& name) { return name.rfind("plugin:", 0) == 0; }

Answer call_plugin(PluginContext& context, const std::string& name, const nlohmann::json& args) {
  if (context.config.granted.count(name) == 0 || !served(name))
    return Err(name + " not allowed");
  if (name == "plugin:dialog|open") return open_dialog(context, args);
  // Chromium keeps the notification permission per profile; until the user
  // grants it there, the interface asks through the web view.
  if (name == "plugin:notification|is_permission_granted") return nlohmann::ordered_json(false);
  if (name == "plugin:resources|close") return nlohmann::ordered_json(nullptr);
  if (name == "plugin:process|restart") {
    context.exit.trigger(ExitReason::kRestart);
    return nlohmann::ordered_json(nullptr);
  }
  if (name == "plugin:updater|check") return process_updater(context.config).check();
  if (name == "plugin:updater|download_and_install")
    return process_updater(context.config).download_and_install(args);
  return Err(name + " not allowed");
}

}  // namespace corvalin
