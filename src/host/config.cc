/*
 * Turns the embedded JSON files and the environment into the values the rest of the host runs on.
 * The two inputs fail differently: a bad embedded file throws out of generate_context, while a
 * refused URL in load_settings costs one line on stderr and leaves the fallback in place.
 * url_origin serves twice, first as the test a URL setting must pass and later, in
 * content_security_policy, as the source of the text added to the policy. The policy therefore
 * needs both results, the configuration and the settings, to be built first.
 */
#include "host/config.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>

#include <nlohmann/json.hpp>

#ifndef CORVALIN_DEFAULT_DISCOVERY_URL
// A build may define its own value. It is not checked in load_settings, but one that url_origin
// refuses adds nothing to the policy.
#define CORVALIN_DEFAULT_DISCOVERY_URL "ws://127.0.0.1:7717"
#endif

namespace corvalin {

namespace {

// Takes the first entry whose path equals the name exactly. Malformed JSON throws from parse, so
// callers get a parsed value or an exception.
nlohmann::json config_file(std::span<const EmbeddedFile> files, const std::string& name) {
  for (const auto& f : files)
    if (name == f.path) return nlohmann::json::parse(f.bytes());
  throw std::runtime_error("configuration file " + name + " is missing");
}

// Flattens a named set into out by recursion. An object such as {"plugin": "p", "commands": ["a",
// "b"]} adds "plugin:p|a" and "plugin:p|b", and an array is followed name by name. An unknown name
// throws from at(), and a command reached by two routes is stored once. The sets must not refer to
// each other in a circle, since nothing else ends the recursion.
void add_set(const nlohmann::json& sets, const std::string& name, std::set<std::string>& out) {
  const auto& set = sets.at(name);
  if (set.is_array()) {  // a set of sets
    for (const auto& inner : set) add_set(sets, inner.get<std::string>(), out);
    return;
  }
  std::string plugin = set.at("plugin").get<std::string>();
  for (const auto& command : set.at("commands"))
    out.insert("plugin:" + plugin + "|" + command.get<std::string>());
}

// An unset variable and one set to nothing look the same to callers, so either one selects the
// fallback.
std::string env(const char* name) {
  const char* value = std::getenv(name);
  return value == nullptr ? "" : value;
}

}  // namespace

// The window must be filled in before the capability is checked, because the check compares
// against its label. A missing key or a value of the wrong type throws from at() or get().
AppConfig generate_context(std::span<const EmbeddedFile> assets,
                           std::span<const EmbeddedFile> config_files) {
  nlohmann::json app = config_file(config_files, "app.json");
  nlohmann::json csp = config_file(config_files, "csp.json");
  nlohmann::json caps = config_file(config_files, "capabilities.json");
  AppConfig config;
  config.product_name = app.at("productName").get<std::string>();
  config.version = app.at("version").get<std::string>();
  config.identifier = app.at("identifier").get<std::string>();
  if (app.at("windows").size() != 1) throw std::runtime_error("exactly one window is declared");
  const auto& w = app.at("windows").at(0);
  config.window = {w.at("label").get<std::string>(), w.at("url").get<std::string>(),
                   w.at("title").get<std::string>(), w.at("width").get<double>(),
                   w.at("height").get<double>()};
  // Each directive is a pair, name first and list of sources second. A vector keeps the file's
  // order, which the policy text then follows.
  for (const auto& d : csp.at("directives"))
    config.csp.emplace_back(d.at(0).get<std::string>(), d.at(1).get<std::vector<std::string>>());
  const auto& updater = app.at("plugins").at("updater");
  config.updater_endpoints = updater.at("endpoints").get<std::vector<std::string>>();
  config.updater_pubkey = updater.at("pubkey").get<std::string>();
  const auto& capability = caps.at("capability");
  // Compares whole arrays, so the capability must list this one label and nothing else; an extra
  // window fails as well.
  if (capability.at("windows") != nlohmann::json::array({config.window.label}) ||
      !capability.at("local").get<bool>())
    throw std::runtime_error("the capability must apply to the main window, locally");
  for (const auto& permission : capability.at("permissions"))
    add_set(caps.at("sets"), permission.get<std::string>(), config.granted);
  // Only the span is copied, so the embedded bytes must outlive the configuration.
  config.assets = assets;
  return config;
}

std::string url_origin(const std::string& url, std::initializer_list<const char*> schemes) {
  std::size_t sep = url.find("://");
  if (sep == std::string::npos) return "";
  std::string scheme = url.substr(0, sep);
  bool known = false;
  for (const char* s : schemes) known = known || scheme == s;
  if (!known) return "";
  std::size_t start = sep + 3;
  std::size_t end = url.find_first_of("/?#", start);
  std::string authority = url.substr(start, end == std::string::npos ? std::string::npos : end - start);
  if (authority.empty()) return "";
  // Host names, IPv4, [IPv6], an optional port: nothing that could end a
  // policy directive or add a source.
  std::size_t i = 0;
  if (authority[0] == '[') {
    i = authority.find(']');
    // Refuses a bracket that is never closed, and the empty "[]", where the closing bracket sits
    // at index 1.
    if (i == std::string::npos || i == 1) return "";
    for (std::size_t k = 1; k < i; ++k)
      if (!std::isxdigit(static_cast<unsigned char>(authority[k])) && authority[k] != ':' &&
          authority[k] != '.')
        return "";
    // Steps past the bracket, so that both branches leave i at the end of the host and the port
    // check below serves either.
    ++i;
  } else {
    while (i < authority.size() && authority[i] != ':') {
      char c = authority[i];
      if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '.') return "";
      ++i;
    }
    if (i == 0) return "";
  }
  if (i < authority.size()) {
    // After the host only a colon with at least one digit may follow: "[::1]x" and "h:" both stop
    // here.
    if (authority[i] != ':' || i + 1 == authority.size()) return "";
    for (std::size_t k = i + 1; k < authority.size(); ++k)
      if (!std::isdigit(static_cast<unsigned char>(authority[k]))) return "";
  }
  return scheme + "://" + authority;
}

bool is_plain_stun_url(const std::string& url) {
  std::string rest;
  if (url.rfind("stun:", 0) == 0) rest = url.substr(5);
  else if (url.rfind("stuns:", 0) == 0) rest = url.substr(6);
  else return false;
  std::string host = rest, port;
  if (!rest.empty() && rest.front() == '[') {
    size_t close = rest.find(']');
    if (close == std::string::npos || close == 1) return false;
    host = rest.substr(1, close - 1);
    for (char c : host)
      if (!std::isxdigit(static_cast<unsigned char>(c)) && c != ':' && c != '.') return false;
    std::string after = rest.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return false;
      port = after.substr(1);
      if (port.empty()) return false;
    }
  } else {
    size_t colon = rest.find(':');
    if (colon != std::string::npos) {
      host = rest.substr(0, colon);
      port = rest.substr(colon + 1);
      if (port.empty()) return false;
    }
    if (host.empty()) return false;
    for (char c : host)
      if (!std::isalnum(static_cast<unsigned char>(c)) && c != '.' && c != '-') return false;
  }
  // Five digits at most keeps the value within 99999, so std::stoi below cannot overflow and
  // throw.
  if (port.size() > 5) return false;
  for (char c : port)
    if (!std::isdigit(static_cast<unsigned char>(c))) return false;
  // The empty test must come first, as std::stoi throws on an empty string.
  return port.empty() || std::stoi(port) <= 65535;
}

HostSettings load_settings() {
  HostSettings s;
  s.discovery_url = CORVALIN_DEFAULT_DISCOVERY_URL;
  if (std::string v = env("CORVALIN_DISCOVERY_URL"); !v.empty()) {
    // The origin serves only as a test here; the setting keeps the full URL, path included.
    if (!url_origin(v, {"ws", "wss"}).empty()) s.discovery_url = v;
    else std::fprintf(stderr, "[shell] CORVALIN_DISCOVERY_URL is not a ws:// or wss:// URL; using %s\n",
                      s.discovery_url.c_str());
  }
  if (std::string v = env("CORVALIN_GEO_URL"); !v.empty()) {
    if (!url_origin(v, {"http", "https"}).empty()) s.geo_url = v;
    else std::fputs("[shell] CORVALIN_GEO_URL is not an http(s) URL; no geolocation\n", stderr);
  }
  if (std::string v = env("CORVALIN_VOICE_STUN_URL"); !v.empty()) {
    if (is_plain_stun_url(v)) s.voice_stun_url = v;
    else std::fputs("[shell] CORVALIN_VOICE_STUN_URL is not a stun: URL; no STUN server for voice\n", stderr);
  }
  s.browser = env("CORVALIN_BROWSER");
  if (s.browser.empty()) s.browser = "/usr/bin/chromium";
  s.dialog = env("CORVALIN_DIALOG_COMMAND");
  if (s.dialog.empty()) s.dialog = "zenity";
  s.opener = env("CORVALIN_OPEN_COMMAND");
  if (s.opener.empty()) s.opener = "xdg-open";
  return s;
}

// Recomputes the origins from the settings, so paths and queries never reach the header. A setting
// that yields no origin adds no source.
std::string content_security_policy(const AppConfig& config, const HostSettings& settings) {
  std::vector<std::string> extra;
  std::string ws = url_origin(settings.discovery_url, {"ws", "wss"});
  if (!ws.empty()) {
    bool secure = ws.rfind("wss", 0) == 0;
    extra.push_back(ws);
    extra.push_back((secure ? "https" : "http") + ws.substr(secure ? 3 : 2));
  }
  if (std::string geo = url_origin(settings.geo_url, {"http", "https"}); !geo.empty())
    extra.push_back(geo);
  std::string out;
  for (const auto& [directive, sources] : config.csp) {
    if (!out.empty()) out += "; ";
    out += directive;
    for (const auto& s : sources) out += " " + s;
    // The extra origins go only where the configuration already has this directive; without it
    // they are left out.
    if (directive == "connect-src")
      for (const auto& s : extra) out += " " + s;
  }
  return out;
}

// Handles each input character once, so the "&" of an entity just written is not escaped again.
// Both kinds of quote are replaced, which lets the result stand in an attribute quoted either way.
std::string html_attribute_escape(const std::string& text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

}  // namespace corvalin
