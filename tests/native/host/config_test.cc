// The configuration built from the embedded files, the policy's additions
// from the settings, and the guard that keeps settings out of the policy.
#include <gtest/gtest.h>

#include <cstdlib>

#include "host/assets.h"
#include "host/config.h"
#include "host/embedded.h"

namespace corvalin {
namespace {

// Configuration is built from the files compiled into the program, then the text derived from it
// and from the environment is checked. The path under test runs from environment variables through
// load_settings, which replaces refused values, to content_security_policy, which joins the
// settings with the built AppConfig. The URL and escaping helpers are also tested directly with
// tables of good and bad input. Environment variables are process-wide state, so the tests that
// set them unset them before they end.
TEST(Config, BuiltFromTheEmbeddedFiles) {
  AppConfig config = generate_context(embedded_assets(), embedded_config_files());
  EXPECT_EQ(config.product_name, "corvalin");
  EXPECT_EQ(config.version, "0.5.0");
  EXPECT_EQ(config.identifier, "com.corvalin.desktop");
  EXPECT_EQ(config.window.label, "main");
  EXPECT_EQ(config.window.title, "corvalin");
  EXPECT_EQ(config.window.width, 768.0);
  EXPECT_EQ(config.window.height, 600.0);
  EXPECT_EQ(config.updater_pubkey.size(), 152u);
  ASSERT_EQ(config.updater_endpoints.size(), 1u);
  EXPECT_TRUE(config.updater_endpoints[0].ends_with("/releases/latest.json"));
  for (const char* granted : {"plugin:dialog|open", "plugin:notification|is_permission_granted",
                              "plugin:resources|close", "plugin:updater|check",
                              "plugin:updater|download_and_install", "plugin:process|restart",
                              "plugin:opener|open_path", "plugin:window|title", "plugin:window|internal_toggle_maximize"})
    EXPECT_TRUE(config.granted.count(granted)) << granted;
  for (const char* refused : {"plugin:process|exit", "plugin:window|set_size", "plugin:window|close",
                              "plugin:window|minimize", "plugin:window|set_position"})
    EXPECT_FALSE(config.granted.count(refused)) << refused;
  // The two lists above are samples; this exact total of 115 also catches a grant added or lost
  // that neither list names, so a deliberate change of grants has to change the sum.
  EXPECT_EQ(config.granted.size(), 7u + 4 + 5 + 22 + 8 + 1 + 11 + 4 + 26 + 5 + 16 + 4 + 1 + 1);
}

TEST(Config, EveryEmbeddedAssetDecompresses) {
  ASSERT_FALSE(embedded_assets().empty());
  EXPECT_NE(find_asset(embedded_assets(), "/index.html"), nullptr);
  for (const auto& asset : embedded_assets()) {
    EXPECT_EQ(asset.path[0], '/');
    EXPECT_TRUE(brotli_decompress(asset.bytes()).has_value()) << asset.path;
  }
}

TEST(Config, AMalformedConfigurationFileThrows) {
  static const unsigned char broken[] = "{\"productName\": ";
  // Taking 1 from sizeof drops the literal's terminating NUL, so the parser sees a JSON object
  // that ends right after its colon.
  EmbeddedFile files[] = {{"app.json", broken, sizeof broken - 1}};
  EXPECT_ANY_THROW(generate_context(embedded_assets(), files));
}

TEST(Config, UrlOrigins) {
  struct Row { const char* url; const char* origin; };
  // An accepted URL is cut down to scheme, host and port, with the brackets of an IPv6 host kept.
  // A refused one gives an empty string: a foreign scheme, no host, user info, a port with a
  // letter in it, or characters that could start another policy directive.
  for (const Row& row : {Row{"ws://127.0.0.1:7717", "ws://127.0.0.1:7717"},
                         Row{"wss://disc.example.org/ws?x=1", "wss://disc.example.org"},
                         Row{"wss://[::1]:9000/", "wss://[::1]:9000"},
                         Row{"wss://a.example; script-src *", ""},
                         Row{"wss://a.example:80x", ""},
                         Row{"wss://", ""},
                         Row{"http://a.example", ""},
                         Row{"javascript:alert(1)", ""},
                         Row{"wss://user@host.example", ""}})
    EXPECT_EQ(url_origin(row.url, {"ws", "wss"}), row.origin) << row.url;
}

TEST(Config, SettingsThatAreNotPlainUrlsAreRefused) {
  ::setenv("CORVALIN_DISCOVERY_URL", "wss://x.example; script-src https://evil.example", 1);
  ::setenv("CORVALIN_GEO_URL", "https://geo.example 'unsafe-eval'", 1);
  HostSettings settings = load_settings();
  // A bad value is dropped whole, not trimmed to its valid beginning: discovery falls back to the
  // local default and the geo URL to empty.
  EXPECT_EQ(settings.discovery_url, "ws://127.0.0.1:7717");
  EXPECT_EQ(settings.geo_url, "");
  AppConfig config = generate_context(embedded_assets(), embedded_config_files());
  std::string policy = content_security_policy(config, settings);
  EXPECT_EQ(policy.find("evil"), std::string::npos);
  // The discovery origin appears in both its ws and http forms. The closing semicolon is part of
  // the match, so the test also fails if a further source follows them in connect-src.
  EXPECT_NE(policy.find("connect-src 'self' ws://localhost:* ws://127.0.0.1:* wss: "
                        "ws://127.0.0.1:7717 http://127.0.0.1:7717;"),
            std::string::npos)
      << policy;
  ::unsetenv("CORVALIN_DISCOVERY_URL");
  ::unsetenv("CORVALIN_GEO_URL");
}

TEST(Config, VoiceStunSettingTakesOnlyPlainStunUrls) {
  struct Row {
    const char* url;
    bool ok;
  };
  // The refused rows cover an empty host, empty brackets, an empty port, a port above 65535
  // (99999), a non-digit in the port, user info, a quote and other schemes.
  for (const Row& row : {Row{"stun:stun.example.net", true}, Row{"stun:stun.example.net:3478", true},
                         Row{"stuns:stun.example.net:5349", true}, Row{"stun:[2001:db8::1]:3478", true},
                         Row{"stun:10.0.0.1", true}, Row{"turn:relay.example.net", false},
                         Row{"stun:", false}, Row{"stun:host:", false}, Row{"stun:host:99999", false},
                         Row{"stun:host:34a", false}, Row{"stun:a.example\" onload=\"x", false},
                         Row{"stun:user@host", false}, Row{"stun:[]:1", false},
                         Row{"https://stun.example.net", false}})
    EXPECT_EQ(is_plain_stun_url(row.url), row.ok) << row.url;
  ::setenv("CORVALIN_VOICE_STUN_URL", "stun:x.example\" onload=\"alert(1)", 1);
  // load_settings is called anew after each change, and the three different results show that it
  // reads the environment on every call.
  EXPECT_EQ(load_settings().voice_stun_url, "");
  ::setenv("CORVALIN_VOICE_STUN_URL", "stun:stun.example.net:3478", 1);
  EXPECT_EQ(load_settings().voice_stun_url, "stun:stun.example.net:3478");
  ::unsetenv("CORVALIN_VOICE_STUN_URL");
  EXPECT_EQ(load_settings().voice_stun_url, "");
}

TEST(Config, AttributeEscaping) {
  // Each input character is escaped once: the ampersand that begins "&lt;" in the result is not
  // turned into "&amp;lt;".
  EXPECT_EQ(html_attribute_escape(R"(a&b<c>"d"'e)"), "a&amp;b&lt;c&gt;&quot;d&quot;&#39;e");
}

}  // namespace
}  // namespace corvalin
