// The updater against real files: minisign keys and signatures made by the
// minisign program, packages written here (so that a link or a "../" entry
// can be put in), an installed layout in a temporary folder. Every failure
// must leave `current` where it was and no staging folder behind.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "host/minisign.h"
#include "host/plugins.h"
#include "host/updater.h"

namespace corvalin {
namespace {

namespace fs = std::filesystem;

// A file that cannot be opened reads as an empty string, so a comparison with expected content
// also fails when the file is missing.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Creates the parent folders and replaces an existing file. The inner block closes the stream, so
// the bytes are written out before the mode changes; chmod sets the exact mode whatever the umask
// is.
void write_file(const fs::path& path, const std::string& bytes, mode_t mode = 0644) {
  fs::create_directories(path.parent_path());
  { std::ofstream(path, std::ios::binary) << bytes; }
  ::chmod(path.c_str(), mode);
}

int run(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()); }

// Quotes a path for the shell. A quote inside the path is not escaped, so this suits only paths
// like the ones built here under /tmp.
std::string quote(const fs::path& p) { return "'" + p.string() + "'"; }

// Three bytes become four characters; one left-over byte gives two characters and "==", two give
// three and "=". For "hi", n is 0x686900, whose six-bit groups 26, 6 and 36 make "aGk=". The casts
// to unsigned char keep bytes above 127 from being sign-extended into the other groups.
std::string base64(const std::string& in) {
  static const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::size_t i = 0;
  // Written as i + 2 < size because size() - 2 would wrap round for inputs shorter than two bytes.
  for (; i + 2 < in.size(); i += 3) {
    unsigned n = (unsigned char)in[i] << 16 | (unsigned char)in[i + 1] << 8 | (unsigned char)in[i + 2];
    for (int k = 3; k >= 0; --k) out += alphabet[(n >> (6 * k)) & 63];
  }
  if (i + 1 == in.size()) {
    unsigned n = (unsigned char)in[i] << 16;
    out += alphabet[n >> 18];
    out += alphabet[(n >> 12) & 63];
    out += "==";
  } else if (i + 2 == in.size()) {
    unsigned n = (unsigned char)in[i] << 16 | (unsigned char)in[i + 1] << 8;
    out += alphabet[n >> 18];
    out += alphabet[(n >> 12) & 63];
    out += alphabet[(n >> 6) & 63];
    out += '=';
  }
  return out;
}

// One tar entry: '0' a file, '5' a folder, '2' a symbolic link.
struct Entry {
  std::string name;
  // Goes into the header unchanged, so '1' (a hard link) and '3' (a character device) can be made
  // as well.
  char type = '0';
  std::string content;
  unsigned mode = 0644;
  // The target of a link; left empty for files and folders.
  std::string link;
};

// Builds a ustar archive in memory: a 512-byte header per entry, then a file's content padded to
// whole blocks. Names, types and link targets are not checked, which is what lets the tests make
// archives that an ordinary tar program would avoid.
std::string tar_of(const std::vector<Entry>& entries) {
  std::string out;
  for (const Entry& e : entries) {
    char h[512] = {};
    // snprintf cuts a name to 99 characters and ends it with a zero byte.
    std::snprintf(h, 100, "%s", e.name.c_str());
    std::snprintf(h + 100, 8, "%07o", e.mode);
    std::snprintf(h + 108, 8, "%07o", 0);
    std::snprintf(h + 116, 8, "%07o", 0);
    // Only a file has content after its header. A size on a folder or a link could make a reader
    // take the next header for data.
    std::snprintf(h + 124, 12, "%011o", e.type == '0' ? static_cast<unsigned>(e.content.size()) : 0u);
    std::snprintf(h + 136, 12, "%011o", 0);
    // The checksum is defined over the header with its own field filled with blanks, so they must
    // be in place before the sum is taken.
    std::memset(h + 148, ' ', 8);
    h[156] = e.type;
    std::snprintf(h + 157, 100, "%s", e.link.c_str());
    // The literal is split because "\000" in one piece would be read as a single octal escape. The
    // eight bytes are the magic with its zero byte, then the version "00".
    std::memcpy(h + 257, "ustar\0" "00", 8);
    unsigned sum = 0;
    for (unsigned char c : h) sum += c;
    // Writes six octal digits and a zero byte over the first seven blanks. The eighth blank stays,
    // which is the usual form of this field. The largest possible sum, 512 * 255, still fits in
    // six digits.
    std::snprintf(h + 148, 8, "%06o", sum);
    out.append(h, 512);
    if (e.type == '0') {
      out += e.content;
      // A content of 20 bytes gets 492 zero bytes. The outer remainder makes the padding 0, not
      // 512, when the content already fills whole blocks.
      out.append((512 - e.content.size() % 512) % 512, '\0');
    }
  }
  // Two zero blocks mark the end of the archive.
  out.append(1024, '\0');
  return out;
}

// The assertion leaves only this function when the file cannot be opened; the caller goes on and
// fails later. gzclose writes the remaining data and the trailer, so the file is complete only
// after it.
void write_gzip(const fs::path& path, const std::string& bytes) {
  gzFile f = gzopen(path.c_str(), "wb");
  ASSERT_NE(f, nullptr);
  gzwrite(f, bytes.data(), static_cast<unsigned>(bytes.size()));
  gzclose(f);
}

// A shell script plays the program. It answers --version with the given text, so a package can
// hold a program that reports a version other than the one offered.
std::string version_script(const std::string& answer) {
  return "#!/bin/sh\n[ \"$1\" = --version ] && echo 'corvalin " + answer + "'\n";
}

// The smallest package the tests install: a folder, the program and a library inside the folder.
// `reported` is what the program says of itself, independent of the version in the offer.
std::vector<Entry> program_entries(const std::string& reported) {
  return {{"extensions", '5', "", 0755},
          {"corvalin", '0', version_script(reported), 0755},
          {"extensions/crsqlite.so", '0', "not really a library", 0644}};
}

// Serves URLs from files, in small pieces so that the size cap is met mid-way.
struct FileServer {
  // Keyed by the full URL and looked up at each fetch, so a test can replace or remove a file
  // after the fetcher was handed out.
  std::map<std::string, fs::path> files;
  // Records a URL before it is looked up, so requests that end in a 404 count too. An empty list
  // proves that nothing was requested.
  std::vector<std::string> asked;
  std::function<void()> during;  // runs after the first piece of a package

  // The returned function keeps a pointer to this object, which must outlive it. The fetch limits
  // are ignored: no deadline or floor speed applies here.
  Fetcher fetcher() {
    return [this](const std::string& url, const BodySink& sink, const FetchLimits&) -> Result<void> {
      asked.push_back(url);
      auto it = files.find(url);
      if (it == files.end()) return Err("the update server answered HTTP 404");
      std::string body = read_file(it->second);
      // A body of 2500 bytes reaches the sink as 1000, 1000 and 500. An error from the sink ends
      // the transfer at that piece and becomes the result of the fetch.
      for (std::size_t at = 0; at < body.size(); at += 1000) {
        if (auto r = sink(body.data() + at, std::min<std::size_t>(1000, body.size() - at)); !r.ok())
          return r;
        if (at == 0 && during) during();
      }
      return {};
    };
  }
};

// Only a key into FileServer::files; no connection is made to this host.
constexpr const char* kManifestUrl = "https://releases.test/releases/latest.json";
constexpr const char* kPackageUrl = "https://releases.test/corvalin-0.6.0.tar.gz";

// Gives each test its own installed 0.5.0 with a `current` link and two key pairs. The settings
// trust key a; key b signs what must be refused. package() makes a signed archive and its offer,
// and install() runs the updater on that offer.
class UpdaterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(run("command -v minisign"), 0) << "minisign is needed (scripts/setup installs it)";
    char pattern[] = "/tmp/corvalin_updater_XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    root_ = pattern;
    ::chmod(root_.c_str(), 0755);
    keys_ = root_ / "keys";
    fs::create_directories(keys_);
    // -W makes a key without a password, so that signing in package() does not stop to ask for
    // one.
    ASSERT_EQ(run("minisign -G -W -p " + quote(keys_ / "a.pub") + " -s " + quote(keys_ / "a.key")), 0);
    ASSERT_EQ(run("minisign -G -W -p " + quote(keys_ / "b.pub") + " -s " + quote(keys_ / "b.key")), 0);
    prefix_ = root_ / "prefix";
    write_file(prefix_ / "versions" / "0.5.0" / "corvalin", version_script("0.5.0"), 0755);
    // The link is relative to the prefix, and the tests compare its text, not the folder it leads
    // to.
    fs::create_symlink("versions/0.5.0", prefix_ / "current");
    ::chmod(prefix_.c_str(), 0755);
    ::chmod((prefix_ / "versions").c_str(), 0755);

    settings_.endpoint = kManifestUrl;
    // The configuration holds the base64 text of the key file.
    settings_.pubkey = base64(read_file(keys_ / "a.pub"));
    settings_.current_version = "0.5.0";
    settings_.platform = update_platform();
    settings_.prefix = prefix_;
  }

  void TearDown() override {
    std::error_code ec;
    // A prefix that is still read-only would keep its entries from being removed. Errors are
    // ignored so that a setup that stopped early can be cleaned up too.
    fs::permissions(prefix_, fs::perms::owner_all, fs::perm_options::add, ec);
    fs::remove_all(root_, ec);
  }

  // A package of `entries`, signed with `key` under `comment`; the offer for it.
  UpdateOffer package(const std::vector<Entry>& entries, const std::string& key = "a",
                      std::string comment = "", const std::string& flags = "") {
    // The counter gives each package of a test a file of its own, while the URL below points at
    // the latest one.
    fs::path file = root_ / ("package" + std::to_string(++packages_) + ".tar.gz");
    write_gzip(file, tar_of(entries));
    // The trusted comment names the version and platform that the install compares with the offer.
    // A caller who passes a comment must supply both for the signature to be accepted.
    if (comment.empty()) comment = "timestamp:1 version:0.6.0 platform:" + std::string(update_platform());
    fs::path sig = file.string() + ".minisig";
    // EXPECT, because ASSERT cannot be used in a function that returns a value.
    EXPECT_EQ(run("minisign -S " + flags + " -s " + quote(keys_ / (key + ".key")) + " -m " + quote(file) +
                  " -x " + quote(sig) + " -t '" + comment + "'"),
              0);
    server_.files[kPackageUrl] = file;
    UpdateOffer offer;
    // The offer says 0.6.0 whatever the entries or the comment say; cases that need a mismatch
    // change one side.
    offer.version = "0.6.0";
    offer.current_version = "0.5.0";
    offer.url = kPackageUrl;
    // The size of the compressed file, as it is transferred, not of its contents.
    offer.size = fs::file_size(file);
    offer.signature = read_file(sig);
    return offer;
  }

  // Has a meaning only after package(), which sets the entry; before that the lookup would add an
  // empty path.
  fs::path package_file() { return server_.files[kPackageUrl]; }

  Result<void> install(const UpdateOffer& offer) {
    return install_update(settings_, offer, server_.fetcher());
  }

  // The link still names the old version, no folder for the new one exists, and the prefix holds
  // nothing but the expected names. The lock file is allowed because an install may leave it
  // behind.
  void expect_installation_unchanged() {
    EXPECT_EQ(fs::read_symlink(prefix_ / "current"), "versions/0.5.0");
    EXPECT_FALSE(fs::exists(prefix_ / "versions" / "0.6.0"));
    // Listing the folder catches staging folders and temporary links under whatever name they
    // have.
    for (const auto& entry : fs::directory_iterator(prefix_)) {
      std::string name = entry.path().filename().string();
      EXPECT_TRUE(name == "versions" || name == "current" || name == ".install-lock") << name;
    }
  }

  fs::path root_, keys_, prefix_;
  UpdaterSettings settings_;
  FileServer server_;
  int packages_ = 0;
};

TEST_F(UpdaterTest, InstallsAVerifiedPackageAndSwitchesCurrent) {
  UpdateOffer offer = package(program_entries("0.6.0"));
  // The second install(offer) runs only when the first has failed, since the message is evaluated
  // only then.
  ASSERT_TRUE(install(offer).ok()) << install(offer).error();
  EXPECT_EQ(fs::read_symlink(prefix_ / "current"), "versions/0.6.0");
  fs::path program = prefix_ / "current" / "corvalin";
  EXPECT_EQ(read_file(program), version_script("0.6.0"));
  // Exactly 0755, the mode in the program's tar entry.
  EXPECT_TRUE(fs::status(program).permissions() == (fs::perms::owner_all | fs::perms::group_read |
                                                      fs::perms::group_exec | fs::perms::others_read |
                                                      fs::perms::others_exec));
  EXPECT_EQ(read_file(prefix_ / "current" / "extensions" / "crsqlite.so"), "not really a library");
  // The old version stays whole: the running program's files are not touched.
  EXPECT_EQ(read_file(prefix_ / "versions" / "0.5.0" / "corvalin"), version_script("0.5.0"));
  // rfind with position 0 returns 0 only for a name that begins with the prefix, so this says that
  // no staging folder is left.
  for (const auto& entry : fs::directory_iterator(prefix_))
    EXPECT_NE(entry.path().filename().string().rfind(".staging-", 0), 0u);
  // A restart of the running (old) program runs the new one.
  EXPECT_EQ(restart_program(prefix_ / "versions" / "0.5.0"), prefix_ / "current" / "corvalin");
}

TEST_F(UpdaterTest, EveryFailureLeavesTheInstallationAsItWas) {
  std::string platform = update_platform();
  struct Case {
    const char* what;
    // A function and not a finished offer, because the package is served under one URL: it has to
    // be made just before its install, or a later case would have replaced it. It also restores
    // what an earlier case removed from the server.
    std::function<UpdateOffer()> make;
    const char* error;
  };
  std::vector<Case> cases = {
      {"a version not newer",
       [&] {
         // The program and the trusted comment say 0.5.0 as well, so the comparison with the
         // current version is the only thing left to refuse it.
         auto o = package(program_entries("0.5.0"), "a", "version:0.5.0 platform:" + platform);
         o.version = "0.5.0";
         return o;
       },
       "the update 0.5.0 is not newer than 0.5.0"},
      {"one flipped byte in the package",
       [&] {
         auto o = package(program_entries("0.6.0"));
         std::string bytes = read_file(package_file());
         bytes[bytes.size() / 2] ^= 0x01;
         // Changed after signing and with the length kept, so the signature fails and not the size
         // check.
         write_file(package_file(), bytes);
         return o;
       },
       "the update's signature does not verify"},
      {"another key", [&] { return package(program_entries("0.6.0"), "b"); },
       "the update is signed with another key"},
      {"no signature",
       [&] {
         auto o = package(program_entries("0.6.0"));
         o.signature = "";
         return o;
       },
       "the update is not signed"},
      {"a legacy signature", [&] { return package(program_entries("0.6.0"), "a", "", "-l"); },
       "the update's signature is in the legacy format"},
      {"a trusted comment of another version",
       [&] { return package(program_entries("0.6.0"), "a", "version:0.5.9 platform:" + platform); },
       "the update's signature is for another version or platform"},
      {"a trusted comment of another platform",
       [&] { return package(program_entries("0.6.0"), "a", "version:0.6.0 platform:windows-x86_64"); },
       "the update's signature is for another version or platform"},
      {"an edited trusted comment",
       [&] {
         auto o = package(program_entries("0.6.0"), "a", "version:0.5.9 platform:" + platform);
         std::size_t at = o.signature.find("version:0.5.9");
         // 13 is the length of "version:0.5.9". The text now names the right version, but a
         // minisign signature also covers its trusted comment, so the edit is noticed.
         o.signature.replace(at, 13, "version:0.6.0");
         return o;
       },
       "the update's signature does not verify"},
      {"an entry ../x",
       [&] {
         // Signed with the accepted key, like the other packages with bad entries: a good
         // signature does not excuse the paths inside.
         auto entries = program_entries("0.6.0");
         entries.push_back({"../x", '0', "outside"});
         return package(entries);
       },
       "the update package holds a path outside its folder: ../x"},
      {"an entry a/../../x",
       [&] {
         auto entries = program_entries("0.6.0");
         // Starts in a folder the package really has and then climbs out of it: extensions/../../x
         // comes to ../x. A test for a leading ".." alone would let it through.
         entries.push_back({"extensions/../../x", '0', "outside"});
         return package(entries);
       },
       "the update package holds a path outside its folder"},
      {"an absolute entry",
       [&] {
         auto entries = program_entries("0.6.0");
         entries.push_back({"/tmp/x", '0', "outside"});
         return package(entries);
       },
       "the update package holds an absolute path: /tmp/x"},
      {"a symbolic link",
       [&] {
         auto entries = program_entries("0.6.0");
         entries.push_back({"lib", '2', "", 0777, "/etc"});
         return package(entries);
       },
       "the update package holds a link: lib"},
      {"a hard link",
       [&] {
         auto entries = program_entries("0.6.0");
         // The target is a file of the package itself; a link is refused even when it stays
         // inside.
         entries.push_back({"other", '1', "", 0644, "corvalin"});
         return package(entries);
       },
       "the update package holds a link: other"},
      {"a device",
       [&] {
         auto entries = program_entries("0.6.0");
         entries.push_back({"null", '3'});
         return package(entries);
       },
       "neither a file nor a folder: null"},
      {"a declared size under the real one",
       [&] {
         auto o = package(program_entries("0.6.0"));
         // The transfer passes the declared size with its last piece, so this is found while data
         // is still arriving.
         o.size -= 1;
         return o;
       },
       "the update package is larger than its declared size"},
      {"a declared size over the real one",
       [&] {
         auto o = package(program_entries("0.6.0"));
         // One byte short can be known only once the transfer has ended.
         o.size += 1;
         return o;
       },
       "the update package is smaller than its declared size"},
      {"a plain http package",
       [&] {
         auto o = package(program_entries("0.6.0"));
         // The signature still fits the package, so the scheme of the URL alone decides.
         o.url = "http://releases.test/corvalin-0.6.0.tar.gz";
         return o;
       },
       "updates are fetched over https only"},
      {"a program that reports another version",
       [&] { return package(program_entries("0.6.1")); },
       "the new program does not report version 0.6.0 (it reports \"corvalin 0.6.1\")"},
      {"no program",
       [&] { return package({{"extensions/crsqlite.so", '0', "x"}}); },
       "the update package holds no program"},
      {"a download cut short",
       [&] {
         auto o = package(program_entries("0.6.0"));
         // The offer stays valid, but the fetcher no longer knows the URL and answers 404.
         server_.files.erase(kPackageUrl);
         return o;
       },
       "the update server answered HTTP 404"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    UpdateOffer offer = c.make();
    auto result = install(offer);
    ASSERT_FALSE(result.ok());
    // A search and not a comparison, since some rows give only a part of the message.
    EXPECT_NE(result.error().find(c.error), std::string::npos) << result.error();
    expect_installation_unchanged();
    // Another program may own a file of this name, so it counts only if it has the content from
    // the absolute entry.
    EXPECT_FALSE(fs::exists("/tmp/x") && read_file("/tmp/x") == "outside");
  }
}

TEST_F(UpdaterTest, ARefusedEnvelopeIsNeverDownloaded) {
  UpdateOffer offer = package(program_entries("0.6.0"), "b");
  ASSERT_FALSE(install(offer).ok());
  // The signature carries the id of its key, so a foreign key is recognised before the package is
  // requested.
  EXPECT_TRUE(server_.asked.empty());
}

TEST_F(UpdaterTest, AReadOnlyPrefixIsRefused) {
  UpdateOffer offer = package(program_entries("0.6.0"));
  std::string error;
  if (::geteuid() == 0) {
    // Root writes anywhere: the install runs as an unprivileged user, for
    // whom the prefix is read-only.
    int pipe_fds[2];
    // The child's result is lost with its memory, so the text comes back through the pipe.
    ASSERT_EQ(::pipe(pipe_fds), 0);
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(pipe_fds[0]);
      // The group goes first: after giving up the user id the process may no longer change its
      // group. This user can reach the prefix only because SetUp opened the temporary root to
      // 0755; mkdtemp makes it 0700.
      if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(3);
      auto result = install(offer);
      std::string text = result.ok() ? "installed" : result.error();
      (void)!::write(pipe_fds[1], text.data(), text.size());
      ::_exit(0);
    }
    ::close(pipe_fds[1]);
    // Reading ends when the last write end closes, which is why the parent closed its own copy
    // first. Waiting for the child comes after the pipe has been emptied.
    char buffer[512];
    ssize_t n;
    while ((n = ::read(pipe_fds[0], buffer, sizeof buffer)) > 0) error.append(buffer, n);
    ::close(pipe_fds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    // Exit status 3 means that the child could not give up root, in which case its answer would
    // prove nothing.
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  } else {
    ::chmod(prefix_.c_str(), 0555);
    auto result = install(offer);
    error = result.ok() ? "installed" : result.error();
    ::chmod(prefix_.c_str(), 0755);
  }
  EXPECT_EQ(error.rfind("the installation folder is not writable: " + prefix_.string(), 0), 0u) << error;
  expect_installation_unchanged();
}

TEST_F(UpdaterTest, TwoInstallsAtOnceAreRefused) {
  UpdateOffer offer = package(program_entries("0.6.0"));
  // Another process's install holds the prefix's lock.
  int held = ::open((prefix_ / ".install-lock").c_str(), O_RDWR | O_CREAT, 0600);
  // A flock belongs to the open file, not to the process, so the install, which opens the lock
  // file anew, is refused as if another process held it.
  ASSERT_EQ(::flock(held, LOCK_EX), 0);
  auto refused = install(offer);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), "another update is being installed");
  expect_installation_unchanged();
  // The next start does not clean up under a running install either.
  fs::create_directory(prefix_ / ".staging-running");
  clean_update_staging(prefix_);
  EXPECT_TRUE(fs::exists(prefix_ / ".staging-running"));
  ::close(held);
  // Removed by hand, since the cleanup rightly left it in place; it would otherwise still be there
  // for the rest of the test.
  fs::remove(prefix_ / ".staging-running");

  // Within one process: the second call comes while the first downloads.
  Updater updater(settings_, server_.fetcher());
  // The signature has several lines, so it goes through dump(), which escapes the line breaks and
  // adds the quotes.
  std::string manifest = R"({"version":"0.6.0","platforms":{")" + std::string(update_platform()) +
                         R"(":{"url":")" + kPackageUrl + R"(","size":)" + std::to_string(offer.size) +
                         R"(,"signature":)" + nlohmann::json(offer.signature).dump() + "}}}";
  write_file(root_ / "latest.json", manifest);
  server_.files[kManifestUrl] = root_ / "latest.json";
  auto handle = updater.check();
  ASSERT_TRUE(handle.ok()) << handle.error();
  nlohmann::json args = {{"rid", (*handle)["rid"]}};
  std::string second;
  // Set only after the check, because the server calls it for any URL with a body, the manifest
  // included. The second call thus arrives while the first is in its transfer, without depending
  // on timing.
  server_.during = [&] {
    auto answer = updater.download_and_install(args);
    second = answer.ok() ? "installed" : answer.error();
  };
  auto first = updater.download_and_install(args);
  EXPECT_TRUE(first.ok()) << first.error();
  EXPECT_EQ(second, "another update is being installed");
  // The refused call did not disturb the first one, which went on to switch the link.
  EXPECT_EQ(fs::read_symlink(prefix_ / "current"), "versions/0.6.0");
}

TEST_F(UpdaterTest, TheNextStartRemovesWhatAKilledInstallLeft) {
  // What a program killed in the middle of a download leaves.
  write_file(prefix_ / ".staging-Ab12Cd" / "package.tar.gz", "half a package");
  // The link leads to a folder that does not exist. fs::exists follows links and would report it
  // as absent, but the listing in expect_installation_unchanged still finds it.
  fs::create_symlink("versions/0.6.0", prefix_ / ".current-0.6.0");
  clean_update_staging(prefix_);
  expect_installation_unchanged();
  EXPECT_FALSE(fs::exists(prefix_ / ".staging-Ab12Cd"));
}

TEST_F(UpdaterTest, CheckReadsTheManifestForThisPlatform) {
  std::string platform = update_platform();
  auto manifest = [&](const std::string& version, const std::string& for_platform) {
    return R"({"version":")" + version + R"(","notes":"Fixes","pub_date":"2026-12-01T00:00:00Z",)" +
           R"("platforms":{")" + for_platform + R"(":{"url":"https://r.test/p.tar.gz","size":10,)" +
           R"("signature":"sig"}}})";
  };
  struct Row {
    std::string version, platform;
    bool offered;
  };
  for (const Row& row : {Row{"0.6.0", platform, true}, Row{"0.5.1", platform, true},
                         Row{"1.0.0", platform, true}, Row{"0.5.0", platform, false},
                         Row{"0.4.9", platform, false}, Row{"0.10.0", "windows-x86_64", false}}) {
    SCOPED_TRACE(row.version + " " + row.platform);
    // A manifest that offers nothing is a success with an empty value, not an error. That covers
    // an equal version, an older one, and a newer one for another platform only.
    auto offer = read_manifest(manifest(row.version, row.platform), "0.5.0", platform);
    ASSERT_TRUE(offer.ok()) << offer.error();
    ASSERT_EQ(offer->has_value(), row.offered);
    if (row.offered) {
      EXPECT_EQ((*offer)->version, row.version);
      EXPECT_EQ((*offer)->notes, "Fixes");
      EXPECT_EQ((*offer)->date, "2026-12-01T00:00:00Z");
      EXPECT_EQ((*offer)->size, 10u);
    }
  }
  // Numbers compare as numbers, not as text.
  auto tenth = read_manifest(manifest("0.10.0", platform), "0.9.0", platform);
  // As text "0.10.0" would sort before "0.9.0"; as numbers 10 is above 9, so it is offered.
  ASSERT_TRUE(tenth.ok() && tenth->has_value());
  // In turn: no JSON, no object, two numbers only, a suffix after the version, no platforms, and a
  // platform without size and signature.
  for (const char* broken : {"not json", "[]", R"({"version":"0.6"})", R"({"version":"0.6.0-beta"})",
                             R"({"version":"0.6.0"})",
                             R"({"version":"0.6.0","platforms":{"linux-x86_64":{"url":"https://x"}}})"}) {
    std::string text = broken;
    // Puts the incomplete entry under the platform the test runs on. Under another name it would
    // be passed over as an entry for someone else and not read as malformed.
    if (text.find("linux-x86_64") != std::string::npos) text.replace(text.find("linux-x86_64"), 12, platform);
    auto offer = read_manifest(text, "0.5.0", platform);
    ASSERT_FALSE(offer.ok()) << broken;
    EXPECT_EQ(offer.error().rfind("the update manifest is malformed", 0), 0u) << offer.error();
  }
}

TEST_F(UpdaterTest, CheckRefusesWhatItMustNotFetch) {
  // A developer build asks nothing of anyone.
  UpdaterSettings developer = settings_;
  // Without a prefix there is no installed layout to update, and both the check and the install
  // are refused with the same text.
  developer.prefix.reset();
  auto none = check_for_update(developer, server_.fetcher());
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error(), kUpdatesUnavailableText);
  Updater developer_updater(developer, server_.fetcher());
  EXPECT_EQ(developer_updater.download_and_install({{"rid", 1}}).error(), kUpdatesUnavailableText);

  UpdaterSettings plain = settings_;
  plain.endpoint = "http://releases.test/releases/latest.json";
  auto refused = check_for_update(plain, server_.fetcher());
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), "updates are fetched over https only: " + plain.endpoint);
  // Covers both refusals above: neither asked the server for anything.
  EXPECT_TRUE(server_.asked.empty());

  write_file(root_ / "big.json", R"({"version":"0.6.0","notes":")" + std::string(70 * 1024, 'x') + "\"}");
  server_.files[kManifestUrl] = root_ / "big.json";
  auto big = check_for_update(settings_, server_.fetcher());
  ASSERT_FALSE(big.ok());
  // The fetcher hands over 1000 bytes at a time, so the limit of 65536 is passed with the 66th
  // piece and not at the end.
  EXPECT_EQ(big.error(), "the update manifest is larger than 64 KiB");
}

TEST_F(UpdaterTest, TheHandleCarriesTheOfferUnderAResourceId) {
  std::string manifest = R"({"version":"0.7.1","notes":"n","pub_date":"d","platforms":{")" +
                         std::string(update_platform()) +
                         R"(":{"url":"https://r.test/p","size":5,"signature":"s"}}})";
  write_file(root_ / "latest.json", manifest);
  server_.files[kManifestUrl] = root_ / "latest.json";
  Updater updater(settings_, server_.fetcher());
  auto first = updater.check();
  auto second = updater.check();
  ASSERT_TRUE(first.ok() && second.ok());
  EXPECT_EQ((*first)["version"], "0.7.1");
  EXPECT_EQ((*first)["currentVersion"], "0.5.0");
  EXPECT_EQ((*first)["date"], "d");
  EXPECT_EQ((*first)["body"], "n");
  EXPECT_EQ((*first)["rawJson"]["version"], "0.7.1");
  // Two checks of the same manifest still give two handles.
  EXPECT_NE((*first)["rid"], (*second)["rid"]);
  // Only the latest handles stay: the first of many is gone.
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(updater.check().ok());
  EXPECT_EQ(updater.download_and_install({{"rid", (*first)["rid"]}}).error(),
            "no update to install: check for updates first");
  // A missing id and an unknown one give the same answer.
  for (const nlohmann::json& args : {nlohmann::json::object(), nlohmann::json{{"rid", 999}}})
    EXPECT_EQ(updater.download_and_install(args).error(), "no update to install: check for updates first");
  // A wrong type is refused as such, not taken for a missing handle.
  for (const nlohmann::json& rid : {nlohmann::json("1"), nlohmann::json(1.5), nlohmann::json(true)})
    EXPECT_EQ(updater.download_and_install({{"rid", rid}}).error(),
              "invalid args `rid` for command `plugin:updater|download_and_install`: expected an integer");
  // An array cannot hold named arguments, so it is refused before any `rid` is looked for.
  EXPECT_EQ(updater.download_and_install(nlohmann::json::array()).error(),
            "invalid args for command `plugin:updater|download_and_install`: expected an object");
}

TEST(UpdaterLayout, OnlyAVersionsFolderBesideACurrentLinkIsAnInstallation) {
  char pattern[] = "/tmp/corvalin_layout_XXXXXX";
  ASSERT_NE(::mkdtemp(pattern), nullptr);
  fs::path root = pattern;
  fs::create_directories(root / "versions" / "0.5.0");
  fs::create_directories(root / "build");
  EXPECT_FALSE(installation_prefix(root / "versions" / "0.5.0").has_value());  // no link yet
  fs::create_symlink("versions/0.5.0", root / "current");
  // The answer is the folder that holds both `versions` and `current`, two levels above the
  // program's folder.
  EXPECT_EQ(installation_prefix(root / "versions" / "0.5.0"), root);
  EXPECT_FALSE(installation_prefix(root / "build").has_value());
  // Outside an installation there is no `current` link to follow, so a restart runs the same
  // executable again.
  EXPECT_EQ(restart_program(root / "build"), "/proc/self/exe");
  EXPECT_EQ(restart_program(std::nullopt), "/proc/self/exe");
  fs::remove_all(root);
}

TEST(UpdaterVersion, OnlyThreeNumbers) {
  EXPECT_EQ(parse_version("0.5.0"), (std::array<unsigned long, 3>{0, 5, 0}));
  EXPECT_EQ(parse_version("12.34.56"), (std::array<unsigned long, 3>{12, 34, 56}));
  // The last entry has ten digits and is refused although the number would fit in an unsigned
  // long. Signs, prefixes, suffixes, blanks and empty parts are refused as well.
  for (const char* bad : {"", "1", "1.2", "1.2.3.4", "1.2.x", "v1.2.3", "1..3", "1.2.3 ", "-1.2.3",
                          "1.2.3-rc1", "1234567890.0.0"})
    EXPECT_FALSE(parse_version(bad).has_value()) << bad;
}

TEST(UpdaterEnvironment, OverridesTheConfiguredEndpointAndKey) {
  AppConfig config;
  config.updater_endpoints = {"https://configured.test/releases/latest.json"};
  config.updater_pubkey = "configured";
  ::unsetenv(kUpdateEndpointVariable);
  ::unsetenv(kUpdatePubkeyVariable);
  // Both variables were cleared first, so values from the environment the tests run in cannot hide
  // the configured ones.
  auto plain = updater_settings(config, std::nullopt);
  EXPECT_EQ(plain.endpoint, "https://configured.test/releases/latest.json");
  EXPECT_EQ(plain.pubkey, "configured");
  EXPECT_FALSE(plain.prefix.has_value());
  ::setenv(kUpdateEndpointVariable, "https://other.test/releases/latest.json", 1);
  ::setenv(kUpdatePubkeyVariable, "other", 1);
  // The environment is read at each call, so the same configuration now gives the other values.
  auto overridden = updater_settings(config, std::nullopt);
  EXPECT_EQ(overridden.endpoint, "https://other.test/releases/latest.json");
  EXPECT_EQ(overridden.pubkey, "other");
  ::unsetenv(kUpdateEndpointVariable);
  ::unsetenv(kUpdatePubkeyVariable);
}

TEST(Minisign, TheConfiguredKeyFormsAllRead) {
  std::string line = "RWQ5RTHHG9fJIiDUIA57YmANm2z6sCy9Bw1vUfwuUageKzh7jCnIfPP8";
  std::string file = "untrusted comment: minisign public key 22C9D71BC7314539\n" + line + "\n";
  auto from_line = parse_minisign_key(line);
  ASSERT_TRUE(from_line.ok());
  // The whole key file and its base64 text must give the same key as the bare line. The last form
  // is the one UpdaterTest puts into its settings.
  for (const std::string& form : {file, base64(file)}) {
    auto key = parse_minisign_key(form);
    ASSERT_TRUE(key.ok()) << form;
    EXPECT_EQ(key->key_id, from_line->key_id);
    EXPECT_EQ(key->public_key, from_line->public_key);
  }
  // The key id, as minisign prints it, is the eight bytes read backwards.
  std::string id;
  // The bytes are stored lowest first: key_id[7] is 0x22 and gives the leading "22", key_id[0] is
  // 0x39 and gives the final "39".
  for (int i = 7; i >= 0; --i) {
    char hex[3];
    std::snprintf(hex, sizeof hex, "%02X", from_line->key_id[i]);
    id += hex;
  }
  EXPECT_EQ(id, "22C9D71BC7314539");
  // An empty text, one that is no base64, a line too short to hold a key, and a key file whose
  // second line is too short.
  for (const char* bad : {"", "not a key", "RWQ5RTHHG9fJ", "untrusted comment: x\nAAAA\n"})
    EXPECT_FALSE(parse_minisign_key(bad).ok()) << bad;
}

TEST(Minisign, Base64IsStrict) {
  EXPECT_EQ(*base64_decode("aGk="), "hi");
  EXPECT_EQ(*base64_decode("aGVsbG8h"), "hello!");
  // In turn: padding left out, padding in the middle, a character outside the alphabet, padding
  // alone, and more data after the padding.
  for (const char* bad : {"aGk", "a=Gk", "aG!=", "====", "aGk=aGk="})
    EXPECT_FALSE(base64_decode(bad).ok()) << bad;
}

}  // namespace
}  // namespace corvalin
