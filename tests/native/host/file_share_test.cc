// The real program's bridge: a received file saved in pieces over the
// command route (the piece as a binary body) and over the socket (the piece
// in a binary message behind its command's head), and a folder picked to share
// (listed with its direct plain files only, those readable, nothing else).
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "../shell/temp_dir.h"
#include "instance.h"
#include "raw_client.h"
#include "ws_client.h"

namespace corvalin {
namespace {

using nlohmann::json;
using testing::client_frame;
using testing::Instance;
using testing::next_frame;
using testing::ServerFrame;
using testing::TempDir;
namespace fs = std::filesystem;

// Saves and folder sharing are driven end to end against a running program, with the results
// checked on disk as well as in the answers. SetUp starts an Instance whose dialog command is a
// small script and boots it, which yields the cookie that later requests carry. A save runs from
// save_file_begin, which returns a token, through appended pieces to save_file_commit, which
// returns the final path. Pieces travel over HTTP through append, or over the socket as messages
// built by with_bytes and append_head. Sharing starts when the dialog script prints the path a
// test wrote to answer_file.
class FileShare : public ::testing::Test {
 protected:
  void SetUp() override {
    dialog = t.path() / "dialog.sh";
    answer_file = t.path() / "answer";
    // The script reads answer_file when it is run, not when it is written, so a test can choose
    // the dialog's answer after the program has started.
    testing::write_text(dialog, "#!/bin/sh\ncat '" + answer_file.string() + "'\n");
    // The script needs its execute bit to be run as a command; owner_all sets it along with read
    // and write.
    fs::permissions(dialog, fs::perms::owner_all);
    instance = std::make_unique<Instance>(
        t.path() / "run", std::map<std::string, std::string>{{"CORVALIN_DIALOG_COMMAND", dialog.string()}});
    ASSERT_TRUE(instance->started()) << instance->err();
    ASSERT_FALSE(instance->boot().empty());
    // This has to match the HOME that Instance derives from its directory: "run" plus "home".
    desktop = t.path() / "run" / "home" / "Desktop";
  }

  httplib::Result append(const std::string& token, const std::string& bytes,
                         const std::string& type = "application/octet-stream") {
    // The result is empty when no HTTP response came, so callers check it before they read the
    // body. The type parameter lets a test send a piece under a content type the route refuses.
    return instance->client().Post(("/invoke/save_file_append?token=" + token).c_str(),
                                   {{"Cookie", instance->cookie()}, {"Origin", instance->origin()}},
                                   bytes, type.c_str());
  }

  // The status line the bridge answers to a request head alone.
  std::string answer_to_head(const std::string& head) {
    // A bare socket can announce a Content-Length and then send no body at all, so whatever comes
    // back was decided from the head alone.
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(instance->port()));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return "";
    ::send(fd, head.data(), head.size(), MSG_NOSIGNAL);
    char buffer[256];
    ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    ::close(fd);
    std::string got = n > 0 ? std::string(buffer, static_cast<std::size_t>(n)) : "";
    // Keeps the text before the first line break. With no break in the buffer, find gives npos and
    // the whole text is returned.
    return got.substr(0, got.find("\r\n"));
  }

  std::vector<std::string> names_in(const json& listing) {
    std::vector<std::string> out;
    // The listing's order is kept, so a comparison with the result also checks sorting. The
    // listing must hold "value": indexing a const json with a missing key is undefined, so check
    // "ok" first.
    for (const auto& e : listing["value"]) out.push_back(e["name"].get<std::string>());
    return out;
  }

  // Members are destroyed in reverse order, so instance stops its process while t, which holds the
  // process's files, still exists.
  TempDir t;
  fs::path dialog, answer_file, desktop;
  std::unique_ptr<Instance> instance;
};

TEST_F(FileShare, AFileSavedInPiecesOverTheBridge) {
  json begun = instance->invoke("save_file_begin", {{"path", (desktop / "big.bin").string()}});
  ASSERT_EQ(begun["ok"], true) << begun.dump();
  std::string token = begun["value"];
  std::string piece(1 << 20, '\0');
  // Since 7 is odd, the pattern runs through all 256 byte values, NUL and line breaks included,
  // which would expose any handling of the body as text.
  for (std::size_t i = 0; i < piece.size(); ++i) piece[i] = static_cast<char>(i * 7);
  for (int i = 0; i < 3; ++i) {
    auto res = append(token, piece);
    ASSERT_TRUE(res);
    EXPECT_EQ(json::parse(res->body), json({{"ok", true}, {"value", nullptr}}));
  }
  // A piece as JSON, or under another type, is no piece.
  EXPECT_EQ(instance->invoke("save_file_append", {{"token", token}}), json({{"http", 415}}));
  auto typed = append(token, "x", "text/plain");
  ASSERT_TRUE(typed);
  EXPECT_EQ(typed->status, 415);
  json committed = instance->invoke("save_file_commit", {{"token", token}});
  ASSERT_EQ(committed["ok"], true) << committed.dump();
  // fs::canonical needs an existing file, so this also relies on the commit having put big.bin in
  // place.
  EXPECT_EQ(committed["value"], fs::canonical(desktop / "big.bin").string());
  // Exactly three pieces are expected, so the two requests answered with 415 must have added no
  // bytes.
  EXPECT_EQ(testing::slurp(desktop / "big.bin"), piece + piece + piece);

  // The token is spent; a second file of the name gets a numbered one.
  auto late = append(token, "x");
  ASSERT_TRUE(late);
  EXPECT_EQ(json::parse(late->body), json({{"ok", false}, {"error", "no such save in progress"}}));
  std::string second = instance->invoke("save_file_begin", {{"path", (desktop / "big.bin").string()}})["value"];
  ASSERT_TRUE(append(second, "new"));
  // The same path was asked for at the beginning, but big.bin now exists, so the commit returns
  // the name actually used, and the first file is not overwritten.
  EXPECT_EQ(instance->invoke("save_file_commit", {{"token", second}})["value"],
            fs::canonical(desktop).string() + "/big (1).bin");
  EXPECT_EQ(testing::slurp(desktop / "big (1).bin"), "new");

  // Outside the Desktop folder nothing begins.
  json outside = instance->invoke("save_file_begin", {{"path", (t.path() / "x.bin").string()}});
  EXPECT_EQ(outside, json({{"ok", false},
                           {"error", "path escapes allowed directory: " + (t.path() / "x.bin").string()}}));
}

// The socket's message of a command with bytes: id, head length (both
// little-endian), head, bytes.
std::string with_bytes(std::uint64_t id, const std::string& head, const std::string& bytes) {
  std::string out;
  // Lowest byte first: an id of 2^40 gives five zero bytes, then 01, then two zeros. With the four
  // length bytes below, the head begins at offset 12.
  for (int i = 0; i < 8; ++i) out += static_cast<char>((id >> (8 * i)) & 0xFF);
  for (int i = 0; i < 4; ++i) out += static_cast<char>((head.size() >> (8 * i)) & 0xFF);
  return out + head + bytes;
}

std::string append_head(const std::string& token) {
  // The double braces around the token matter: a list of key and value pairs becomes a JSON
  // object, while a single pair of braces would make an array of two strings.
  return json({{"name", "save_file_append"}, {"args", {{"token", token}}}}).dump();
}

TEST_F(FileShare, PiecesOverTheSocketAreAnsweredAsTextUnderTheirIds) {
  std::string token = instance->invoke("save_file_begin", {{"path", (desktop / "s.bin").string()}})["value"];
  auto raw = testing::open_socket(*instance);
  // Every byte value, in pieces of several frames' worth and of none.
  std::string piece(3 << 20, '\0');
  // The i / 4093 term shifts the pattern as it goes, so it does not simply repeat every 256 bytes
  // and a lost or displaced block would show.
  for (std::size_t i = 0; i < piece.size(); ++i) piece[i] = static_cast<char>((i * 131 + i / 4093) & 0xFF);
  // Five bytes, none, then the rest: the empty piece must be answered like the others and change
  // nothing in the file.
  const std::vector<std::string> pieces = {piece.substr(0, 5), "", piece.substr(5)};
  for (std::size_t n = 0; n < pieces.size(); ++n) {
    // One after the other, as the page sends them: each waits for the one before.
    const std::uint64_t id = (std::uint64_t{1} << 40) + n;
    // The ids start at 2^40, so an id cut to 32 bits would come back wrong. 0x82 marks a final
    // binary frame.
    ASSERT_TRUE(raw->send_all(client_frame(0x82, with_bytes(id, append_head(token), pieces[n]))));
    ServerFrame frame = next_frame(*raw);
    ASSERT_EQ(frame.opcode, kWsText);
    EXPECT_EQ(json::parse(frame.payload), json({{"id", id}, {"ok", true}, {"value", nullptr}}));
  }
  // A message in fragments is one piece too.
  const std::string whole = with_bytes(9, append_head(token), "tail");
  // 0x02 opens a binary message without ending it, and 0x80 is the final continuation. The cut
  // after 10 bytes falls inside the head length at bytes 8 to 11, so the fragments must be joined
  // before the message can be read.
  ASSERT_TRUE(raw->send_all(client_frame(0x02, whole.substr(0, 10)) + client_frame(0x80, whole.substr(10))));
  EXPECT_EQ(json::parse(next_frame(*raw).payload), json({{"id", 9}, {"ok", true}, {"value", nullptr}}));

  struct Refusal {
    const char* what;
    std::string message;
    json answer;
  };
  auto error = [](std::uint64_t id, const std::string& text) { return json({{"id", id}, {"ok", false}, {"error", text}}); };
  std::string cut = with_bytes(14, append_head(token), "");
  // With no bytes after the head, dropping the last byte leaves the stated head length one more
  // than what remains.
  cut.resize(cut.size() - 1);
  // In the case without a head length, the explicit count of 9 keeps the embedded zero bytes:
  // eight bytes of id 15 and one byte of a length that needs four. The id 2^53 is one past the
  // largest integer a JavaScript number holds with no ambiguity, yet the refusal still carries it.
  const std::vector<Refusal> refusals = {
      {"another command", with_bytes(10, R"({"name":"db_get_contacts","args":{}})", "x"),
       error(10, "command db_get_contacts takes no bytes")},
      {"no token", with_bytes(11, R"({"name":"save_file_append","args":{}})", "x"),
       error(11, "invalid args `token` for command `save_file_append`: expected text")},
      {"a spent token", with_bytes(12, append_head("nope"), "x"), error(12, "no such save in progress")},
      {"a head that is no object", with_bytes(13, "[1]", "x"), error(13, "the head of a message with bytes is not a JSON object")},
      {"a head past the end", cut, error(14, "the head of a message with bytes runs past its end")},
      {"no head length", std::string("\x0f\0\0\0\0\0\0\0\x01", 9), error(15, "a message with bytes needs the length of its head")},
      {"an id the page cannot hold", with_bytes(std::uint64_t{1} << 53, append_head(token), "x"),
       error(std::uint64_t{1} << 53, "a message with bytes needs an id from 0 to 2^53 - 1")},
  };
  // One connection serves the whole loop, so each refusal must leave the socket usable for the
  // next message.
  for (const Refusal& r : refusals) {
    ASSERT_TRUE(raw->send_all(client_frame(0x82, r.message))) << r.what;
    ServerFrame frame = next_frame(*raw);
    ASSERT_EQ(frame.opcode, kWsText) << r.what;
    EXPECT_EQ(json::parse(frame.payload), r.answer) << r.what;
  }
  // Too short to name an id: no answer, and the socket goes on.
  ASSERT_TRUE(raw->send_all(client_frame(0x82, "{}") +
                            client_frame(0x81, R"({"id":16,"name":"is_unlocked","args":{}})")));
  // Frames are read in order, so getting id 16 here shows that the short message before it
  // produced no answer.
  EXPECT_EQ(json::parse(next_frame(*raw).payload), json({{"id", 16}, {"ok", true}, {"value", false}}));

  json committed = instance->invoke("save_file_commit", {{"token", token}});
  ASSERT_EQ(committed["ok"], true) << committed.dump();
  // The save outlives the refusals: the file holds the three pieces and "tail", with none of the
  // "x" bytes. EXPECT_TRUE around the comparison keeps a mismatch from printing 3 MiB.
  EXPECT_TRUE(testing::slurp(desktop / "s.bin") == piece + "tail");
}

TEST_F(FileShare, AnOversizedPieceIsRefusedUnreadAndOpenSavesGoAtExit) {
  std::string token = instance->invoke("save_file_begin", {{"path", (desktop / "a.bin").string()}})["value"];
  // The length is only announced in the head; the lambda adds no body. The cookie and origin are
  // the genuine ones, so the request is not turned away for lacking them.
  auto head = [&](std::size_t length) {
    return "POST /invoke/save_file_append?token=" + token + " HTTP/1.1\r\nHost: " + instance->host() +
           "\r\nCookie: " + instance->cookie() + "\r\nOrigin: " + instance->origin() +
           "\r\nContent-Type: application/octet-stream\r\nContent-Length: " + std::to_string(length) +
           "\r\n\r\n";
  };
  // The announced length is 67108865, one byte over 64 MiB.
  EXPECT_EQ(answer_to_head(head((64u << 20) + 1)), "HTTP/1.1 413 Payload Too Large");
  ASSERT_TRUE(append(token, "kept"));
  ASSERT_EQ(instance->invoke("save_file_begin", {{"path", (desktop / "b.bin").string()}})["ok"], true);
  std::size_t hidden = 0;
  for (const auto& e : fs::directory_iterator(desktop)) hidden += e.path().filename().string()[0] == '.';
  // An open save keeps its data in the Desktop folder under a name that starts with a dot; a.bin
  // and b.bin are both uncommitted, which makes two.
  EXPECT_EQ(hidden, 2u);
  // stop sends SIGTERM and waits for the exit, so the folder is looked at only after the program
  // has finished its own cleanup.
  EXPECT_EQ(instance->stop(), 0);
  EXPECT_TRUE(fs::is_empty(desktop));
}

TEST_F(FileShare, ASharedFolderShowsAndReadsItsDirectPlainFilesOnly) {
  fs::path shared = t.path() / "shared";
  fs::create_directories(shared / "sub");
  testing::write_text(shared / "a.txt", "aaa");
  testing::write_text(shared / "b.txt", "bb");
  testing::write_text(shared / "c.bin", "c");
  testing::write_text(shared / ".hidden", "h");
  testing::write_text(shared / "sub" / "deep.txt", "d");
  testing::write_text(t.path() / "outside.txt", "o");
  fs::create_symlink(t.path() / "outside.txt", shared / "link.txt");

  // The length of 10 exceeds the size of the test files, so a successful read returns the whole
  // content.
  auto read = [&](const fs::path& p) {
    return instance->invoke("read_file_chunk", {{"path", p.string()}, {"offset", 0}, {"length", 10}});
  };
  // Before the folder is picked nothing of it is reachable.
  EXPECT_EQ(instance->invoke("list_directory", {{"path", shared.string()}})["ok"], false);
  EXPECT_EQ(read(shared / "a.txt")["ok"], false);

  testing::write_text(answer_file, shared.string() + "\n");
  // Picking the folder is what opens it: the same listing and read failed above. The path comes
  // back without the newline the script printed.
  ASSERT_EQ(instance->invoke("plugin:dialog|open", {{"options", {{"directory", true}}}}),
            json({{"ok", true}, {"value", shared.string()}}));
  json listing = instance->invoke("list_directory", {{"path", shared.string()}});
  ASSERT_EQ(listing["ok"], true) << listing.dump();
  EXPECT_EQ(names_in(listing), (std::vector<std::string>{"a.txt", "b.txt", "c.bin"}));
  // File content is returned as base64: the three bytes "aaa" become "YWFh".
  EXPECT_EQ(read(shared / "a.txt"), json({{"ok", true}, {"value", "YWFh"}}));

  struct Row { fs::path path; };
  // The row with ".." starts with the shared folder's path but resolves outside it, and link.txt
  // sits inside but points outside. Neither a prefix check nor a check of the parent folder alone
  // would refuse both.
  for (const Row& row : {Row{shared / ".hidden"}, Row{shared / "sub" / "deep.txt"}, Row{shared / "link.txt"},
                         Row{shared / "sub"}, Row{shared / ".." / "outside.txt"}, Row{t.path() / "outside.txt"}}) {
    json answer = read(row.path);
    EXPECT_EQ(answer["ok"], false) << row.path;
  }
  EXPECT_EQ(instance->invoke("list_directory", {{"path", (shared / "sub").string()}})["ok"], false);
}

}  // namespace
}  // namespace corvalin
