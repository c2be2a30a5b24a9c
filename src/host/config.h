// The application configuration (built once at start from the embedded
// configuration files), the run-time settings the host reads from the
// environment, and what follows from both: the content-security policy and
// the set of shell commands the window may call. Read-only after start.
#pragma once

#include <set>
#include <span>
#include <string>
#include <vector>

#include "host/embedded.h"

namespace corvalin {

struct WindowConfig {
  std::string label, url, title;
  double width = 0, height = 0;
};

struct AppConfig {
  std::string product_name, version, identifier;
  WindowConfig window;
  std::vector<std::pair<std::string, std::vector<std::string>>> csp;  // in order
  std::vector<std::string> updater_endpoints;
  std::string updater_pubkey;
  std::set<std::string> granted;  // "plugin:<plugin>|<command>"
  std::span<const EmbeddedFile> assets;
};

// Builds the configuration from the embedded files; throws on a malformed
// file (start-up then ends with exit code 101).
AppConfig generate_context(std::span<const EmbeddedFile> assets,
                           std::span<const EmbeddedFile> config_files);

struct HostSettings {
  std::string discovery_url;  // CORVALIN_DISCOVERY_URL, else the build default
  std::string geo_url;        // CORVALIN_GEO_URL, else empty (no lookups)
  std::string voice_stun_url; // CORVALIN_VOICE_STUN_URL, else empty (no outside STUN server)
  std::string browser;        // CORVALIN_BROWSER, else /usr/bin/chromium
  std::string dialog;         // CORVALIN_DIALOG_COMMAND, else zenity
  std::string opener;         // CORVALIN_OPEN_COMMAND, else xdg-open
};

// Reads the environment; a URL setting that is not a plain ws(s) / http(s)
// URL is refused with a line on stderr and the default is kept, so a setting
// can never add directives to the policy.
HostSettings load_settings();

// The origin of a URL ("wss://h:1" from "wss://h:1/x"), or "" when it is not
// an absolute URL of one of the schemes given.
std::string url_origin(const std::string& url, std::initializer_list<const char*> schemes);

// True for a plain "stun:" or "stuns:" URL: a host name or bracketed
// address and an optional port, nothing else.
bool is_plain_stun_url(const std::string& url);

// The policy as one header value: the configured directives, with the
// discovery server's WebSocket and /health origins and the geolocation
// service's origin added to connect-src.
std::string content_security_policy(const AppConfig& config, const HostSettings& settings);

std::string html_attribute_escape(const std::string& text);

}  // namespace corvalin
