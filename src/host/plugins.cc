#include "host/plugins.h"

#include <sys/stat.h>
#include <sys/wait.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <thread>
#include <vector>

#include "host/process.h"
#include "host/updater.h"
#include "shell/files.h"
#include "shell/os_error.h"

namespace corvalin {

namespace {

// What the interface calls of the shell; the capability may grant more.
constexpr const char* kServed[] = {
    "plugin:dialog|open",   "plugin:notification|is_permission_granted",
    "plugin:resources|close", "plugin:updater|check",
    "plugin:updater|download_and_install", "plugin:process|restart",
    "plugin:opener|open_path",
};

bool served(const std::string& name) {
  for (const char* s : kServed)
    if (name == s) return true;
  return false;
}

// A wrong type is refused rather than read as absent: an option the caller
// meant (a folder, several files) must not silently turn into another.
std::string invalid_option(const std::string& command, const std::string& key, const char* expected) {
  return "invalid args `" + key + "` for command `" + command + "`: expected " + expected;
}

// The arguments as an object: none counts as empty; anything but an object
// is refused.
Result<nlohmann::json> arguments_object(const std::string& command, const nlohmann::json& args) {
  if (args.is_null()) return nlohmann::json::object();
  if (!args.is_object())
    return Err("invalid args for command `" + command + "`: expected an object");
  return args;
}

// Absent or null: the default; else it must be text.
Result<std::string> text_option(const std::string& command, const nlohmann::json& options,
                                const std::string& key) {
  auto it = options.find(key);
  if (it == options.end() || it->is_null()) return std::string();
  if (!it->is_string()) return Err(invalid_option(command, key, "text"));
  return it->get<std::string>();
}

Result<bool> flag_option(const std::string& command, const nlohmann::json& options, const std::string& key) {
  auto it = options.find(key);
  if (it == options.end() || it->is_null()) return false;
  if (!it->is_boolean()) return Err(invalid_option(command, key, "true or false"));
  return it->get<bool>();
}

struct DialogOptions {
  bool multiple = false, directory = false;
  std::string title, default_path;
  std::vector<std::pair<std::string, std::vector<std::string>>> filters;
};

Result<DialogOptions> dialog_options(const nlohmann::json& args) {
  const std::string command = "plugin:dialog|open";
  auto all = arguments_object(command, args);
  if (!all.ok()) return all.err();
  DialogOptions out;
  auto it = all->find("options");
  if (it == all->end() || it->is_null()) return out;
  if (!it->is_object()) return Err(invalid_option(command, "options", "an object"));
  const nlohmann::json& options = *it;
  auto multiple = flag_option(command, options, "multiple");
  if (!multiple.ok()) return multiple.err();
  auto directory = flag_option(command, options, "directory");
  if (!directory.ok()) return directory.err();
  auto title = text_option(command, options, "title");
  if (!title.ok()) return title.err();
  auto start = text_option(command, options, "defaultPath");
  if (!start.ok()) return start.err();
  out.multiple = *multiple;
  out.directory = *directory;
  out.title = *title;
  out.default_path = *start;
  auto filters = options.find("filters");
  if (filters == options.end() || filters->is_null()) return out;
  const char* kFilterShape = "a list of {name: text, extensions: list of text}";
  if (!filters->is_array()) return Err(invalid_option(command, "options.filters", kFilterShape));
  for (const auto& filter : *filters) {
    if (!filter.is_object()) return Err(invalid_option(command, "options.filters", kFilterShape));
    auto name = text_option(command, filter, "name");
    auto extensions = filter.find("extensions");
    if (!name.ok() || extensions == filter.end() || !extensions->is_array())
      return Err(invalid_option(command, "options.filters", kFilterShape));
    std::vector<std::string> list;
    for (const auto& ext : *extensions) {
      if (!ext.is_string()) return Err(invalid_option(command, "options.filters", kFilterShape));
      list.push_back(ext.get<std::string>());
    }
    out.filters.emplace_back(*name, std::move(list));
  }
  return out;
}

Answer open_dialog(PluginContext& context, const nlohmann::json& args) {
  auto options = dialog_options(args);
  if (!options.ok()) return options.err();
  bool multiple = options->multiple;
  bool directory = options->directory;
  std::vector<std::string> command = {context.settings.dialog, "--file-selection",
                                      "--separator=\n"};
  if (multiple) command.push_back("--multiple");
  if (directory) command.push_back("--directory");
  if (!options->title.empty()) command.push_back("--title=" + options->title);
  if (!options->default_path.empty()) command.push_back("--filename=" + options->default_path);
  for (const auto& [name, extensions] : options->filters) {
    std::string filter_text = name + " |";
    for (const auto& ext : extensions) filter_text += " *." + ext;
    command.push_back("--file-filter=" + filter_text);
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

// The path with every link followed; a missing one says so in words.
Result<std::string> real_path(const std::string& path) {
  char buffer[PATH_MAX];
  if (::realpath(path.c_str(), buffer) == nullptr) {
    int code = errno;
    return Err(code == ENOENT || code == ENOTDIR ? std::string("no such folder") : os_error(code));
  }
  return std::string(buffer);
}

// Opens a folder in the desktop's file manager. Only the Desktop folder, where
// received files are saved, and the folders inside it may be opened: the path
// is resolved with every link followed, so a link inside the Desktop that
// points out of it is refused like any other outside path. The program is
// started with the resolved path as its one argument, never through a shell,
// and not waited on: a file manager may stay open for as long as the user likes.
Answer open_path(PluginContext& context, const nlohmann::json& args) {
  const std::string command = "plugin:opener|open_path";
  auto all = arguments_object(command, args);
  if (!all.ok()) return all.err();
  auto it = all->find("path");
  if (it == all->end() || !it->is_string() || it->get<std::string>().empty())
    return Err(invalid_option(command, "path", "text"));
  const std::string path = it->get<std::string>();
  if (path.find('\0') != std::string::npos) return Err(invalid_option(command, "path", "text"));
  if (path.front() != '/') return Err("access denied: " + path + " is not an absolute path");
  auto desktop_dir = get_downloads_dir();
  if (!desktop_dir.ok()) return desktop_dir.err();
  auto desktop = real_path(*desktop_dir);
  if (!desktop.ok()) return Err("the Desktop folder " + *desktop_dir + " cannot be opened: " + desktop.error());
  auto resolved = real_path(path);
  if (!resolved.ok()) return Err("cannot open " + path + ": " + resolved.error());
  bool inside = *resolved == *desktop ||
                (resolved->size() > desktop->size() && resolved->compare(0, desktop->size(), *desktop) == 0 &&
                 ((*resolved)[desktop->size()] == '/' || *desktop == "/"));
  if (!inside)
    return Err("access denied: " + path + " is not the Desktop folder or a folder inside it");
  struct stat st {};
  if (::stat(resolved->c_str(), &st) != 0) return Err("cannot open " + path + ": " + os_error(errno));
  if (!S_ISDIR(st.st_mode)) return Err("cannot open " + path + ": not a folder");
  auto pid = spawn_process({context.settings.opener, *resolved}, -1, -1);
  if (!pid.ok()) return Err("failed to open the folder: " + pid.error());
  // Reaped on its own thread so that a file manager left open holds nothing.
  std::thread([child = *pid] {
    while (::waitpid(child, nullptr, 0) < 0 && errno == EINTR) {}
  }).detach();
  return nlohmann::ordered_json(nullptr);
}

}  // namespace

bool is_plugin_command(const std::string& name) { return name.rfind("plugin:", 0) == 0; }

Answer call_plugin(PluginContext& context, const std::string& name, const nlohmann::json& args) {
  if (context.config.granted.count(name) == 0 || !served(name))
    return Err(name + " not allowed");
  if (name == "plugin:dialog|open") return open_dialog(context, args);
  if (name == "plugin:opener|open_path") return open_path(context, args);
  auto all = arguments_object(name, args);
  if (!all.ok()) return all.err();
  // Chromium keeps the notification permission per profile; until the user
  // grants it there, the interface asks through the web view.
  if (name == "plugin:notification|is_permission_granted") return nlohmann::ordered_json(false);
  if (name == "plugin:resources|close") {
    // The host keeps no resources of the window's; an id is all it checks.
    auto rid = all->find("rid");
    if (rid == all->end() || !rid->is_number_integer())
      return Err(invalid_option(name, "rid", "an integer"));
    return nlohmann::ordered_json(nullptr);
  }
  if (name == "plugin:process|restart") {
    context.exit.trigger(ExitReason::kRestart);
    return nlohmann::ordered_json(nullptr);
  }
  if (name == "plugin:updater|check") return process_updater(context.config).check();
  if (name == "plugin:updater|download_and_install")
    return process_updater(context.config).download_and_install(args);
  return Err(name + " not allowed");
}

bool answers_later(const std::string& name) {
  return name == "plugin:updater|check" || name == "plugin:updater|download_and_install";
}

void call_plugin_later(PluginContext& context, const std::string& name, const nlohmann::json& args,
                       std::function<void(Answer)> done) {
  if (context.config.granted.count(name) == 0 || !served(name) || !answers_later(name))
    return done(Err(name + " not allowed"));
  auto all = arguments_object(name, args);
  if (!all.ok()) return done(all.err());
  Updater& updater = process_updater(context.config);
  if (name == "plugin:updater|check") return updater.check(std::move(done));
  updater.download_and_install(*all, std::move(done));
}

}  // namespace corvalin
