// The file commands against real directories: a fake home with its own
// user-dirs.dirs and Desktop folder, links, FIFOs and concurrent saves.
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <thread>

#include "shell/files.h"
#include "temp_dir.h"

namespace corvalin {
namespace {

using testing::read_text;
using testing::TempDir;
using testing::write_text;
namespace fs = std::filesystem;

// Runs the file commands against real temporary directories and compares contents, listings and
// exact error texts. Saving needs the Desktop fixture, which points HOME and XDG_CONFIG_HOME into
// a temporary home so that the allowed folder lies there; the other commands get a plain
// directory. A save passes through stages that have their own error texts: resolving the path,
// checking it against the allowed folder, creating folders, writing a temporary file and renaming
// it over the target. Several tests list the folder afterwards to show that nothing temporary is
// left.
std::vector<std::string> names(const std::vector<DirEntry>& entries) {
  std::vector<std::string> out;
  for (const auto& e : entries) out.push_back(e.name);
  return out;
}

// Raw readdir order without dot names, the yardstick for entries that compare equal. The directory
// must not change between this and list_directory, or the two orders could differ.
std::vector<std::string> listing_order(const std::string& dir) {
  std::vector<std::string> out;
  DIR* d = ::opendir(dir.c_str());
  while (struct dirent* e = ::readdir(d))
    if (e->d_name[0] != '.') out.push_back(e->d_name);
  ::closedir(d);
  return out;
}

TEST(ListDirectory, DirectoriesFirstThenLowerCaseNamesHiddenLeftOut) {
  TempDir t;
  fs::create_directory(t.path() / ".git");
  write_text(t.path() / "b.txt", "bb");
  write_text(t.path() / "A.txt", "a");
  fs::create_directory(t.path() / "Zeta");
  fs::create_directory(t.path() / "alpha");
  auto entries = list_directory(t.path().string());
  ASSERT_TRUE(entries.ok()) << entries.error();
  // Names compare as lower case, so alpha precedes Zeta, where plain byte order would put Zeta
  // first. Directories come ahead of the files whatever their names, and .git is gone.
  EXPECT_EQ(names(*entries), (std::vector<std::string>{"alpha", "Zeta", "A.txt", "b.txt"}));
  EXPECT_TRUE((*entries)[0].is_dir);
  // A directory reports 0, not the size the file system gives for it.
  EXPECT_EQ((*entries)[0].size, 0u);
  EXPECT_EQ((*entries)[3].size, 2u);
  EXPECT_FALSE((*entries)[3].is_dir);
  EXPECT_EQ(to_json((*entries)[3]).dump(),
            R"({"name":"b.txt","size":2,"is_dir":false,"path":")" + t / "b.txt" + R"("})");
}

TEST(ListDirectory, NamesEqualButForCaseKeepTheListingOrder) {
  TempDir t;
  write_text(t.path() / "Readme", "1");
  write_text(t.path() / "README", "2");
  write_text(t.path() / "readme", "3");
  auto entries = list_directory(t.path().string());
  ASSERT_TRUE(entries.ok());
  // All three names lower to readme, so a sort that is not stable could swap them. The expected
  // order is asked of readdir because it differs between file systems.
  EXPECT_EQ(names(*entries), listing_order(t.path().string()));
}

TEST(ListDirectory, FullUnicodeLowerCase) {
  TempDir t;
  // Compared as UTF-8 bytes of the lower case: "É" (é) after "z". A word-final
  // capital sigma lowers to ς, which sorts before σ: "ΣΑΣ" (σας) comes
  // before "σασ"; a simple per-letter mapping would tie them.
  for (const char* n : {"Ωmega", "zeta", "σασ", "Éclair", "eclair", "ΣΑΣ"})
    write_text(t.path() / n, "");
  // é is C3 A9 in UTF-8, above the 7A of z. The two sigma names share CF 83 CE B1 and part at the
  // last letter, CF 82 for ς against CF 83 for σ; ω is CF 89 and ends the list.
  auto entries = list_directory(t.path().string());
  ASSERT_TRUE(entries.ok());
  EXPECT_EQ(names(*entries),
            (std::vector<std::string>{"eclair", "zeta", "Éclair", "ΣΑΣ", "σασ", "Ωmega"}));
}

TEST(ListDirectory, LinksAreNotDirectoriesAndFifosAreListed) {
  TempDir t;
  fs::create_directory(t.path() / "real");
  // Following the link would call it a directory and sort it beside real. Judged as itself it
  // falls among the files, so real precedes link despite the alphabet.
  fs::create_directory_symlink(t.path() / "real", t.path() / "link");
  // An ordinary open for reading blocks on a FIFO without a writer, so a listing that opened its
  // entries that way would hang here.
  ASSERT_EQ(::mkfifo((t / "pipe").c_str(), 0600), 0);
  auto entries = list_directory(t.path().string());
  ASSERT_TRUE(entries.ok());
  ASSERT_EQ(names(*entries), (std::vector<std::string>{"real", "link", "pipe"}));
  EXPECT_FALSE((*entries)[1].is_dir);
  EXPECT_FALSE((*entries)[2].is_dir);
}

TEST(ListDirectory, EntryPathsJoinWithOneSeparator) {
  TempDir t;
  write_text(t.path() / "f", "");
  auto plain = list_directory(t.path().string());
  auto slashed = list_directory(t.path().string() + "/");
  ASSERT_TRUE(plain.ok() && slashed.ok());
  EXPECT_EQ((*plain)[0].path, t.path().string() + "/f");
  EXPECT_EQ((*slashed)[0].path, t.path().string() + "/f");
}

TEST(ListDirectory, InvalidUtf8NamesAreReplaced) {
  TempDir t;
  // The literal is split because b is a hex digit and would be read as part of the escape. The
  // lone FF byte is not valid UTF-8 and comes back as EF BF BD, the replacement character U+FFFD.
  write_text(t.path() / "a\xff" "b", "");
  auto entries = list_directory(t.path().string());
  ASSERT_TRUE(entries.ok());
  EXPECT_EQ((*entries)[0].name, "a\xEF\xBF\xBD" "b");
}

TEST(ListDirectory, Failures) {
  TempDir t;
  write_text(t.path() / "file", "");
  fs::create_directory(t.path() / "empty");
  struct Row { std::string path, error; };
  // The number in each text is errno: 2 for ENOENT, 20 for ENOTDIR. An empty path fails like a
  // missing one and does not mean the current directory.
  for (const Row& row : {Row{t / "missing", "failed to read directory: No such file or directory (os error 2)"},
                         Row{t / "file", "failed to read directory: Not a directory (os error 20)"},
                         Row{"", "failed to read directory: No such file or directory (os error 2)"}}) {
    auto entries = list_directory(row.path);
    ASSERT_FALSE(entries.ok()) << row.path;
    EXPECT_EQ(entries.error(), row.error);
  }
  // A directory with nothing in it is a success with no entries, distinct from the failures above.
  auto empty = list_directory(t / "empty");
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(empty->empty());
}

TEST(ReadFileChunk, Table) {
  TempDir t;
  write_text(t.path() / "abc", "abc");
  std::string big(300000, 'x');
  write_text(t.path() / "big", big);
  struct Row { std::string file; std::uint64_t offset, length; std::string expected; };
  // Asking beyond the end is no error: abc from offset 1 for 100 bytes gives bc, which is YmM=,
  // and from 3 or 1000 it gives empty text. The last row gets the single x left at offset 299999.
  for (const Row& row : {Row{"abc", 0, 3, "YWJj"}, Row{"abc", 0, 1, "YQ=="}, Row{"abc", 1, 100, "YmM="},
                         Row{"abc", 0, 0, ""}, Row{"abc", 3, 10, ""}, Row{"abc", 1000, 10, ""},
                         Row{"big", 299999, 65536, "eA=="}}) {
    auto chunk = read_file_chunk(t / row.file, row.offset, row.length);
    ASSERT_TRUE(chunk.ok()) << chunk.error();
    EXPECT_EQ(*chunk, row.expected) << row.file << " " << row.offset << " " << row.length;
  }
  // A request for a million bytes is cut to less than the file's 300000: 349528 characters are
  // 87382 groups of four, which is what 262144 bytes encode to.
  auto capped = read_file_chunk(t / "big", 0, 1000000);
  ASSERT_TRUE(capped.ok());
  EXPECT_EQ(capped->size(), 349528u);
}

TEST(ReadFileChunk, Failures) {
  TempDir t;
  write_text(t.path() / "abc", "abc");
  fs::create_directory(t.path() / "dir");
  ASSERT_EQ(::mkfifo((t / "pipe").c_str(), 0600), 0);
  struct Row { std::string path; std::uint64_t offset; std::string error; };
  // Each text names the step that failed. A directory can be opened but not read, a FIFO fails at
  // the seek even for offset 0, and 1 << 63 is one more than a signed 64-bit file offset can hold.
  for (const Row& row : {
           Row{t / "missing", 0, "failed to open file: No such file or directory (os error 2)"},
           Row{t / "dir", 0, "failed to read: Is a directory (os error 21)"},
           // a FIFO with no writer neither blocks the open nor the read
           Row{t / "pipe", 0, "failed to seek: Illegal seek (os error 29)"},
           Row{t / "abc", 1ull << 63, "failed to seek: Invalid argument (os error 22)"}}) {
    auto chunk = read_file_chunk(row.path, row.offset, 10);
    ASSERT_FALSE(chunk.ok()) << row.path;
    EXPECT_EQ(chunk.error(), row.error);
  }
}

TEST(Base64, Rfc4648Vectors) {
  // The pair FF FE encodes with slashes, which shows the standard alphabet and not the URL
  // variant.
  const std::pair<std::string, std::string> vectors[] = {
      {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"}, {"\xff\xfe", "//4="}};
  for (const auto& [in, out] : vectors)
    EXPECT_EQ(base64_encode(reinterpret_cast<const std::uint8_t*>(in.data()), in.size()), out);
}

// Only the last extension is replaced, and a name without one gets .tmp appended. A name already
// ending in .tmp maps to itself, so target and temporary name can coincide in a save.
TEST(TempName, ReplacesTheExtension) {
  EXPECT_EQ(temp_name_for("photo.jpg"), "photo.tmp");
  EXPECT_EQ(temp_name_for("archive.tar.gz"), "archive.tar.tmp");
  EXPECT_EQ(temp_name_for("notes"), "notes.tmp");
  EXPECT_EQ(temp_name_for("photo.tmp"), "photo.tmp");
}

// A home of its own: HOME, XDG_CONFIG_HOME and the Desktop folder in it.
class Desktop : public ::testing::Test {
 protected:
  // The variables belong to the whole process, so each test sets them again to point at its own
  // home.
  void SetUp() override {
    home = t.path() / "home";
    fs::create_directories(home / ".config");
    ::setenv("HOME", home.c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (home / ".config").c_str(), 1);
    // A folder not called Desktop shows that the name is taken from this file. The remark and the
    // download entry ahead of it have to be passed over.
    write_text(home / ".config" / "user-dirs.dirs",
               "# written by xdg-user-dirs-update\nXDG_DOWNLOAD_DIR=\"$HOME/Downloads\"\n"
               "XDG_DESKTOP_DIR=\"$HOME/Schreibtisch\"\n");
    desktop = home / "Schreibtisch";
    fs::create_directory(desktop);
    outside = t.path() / "outside";
    fs::create_directory(outside);
  }

  // Sorted, since directory_iterator promises no order. Dot names are included, so a hidden
  // leftover would show too.
  std::vector<std::string> entries_of(const fs::path& dir) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }

  std::vector<std::uint8_t> bytes(const std::string& s) { return {s.begin(), s.end()}; }

  TempDir t;
  fs::path home, desktop, outside;
};

TEST_F(Desktop, DownloadsDirFollowsUserDirs) {
  auto dir = get_downloads_dir();
  ASSERT_TRUE(dir.ok());
  // The command answers the desktop folder, although the file also has an entry for downloads.
  EXPECT_EQ(*dir, desktop.string());
  EXPECT_EQ(*get_downloads_dir(), *dir);
  struct Row { std::string file, expected; };
  // An entry equal to $HOME, with or without a slash, counts as none and gives the default
  // Desktop; so do a relative path and an empty file. An absolute path is taken as it stands.
  for (const Row& row : {Row{"XDG_DESKTOP_DIR=\"$HOME\"\n", home.string() + "/Desktop"},
                         Row{"XDG_DESKTOP_DIR=\"$HOME/\"\n", home.string() + "/Desktop"},
                         Row{"XDG_DESKTOP_DIR=\"/srv/desk\"\n", "/srv/desk"},
                         Row{"XDG_DESKTOP_DIR=\"relative\"\n", home.string() + "/Desktop"},
                         Row{"", home.string() + "/Desktop"}}) {
    // The file is rewritten between calls in one process, so an answer remembered from an earlier
    // call would fail here.
    write_text(home / ".config" / "user-dirs.dirs", row.file);
    EXPECT_EQ(*get_downloads_dir(), row.expected) << row.file;
  }
}

TEST_F(Desktop, SavesReplacesAndCreatesSubfolders) {
  std::string target = (desktop / "photo.jpg").string();
  ASSERT_TRUE(save_file(target, bytes("first")).ok());
  EXPECT_EQ(read_text(target), "first");
  ASSERT_TRUE(save_file(target, bytes("second")).ok());
  EXPECT_EQ(read_text(target), "second");
  ASSERT_TRUE(save_file((desktop / "empty.bin").string(), {}).ok());
  EXPECT_EQ(fs::file_size(desktop / "empty.bin"), 0u);
  std::string deep = (desktop / "new" / "deeper" / "notes").string();
  ASSERT_TRUE(save_file(deep, bytes("n")).ok());
  EXPECT_EQ(read_text(deep), "n");
  // The whole listing is compared, so a temporary file left by one of the four saves would show.
  EXPECT_EQ(entries_of(desktop), (std::vector<std::string>{"empty.bin", "new", "photo.jpg"}));
  struct stat st;
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0111, 0u);  // never executable
}

TEST_F(Desktop, CreatesAMissingDesktopFolder) {
  // A missing folder has no canonical path to check against, yet the save must succeed and create
  // it.
  fs::remove(desktop);
  ASSERT_TRUE(save_file((desktop / "a.txt").string(), bytes("a")).ok());
  EXPECT_EQ(read_text(desktop / "a.txt"), "a");
}

TEST_F(Desktop, RefusalsCreateNothing) {
  fs::create_directory_symlink(outside, desktop / "out");
  write_text(outside / "secret.txt", "keep");
  fs::create_symlink(outside / "secret.txt", desktop / "innocent.txt");
  std::string base = fs::canonical(desktop).string();
  struct Row { std::string path, error; };
  // The part that exists is resolved, links included, and the missing rest is added as written:
  // out/x.txt becomes outside/x.txt, while new/../../x.txt keeps its dots because new does not
  // exist. Dots in the missing part are refused even where they would stay inside, as in
  // new/./x.txt. The NUL row gets its zero byte from the appended two-character string, since the
  // literal before it ends at its own NUL when taken as a path.
  for (const Row& row : {
           Row{(outside / "x.txt").string(), "path escapes allowed directory: " + (outside / "x.txt").string()},
           Row{(desktop / ".." / "x.txt").string(), "path escapes allowed directory: " + home.string() + "/x.txt"},
           Row{(desktop / "out" / "x.txt").string(),
               "path escapes allowed directory: " + (outside / "x.txt").string()},
           Row{(desktop / "out" / "sub" / "x.txt").string(),
               "path escapes allowed directory: " + (outside / "sub" / "x.txt").string()},
           Row{(desktop / "innocent.txt").string(),
               "path escapes allowed directory: " + (outside / "secret.txt").string()},
           Row{(desktop / "new" / ".." / ".." / "x.txt").string(),
               "path escapes allowed directory: " + base + "/new/../../x.txt"},
           Row{(desktop / "new" / "." / "x.txt").string(),
               "path escapes allowed directory: " + base + "/new/./x.txt"},
           Row{desktop.string(), "path escapes allowed directory: " + base},
           Row{"/", "path escapes allowed directory: /"},
           Row{(desktop / "a" / "..").string(), "path has no file name"},
           Row{(desktop / ".bashrc").string(), "refusing to write a dot-file: " + base + "/.bashrc"},
           Row{(desktop / "sub" / ".hidden").string(), "refusing to write a dot-file: " + base + "/sub/.hidden"},
           Row{(desktop / "nul\0.txt").string() + std::string("\0x", 2), "path contains a NUL byte"},
           Row{(t.path() / "nowhere" / "x").string(),
               "path escapes allowed directory: " + (t.path() / "nowhere" / "x").string()}}) {
    auto saved = save_file(row.path, bytes("data"));
    ASSERT_FALSE(saved.ok()) << row.path;
    EXPECT_EQ(saved.error(), row.error);
  }
  // Checked once after all rows: had a refused path created its parents, new or sub would appear
  // here.
  EXPECT_EQ(entries_of(desktop), (std::vector<std::string>{"innocent.txt", "out"}));
  EXPECT_EQ(entries_of(outside), (std::vector<std::string>{"secret.txt"}));
  EXPECT_EQ(read_text(outside / "secret.txt"), "keep");
}

TEST_F(Desktop, RelativePathsWithoutAnExistingAncestor) {
  // Taken from the working directory, where this folder must not exist. The empty path below fails
  // with another text, as it has no parent at all.
  auto saved = save_file("no-such-dir/x.txt", bytes("x"));
  ASSERT_FALSE(saved.ok());
  EXPECT_EQ(saved.error(), "failed to canonicalize parent: No such file or directory (os error 2)");
  auto root = save_file("", bytes("x"));
  ASSERT_FALSE(root.ok());
  EXPECT_EQ(root.error(), "path has no parent directory");
}

TEST_F(Desktop, ADirectoryTargetFailsAtTheRenameAndLeavesNoTemporaryFile) {
  fs::create_directory(desktop / "folder.d");
  // The path passes the checks and the temporary file is made; only the rename refuses to put a
  // file over a directory, and the temporary file must then be removed.
  auto saved = save_file((desktop / "folder.d").string(), bytes("x"));
  ASSERT_FALSE(saved.ok());
  EXPECT_EQ(saved.error(), "failed to rename temp file: Is a directory (os error 21)");
  EXPECT_EQ(entries_of(desktop), (std::vector<std::string>{"folder.d"}));
}

TEST_F(Desktop, APrePlacedEntryAtTheTemporaryNameIsLeftAlone) {
  write_text(outside / "victim", "untouched");
  // report.tmp is what temp_name_for gives for report.pdf. Opening it for plain writing would
  // follow the link and overwrite victim, so the save has to leave it and use another name.
  fs::create_symlink(outside / "victim", desktop / "report.tmp");
  ASSERT_TRUE(save_file((desktop / "report.pdf").string(), bytes("pdf")).ok());
  EXPECT_EQ(read_text(desktop / "report.pdf"), "pdf");
  EXPECT_TRUE(fs::is_symlink(desktop / "report.tmp"));
  EXPECT_EQ(read_text(outside / "victim"), "untouched");
  EXPECT_EQ(entries_of(desktop), (std::vector<std::string>{"report.pdf", "report.tmp"}));
}

TEST_F(Desktop, ATargetNamedLikeItsTemporaryFile) {
  // temp_name_for maps cache.tmp to itself, and the save must still end with one complete file
  // under that name.
  ASSERT_TRUE(save_file((desktop / "cache.tmp").string(), bytes("c")).ok());
  EXPECT_EQ(read_text(desktop / "cache.tmp"), "c");
  EXPECT_EQ(entries_of(desktop), (std::vector<std::string>{"cache.tmp"}));
}

TEST_F(Desktop, AFifoTargetIsReplacedWithoutBlocking) {
  // Opening a FIFO for writing blocks until a reader comes, whereas a rename puts the new file in
  // its place without opening it.
  ASSERT_EQ(::mkfifo((desktop / "pipe.dat").c_str(), 0600), 0);
  ASSERT_TRUE(save_file((desktop / "pipe.dat").string(), bytes("now a file")).ok());
  EXPECT_TRUE(fs::is_regular_file(desktop / "pipe.dat"));
  EXPECT_EQ(read_text(desktop / "pipe.dat"), "now a file");
}

TEST_F(Desktop, ALinkInsideToAFileInsideWritesTheLinkedFile) {
  write_text(desktop / "real.txt", "old");
  fs::create_symlink(desktop / "real.txt", desktop / "alias.txt");
  // The link is resolved before the write, so the content lands in real.txt. Renaming over the
  // path as given would turn alias.txt into a file and leave real.txt with the old text.
  ASSERT_TRUE(save_file((desktop / "alias.txt").string(), bytes("new")).ok());
  EXPECT_EQ(read_text(desktop / "real.txt"), "new");
  EXPECT_TRUE(fs::is_symlink(desktop / "alias.txt"));
}

TEST_F(Desktop, ConcurrentSavesToOneTargetNeverMixAndLeaveNoTemporaryFiles) {
  std::string target = (desktop / "shared.bin").string();
  // Different letters and lengths, so a mixed or cut file would equal neither string.
  std::string a(200000, 'a'), b(150000, 'b');
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  // Eight threads of 20 saves make 160; odd threads write a, even ones b. Which save comes last is
  // open, so either content is accepted below.
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&, i] {
      for (int k = 0; k < 20; ++k)
        if (!save_file(target, bytes(i % 2 ? a : b)).ok()) ++failures;
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures, 0);
  std::string final_text = read_text(target);
  EXPECT_TRUE(final_text == a || final_text == b);
  EXPECT_EQ(entries_of(desktop), (std::vector<std::string>{"shared.bin"}));
}

TEST_F(Desktop, AReadOnlyFolderFailsAtTheTemporaryFile) {
  // Permission bits do not hold root back, so the saves below would succeed.
  if (::geteuid() == 0) GTEST_SKIP() << "root writes into read-only folders";
  fs::create_directory(desktop / "locked");
  ::chmod((desktop / "locked").c_str(), 0500);
  // Mode 0500 allows entering and listing but no new names. A file directly in the folder fails
  // when its temporary file is made; one in a missing subfolder fails earlier, when that subfolder
  // is made.
  auto saved = save_file((desktop / "locked" / "x.txt").string(), bytes("x"));
  ASSERT_FALSE(saved.ok());
  EXPECT_EQ(saved.error(), "failed to create temp file: Permission denied (os error 13)");
  auto nested = save_file((desktop / "locked" / "sub" / "x.txt").string(), bytes("x"));
  ASSERT_FALSE(nested.ok());
  EXPECT_EQ(nested.error(), "failed to create dirs: Permission denied (os error 13)");
}

}  // namespace
}  // namespace corvalin
