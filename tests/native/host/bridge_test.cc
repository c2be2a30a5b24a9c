// The bridge of a real `corvalin --no-window`: its door rules, the embedded
// interface, the command route and the shell's own commands.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <thread>

#include "../shell/temp_dir.h"
#include "host/assets.h"
#include "instance.h"
#include "shell/dispatcher.h"

namespace corvalin {
namespace {

using nlohmann::json;
using testing::Instance;
using testing::TempDir;
namespace fs = std::filesystem;

class Bridge : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir = new TempDir();
    // The discovery address carries a port, a path, an ampersand and quotes on purpose: the entry
    // document test checks that the policy keeps only scheme, host and port, and that the meta tag
    // escapes the rest.
    instance = new Instance(dir->path(), {{"CORVALIN_DISCOVERY_URL", "wss://disc.example.org:8443/ws?a=1&b=\"2\""},
                                          {"CORVALIN_GEO_URL", "https://geo.example.net/json"},
                                          {"CORVALIN_VOICE_STUN_URL", "stun:stun.example.net:3478"}});
    ASSERT_TRUE(instance->started()) << instance->err();
    // This spends the boot code, which TheBootCodeWorksOnce relies on, and gives the session whose
    // cookie the helpers below send.
    ASSERT_FALSE(instance->boot().empty());
  }
  static void TearDownTestSuite() {
    // Stop the program before removing the folder it runs in.
    delete instance;
    delete dir;
  }

  // The cookie alone is enough for a GET. A command needs the Origin as well, so the refusal tests
  // start from session() and add the Origin they want to try.
  httplib::Headers session() { return {{"Cookie", instance->cookie()}}; }
  httplib::Headers command() { return {{"Cookie", instance->cookie()}, {"Origin", instance->origin()}}; }

  // The ASSERT leaves only this helper: a missing response is recorded as a failure, but the
  // calling test goes on.
  static void expect_no_cors(const httplib::Result& res) {
    ASSERT_TRUE(res);
    // rfind with start 0 can match only at the very beginning, so this checks for a prefix: any
    // header that starts with Access-Control- fails, whatever its value.
    for (const auto& [name, value] : res->headers)
      EXPECT_NE(name.rfind("Access-Control-", 0), 0u) << name << ": " << value;
  }

  static TempDir* dir;
  static Instance* instance;
};
TempDir* Bridge::dir = nullptr;
Instance* Bridge::instance = nullptr;

TEST_F(Bridge, RefusesRequestsWithoutTheSession) {
  auto c = instance->client();
  for (const char* path : {"/", "/setup", "/index.html", "/assets/index-Fixture1.js"}) {
    auto res = c.Get(path);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 403) << path;
    expect_no_cors(res);
  }
  // A cookie with the right name but a value that was never issued is refused like no cookie at
  // all.
  auto wrong = c.Get("/", {{"Cookie", "corvalin_session=" + std::string(64, '0')}});
  EXPECT_EQ(wrong->status, 403);
  // The reverse of a missing Origin: the Origin is right and only the cookie is absent.
  auto res = instance->invoke_raw("has_identity", "{}", {{"Origin", instance->origin()}});
  EXPECT_EQ(res->status, 403);
}

TEST_F(Bridge, RefusesAForeignHost) {
  auto c = instance->client();
  std::string port = std::to_string(instance->port());
  for (std::string host : {"localhost:" + port, "evil.example:" + port, std::string("127.0.0.1"),
                           "127.0.0.1:" + std::to_string(instance->port() + 1)}) {
    httplib::Headers h = session();
    h.emplace("Host", host);
    auto res = c.Get("/", h);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 403) << host;
    // With the right Origin added, the Host is the only thing left that can refuse the command.
    h.emplace("Origin", instance->origin());
    auto call = c.Post("/invoke/has_identity", h, "{}", "application/json");
    EXPECT_EQ(call->status, 403) << host;
  }
}

TEST_F(Bridge, CommandsNeedTheExactOrigin) {
  std::string port = std::to_string(instance->port());
  // The Origin is compared as a whole: another host name, another scheme or even a trailing slash
  // is refused. "null" is what browsers send for a page with an opaque origin.
  for (std::string origin : {std::string(""), std::string("null"), "http://localhost:" + port,
                             "https://127.0.0.1:" + port, "http://127.0.0.1:" + port + "/",
                             std::string("http://evil.example")}) {
    httplib::Headers h = session();
    // The empty entry stands for a request with no Origin header, not for one with an empty value.
    if (!origin.empty()) h.emplace("Origin", origin);
    auto res = instance->invoke_raw("has_identity", "{}", h);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 403) << "'" << origin << "'";
    expect_no_cors(res);
  }
  auto ok = instance->invoke_raw("has_identity", "{}", command());
  EXPECT_EQ(ok->status, 200);
  expect_no_cors(ok);
  auto c = instance->client();
  // Session and Origin are right here, so the 415 comes from the content type alone. A web form
  // can post text/plain to another site without a preflight; application/json cannot be sent that
  // way.
  auto form = c.Post("/invoke/has_identity", command(), "{}", "text/plain");
  EXPECT_EQ(form->status, 415);
}

TEST_F(Bridge, RefusesEveryPreflight) {
  auto c = instance->client();
  // The session and the Origin are good, so the refusal depends on the method and not on who asks.
  // Without an Access-Control-Allow header, a browser does not send the request the preflight was
  // for.
  httplib::Headers h = command();
  h.emplace("Access-Control-Request-Method", "POST");
  h.emplace("Access-Control-Request-Headers", "content-type");
  for (const char* path : {"/invoke/has_identity", "/", "/asset"}) {
    auto res = c.Options(path, h);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 403) << path;
    expect_no_cors(res);
  }
}

TEST_F(Bridge, TheBootCodeWorksOnce) {
  auto c = instance->client();
  // The suite's setup has already used this code. A second use must fail and must not hand out
  // another cookie.
  auto again = c.Get("/?boot=" + instance->boot_code());
  EXPECT_EQ(again->status, 403);
  EXPECT_FALSE(again->has_header("Set-Cookie"));
  auto guessed = c.Get("/?boot=" + std::string(64, 'a'));
  EXPECT_EQ(guessed->status, 403);
}

TEST_F(Bridge, TheEntryDocumentCarriesThePolicyAndTheSettings) {
  auto c = instance->client();
  const std::string policy =
      "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; "
      "img-src 'self' data: blob:; "
      "connect-src 'self' ws://localhost:* ws://127.0.0.1:* wss: "
      "wss://disc.example.org:8443 https://disc.example.org:8443 https://geo.example.net; "
      "font-src 'self' data:; worker-src 'self' blob:; frame-ancestors 'none'";
  // Paths such as /setup and /unlock/again are routes inside the interface. They get the entry
  // document with status 200, so reloading the page on such a route works.
  for (const char* path : {"/", "/index.html", "/setup", "/unlock/again"}) {
    auto res = c.Get(path, session());
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200) << path;
    EXPECT_EQ(res->get_header_value("Content-Type"), "text/html; charset=utf-8");
    EXPECT_EQ(res->get_header_value("Content-Security-Policy"), policy);
    // In the attribute & must become &amp; and each quote &quot;; a raw quote would end the
    // content value early.
    EXPECT_NE(res->body.find(R"(<meta name="corvalin-discovery-url" content="wss://disc.example.org:8443/ws?a=1&amp;b=&quot;2&quot;">)"),
              std::string::npos)
        << res->body;
    EXPECT_NE(res->body.find(R"(<meta name="corvalin-geo-url" content="https://geo.example.net/json">)"),
              std::string::npos);
    EXPECT_NE(res->body.find(R"(<meta name="corvalin-voice-stun-url" content="stun:stun.example.net:3478">)"),
              std::string::npos);
    // No placeholder with this prefix may be left unreplaced in the page.
    EXPECT_EQ(res->body.find("__CORVALIN_"), std::string::npos);
  }
}

// A page of this machine on another port is the same site: the browser
// sends the session cookie into a frame. No answer may be framed.
TEST_F(Bridge, EveryAnswerRefusesToBeFramed) {
  // Each request is kept as a function and sent only inside the loop, so its failure is reported
  // under the name of its case.
  struct Case {
    const char* what;
    std::function<httplib::Result()> ask;
    int status;
  };
  auto c = instance->client();
  // 70 * 1024 is 71680 bytes, enough to push the request head over the server's limit. The 431 is
  // given although the cookie is good, and it must carry the header like the other answers.
  std::string big(70 * 1024, 'x');
  const Case cases[] = {
      {"the entry document", [&] { return c.Get("/", session()); }, 200},
      {"a module", [&] { return c.Get("/assets/index-Fixture1.js", session()); }, 200},
      {"a route of the interface", [&] { return c.Get("/setup", session()); }, 200},
      {"an unknown asset", [&] { return c.Get("/missing.png", session()); }, 404},
      {"a command", [&] { return instance->invoke_raw("has_identity", "{}", command()); }, 200},
      {"a failed command", [&] { return instance->invoke_raw("no_such_command", "{}", command()); }, 200},
      {"a request without the session", [&] { return c.Get("/"); }, 403},
      {"a preflight", [&] { return c.Options("/invoke/has_identity", command()); }, 403},
      {"a preview not granted", [&] { return c.Get("/asset?path=%2Fetc%2Fpasswd", session()); }, 403},
      {"a spent boot code", [&] { return c.Get("/?boot=" + instance->boot_code()); }, 403},
      {"a head too large", [&] { return c.Get("/", {{"Cookie", instance->cookie()}, {"X-Big", big}}); }, 431},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    auto res = k.ask();
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, k.status);
    EXPECT_EQ(res->get_header_value("X-Frame-Options"), "DENY");
  }
  auto entry = c.Get("/", session());
  std::string policy = entry->get_header_value("Content-Security-Policy");
  // Takes the text after the last "; ", so frame-ancestors must be the final directive and must
  // appear with exactly this value.
  EXPECT_EQ(policy.substr(policy.rfind("; ") + 2), "frame-ancestors 'none'");
}

TEST_F(Bridge, ServesAssetsWithTheirTypesAndRefusesUnknownOnes) {
  auto c = instance->client();
  std::string fixture = testing::slurp(CORVALIN_SOURCE_DIR "/tests/native/host/fixture_dist/assets/index-Fixture1.js");
  auto plain = c.Get("/assets/index-Fixture1.js", session());
  ASSERT_EQ(plain->status, 200);
  EXPECT_EQ(plain->get_header_value("Content-Type"), "text/javascript; charset=utf-8");
  EXPECT_EQ(plain->get_header_value("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(plain->body, fixture);
  httplib::Headers br = session();
  br.emplace("Accept-Encoding", "gzip, deflate, br");
  // Keeps the client from unpacking the body itself, so the test sees the bytes as sent and can
  // check them with the program's own brotli_decompress.
  c.set_decompress(false);
  auto packed = c.Get("/assets/index-Fixture1.js", br);
  ASSERT_EQ(packed->status, 200);
  EXPECT_EQ(packed->get_header_value("Content-Encoding"), "br");
  EXPECT_EQ(brotli_decompress(packed->body), fixture);
  auto svg = c.Get("/corvalin.svg", session());
  EXPECT_EQ(svg->get_header_value("Content-Type"), "image/svg+xml");
  // File names that do not exist get 404, unlike /setup, which gets the entry document. Otherwise
  // a missing script would arrive as HTML with status 200. /index.htm shows that a near miss of a
  // real name is not matched.
  for (const char* path : {"/assets/index-Missing.js", "/favicon.ico", "/index.htm"}) {
    auto res = c.Get(path, session());
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 404) << path;
  }
}

TEST_F(Bridge, KnowsEveryCommandOfTheTable) {
  // Every command of the table (its names are checked against the system's
  // list by the command table's own test) is reached through the bridge.
  ASSERT_FALSE(command_table().empty());
  for (const Command& command : command_table()) {
    std::string name(command.name);
    // No arguments are passed, so many commands may well fail. That is fine: only the "not found"
    // error would show that the bridge does not know the name, while missing arguments or a locked
    // identity still prove that it was reached.
    json answer = instance->invoke(name, json::object());
    ASSERT_TRUE(answer.contains("ok")) << name << " " << answer.dump();
    if (!answer["ok"].get<bool>()) {
      EXPECT_NE(answer["error"], "command " + name + " not found") << name;
    }
  }
}

// A few rows end to end, one per kind of parameter: the identity slot, the
// database, both (in that order), a record, optional and list arguments.
TEST(Commands, ReachTheirWorkersThroughTheBridge) {
  // This test creates an identity and writes to the database, so it uses a folder and a program of
  // its own. The folder is declared first and is therefore removed last.
  TempDir t;
  Instance instance(t.path());
  ASSERT_TRUE(instance.started()) << instance.err();
  ASSERT_FALSE(instance.boot().empty());
  EXPECT_EQ(instance.invoke("has_identity"), json({{"ok", true}, {"value", false}}));
  // The database is closed to commands until an identity is unlocked, and the answer is an
  // ordinary error in the bridge's form.
  EXPECT_EQ(instance.invoke("db_get_contacts"), json({{"ok", false}, {"error", "Identity not unlocked"}}));
  // Setting up an identity also leaves it unlocked: is_unlocked turns true with no unlock command
  // in between, and the database calls below depend on it.
  EXPECT_EQ(instance.invoke("setup_identity", {{"username", "ada"}, {"password", "correct horse"},
                                               {"displayName", "Ada"}}),
            json({{"ok", true}, {"value", nullptr}}));
  EXPECT_EQ(instance.invoke("is_unlocked"), json({{"ok", true}, {"value", true}}));
  json info = instance.invoke("get_identity_info");
  ASSERT_TRUE(info["ok"]) << info.dump();
  EXPECT_EQ(info["value"]["display_name"], "Ada");
  std::string me = info["value"]["public_key"];
  EXPECT_EQ(me.size(), 64u);

  // A made-up peer whose id is as long as the public key checked above.
  std::string peer(64, 'b');
  json message = {{"id", "01HZX0000000000000000000AA"}, {"senderPeerId", me}, {"senderName", "Ada"},
                  {"recipientPeerId", peer}, {"body", "hello"}, {"timestamp", 1700000000000},
                  {"encrypted", false}, {"messageType", "text"}};
  // The same record is added twice: the first call stores it and answers true, the second answers
  // false without an error, so a message that arrives again does no harm.
  EXPECT_EQ(instance.invoke("db_add_message", {{"message", message}}), json({{"ok", true}, {"value", true}}));
  EXPECT_EQ(instance.invoke("db_add_message", {{"message", message}}), json({{"ok", true}, {"value", false}}));
  // The message went from me to peer, but the pair is asked for as peer, me, and is still found.
  // With no known ids the stored message counts as missing, and there must be exactly one in spite
  // of the second add.
  json ids = instance.invoke("db_get_missing_messages", {{"peerId1", peer}, {"peerId2", me}, {"knownIds", json::array()}});
  ASSERT_TRUE(ids["ok"]) << ids.dump();
  ASSERT_EQ(ids["value"].size(), 1u);
  EXPECT_EQ(ids["value"][0]["body"], "hello");
  EXPECT_EQ(instance.invoke("db_mark_delivered", {{"id", "01HZX0000000000000000000AA"}}),
            json({{"ok", true}, {"value", nullptr}}));
  // A null status counts as an optional argument left out, not as a value of the wrong type.
  EXPECT_EQ(instance.invoke("db_add_contact", {{"peerId", peer}, {"displayName", "Bob"}, {"status", nullptr}}),
            json({{"ok", true}, {"value", nullptr}}));
  json contacts = instance.invoke("db_get_contacts");
  ASSERT_TRUE(contacts["ok"]) << contacts.dump();
  ASSERT_EQ(contacts["value"].size(), 1u);
  EXPECT_EQ(contacts["value"][0]["displayName"], "Bob");
  // A setting that was never stored is a success with null, not an error.
  EXPECT_EQ(instance.invoke("db_get_app_setting", {{"key", "nothing"}}), json({{"ok", true}, {"value", nullptr}}));
  json bad = instance.invoke("db_add_message", {{"message", "not a record"}});
  EXPECT_EQ(bad["ok"], false);
  // Only the beginning is fixed, which names the argument and the command. The reason that follows
  // is left open.
  EXPECT_EQ(bad["error"].get<std::string>().rfind("invalid args `message` for command `db_add_message`: ", 0), 0u)
      << bad.dump();
  // The program must also end cleanly with exit code 0 after real work on its database.
  EXPECT_EQ(instance.stop(), 0);
}

TEST_F(Bridge, UnknownNamesAreNotFound) {
  // Names must match exactly: other case, a trailing space and a shortened name are not found.
  // "plugin" without a colon is treated as an ordinary command name.
  for (const char* name : {"nope", "DB_BACKUP", "db_backup ", "db_back", "plugin", "HAS_IDENTITY"}) {
    json answer = instance->invoke(name);
    EXPECT_EQ(answer, json({{"ok", false}, {"error", std::string("command ") + name + " not found"}}));
  }
}

TEST_F(Bridge, AnswersInTheBridgeForm) {
  json answer = instance->invoke("get_downloads_dir");
  EXPECT_EQ(answer, json({{"ok", true}, {"value", (dir->path() / "home" / "Desktop").string()}}));
  // An empty body is accepted as no arguments. The answer is compared as text, which also fixes
  // the order of the keys and the absence of spaces; comparing parsed JSON would miss both.
  auto raw = instance->invoke_raw("get_downloads_dir", "", command());
  EXPECT_EQ(raw->body, R"({"ok":true,"value":")" + (dir->path() / "home" / "Desktop").string() + "\"}");
  EXPECT_EQ(raw->get_header_value("Content-Type"), "application/json");
  // The offset and length are given, so the error has to name the one key that is absent.
  json missing = instance->invoke("read_file_chunk", {{"offset", 0}, {"length", 1}});
  EXPECT_EQ(missing["error"], "invalid args `path` for command `read_file_chunk`: missing required key path");
}

TEST_F(Bridge, BackupsAreNotReachable) {
  std::string target = (dir->path() / "copy.db").string();
  json answer = instance->invoke("db_backup", {{"path", target}});
  // This error differs from "not found": the command is known but refused here. The check after it
  // makes sure that no copy was written before the refusal.
  EXPECT_EQ(answer, json({{"ok", false}, {"error", "command db_backup is not available in the window"}}));
  EXPECT_FALSE(fs::exists(target));
}

TEST_F(Bridge, OnlyGrantedAndUsedPluginCommandsAnswer) {
  // Each of these gets the same "not allowed" answer, whether or not such a plugin command exists
  // elsewhere. The exit and close entries would end the shared program if they were let through.
  for (const char* name : {"plugin:process|exit", "plugin:window|set_size", "plugin:window|close",
                           "plugin:window|set_position", "plugin:dialog|save", "plugin:fs|read_file",
                           "plugin:shell|open", "plugin:window|title"}) {
    json answer = instance->invoke(name);
    EXPECT_EQ(answer, json({{"ok", false}, {"error", std::string(name) + " not allowed"}}));
  }
  // The updater's commands do pass the gate, so they answer with their own reason instead of "not
  // allowed".
  EXPECT_EQ(instance->invoke("plugin:updater|check"),
            json({{"ok", false}, {"error", "updates are not available in this build"}}));
  EXPECT_EQ(instance->invoke("plugin:updater|download_and_install", {{"rid", 1}}),
            json({{"ok", false}, {"error", "updates are not available in this build"}}));
  EXPECT_EQ(instance->invoke("plugin:notification|is_permission_granted"),
            json({{"ok", true}, {"value", false}}));
  // Nothing was opened under id 3, yet closing it succeeds.
  EXPECT_EQ(instance->invoke("plugin:resources|close", {{"rid", 3}}), json({{"ok", true}, {"value", nullptr}}));
}

// Picked files through a dialog program that prints what a test wrote.
class PickedFiles : public ::testing::Test {
 protected:
  // Each test gets a fresh program, because what has been picked stays readable for the life of an
  // instance and would change the refusals expected by the next test.
  void SetUp() override {
    pick = t.path() / "pick";
    fs::create_directories(pick);
    testing::write_text(pick / "photo.png", "\x89PNG fake");
    testing::write_text(pick / "notes.txt", "abc");
    testing::write_text(pick / "other.png", "not picked");
    testing::write_text(pick / "secret.txt", "not picked");
    dialog = t.path() / "dialog.sh";
    answer_file = t.path() / "answer";
    // The tests steer the dialog through files while the program runs: if "cancel" exists the
    // script exits with 1, as for a dismissed dialog; otherwise it prints the contents of
    // "answer", one path per line.
    testing::write_text(dialog, "#!/bin/sh\n[ -f '" + (t.path() / "cancel").string() +
                                    "' ] && exit 1\ncat '" + answer_file.string() + "'\n");
    // A freshly written file is not executable, so the program could not start the script without
    // this.
    fs::permissions(dialog, fs::perms::owner_all);
    instance = std::make_unique<Instance>(t.path() / "run",
                                          std::map<std::string, std::string>{{"CORVALIN_DIALOG_COMMAND", dialog.string()}});
    ASSERT_TRUE(instance->started()) << instance->err();
    ASSERT_FALSE(instance->boot().empty());
  }

  // Returns the HTTP status, or -1 when no response came at all. out is filled only when there was
  // a response, so a caller should check the status before reading it.
  int preview(const fs::path& p, std::optional<httplib::Response>* out = nullptr) {
    auto c = instance->client();
    auto res = c.Get("/asset?path=" + testing::percent_encode(p.string()), {{"Cookie", instance->cookie()}});
    int status = res ? res->status : -1;
    if (out && res) *out = *res;
    return status;
  }

  TempDir t;
  fs::path pick, dialog, answer_file;
  std::unique_ptr<Instance> instance;
};

TEST_F(PickedFiles, UnpickedFilesAreRefused) {
  std::string notes = (pick / "notes.txt").string();
  // The file exists and could be read by the program, so the refusal comes only from its not
  // having been picked.
  EXPECT_EQ(instance->invoke("read_file_chunk", {{"path", notes}, {"offset", 0}, {"length", 3}}),
            json({{"ok", false}, {"error", "access denied: " + notes + " was not picked in the file dialog"}}));
  // A folder can be listed only once a file in it has been picked.
  EXPECT_EQ(instance->invoke("list_directory", {{"path", pick.string()}}),
            json({{"ok", false},
                  {"error", "access denied: " + pick.string() + " holds no file picked in the file dialog"}}));
  EXPECT_EQ(instance->invoke("read_file_chunk", {{"path", "/etc/passwd"}, {"offset", 0}, {"length", 3}})["ok"], false);
  EXPECT_EQ(preview(pick / "photo.png"), 403);
}

TEST_F(PickedFiles, PickedFilesAreReadableListedAndPreviewed) {
  // Two paths, one per line, stand for two files chosen together; with multiple set they come back
  // as a list in the same order.
  testing::write_text(answer_file, (pick / "photo.png").string() + "\n" + (pick / "notes.txt").string() + "\n");
  json picked = instance->invoke("plugin:dialog|open", {{"options", {{"multiple", true}, {"directory", false}}}});
  EXPECT_EQ(picked, json({{"ok", true}, {"value", {(pick / "photo.png").string(), (pick / "notes.txt").string()}}}));

  // The content is base64: "abc" becomes "YWJj". Asking for 65536 bytes of a three-byte file is no
  // error and returns what there is.
  EXPECT_EQ(instance->invoke("read_file_chunk", {{"path", (pick / "notes.txt").string()}, {"offset", 0}, {"length", 65536}}),
            json({{"ok", true}, {"value", "YWJj"}}));
  json listed = instance->invoke("list_directory", {{"path", pick.string()}});
  ASSERT_TRUE(listed["ok"]);
  std::vector<std::string> names;
  for (const auto& e : listed["value"]) names.push_back(e["name"]);
  // Four files lie in the folder, but only the two picked ones are listed, so the names of the
  // others are not given away. The names are expected in sorted order although photo.png was
  // picked first.
  EXPECT_EQ(names, (std::vector<std::string>{"notes.txt", "photo.png"}));
  // Picking its neighbours does not make this file readable: the grant is for single files, not
  // for their folder.
  EXPECT_EQ(instance->invoke("read_file_chunk", {{"path", (pick / "secret.txt").string()}, {"offset", 0}, {"length", 3}})["ok"],
            false);

  std::optional<httplib::Response> res;
  ASSERT_EQ(preview(pick / "photo.png", &res), 200);
  EXPECT_EQ(res->body, "\x89PNG fake");
  EXPECT_EQ(res->get_header_value("Content-Type"), "image/png");
  EXPECT_EQ(res->get_header_value("X-Content-Type-Options"), "nosniff");
  // The preview has a policy of its own instead of the entry document's: sandbox without further
  // flags keeps scripts from running if the file is opened as a page.
  EXPECT_EQ(res->get_header_value("Content-Security-Policy"), "sandbox; frame-ancestors 'none'");
  EXPECT_EQ(res->get_header_value("X-Frame-Options"), "DENY");
  EXPECT_EQ(preview(pick / "notes.txt"), 403);  // picked, but not an image
  // An image by its name, but it was not picked.
  EXPECT_EQ(preview(pick / "other.png"), 403);
}

TEST_F(PickedFiles, ASingleChoiceAndACancelledDialog) {
  testing::write_text(answer_file, (pick / "notes.txt").string() + "\n");
  // Without multiple the value is a plain string and not a list of one.
  EXPECT_EQ(instance->invoke("plugin:dialog|open", {{"options", {{"multiple", false}}}}),
            json({{"ok", true}, {"value", (pick / "notes.txt").string()}}));
  // The answer file still names notes.txt, so the null can only come from the script's exit code.
  // A cancelled dialog is a success without a value, not an error.
  testing::write_text(t.path() / "cancel", "");
  EXPECT_EQ(instance->invoke("plugin:dialog|open", {{"options", {{"multiple", true}}}}),
            json({{"ok", true}, {"value", nullptr}}));
}

// An option of the wrong type is refused by name, never read as absent: a
// folder asked for as "yes" must not open a file dialog, and the dialog does
// not open at all.
TEST_F(PickedFiles, PlugInsRefuseOptionsOfTheWrongType) {
  // If a refused call opened the dialog after all, it would pick this file, and the read after the
  // loop would succeed. That is how the test notices.
  testing::write_text(answer_file, (pick / "notes.txt").string() + "\n");
  struct Case {
    const char* name;
    const char* body;
    const char* error;
  };
  // The bodies are raw text so that each can have a wrong shape. Errors name the innermost option
  // known to be wrong, "options" if that is no object, or only the command if the whole body is
  // none. One bad extension refuses the whole filter list.
  const Case cases[] = {
      {"plugin:dialog|open", R"({"options":{"directory":"yes"}})",
       "invalid args `directory` for command `plugin:dialog|open`: expected true or false"},
      {"plugin:dialog|open", R"({"options":{"multiple":1}})",
       "invalid args `multiple` for command `plugin:dialog|open`: expected true or false"},
      {"plugin:dialog|open", R"({"options":{"title":["t"]}})",
       "invalid args `title` for command `plugin:dialog|open`: expected text"},
      {"plugin:dialog|open", R"({"options":{"defaultPath":7}})",
       "invalid args `defaultPath` for command `plugin:dialog|open`: expected text"},
      {"plugin:dialog|open", R"({"options":{"filters":[{"name":"Images","extensions":"png"}]}})",
       "invalid args `options.filters` for command `plugin:dialog|open`: expected a list of {name: text, "
       "extensions: list of text}"},
      {"plugin:dialog|open", R"({"options":{"filters":[{"name":"Images","extensions":["png",1]}]}})",
       "invalid args `options.filters` for command `plugin:dialog|open`: expected a list of {name: text, "
       "extensions: list of text}"},
      {"plugin:dialog|open", R"({"options":"multiple"})",
       "invalid args `options` for command `plugin:dialog|open`: expected an object"},
      {"plugin:dialog|open", R"([{"multiple":true}])",
       "invalid args for command `plugin:dialog|open`: expected an object"},
      {"plugin:resources|close", R"({"rid":"3"})",
       "invalid args `rid` for command `plugin:resources|close`: expected an integer"},
      {"plugin:resources|close", R"({})",
       "invalid args `rid` for command `plugin:resources|close`: expected an integer"},
      {"plugin:updater|download_and_install", R"([1])",
       "invalid args for command `plugin:updater|download_and_install`: expected an object"},
      {"plugin:updater|check", R"("now")", "invalid args for command `plugin:updater|check`: expected an object"},
      {"plugin:notification|is_permission_granted", R"([])",
       "invalid args for command `plugin:notification|is_permission_granted`: expected an object"},
      {"plugin:process|restart", R"([true])", "invalid args for command `plugin:process|restart`: expected an object"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " " + c.body);
    auto res = instance->invoke_raw(c.name, c.body, {{"Cookie", instance->cookie()}, {"Origin", instance->origin()}});
    ASSERT_TRUE(res);
    EXPECT_EQ(json::parse(res->body), json({{"ok", false}, {"error", c.error}}));
  }
  // Nothing was picked, so nothing became readable; the refused restart left
  // the program running.
  EXPECT_EQ(instance->invoke("read_file_chunk", {{"path", (pick / "notes.txt").string()}, {"offset", 0}, {"length", 3}})["ok"],
            false);
  EXPECT_TRUE(instance->running());
  // The right types still work, filters included.
  EXPECT_EQ(instance->invoke("plugin:dialog|open",
                             {{"options", {{"multiple", false}, {"title", "Pick"}, {"defaultPath", pick.string()},
                                           {"filters", {{{"name", "Text"}, {"extensions", {"txt"}}}}}}}}),
            json({{"ok", true}, {"value", (pick / "notes.txt").string()}}));
}

TEST_F(PickedFiles, SavedImagesCanBePreviewed) {
  fs::path desktop = t.path() / "run" / "home" / "Desktop";
  // The data is a list of byte values, and the file must hold exactly those three bytes. Saving a
  // file grants its preview just as picking it would.
  json saved = instance->invoke("save_file", {{"path", (desktop / "got.png").string()}, {"data", {1, 2, 3}}});
  ASSERT_EQ(saved, json({{"ok", true}, {"value", nullptr}}));
  EXPECT_EQ(testing::slurp(desktop / "got.png"), "\x01\x02\x03");
  EXPECT_EQ(preview(desktop / "got.png"), 200);
  // Same folder and same kind of name, so only the record of what was saved tells the two files
  // apart.
  testing::write_text(desktop / "dropped.png", "x");  // not saved by the program
  EXPECT_EQ(preview(desktop / "dropped.png"), 403);
}

// Opening a folder in the file manager through a stand-in program that writes
// down the arguments it was given.
class OpenFolder : public ::testing::Test {
 protected:
  void SetUp() override {
    desktop = t.path() / "run" / "home" / "Desktop";
    fs::create_directories(desktop / "photos");
    opener = t.path() / "open.sh";
    record = t.path() / "opened";
    // The script writes the number of its arguments and then each one, all followed by a bar:
    // "1|/path|". It writes to a .part file and renames it, so opened() cannot read a half-written
    // record.
    testing::write_text(opener, "#!/bin/sh\nprintf '%s|' \"$#\" \"$@\" > '" + record.string() + ".part'\nmv '" +
                                    record.string() + ".part' '" + record.string() + "'\n");
    fs::permissions(opener, fs::perms::owner_all);
    instance = std::make_unique<Instance>(t.path() / "run",
                                          std::map<std::string, std::string>{{"CORVALIN_OPEN_COMMAND", opener.string()}});
    ASSERT_TRUE(instance->started()) << instance->err();
    ASSERT_FALSE(instance->boot().empty());
  }

  // What the stand-in recorded, once it has run (it is not waited on).
  std::string opened() {
    // Waits up to 500 * 10 ms, or five seconds, for the record. Removing it afterwards makes the
    // next call wait for a new run instead of reading the old one. An empty string means that the
    // program did not run in time.
    for (int i = 0; i < 500 && !fs::exists(record); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::string text = fs::exists(record) ? testing::slurp(record) : "";
    fs::remove(record);
    return text;
  }

  TempDir t;
  fs::path desktop, opener, record;
  std::unique_ptr<Instance> instance;
};

TEST_F(OpenFolder, TheDesktopAndAFolderInsideItOpenWithThePathAsOneArgument) {
  // A shell would split this name at the spaces and the semicolon and run touch. The test expects
  // one argument with the name intact, and no file "x" in either folder checked below.
  fs::create_directories(desktop / "two words; $(touch x)");
  for (const fs::path& folder : {desktop, desktop / "photos", desktop / "photos" / ".." / "photos",
                                 desktop / "two words; $(touch x)"}) {
    SCOPED_TRACE(folder.string());
    EXPECT_EQ(instance->invoke("plugin:opener|open_path", {{"path", folder.string()}}),
              json({{"ok", true}, {"value", nullptr}}));
    // The program receives the resolved path: photos/../photos arrives as plain photos. The
    // leading 1 proves that it was a single argument.
    EXPECT_EQ(opened(), "1|" + fs::canonical(folder).string() + "|");
  }
  EXPECT_FALSE(fs::exists(t.path() / "run" / "x"));
  EXPECT_FALSE(fs::exists(desktop / "x"));
}

TEST_F(OpenFolder, PathsOutsideTheDesktopLinksOutFilesAndMissingFoldersAreRefused) {
  fs::path outside = t.path() / "outside";
  fs::create_directories(outside);
  fs::create_directory_symlink(outside, desktop / "link-out");
  // Leads from inside the Desktop back up to its parent, so a link is judged by where it points
  // and not by where it lies.
  fs::create_directory_symlink(t.path() / "run" / "home", desktop / "link-home");
  testing::write_text(desktop / "got.txt", "x");
  // "Desktop2" begins with the text "Desktop", so a plain comparison of path prefixes would
  // wrongly accept it.
  fs::create_directories(t.path() / "run" / "home" / "Desktop2");
  struct Case {
    std::string path, error;
  };
  const std::string outside_text = " is not the Desktop folder or a folder inside it";
  // The errors show the path as it was asked for, not as resolved. Whatever resolves outside the
  // Desktop is denied; inside it, a file is "not a folder" and a missing entry "no such folder". A
  // relative path is refused before any of that.
  const Case cases[] = {
      {outside.string(), "access denied: " + outside.string() + outside_text},
      {(t.path() / "run" / "home").string(), "access denied: " + (t.path() / "run" / "home").string() + outside_text},
      {(t.path() / "run" / "home" / "Desktop2").string(),
       "access denied: " + (t.path() / "run" / "home" / "Desktop2").string() + outside_text},
      {"/etc", "access denied: /etc" + outside_text},
      {(desktop / "..").string(), "access denied: " + (desktop / "..").string() + outside_text},
      {(desktop / "link-out").string(), "access denied: " + (desktop / "link-out").string() + outside_text},
      {(desktop / "link-home").string(), "access denied: " + (desktop / "link-home").string() + outside_text},
      {(desktop / "got.txt").string(), "cannot open " + (desktop / "got.txt").string() + ": not a folder"},
      {(desktop / "gone").string(), "cannot open " + (desktop / "gone").string() + ": no such folder"},
      {(desktop / "got.txt" / "sub").string(), "cannot open " + (desktop / "got.txt" / "sub").string() + ": no such folder"},
      {"Desktop", "access denied: Desktop is not an absolute path"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(instance->invoke("plugin:opener|open_path", {{"path", c.path}}), json({{"ok", false}, {"error", c.error}}));
  }
  // Bodies without a usable path: none, a number, an empty text, and a list instead of an object.
  // Only the failure is checked, not the wording.
  for (const char* body : {R"({})", R"({"path":7})", R"({"path":""})", R"(["/"])"}) {
    SCOPED_TRACE(body);
    auto res = instance->invoke_raw("plugin:opener|open_path", body,
                                    {{"Cookie", instance->cookie()}, {"Origin", instance->origin()}});
    ASSERT_TRUE(res);
    EXPECT_EQ(json::parse(res->body)["ok"], false);
  }
  // The program never ran for any of them.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_FALSE(fs::exists(record));
}

TEST_F(OpenFolder, AProgramThatCannotStartIsAnError) {
  // The old program must be gone before the new one starts in the same run folder. Assigning alone
  // would build the new instance first and only then destroy the old one.
  instance.reset();
  instance = std::make_unique<Instance>(
      t.path() / "run", std::map<std::string, std::string>{{"CORVALIN_OPEN_COMMAND", (t.path() / "missing").string()}});
  ASSERT_TRUE(instance->started()) << instance->err();
  ASSERT_FALSE(instance->boot().empty());
  json answer = instance->invoke("plugin:opener|open_path", {{"path", desktop.string()}});
  EXPECT_EQ(answer["ok"], false);
  // Only the beginning is compared, since the rest names a path in the temporary folder.
  EXPECT_TRUE(answer["error"].get<std::string>().starts_with("failed to open the folder: cannot start ")) << answer;
}

}  // namespace
}  // namespace corvalin
