// Saves in pieces against a real Desktop folder in a home of its own: the
// path checks they share with save_file, the limits, idle expiry, no
// replacement of an existing file, and nothing left behind.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>

#include "shell/chunked_save.h"
#include "shell/files.h"
#include "temp_dir.h"

namespace corvalin {
namespace {

using testing::read_text;
using testing::TempDir;
using testing::write_text;
namespace fs = std::filesystem;

// Gives each test a home with an empty Desktop, the folder saves may go to, and a sibling folder
// "outside" that must stay untouched. Tests take a save through begin, append and commit or abort,
// then look at the folders on disk to see what was really written or left. HOME is set before a
// test body runs, so the allowed folder is the temporary one and not the real user's.
class PiecedSave : public ::testing::Test {
 protected:
  void SetUp() override {
    home = t.path() / "home";
    fs::create_directories(home / ".config");
    ::setenv("HOME", home.c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (home / ".config").c_str(), 1);
    desktop = home / "Desktop";
    fs::create_directory(desktop);
    outside = t.path() / "outside";
    fs::create_directory(outside);
  }

  // Every entry, hidden ones included: a leftover temporary file is hidden.
  std::vector<std::string> entries_of(const fs::path& dir) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
    // Directory iteration has no fixed order, so sorting is what lets callers compare whole lists.
    std::sort(out.begin(), out.end());
    return out;
  }

  // Runs one save from begin to commit and returns the path it ended under, or "" if begin or
  // commit failed. It uses EXPECT because gtest's ASSERT macros need a function returning void. An
  // empty list of pieces commits without a single append.
  std::string save_whole(ChunkedSaves& saves, const std::string& path,
                         std::initializer_list<std::string> pieces) {
    auto token = saves.begin(path);
    EXPECT_TRUE(token.ok()) << token.error();
    // EXPECT_TRUE doesn't stop the function, so this return keeps a failed result from being
    // dereferenced below.
    if (!token.ok()) return "";
    for (const auto& piece : pieces) {
      auto appended = saves.append(*token, piece);
      EXPECT_TRUE(appended.ok()) << appended.error();
    }
    auto saved = saves.commit(*token);
    EXPECT_TRUE(saved.ok()) << saved.error();
    return saved.ok() ? *saved : "";
  }

  TempDir t;
  fs::path home, desktop, outside;
};

TEST_F(PiecedSave, PiecesJoinInOrderIntoAPrivateThenReadableFile) {
  ChunkedSaves saves;
  // The length is given because the leading NUL would otherwise end the literal at zero bytes. The
  // seven bytes are NUL, 0xff, 0x01, a space and "end".
  std::string binary("\0\xff\x01 end", 7);
  std::string saved = save_whole(saves, (desktop / "sub" / "a.bin").string(), {"first ", binary, ""});
  // Returned paths have their links resolved, so expectations start from the canonical Desktop in
  // case the temporary folder is itself reached through a link.
  std::string base = fs::canonical(desktop).string();
  EXPECT_EQ(saved, base + "/sub/a.bin");
  EXPECT_EQ(read_text(desktop / "sub" / "a.bin"), "first " + binary);
  struct stat st;
  ASSERT_EQ(::stat(saved.c_str(), &st), 0);
  // The finished file is readable by others, while the open temporary is 0600, so the mode has to
  // change by the time commit returns.
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  EXPECT_EQ(entries_of(desktop / "sub"), (std::vector<std::string>{"a.bin"}));
  // An empty file is a file too.
  EXPECT_EQ(save_whole(saves, (desktop / "empty").string(), {}), base + "/empty");
  EXPECT_EQ(fs::file_size(desktop / "empty"), 0u);
  EXPECT_EQ(saves.open_count(), 0u);
}

TEST_F(PiecedSave, WhileOpenTheTemporaryFileIsHiddenAndOwnerOnly) {
  ChunkedSaves saves;
  auto token = saves.begin((desktop / "x.txt").string());
  ASSERT_TRUE(token.ok());
  auto names = entries_of(desktop);
  // The single entry is the temporary: x.txt itself doesn't appear before commit.
  ASSERT_EQ(names.size(), 1u);
  EXPECT_EQ(names[0][0], '.');
  struct stat st;
  ASSERT_EQ(::stat((desktop / names[0]).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(PiecedSave, BeginRefusesWhatSaveFileRefusesAndCreatesNothing) {
  // Makes Desktop/out/sub/x.txt look inside by its text although it resolves outside, so a check
  // on the text alone would let it through.
  fs::create_directory_symlink(outside, desktop / "out");
  std::string base = fs::canonical(desktop).string();
  ChunkedSaves saves;
  struct Row { std::string path, error; };
  // The errors quote the resolved path, not the one asked for: Desktop/../x.txt is reported as
  // home/x.txt. The NUL row is built with an explicit length of 2, otherwise the string would stop
  // before the NUL and name a valid file.
  for (const Row& row : {
           Row{(outside / "x.txt").string(), "path escapes allowed directory: " + (outside / "x.txt").string()},
           Row{(desktop / ".." / "x.txt").string(), "path escapes allowed directory: " + home.string() + "/x.txt"},
           Row{(desktop / "out" / "sub" / "x.txt").string(),
               "path escapes allowed directory: " + (outside / "sub" / "x.txt").string()},
           Row{desktop.string(), "path escapes allowed directory: " + base},
           Row{(desktop / "a" / "..").string(), "path has no file name"},
           Row{(desktop / ".bashrc").string(), "refusing to write a dot-file: " + base + "/.bashrc"},
           Row{(desktop / "nul").string() + std::string("\0x", 2), "path contains a NUL byte"}}) {
    auto token = saves.begin(row.path);
    ASSERT_FALSE(token.ok()) << row.path;
    EXPECT_EQ(token.error(), row.error);
    // The file command gives the very same answer.
    auto whole = save_file(row.path, {});
    ASSERT_FALSE(whole.ok());
    EXPECT_EQ(whole.error(), row.error);
  }
  // The link made above is the sole entry, so no refused begin left a temporary or a new folder
  // behind.
  EXPECT_EQ(entries_of(desktop), (std::vector<std::string>{"out"}));
  EXPECT_TRUE(entries_of(outside).empty());
  EXPECT_EQ(saves.open_count(), 0u);
}

TEST_F(PiecedSave, AnExistingFileIsNeverReplaced) {
  write_text(desktop / "report.pdf", "old");
  write_text(desktop / "report (1).pdf", "older");
  write_text(desktop / "notes", "n");
  ChunkedSaves saves;
  std::string base = fs::canonical(desktop).string();
  // "report.pdf" and "report (1).pdf" are both taken, so the search goes on to 2.
  EXPECT_EQ(save_whole(saves, (desktop / "report.pdf").string(), {"new"}), base + "/report (2).pdf");
  EXPECT_EQ(save_whole(saves, (desktop / "notes").string(), {"m"}), base + "/notes (1)");
  EXPECT_EQ(read_text(desktop / "report.pdf"), "old");
  EXPECT_EQ(read_text(desktop / "report (1).pdf"), "older");
  EXPECT_EQ(read_text(desktop / "report (2).pdf"), "new");
  EXPECT_EQ(read_text(desktop / "notes"), "n");
  // Two saves of one name begun together end under two names.
  auto a = saves.begin((desktop / "same.txt").string());
  auto b = saves.begin((desktop / "same.txt").string());
  // Both begins succeed for the same name, since the final name is settled at commit and not
  // reserved at begin.
  ASSERT_TRUE(a.ok() && b.ok());
  ASSERT_TRUE(saves.append(*a, "A").ok());
  ASSERT_TRUE(saves.append(*b, "B").ok());
  // The second save commits first and gets the plain name; the first then finds it taken and
  // becomes "same (1).txt".
  EXPECT_EQ(*saves.commit(*b), base + "/same.txt");
  EXPECT_EQ(*saves.commit(*a), base + "/same (1).txt");
  EXPECT_EQ(read_text(desktop / "same.txt"), "B");
  EXPECT_EQ(read_text(desktop / "same (1).txt"), "A");
}

TEST_F(PiecedSave, NumberedNames) {
  struct Row { std::string name, expected; };
  // The number goes before the last dot, so "archive.tar.gz" keeps just ".gz" after it, and "a."
  // keeps its bare dot as the extension.
  for (const Row& row : {Row{"report.pdf", "report (3).pdf"}, Row{"notes", "notes (3)"},
                         Row{"archive.tar.gz", "archive.tar (3).gz"}, Row{"a.", "a (3)."}})
    EXPECT_EQ(numbered_name(row.name, 3), row.expected);
}

TEST_F(PiecedSave, AbortedAndUnknownTokensAndTheLimits) {
  ChunkedSaveLimits limits;
  // Small limits make each bound reachable by hand: two open saves, 10 bytes a file and 6 bytes a
  // piece.
  limits.max_open = 2;
  limits.max_file_bytes = 10;
  limits.max_append_bytes = 6;
  ChunkedSaves saves(limits);
  std::string path = (desktop / "f.txt").string();

  auto aborted = saves.begin(path);
  ASSERT_TRUE(aborted.ok());
  // Aborting must free the place at once, or the two begins that follow would exceed max_open.
  ASSERT_TRUE(saves.abort(*aborted).ok());

  auto big = saves.begin(path);
  auto other = saves.begin(path);
  ASSERT_TRUE(big.ok() && other.ok());
  auto third = saves.begin(path);
  ASSERT_FALSE(third.ok());
  EXPECT_EQ(third.error(), "too many saves in progress");

  struct Row { std::string token, bytes, error; };
  // An aborted token, an empty one and a well-formed unknown one get the same answer. The last row
  // uses a live token with 7 bytes against the piece limit of 6.
  for (const Row& row : {Row{*aborted, "x", "no such save in progress"},
                         Row{"", "x", "no such save in progress"},
                         Row{std::string(64, '0'), "x", "no such save in progress"},
                         Row{*big, "1234567", "piece too large"}}) {
    auto appended = saves.append(row.token, row.bytes);
    ASSERT_FALSE(appended.ok());
    EXPECT_EQ(appended.error(), row.error);
  }
  // A piece refused for its size leaves the save as it was.
  ASSERT_TRUE(saves.append(*big, "123456").ok());
  // 6 + 4 bytes reach the file limit of 10 exactly, which is still allowed; the next single byte
  // goes over.
  ASSERT_TRUE(saves.append(*big, "7890").ok());
  // Past the file limit the save is dropped whole.
  auto over = saves.append(*big, "x");
  ASSERT_FALSE(over.ok());
  EXPECT_EQ(over.error(), "file too large");
  // The append that went over already closed the save, so its token is no longer valid here.
  EXPECT_FALSE(saves.commit(*big).ok());
  EXPECT_EQ(saves.commit(*aborted).error(), "no such save in progress");
  EXPECT_EQ(saves.abort(*aborted).error(), "no such save in progress");
  // Of the three saves begun, "other" alone is still open: one was aborted and one dropped for
  // size.
  EXPECT_EQ(saves.open_count(), 1u);
  ASSERT_TRUE(saves.abort(*other).ok());
  EXPECT_TRUE(entries_of(desktop).empty());
}

TEST_F(PiecedSave, IdleSavesExpireAndFreeTheirPlace) {
  auto now = std::chrono::steady_clock::now();
  ChunkedSaveLimits limits;
  limits.max_open = 1;
  limits.idle_limit = std::chrono::minutes(10);
  // The clock is passed in and reads now by reference, so the test moves time forward without
  // sleeping. now is declared first and so outlives saves.
  ChunkedSaves saves(limits, [&] { return now; });
  auto token = saves.begin((desktop / "slow.txt").string());
  ASSERT_TRUE(token.ok());
  now += std::chrono::minutes(9);
  ASSERT_TRUE(saves.append(*token, "a").ok());  // an append keeps it alive
  now += std::chrono::minutes(9);
  // This is 18 minutes after begin but 9 after the last append, so it passes only if idle time is
  // counted from the last append.
  ASSERT_TRUE(saves.append(*token, "b").ok());
  // Exactly the limit, not past it: a save idle for the full 10 minutes has already expired.
  now += std::chrono::minutes(10);
  auto late = saves.append(*token, "c");
  ASSERT_FALSE(late.ok());
  EXPECT_EQ(late.error(), "no such save in progress");
  EXPECT_TRUE(entries_of(desktop).empty());
  // With max_open at 1, this begin works only if the expired save gave up its place.
  auto next = saves.begin((desktop / "next.txt").string());
  EXPECT_TRUE(next.ok());
}

TEST_F(PiecedSave, NothingIsLeftAtExit) {
  {
    ChunkedSaves saves;
    for (const char* name : {"a.txt", "b.txt", "c.txt"}) {
      auto token = saves.begin((desktop / name).string());
      ASSERT_TRUE(token.ok());
      ASSERT_TRUE(saves.append(*token, "partial").ok());
    }
    EXPECT_EQ(entries_of(desktop).size(), 3u);
    saves.abort_all();
    EXPECT_TRUE(entries_of(desktop).empty());
    // abort_all leaves the object usable. This save is left open on purpose, so that the
    // destructor has one to clean up.
    auto token = saves.begin((desktop / "d.txt").string());
    ASSERT_TRUE(token.ok());
  }  // the destructor is the exit path too
  EXPECT_TRUE(entries_of(desktop).empty());
}

TEST_F(PiecedSave, AFolderSwappedForALinkAfterBeginStillReceivesNothingOutside) {
  fs::create_directory(desktop / "sub");
  ChunkedSaves saves;
  auto token = saves.begin((desktop / "sub" / "x.txt").string());
  ASSERT_TRUE(token.ok());
  ASSERT_TRUE(saves.append(*token, "data").ok());
  // The folder keeps its identity under the new name while a link to outside takes the old one. A
  // commit that looked the path up again would write through that link.
  fs::rename(desktop / "sub", desktop / "moved");
  fs::create_directory_symlink(outside, desktop / "sub");
  auto saved = saves.commit(*token);
  ASSERT_TRUE(saved.ok()) << saved.error();
  EXPECT_TRUE(entries_of(outside).empty());
  // The data follows the folder that was checked at begin, wherever it has been moved.
  EXPECT_EQ(read_text(desktop / "moved" / "x.txt"), "data");
}

TEST_F(PiecedSave, NumberedNamesStayWithin255Bytes) {
  std::string e_acute = "\xC3\xA9";
  // 251 bytes plus ".txt" make 255, the longest file name common Linux file systems accept, so
  // adding a number forces the stem to shrink.
  std::string long_stem(251, 'x');
  std::string wide;
  for (int i = 0; i < 125; ++i) wide += e_acute;  // 250 bytes of two-byte characters
  struct Row { std::string name; int n; std::string expected; };
  // The stem gets what remains of 255 bytes after number and extension: " (1)" and ".txt" take 8,
  // leaving 247, while " (12)" takes one more, leaving 246. In the last row the extension alone is
  // 253 bytes, so the name is cut as a whole to 251 and " (2)" is added.
  for (const Row& row : {
           Row{long_stem + ".txt", 1, std::string(247, 'x') + " (1).txt"},
           Row{long_stem + ".txt", 12, std::string(246, 'x') + " (12).txt"},
           Row{std::string(255, 'y'), 3, std::string(251, 'y') + " (3)"},
           // Cut between whole characters: 247 bytes would split one, so 246.
           Row{wide + ".txt", 1, wide.substr(0, 246) + " (1).txt"},
           // An extension too long to keep beside the number goes with the stem.
           Row{"a." + std::string(252, 'b'), 2, ("a." + std::string(252, 'b')).substr(0, 251) + " (2)"},
       }) {
    std::string got = numbered_name(row.name, row.n);
    EXPECT_EQ(got, row.expected) << row.name.size() << "-byte name";
    EXPECT_LE(got.size(), 255u);
  }
}

TEST_F(PiecedSave, ARepeated255ByteNameIsSavedUnderANumberedNameThatFits) {
  std::string name = std::string(251, 'n') + ".bin";
  ChunkedSaves saves;
  std::string base = fs::canonical(desktop).string();
  EXPECT_EQ(save_whole(saves, (desktop / name).string(), {"first"}), base + "/" + name);
  std::string second = save_whole(saves, (desktop / name).string(), {"second"});
  // Simply adding " (1)" would give 259 bytes, which the file system would refuse, so the stem
  // drops from 251 to 247.
  EXPECT_EQ(second, base + "/" + std::string(247, 'n') + " (1).bin");
  EXPECT_EQ(read_text(second), "second");
  EXPECT_EQ(read_text(desktop / name), "first");
}

TEST_F(PiecedSave, ANameTakenByALinkOrAFolderGetsTheNextFreeNameWithoutFollowingIt) {
  write_text(outside / "secret.txt", "outside");
  write_text(desktop / "inner.txt", "inner");
  fs::create_symlink(outside / "secret.txt", desktop / "a.txt");    // a link leading out
  fs::create_symlink(desktop / "inner.txt", desktop / "b.txt");     // a link inside
  // An existence test that follows links would call this name free, because the target is missing.
  fs::create_symlink(t.path() / "nothing", desktop / "c.txt");      // a dangling link
  fs::create_directory_symlink(outside, desktop / "d.txt");         // a link to a folder outside
  fs::create_directory(desktop / "e.txt");                          // a folder
  ChunkedSaves saves;
  std::string base = fs::canonical(desktop).string();
  for (std::string stem : {"a", "b", "c", "d", "e"}) {
    std::string saved = save_whole(saves, (desktop / (stem + ".txt")).string(), {"new " + stem});
    // Each of the five names counts as taken whatever kind of entry holds it, so the save moves on
    // to number 1.
    EXPECT_EQ(saved, base + "/" + stem + " (1).txt");
    EXPECT_EQ(read_text(desktop / (stem + " (1).txt")), "new " + stem);
  }
  // Unchanged text in both link targets shows that nothing was written through the links.
  EXPECT_EQ(read_text(outside / "secret.txt"), "outside");
  EXPECT_EQ(read_text(desktop / "inner.txt"), "inner");
  EXPECT_EQ(entries_of(outside), std::vector<std::string>{"secret.txt"});
  EXPECT_TRUE(fs::is_symlink(desktop / "a.txt"));
  EXPECT_TRUE(fs::is_symlink(desktop / "c.txt"));
}

TEST_F(PiecedSave, AMissingDesktopAndItsNewSubfolderAreMadeOnTheFirstTry) {
  // fs::remove deletes a folder only when it is empty, which Desktop still is here.
  fs::remove(desktop);
  ChunkedSaves saves;
  std::string saved = save_whole(saves, (desktop / "new" / "deeper" / "a.txt").string(), {"piece"});
  // canonical throws for a path that doesn't exist, so it can be called only now that the save has
  // made Desktop again.
  EXPECT_EQ(saved, fs::canonical(desktop).string() + "/new/deeper/a.txt");
  EXPECT_EQ(read_text(desktop / "new" / "deeper" / "a.txt"), "piece");

  // Desktop now has contents, so remove_all is needed to repeat the missing-folder case with
  // save_file.
  fs::remove_all(desktop);
  std::vector<std::uint8_t> data{'o', 'k'};
  auto whole = save_file((desktop / "sub" / "b.txt").string(), data);
  ASSERT_TRUE(whole.ok()) << whole.error();
  EXPECT_EQ(read_text(desktop / "sub" / "b.txt"), "ok");
  // Still confined: a folder to make that climbs out is refused, and nothing is made outside.
  auto out = save_file((desktop / "x" / ".." / ".." / "escaped.txt").string(), data);
  EXPECT_FALSE(out.ok());
  EXPECT_FALSE(fs::exists(home / "escaped.txt"));
}

TEST_F(PiecedSave, TheStartUpSweepRemovesOnlyTheTemporaryFilesOfKilledSaves) {
  // The sweep's pattern is a dot, sixteen lowercase hex digits and ".part". The names written
  // below each miss it in one way, such as capitals, fifteen digits or no leading dot.
  const std::string mine = ".0123456789abcdef.part";
  write_text(desktop / mine, std::string(1000, 'z'));
  write_text(desktop / ".fedcba9876543210.part", "left");
  // The user's own and other hidden files stay, and so does anything not a plain file.
  for (std::string other : {"x.part", ".x.part", ".hidden", ".0123456789ABCDEF.part", ".0123456789abcde.part",
                            ".0123456789abcdef.part.txt", "0123456789abcdef.part"})
    write_text(desktop / other, "user");
  // This folder and the link after it have matching names, so their type alone must save them.
  fs::create_directory(desktop / ".aaaaaaaaaaaaaaaa.part");
  fs::create_symlink(outside / "target", desktop / ".bbbbbbbbbbbbbbbb.part");
  write_text(outside / "target", "linked");
  fs::create_directory(desktop / "sub");
  // Matches the pattern too, but lies one level down: the sweep doesn't descend into subfolders.
  write_text(desktop / "sub" / ".cccccccccccccccc.part", "below");
  // A save still open (another instance's) holds its file.
  ChunkedSaves saves;
  auto open = saves.begin((desktop / "busy.txt").string());
  ASSERT_TRUE(open.ok());
  ASSERT_TRUE(saves.append(*open, "on its way").ok());
  // Taken after begin so that the open save's temporary is in the list and is expected to survive.
  std::vector<std::string> before = entries_of(desktop);

  LeftoverSweep swept = sweep_leftover_saves(desktop.string());
  EXPECT_EQ(swept.removed, 2u);
  // 1000 bytes from the first leftover plus 4 from "left".
  EXPECT_EQ(swept.bytes, 1004u);
  std::vector<std::string> expected;
  for (const auto& name : before)
    if (name != mine && name != ".fedcba9876543210.part") expected.push_back(name);
  EXPECT_EQ(entries_of(desktop), expected);
  EXPECT_EQ(read_text(outside / "target"), "linked");
  EXPECT_EQ(read_text(desktop / "sub" / ".cccccccccccccccc.part"), "below");
  // Committing after the sweep proves that the open save's temporary kept both its name and its
  // contents.
  auto saved = saves.commit(*open);
  ASSERT_TRUE(saved.ok()) << saved.error();
  EXPECT_EQ(read_text(*saved), "on its way");
  // A folder that is not there is no error.
  EXPECT_EQ(sweep_leftover_saves((home / "nowhere").string()).removed, 0u);
}

}  // namespace
}  // namespace corvalin
