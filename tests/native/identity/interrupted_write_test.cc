// The stored name and verifier under interruption: a set-up or rotation is
// killed (SIGKILL) or fails just before each of its disk steps in turn, each
// time in a process forked from one run of the command at its first disk
// step (so its key derivations run once). After every stop, the old or the new credentials unlock,
// before and after the start-up recovery, and recovery leaves no temporary
// and no pair record behind.
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <functional>
#include <map>
#include <optional>
#include <tuple>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "identity/atomic_file.h"
#include "identity/data_dir.h"
#include "identity/identity_files.h"
#include "identity/lifecycle.h"
#include "temp_data_dir.h"

namespace corvalin {
namespace {

using test::TempDataDir;

// How a branch ends, as the worker reports it to the test: killed, or the
// command's answer when it ran to its end.
enum class End : char { kKilled = 'k', kOk = 'o', kIoError = 'e', kOtherError = 'x' };

struct Stop {
  End end;
  bool reached;  // the branch got to its k-th step
};

// The step at which a branch acts (1-based), counted from the first step.
std::atomic<int> g_stop_at{0};
std::atomic<int> g_steps{0};
// The branch acts by dying (SIGKILL) or by failing the step with EIO.
bool g_kill = true;
bool g_in_branch = false;
int g_to_test = -1, g_from_test = -1;

int branch_step(const char*) {
  if (++g_steps != g_stop_at) return 0;
  if (g_kill) ::raise(SIGKILL);
  return EIO;
}

void tell(const Stop& stop) {
  const char bytes[2] = {static_cast<char>(stop.end), stop.reached ? 'r' : '-'};
  (void)!::write(g_to_test, bytes, 2);
  char go;
  (void)!::read(g_from_test, &go, 1);
}

// The worker's hook, run at the command's first disk step, after all its
// key derivations: from here, for k = 1, 2, ..., a branch process carries
// the command on and is stopped at its k-th step. After each branch the test
// examines the directory and puts it back as it was at this point.
int fork_branches(const char* step) {
  for (int k = 1; k < 100; ++k) {
    pid_t pid = ::fork();
    if (pid == 0) {
      g_in_branch = true;
      g_steps = 0;
      g_stop_at = k;
      set_write_step_hook(branch_step);
      return branch_step(step);  // this step is the branch's first
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    Stop stop{End::kKilled, true};
    if (!(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL)) {
      int code = WIFEXITED(status) ? WEXITSTATUS(status) : 0;
      stop = {static_cast<End>(code & 0x7f), (code & 0x80) != 0};
    }
    tell(stop);
    if (!stop.reached) ::_exit(0);  // the command ran to its end untouched
  }
  ::_exit(1);
}

// Runs op (which may unwind into a branch) in a worker process and calls
// examine after every branch, k = 1, 2, ..., until a branch completed
// without reaching its k-th step.
void stop_at_every_step(bool kill, const std::function<Result<void>()>& op,
                        const std::function<void(int k, const Stop&)>& examine) {
  int up[2], down[2];
  ASSERT_EQ(::pipe(up), 0);
  ASSERT_EQ(::pipe(down), 0);
  pid_t worker = ::fork();
  if (worker == 0) {
    ::close(up[0]);
    ::close(down[1]);
    g_to_test = up[1];
    g_from_test = down[0];
    g_kill = kill;
    set_write_step_hook(fork_branches);
    Result<void> r = op();
    End end = r.ok() ? End::kOk
              : r.error() == "Input/output error (os error 5)" ? End::kIoError
                                                                : End::kOtherError;
    const bool reached = g_steps >= g_stop_at;
    // A branch ends here and reports through its exit status.
    if (g_in_branch) ::_exit(static_cast<int>(end) | (reached ? 0x80 : 0));
    tell({end, false});  // no disk step at all
    ::_exit(0);
  }
  ::close(up[1]);
  ::close(down[0]);
  for (int k = 1;; ++k) {
    char bytes[2];
    ASSERT_EQ(::read(up[0], bytes, 2), 2) << "the worker ended early";
    const Stop stop{static_cast<End>(bytes[0]), bytes[1] == 'r'};
    examine(k, stop);
    ASSERT_EQ(::write(down[1], "g", 1), 1);
    if (!stop.reached) break;
  }
  int status = 0;
  EXPECT_EQ(::waitpid(worker, &status, 0), worker);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  ::close(up[0]);
  ::close(down[1]);
}

struct Credentials {
  const char* name;
  const char* password;
};
constexpr Credentials kOld{"ola", "pw"};
constexpr Credentials kNew{"kim", "pw2"};

const IdentityKeys& old_keys() {
  static const IdentityKeys keys = *derive_identity_from_password(kOld.name, kOld.password);
  return keys;
}
const IdentityKeys& new_keys() {
  static const IdentityKeys keys = *derive_identity_from_password(kNew.name, kNew.password);
  return keys;
}

// Which of the two identities a fresh run unlocks: "old", "new", "none" (no
// identity at all) or "locked out" (an identity that neither unlocks).
std::string who_unlocks() {
  IdentityState state;
  if (unlock_identity(state, kOld.password, std::nullopt).ok()) return "old";
  if (unlock_identity(state, kNew.password, std::nullopt).ok()) return "new";
  return has_identity() ? "locked out" : "none";
}

// The same answer without the derivations: unlock's own readers with the two
// known key sets. The sealed file is never rewritten, only removed, so an
// intact one is the old identity.
std::string who_unlocks_quickly(const std::optional<std::string>& sealed_file) {
  if (std::optional<std::string> stored = read_username()) {
    for (auto [name, keys, answer] : {std::tuple{kOld.name, &old_keys(), "old"},
                                      std::tuple{kNew.name, &new_keys(), "new"}}) {
      Result<bool> matches = check_verifier(*keys);
      if (*stored == name && matches.ok() && *matches) return answer;
    }
    return "locked out";
  }
  if (encrypted_key_exists()) {
    Result<Bytes> content = read_whole_file(data_dir() / kEncryptedKeyFile);
    bool intact = content.ok() && sealed_file && std::string(as_text(*content)) == *sealed_file;
    return intact ? "old" : "locked out";
  }
  return has_identity() ? "locked out" : "none";
}

// The data directory's files by name and content.
std::map<std::string, std::string> snapshot(const TempDataDir& dir) {
  std::map<std::string, std::string> files;
  for (const auto& e : std::filesystem::directory_iterator(dir.path()))
    files[e.path().filename().string()] = *dir.get(e.path().filename().string());
  return files;
}

void restore(const TempDataDir& dir, const std::map<std::string, std::string>& files) {
  for (const auto& e : std::filesystem::directory_iterator(dir.path())) std::filesystem::remove_all(e.path());
  for (const auto& [name, content] : files) dir.put(name, content);
}

struct Scenario {
  const char* name;
  // Arranges the identity files before the interrupted command.
  std::function<void()> arrange;
  // The interrupted command; the slot holds the old set when it needs one.
  std::function<Result<void>(IdentityState&)> op;
  // What the directory may answer after a stop.
  std::set<std::string> allowed;
};

std::vector<Scenario> scenarios() {
  auto setup_new = [](IdentityState& state) {
    return setup_identity(state, kNew.name, kNew.password, "Kim");
  };
  auto rotate = [](IdentityState& state) {
    Result<RotationResult> rotated = rotate_identity(state, kOld.password, kNew.name, kNew.password);
    return rotated ? Ok() : rotated.err();
  };
  auto named = [] {
    ASSERT_TRUE(write_username(kOld.name).ok());
    ASSERT_TRUE(write_verifier(old_keys()).ok());
    ASSERT_TRUE(write_display_name("Ola").ok());
  };
  auto sealed = [] { ASSERT_TRUE(save_encrypted_key(old_keys(), kOld.password).ok()); };
  return {
      {"set-up in an empty folder", [] {}, setup_new, {"none", "new"}},
      {"set-up over a named identity", named, setup_new, {"old", "new"}},
      {"rotation of a named identity", named, rotate, {"old", "new"}},
      {"rotation of a sealed identity", sealed, rotate, {"old", "new"}},
  };
}

bool has_leftovers(const TempDataDir& dir) {
  const std::string names = dir.listing();
  return names.find(".tmp-") != std::string::npos || names.find(kPendingNameFile) != std::string::npos;
}

// Checks the directory after a stop, before and after the start-up
// recovery. A quick check every time; the full unlock too for the first stop
// that gives each answer.
void expect_old_or_new(const TempDataDir& dir, const Scenario& s,
                       const std::map<std::string, std::string>& before,
                       std::set<std::string>& seen) {
  std::optional<std::string> sealed_file;
  if (auto it = before.find(kEncryptedKeyFile); it != before.end()) sealed_file = it->second;
  const std::string running = who_unlocks_quickly(sealed_file);
  EXPECT_TRUE(s.allowed.count(running)) << running << " in " << dir.listing();
  const bool first = seen.insert(running).second;
  if (first) {
    EXPECT_EQ(who_unlocks(), running);
  }
  ASSERT_TRUE(recover_identity_files(dir.path()).ok());
  EXPECT_EQ(who_unlocks_quickly(sealed_file), running) << "recovery changed the identity";
  EXPECT_FALSE(has_leftovers(dir)) << dir.listing();
}

TEST(InterruptedWrite, AKillAtAnyStepLeavesTheOldOrTheNewIdentity) {
  for (const Scenario& s : scenarios()) {
    SCOPED_TRACE(s.name);
    TempDataDir dir;
    s.arrange();
    const auto before = snapshot(dir);
    std::set<std::string> seen;
    int steps = 0;
    IdentityState state;
    **state.lock() = old_keys();
    stop_at_every_step(
        true, [&] { return s.op(state); },
        [&](int k, const Stop& stop) {
          SCOPED_TRACE("killed before step " + std::to_string(k));
          EXPECT_EQ(stop.end == End::kKilled, stop.reached);
          expect_old_or_new(dir, s, before, seen);
          if (!stop.reached) {
            EXPECT_EQ(stop.end, End::kOk);
          }
          restore(dir, before);
          steps = k;
        });
    // Both sides of the one step were reached.
    EXPECT_EQ(seen, s.allowed);
    EXPECT_GT(steps, 10);
  }
}

TEST(InterruptedWrite, AFailedStepLeavesTheOldOrTheNewIdentityWhileRunning) {
  for (const Scenario& s : scenarios()) {
    SCOPED_TRACE(s.name);
    TempDataDir dir;
    s.arrange();
    const auto before = snapshot(dir);
    std::set<std::string> seen;
    IdentityState state;
    **state.lock() = old_keys();
    stop_at_every_step(
        false, [&] { return s.op(state); },
        [&](int k, const Stop& stop) {
          SCOPED_TRACE("failing step " + std::to_string(k));
          // A command that reports success has stored the new identity; one
          // that fails reports the failed step.
          EXPECT_NE(stop.end, End::kKilled);
          EXPECT_NE(stop.end, End::kOtherError);
          if (stop.end == End::kOk) {
            EXPECT_EQ(who_unlocks_quickly(std::nullopt), "new");
          }
          // No restart in between: the running program reads what is there.
          expect_old_or_new(dir, s, before, seen);
          restore(dir, before);
        });
    EXPECT_EQ(seen, s.allowed);
  }
}

TEST(InterruptedWrite, RecoveryCompletesARecordAndRemovesOnlyIdentityTemporaries) {
  TempDataDir dir;
  IdentityState state;
  ASSERT_TRUE(setup_identity(state, kOld.name, kOld.password, "Ola").ok());
  const IdentityKeys next = *derive_identity_from_password(kNew.name, kNew.password);
  const std::string record = verifier_hex(next.verifying_key) + "\n" + kNew.name;
  dir.put(kPendingNameFile, record);
  dir.put(".username.txt.tmp-0123456789ab", "half");
  dir.put(".identity.verifier.tmp-ba9876543210", "");
  dir.put(".display_name.txt.tmp-000000000000", "x");
  // Not ours: other files, and names that only look alike.
  dir.put(".username.txt.tmp-0123", "keep");
  dir.put(".notes.tmp-0123456789ab", "keep");
  dir.put("corvalin.db", "keep");

  // The record governs before recovery already.
  EXPECT_EQ(read_username(), kNew.name);
  EXPECT_EQ(who_unlocks(), "new");
  ASSERT_TRUE(recover_identity_files(dir.path()).ok());
  EXPECT_EQ(dir.listing(),
            ".notes.tmp-0123456789ab .username.txt.tmp-0123 corvalin.db display_name.txt "
            "identity.verifier username.txt");
  EXPECT_EQ(dir.get(kUsernameFile), kNew.name);
  EXPECT_EQ(dir.get(kVerifierFile), verifier_hex(next.verifying_key));
  EXPECT_EQ(who_unlocks(), "new");
  // Nothing to do the second time, and an empty or missing folder is fine.
  EXPECT_TRUE(recover_identity_files(dir.path()).ok());
  EXPECT_TRUE(recover_identity_files(dir.path() / "missing").ok());
}

TEST(InterruptedWrite, ADamagedRecordIsDroppedAndTheTwoFilesGovern) {
  const std::string good_verifier(64, 'a');
  for (const std::string& damaged : {std::string(""), good_verifier, good_verifier + " kim",
                                     std::string(64, 'A') + "\nkim", std::string("\xff\nkim")}) {
    SCOPED_TRACE(damaged);
    TempDataDir dir;
    IdentityState state;
    ASSERT_TRUE(setup_identity(state, kOld.name, kOld.password, "Ola").ok());
    dir.put(kPendingNameFile, damaged);
    EXPECT_EQ(who_unlocks(), "old");
    ASSERT_TRUE(recover_identity_files(dir.path()).ok());
    EXPECT_FALSE(dir.has(kPendingNameFile));
    EXPECT_EQ(who_unlocks(), "old");
  }
}

TEST(InterruptedWrite, ResetRemovesARecordLeftInPlace) {
  TempDataDir dir;
  IdentityState state;
  ASSERT_TRUE(setup_identity(state, kOld.name, kOld.password, "Ola").ok());
  const IdentityKeys next = *derive_identity_from_password(kNew.name, kNew.password);
  dir.put(kPendingNameFile, verifier_hex(next.verifying_key) + "\n" + kNew.name);
  ASSERT_TRUE(reset_identity(state).ok());
  EXPECT_FALSE(has_identity());
  EXPECT_EQ(dir.listing(), "");
}

}  // namespace
}  // namespace corvalin
