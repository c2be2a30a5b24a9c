// Start-up on a full disk, on a real one: a small tmpfs mounted for the test
// and filled to the last block. The history opens read-only and the disk is
// said to be full; writes fail cleanly. Skipped where mounting is not
// permitted (a container without the capability).
#include <fcntl.h>
#include <sys/wait.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "db/database.h"
#include "db/messages.h"
#include "shell/panic.h"
#include "shell/startup.h"
#include "temp_dir.h"

namespace corvalin {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

// A 4 MiB tmpfs over a fresh folder, detached when the test ends.
class SmallDisk {
 public:
  SmallDisk() {
    mounted_ = ::mount("tmpfs", dir_.path().c_str(), "tmpfs", 0, "size=4m,mode=0700") == 0;
    if (!mounted_) why_ = std::strerror(errno);
  }
  ~SmallDisk() {
    if (mounted_) ::umount2(dir_.path().c_str(), MNT_DETACH);
  }
  bool mounted() const { return mounted_; }
  const std::string& why() const { return why_; }
  fs::path path() const { return dir_.path(); }

  // Writes a file until the file system refuses the next block.
  void fill() {
    int fd = ::open((dir_.path() / "filler").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    std::vector<char> block(4096, 'x');
    int code = 0;
    for (;;) {
      if (::write(fd, block.data(), block.size()) < 0) {
        code = errno;
        break;
      }
    }
    ::close(fd);
    ASSERT_EQ(code, ENOSPC);
  }

 private:
  TempDir dir_;
  bool mounted_ = false;
  std::string why_;
};

ChatMessagePayload message(const std::string& id, const std::string& body) {
  ChatMessagePayload m;
  m.id = id;
  m.sender_peer_id = "alice";
  m.recipient_peer_id = "bob";
  m.body = body;
  m.timestamp = 1000;
  return m;
}

// install_database with its output captured.
struct Started {
  Result<void> result;
  std::string out, err;
};
Started start(ManagedState& state, const SetupPaths& paths) {
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  Result<void> r = install_database(state, paths);
  std::string out = ::testing::internal::GetCapturedStdout();
  std::string err = ::testing::internal::GetCapturedStderr();
  return {r, out, err};
}

class FullDisk : public ::testing::Test {
 protected:
  void TearDown() override { set_panic_hook(default_panic_report); }
};

TEST_F(FullDisk, StartsWithTheHistoryAndSaysTheDiskIsFull) {
  // After a clean exit the engine cannot even make its shared-memory index
  // on the full disk: the open fails and the file is opened read-only. After
  // a kill the index and the log are there, the open succeeds and only
  // writes fail; the last message is still only in the log.
  for (bool killed : {false, true}) {
    SCOPED_TRACE(killed ? "after a kill" : "after a clean exit");
    SmallDisk disk;
    if (!disk.mounted()) GTEST_SKIP() << "cannot mount a tmpfs here: " << disk.why();
    const fs::path data = disk.path() / "data";
    // With the replication extension of this build, as the program runs.
    const SetupPaths paths{data, fs::path(CORVALIN_BINARY_DIR), std::nullopt};
    {
      ManagedState first;
      Started s = start(first, paths);
      ASSERT_TRUE(s.result.ok()) << s.result.error();
      ASSERT_TRUE(db_add_message(*first.db, message("01A", "kept")).ok());
      ASSERT_TRUE(db_add_message(*first.db, message("01B", "also kept")).ok());
      if (!killed) ASSERT_TRUE(db_add_message(*first.db, message("01C", "last")).ok());
      ::close(first.instance_lock_fd);
    }
    if (killed) {
      pid_t pid = ::fork();
      if (pid == 0) {
        ManagedState run;
        ::testing::internal::CaptureStdout();
        bool ok = install_database(run, paths).ok() && db_add_message(*run.db, message("01C", "last")).ok();
        ::_exit(ok ? 0 : 1);
      }
      int status = 0;
      ASSERT_EQ(::waitpid(pid, &status, 0), pid);
      ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
      ASSERT_GT(fs::file_size(data / "corvalin.db-wal"), 0u);
    }
    disk.fill();

    ManagedState state;
    Started s = start(state, paths);
    ASSERT_TRUE(s.result.ok()) << s.result.error();
    const std::string said = std::string(kDiskFullText) + (killed ? "\n" : " (opened read-only: failed to ");
    EXPECT_NE(s.err.find(said), std::string::npos) << s.err;
    EXPECT_EQ(s.out.find("[db] cr-sqlite extension not loaded: the database is read-only\n") != std::string::npos,
              !killed)
        << s.out;
    ASSERT_TRUE(state.db);
    auto all = db_get_all_messages(*state.db);
    ASSERT_TRUE(all.ok()) << all.error();
    std::vector<std::string> bodies;
    for (const auto& m : *all) bodies.push_back(m.body);
    EXPECT_EQ(bodies, (std::vector<std::string>{"kept", "also kept", "last"}));
    // A write is refused with the engine's own text; the program goes on.
    auto added = db_add_message(*state.db, message("01D", "not saved"));
    ASSERT_FALSE(added.ok());
    EXPECT_EQ(added.error(), killed ? "insert failed: database or disk is full"
                                    : "insert failed: attempt to write a readonly database");
    EXPECT_EQ(db_get_all_messages(*state.db)->size(), 3u);
    ::close(state.instance_lock_fd);
  }
}

TEST_F(FullDisk, ANewOrOutdatedDatabaseStillStopsStartUp) {
  SmallDisk disk;
  if (!disk.mounted()) GTEST_SKIP() << "cannot mount a tmpfs here: " << disk.why();
  const fs::path fresh = disk.path() / "fresh";
  const fs::path old = disk.path() / "old";
  fs::create_directories(fresh);
  fs::create_directories(old);
  {
    // A file at an older schema: read-only, the queries would not find their columns.
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open((old / "corvalin.db").c_str(), &db), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(db, "CREATE TABLE messages (id TEXT PRIMARY KEY); PRAGMA user_version = 3;", nullptr,
                           nullptr, nullptr),
              SQLITE_OK);
    sqlite3_close(db);
  }
  disk.fill();
  for (const fs::path& data : {fresh, old}) {
    SCOPED_TRACE(data.string());
    ManagedState state;
    Started s = start(state, {data, std::nullopt, std::nullopt});
    ASSERT_FALSE(s.result.ok());
    EXPECT_EQ(s.result.error().rfind("failed to ", 0), 0u) << s.result.error();
    EXPECT_EQ(s.err.find(kDiskFullText), std::string::npos);
    EXPECT_FALSE(state.db);
    if (state.instance_lock_fd >= 0) ::close(state.instance_lock_fd);
  }
}

}  // namespace
}  // namespace corvalin
