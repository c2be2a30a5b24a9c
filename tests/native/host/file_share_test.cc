// The real program's bridge: a received file saved in pieces over the
// command route (the piece as a binary body), and a folder picked to share
// (listed with its direct plain files only, those readable, nothing else).
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "../shell/temp_dir.h"
#include "instance.h"

namespace corvalin {
namespace {

using nlohmann::json;
using testing::Instance;
using testing::TempDir;
namespace fs = std::filesystem;

class FileShare : public ::testing::Test {
 protected:
  void SetUp() override {
    dialog = t.path() / "dialog.sh";
    answer_file = t.path() / "answer";
    testing::write_text(dialog, "#!/bin/sh\ncat '" + answer_file.string() + "'\n");
    fs::permissions(dialog, fs::perms::owner_all);
    instance = std::make_unique<Instance>(
        t.path() / "run", std::map<std::string, std::string>{{"CORVALIN_DIALOG_COMMAND", dialog.string()}});
    ASSERT_TRUE(instance->started()) << instance->err();
    ASSERT_FALSE(instance->boot().empty());
    desktop = t.path() / "run" / "home" / "Desktop";
  }

  httplib::Result append(const std::string& token, const std::string& bytes,
                         const std::string& type = "application/octet-stream") {
    return instance->client().Post(("/invoke/save_file_append?token=" + token).c_str(),
                                   {{"Cookie", instance->cookie()}, {"Origin", instance->origin()}},
                                   bytes, type.c_str());
  }

  // The status line the bridge answers to a request head alone.
  std::string answer_to_head(const std::string& head) {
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
    return got.substr(0, got.find("\r\n"));
  }

  std::vector<std::string> names_in(const json& listing) {
    std::vector<std::string> out;
    for (const auto& e : listing["value"]) out.push_back(e["name"].get<std::string>());
    return out;
  }

  TempDir t;
  fs::path dialog, answer_file, desktop;
  std::unique_ptr<Instance> instance;
};

TEST_F(FileShare, AFileSavedInPiecesOverTheBridge) {
  json begun = instance->invoke("save_file_begin", {{"path", (desktop / "big.bin").string()}});
  ASSERT_EQ(begun["ok"], true) << begun.dump();
  std::string token = begun["value"];
  std::string piece(1 << 20, '\0');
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
  EXPECT_EQ(committed["value"], fs::canonical(desktop / "big.bin").string());
  EXPECT_EQ(testing::slurp(desktop / "big.bin"), piece + piece + piece);

  // The token is spent; a second file of the name gets a numbered one.
  auto late = append(token, "x");
  ASSERT_TRUE(late);
  EXPECT_EQ(json::parse(late->body), json({{"ok", false}, {"error", "no such save in progress"}}));
  std::string second = instance->invoke("save_file_begin", {{"path", (desktop / "big.bin").string()}})["value"];
  ASSERT_TRUE(append(second, "new"));
  EXPECT_EQ(instance->invoke("save_file_commit", {{"token", second}})["value"],
            fs::canonical(desktop).string() + "/big (1).bin");
  EXPECT_EQ(testing::slurp(desktop / "big (1).bin"), "new");

  // Outside the Desktop folder nothing begins.
  json outside = instance->invoke("save_file_begin", {{"path", (t.path() / "x.bin").string()}});
  EXPECT_EQ(outside, json({{"ok", false},
                           {"error", "path escapes allowed directory: " + (t.path() / "x.bin").string()}}));
}

TEST_F(FileShare, AnOversizedPieceIsRefusedUnreadAndOpenSavesGoAtExit) {
  std::string token = instance->invoke("save_file_begin", {{"path", (desktop / "a.bin").string()}})["value"];
  auto head = [&](std::size_t length) {
    return "POST /invoke/save_file_append?token=" + token + " HTTP/1.1\r\nHost: " + instance->host() +
           "\r\nCookie: " + instance->cookie() + "\r\nOrigin: " + instance->origin() +
           "\r\nContent-Type: application/octet-stream\r\nContent-Length: " + std::to_string(length) +
           "\r\n\r\n";
  };
  EXPECT_EQ(answer_to_head(head((64u << 20) + 1)), "HTTP/1.1 413 Payload Too Large");
  ASSERT_TRUE(append(token, "kept"));
  ASSERT_EQ(instance->invoke("save_file_begin", {{"path", (desktop / "b.bin").string()}})["ok"], true);
  std::size_t hidden = 0;
  for (const auto& e : fs::directory_iterator(desktop)) hidden += e.path().filename().string()[0] == '.';
  EXPECT_EQ(hidden, 2u);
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

  auto read = [&](const fs::path& p) {
    return instance->invoke("read_file_chunk", {{"path", p.string()}, {"offset", 0}, {"length", 10}});
  };
  // Before the folder is picked nothing of it is reachable.
  EXPECT_EQ(instance->invoke("list_directory", {{"path", shared.string()}})["ok"], false);
  EXPECT_EQ(read(shared / "a.txt")["ok"], false);

  testing::write_text(answer_file, shared.string() + "\n");
  ASSERT_EQ(instance->invoke("plugin:dialog|open", {{"options", {{"directory", true}}}}),
            json({{"ok", true}, {"value", shared.string()}}));
  json listing = instance->invoke("list_directory", {{"path", shared.string()}});
  ASSERT_EQ(listing["ok"], true) << listing.dump();
  EXPECT_EQ(names_in(listing), (std::vector<std::string>{"a.txt", "b.txt", "c.bin"}));
  EXPECT_EQ(read(shared / "a.txt"), json({{"ok", true}, {"value", "YWFh"}}));

  struct Row { fs::path path; };
  for (const Row& row : {Row{shared / ".hidden"}, Row{shared / "sub" / "deep.txt"}, Row{shared / "link.txt"},
                         Row{shared / "sub"}, Row{shared / ".." / "outside.txt"}, Row{t.path() / "outside.txt"}}) {
    json answer = read(row.path);
    EXPECT_EQ(answer["ok"], false) << row.path;
  }
  EXPECT_EQ(instance->invoke("list_directory", {{"path", (shared / "sub").string()}})["ok"], false);
}

}  // namespace
}  // namespace corvalin
