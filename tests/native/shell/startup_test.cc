// The setup step and the exit handler against real directories and a real
// database: the extension lookup, a data directory that cannot be made, the
// instance lock, the start-up lines, and the configuration thread's stack.
#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/stat.h>

#include "shell/panic.h"
#include "shell/startup.h"
#include "temp_dir.h"

namespace corvalin {
namespace {

using testing::TempDir;
using testing::write_text;
namespace fs = std::filesystem;

// The fixture tests build their folders under a fresh temporary directory, run
// resolve_crsqlite_path or install_database on them, and check the result, the captured output and
// the files on disk. A successful setup fills the ManagedState with the database and the instance
// lock's descriptor, and replaces the process-wide panic hook, so TearDown puts the default report
// back before the next test. The exit handler then works on that same state. The LargeStack tests
// need no folder and use no fixture.
class Startup : public ::testing::Test {
 protected:
  void TearDown() override { set_panic_hook(default_panic_report); }
  TempDir t;
};

TEST_F(Startup, ExtensionLookupOrder) {
  fs::path project = t.path() / "project", resources = t.path() / "resources";
  fs::create_directories(project / "extensions");
  fs::create_directories(resources / "extensions");
  SetupPaths paths{t.path() / "data", project, resources};
  // Both extensions folders exist but are empty, so the lookup has to test for the file itself.
  EXPECT_EQ(resolve_crsqlite_path(paths), std::nullopt);
  // An empty file is enough here, since the lookup goes by the path and loads nothing.
  write_text(resources / "extensions" / "crsqlite.so", "");
  EXPECT_EQ(resolve_crsqlite_path(paths), resources / "extensions" / "crsqlite.so");
  // The resource copy stays in place, so this shows that the project copy wins when both exist.
  write_text(project / "extensions" / "crsqlite.so", "");
  EXPECT_EQ(resolve_crsqlite_path(paths), project / "extensions" / "crsqlite.so");
  // an installed program has no project directory to look in
  EXPECT_EQ(resolve_crsqlite_path({paths.data_dir, std::nullopt, resources}),
            resources / "extensions" / "crsqlite.so");
  EXPECT_EQ(resolve_crsqlite_path({paths.data_dir, project, std::nullopt}),
            project / "extensions" / "crsqlite.so");
  // a broken link is absent; a directory of that name is found
  fs::remove(project / "extensions" / "crsqlite.so");
  // The target is never created. The regular file had to go first, because a link cannot be made
  // over an existing name.
  fs::create_symlink(t.path() / "nothing", project / "extensions" / "crsqlite.so");
  EXPECT_EQ(resolve_crsqlite_path(paths), resources / "extensions" / "crsqlite.so");
  // The broken project link is still there, so the lookup goes on to the resources folder.
  fs::remove(resources / "extensions" / "crsqlite.so");
  fs::create_directory(resources / "extensions" / "crsqlite.so");
  EXPECT_EQ(resolve_crsqlite_path(paths), resources / "extensions" / "crsqlite.so");
}

TEST_F(Startup, SetupWithoutTheExtension) {
  ManagedState state;
  // None of the three folders exists yet, so setup has to create the whole chain.
  fs::path data = t.path() / "a" / "b" / "data";
  ::testing::internal::CaptureStdout();
  // A resource folder is given, but it holds no extensions folder. That is not an error: setup
  // prints a line and goes on.
  auto setup = install_database(state, {data, std::nullopt, t.path()});
  std::string out = ::testing::internal::GetCapturedStdout();
  ASSERT_TRUE(setup.ok()) << setup.error();
  EXPECT_NE(out.find("[db] cr-sqlite extension not found, running without CRDT sync\n"),
            std::string::npos);
  ASSERT_TRUE(state.db);
  EXPECT_TRUE(fs::exists(data / "corvalin.db"));
  struct stat st;
  ASSERT_EQ(::stat(data.c_str(), &st), 0);
  // The mask drops the file type bits and leaves the permissions. The topmost created folder is
  // checked as well, because a mode set on the last one alone would leave its parents to the
  // umask, 0755 under 022 for instance.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat((t.path() / "a").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // The crash hook is installed and writes into this database.
  raise_panic(PanicInfo{"after setup", "x.cc", 1, 2});
  auto guard = state.db->lock();
  ASSERT_TRUE(guard.ok());
  sqlite3_stmt* stmt = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2((*guard)->get(), "SELECT error FROM crash_reports", -1, &stmt, nullptr),
            SQLITE_OK);
  // The database is new, so the first row is the one this panic stored, and it has to be there by
  // the time raise_panic returns.
  ASSERT_EQ(sqlite3_step(stmt), SQLITE_ROW);
  EXPECT_STREQ(reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0)), "after setup");
  sqlite3_finalize(stmt);
}

TEST_F(Startup, SetupCompletesAnInterruptedIdentityWrite) {
  fs::path data = t.path() / "data";
  fs::create_directories(data);
  // What a kill after the pair record's rename leaves: the record, the old
  // two files, and a temporary of the next write.
  const std::string verifier(64, 'b');
  // The record is the verifier, a newline and the user name. Its values differ from those in the
  // two old files, so the checks below show which source won.
  write_text(data / "identity.pending", verifier + "\nkim");
  write_text(data / "username.txt", "ola");
  write_text(data / "identity.verifier", std::string(64, 'a'));
  write_text(data / ".username.txt.tmp-00112233aabb", "ki");
  ManagedState state;
  ::testing::internal::CaptureStdout();
  auto setup = install_database(state, {data, std::nullopt, std::nullopt});
  ::testing::internal::GetCapturedStdout();
  ASSERT_TRUE(setup.ok()) << setup.error();
  EXPECT_FALSE(fs::exists(data / "identity.pending"));
  EXPECT_FALSE(fs::exists(data / ".username.txt.tmp-00112233aabb"));
  // Both files take the record's values, so kim is not left beside the verifier that belonged to
  // ola.
  EXPECT_EQ(testing::read_text(data / "username.txt"), "kim");
  EXPECT_EQ(testing::read_text(data / "identity.verifier"), verifier);
}

TEST_F(Startup, APlainFileWhereTheDataDirectoryShouldBe) {
  write_text(t.path() / "data", "not a directory");
  ManagedState state;
  auto setup = install_database(state, {t.path() / "data", std::nullopt, std::nullopt});
  ASSERT_FALSE(setup.ok());
  // The text carries the system's own message and number; 17 is EEXIST on Linux.
  EXPECT_EQ(setup.error(), "failed to create data dir: File exists (os error 17)");
  EXPECT_FALSE(state.db);
  // The length of "not a directory" is 15 bytes, so the file was neither emptied nor replaced by
  // the failed setup.
  EXPECT_EQ(fs::file_size(t.path() / "data"), 15u);
}

TEST_F(Startup, ADirectoryNamedLikeTheExtensionStopsSetup) {
  fs::create_directories(t.path() / "res" / "extensions" / "crsqlite.so");
  ManagedState state;
  ::testing::internal::CaptureStdout();
  // The lookup accepts the directory as a found extension, so this is not the harmless case of a
  // missing one: setup fails and hands over no database.
  auto setup = install_database(state, {t.path() / "data", std::nullopt, t.path() / "res"});
  std::string out = ::testing::internal::GetCapturedStdout();
  ASSERT_FALSE(setup.ok());
  EXPECT_FALSE(setup.error().empty());
  EXPECT_FALSE(state.db);
  EXPECT_EQ(out.find("[db] cr-sqlite extension"), std::string::npos);
  // the crash hook was not installed: a panic goes to the default report only
  ::testing::internal::CaptureStderr();
  raise_panic(PanicInfo{"before setup", "y.cc", 3, 4});
  EXPECT_NE(::testing::internal::GetCapturedStderr().find("before setup"), std::string::npos);
}

TEST_F(Startup, OneInstancePerDataDirectory) {
  ManagedState first, second;
  ::testing::internal::CaptureStdout();
  ASSERT_TRUE(install_database(first, {t.path() / "data", std::nullopt, std::nullopt}).ok());
  // The second attempt comes from the same process, so the lock must refuse that too. A lock owned
  // by the process as a whole, as with fcntl's F_SETLK, would let it through.
  auto again = install_database(second, {t.path() / "data", std::nullopt, std::nullopt});
  ::testing::internal::GetCapturedStdout();
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error(), "another Corvalin is already running with this data directory");
  EXPECT_FALSE(second.db);
  ::close(first.instance_lock_fd);
}

TEST_F(Startup, SetupRemovesTheLeftoversOfKilledFileSavesAndSaysSo) {
  fs::path home = t.path() / "home";
  fs::create_directories(home / "Desktop");
  fs::create_directories(home / ".config");
  ::setenv("HOME", home.c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (home / ".config").c_str(), 1);
  // A leading dot, 16 hex digits and .part mark an unfinished save. The content is 11 bytes, the
  // size expected in the report.
  write_text(home / "Desktop" / ".00112233445566ff.part", "half a file");
  // This name ends in .part too but lacks the dot and the digits, so it must survive and stay out
  // of the count.
  write_text(home / "Desktop" / "x.part", "the user's");
  ManagedState state;
  ::testing::internal::CaptureStderr();
  auto setup = install_database(state, {t.path() / "data", std::nullopt, std::nullopt});
  std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(setup.ok()) << setup.error();
  EXPECT_NE(err.find("[shell] removed 1 unfinished file save (11 bytes) from " + (home / "Desktop").string()), std::string::npos) << err;
  EXPECT_FALSE(fs::exists(home / "Desktop" / ".00112233445566ff.part"));
  EXPECT_TRUE(fs::exists(home / "Desktop" / "x.part"));
  handle_run_event(state, RunEvent::kExit);
}

TEST_F(Startup, ExitHandlerRunsOnceAndOnlyWithADatabase) {
  ManagedState never_set_up;
  ::testing::internal::CaptureStderr();
  // Without a database the handler has nothing to finalise and must stay silent.
  handle_run_event(never_set_up, RunEvent::kExit);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");

  ManagedState state;
  ::testing::internal::CaptureStdout();
  ASSERT_TRUE(install_database(state, {t.path() / "data", std::nullopt, std::nullopt}).ok());
  ::testing::internal::GetCapturedStdout();
  ::testing::internal::CaptureStderr();
  handle_run_event(state, RunEvent::kReady);
  handle_run_event(state, RunEvent::kExit);
  handle_run_event(state, RunEvent::kExit);
  std::string err = ::testing::internal::GetCapturedStderr();
  // without the extension the finalise statement fails, once
  const std::string line = "[db] crsql_finalize error on exit: ";
  // Searching backwards from position 0 can match only at the very start, so this also shows that
  // kReady printed nothing before the line.
  ASSERT_EQ(err.rfind(line, 0), 0u) << err;
  // Starting at 1 skips the match at 0, so a report from the second kExit would be found here.
  EXPECT_EQ(err.find(line, 1), std::string::npos);
  EXPECT_NE(err.find("crsql_finalize"), std::string::npos);
  ::close(state.instance_lock_fd);
}

TEST(LargeStack, RunsOnAnEightMebibyteStack) {
  std::size_t size = 0;
  // The thread measures its own stack and writes to a local of the caller, so the call has to
  // return only after the thread is done.
  auto ran = run_on_large_stack([&] {
    pthread_attr_t attr;
    pthread_getattr_np(pthread_self(), &attr);
    pthread_attr_getstacksize(&attr, &size);
    pthread_attr_destroy(&attr);
  });
  ASSERT_TRUE(ran.ok());
  // The size may be larger than the 8388608 bytes asked for, and it stays 0 if the function never
  // ran.
  EXPECT_GE(size, 8u * 1024 * 1024);
}

TEST(LargeStack, ExceptionsBecomeTheError) {
  auto text = run_on_large_stack([] { throw std::runtime_error("malformed devUrl"); });
  ASSERT_FALSE(text.ok());
  EXPECT_EQ(text.error(), "malformed devUrl");
  // An int carries no message, unlike a std::exception, so a fixed text stands in for it.
  auto other = run_on_large_stack([] { throw 3; });
  ASSERT_FALSE(other.ok());
  EXPECT_EQ(other.error(), "unknown panic");
}

}  // namespace
}  // namespace corvalin
