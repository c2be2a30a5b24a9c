// The command bridge of a real `corvalin --no-window`: the round trip of a
// trivial command (median and p99 as counters, in microseconds), the same
// round trip while 64 idle connections and a flood of 10,000 requests from
// clients without a session hit the bridge (against the quiet figure of the
// same run), and the throughput of read_file_chunk on a picked 64 MiB file,
// in the interface's 64 KiB pieces and in the largest 256 KiB ones.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>
#include <cstdlib>
#include <memory>

#include "../../tests/native/host/instance.h"

namespace corvalin {
namespace {

namespace fs = std::filesystem;
using testing::Instance;

constexpr std::size_t kFileBytes = 64u << 20;

// Payload and dialog script are written before the instance starts, and the pick comes last
// because it needs the running instance.
struct Running {
  fs::path dir;
  fs::path file;
  std::unique_ptr<Instance> instance;

  Running() {
    std::string pattern = (fs::temp_directory_path() / "corvalin-bench-XXXXXX").string();
    dir = ::mkdtemp(pattern.data());
    file = dir / "payload.bin";
    {
      std::ofstream out(file, std::ios::binary);
      std::string block(1 << 20, '\0');
      // 131 is odd, so the low byte takes all 256 values before it repeats: 0, 131, 6 (262 - 256),
      // 137 and so on.
      for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>(i * 131);
      for (std::size_t i = 0; i < kFileBytes / block.size(); ++i) out << block;
    }
    fs::path dialog = dir / "dialog.sh";
    // The temporary stream is flushed and closed at the end of this statement, so the script is
    // complete before anything runs it.
    std::ofstream(dialog) << "#!/bin/sh\necho '" << file.string() << "'\n";
    fs::permissions(dialog, fs::perms::owner_all);
    instance = std::make_unique<Instance>(dir / "run", std::map<std::string, std::string>{
                                                           {"CORVALIN_DIALOG_COMMAND", dialog.string()}});
    if (!instance->started() || instance->boot().empty()) std::abort();
    // The script prints the payload's path, so the pick is answered without a user.
    instance->invoke("plugin:dialog|open", {{"options", {{"multiple", false}}}});
  }
  ~Running() {
    // The instance stops before its directory goes. The error_code overload keeps a failed removal
    // from throwing out of the destructor.
    instance->stop();
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

// One kept-alive connection, as the window's browser keeps one: requests
// written by hand, answers read by their Content-Length.
class Connection {
 public:
  explicit Connection(const Instance& instance) : instance_(instance) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    // A starved bridge ends the run with an error instead of holding it.
    timeval tv{10, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    // Without Nagle's delay a small request leaves at once, so the timings do not include a wait
    // for an earlier acknowledgement.
    int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(instance.port()));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) std::abort();
  }
  ~Connection() { ::close(fd_); }

  // The answer's body, or "" on any failure.
  std::string post(const std::string& command, const std::string& body) {
    std::string request = "POST /invoke/" + command + " HTTP/1.1\r\nHost: " + instance_.host() +
                          "\r\nOrigin: " + instance_.origin() + "\r\nCookie: " + instance_.cookie() +
                          "\r\nContent-Type: application/json\r\nContent-Length: " +
                          std::to_string(body.size()) + "\r\n\r\n" + body;
    // MSG_NOSIGNAL turns a connection closed by the bridge into an error return instead of a
    // SIGPIPE that would end the benchmark. A partial send counts as a failure too.
    if (::send(fd_, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size()))
      return "";
    std::size_t end;
    // Part of the answer may already be in the buffer, so it is searched before each read. After a
    // failure a partial answer can remain there, which is why callers stop using the connection.
    while ((end = buffer_.find("\r\n\r\n")) == std::string::npos)
      if (!fill()) return "";
    std::size_t at = buffer_.find("Content-Length: ");
    // A match beyond the blank line would be text of the body, not a header.
    if (at == std::string::npos || at > end) return "";
    // The name, colon and space take 16 characters; stoul stops at the carriage return after the
    // digits.
    std::size_t length = std::stoul(buffer_.substr(at + 16));
    // The 4 is the blank line's own length: with end at 120 and a 25-byte body, 149 bytes must be
    // buffered.
    while (buffer_.size() < end + 4 + length)
      if (!fill()) return "";
    std::string answer = buffer_.substr(end + 4, length);
    // Only this answer is removed, so the next call starts its search at the following one.
    buffer_.erase(0, end + 4 + length);
    return answer;
  }

 private:
  bool fill() {
    char chunk[1 << 16];
    ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
    // 0 means the bridge closed the connection; a negative value is an error or the expired
    // receive timeout.
    if (n <= 0) return false;
    buffer_.append(chunk, static_cast<std::size_t>(n));
    return true;
  }

  const Instance& instance_;
  int fd_;
  std::string buffer_;
};

Running& running() {
  // Built on the first call and shared by the benchmarks, each of which calls it before its timing
  // loop, so start-up stays out of the figures.
  static Running r;
  return r;
}

void BM_TrivialCommandRoundTrip(benchmark::State& state) {
  Connection connection(*running().instance);
  std::vector<double> micros;
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    std::string answer = connection.post("is_unlocked", "{}");
    auto end = std::chrono::steady_clock::now();
    if (answer != R"({"ok":true,"value":false})") {
      state.SkipWithError("unexpected answer");
      break;
    }
    micros.push_back(std::chrono::duration<double, std::micro>(end - start).count());
  }
  if (micros.empty()) return;
  std::sort(micros.begin(), micros.end());
  // With all 20,000 samples this is sorted element 10,000, and the 99th percentile below is
  // element 19,800.
  state.counters["median_us"] = micros[micros.size() / 2];
  state.counters["p99_us"] = micros[std::min(micros.size() - 1, micros.size() * 99 / 100)];
}
BENCHMARK(BM_TrivialCommandRoundTrip)->Iterations(20000)->Unit(benchmark::kMicrosecond);

struct Figures {
  double median = 0, p99 = 0;
};

// Sorts its own copy, so the caller's samples keep their order; no samples give zeros.
Figures figures(std::vector<double> micros) {
  std::sort(micros.begin(), micros.end());
  if (micros.empty()) return {};
  return {micros[micros.size() / 2], micros[std::min(micros.size() - 1, micros.size() * 99 / 100)]};
}

// Returns a connected socket that the caller must close, or -1 with nothing left open.
int connect_to(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  timeval tv{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// 64 connections that never send a byte (each one the bridge closes is
// opened again), and 10,000 requests without a session from four clients,
// each on a fresh connection; meanwhile the window's round trips are timed.
void BM_RoundTripUnderPressure(benchmark::State& state) {
  const Instance& instance = *running().instance;
  Connection connection(instance);
  // One iteration is the whole scenario: quiet calls first, then loaded ones on the same
  // connection, so the ratios compare like with like.
  for (auto _ : state) {
    std::vector<double> quiet, loaded;
    for (int i = 0; i < 5000; ++i) {
      auto start = std::chrono::steady_clock::now();
      if (connection.post("is_unlocked", "{}") != R"({"ok":true,"value":false})") {
        state.SkipWithError("unexpected answer");
        return;
      }
      quiet.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
    }
    std::atomic<bool> flooding{true};
    // sent hands out the flood's requests and also tells the timer thread when to finish.
    std::atomic<int> sent{0}, failed{0};
    std::thread idle([&] {
      std::vector<int> fds(64, -1);
      while (flooding) {
        for (int& fd : fds) {
          pollfd p{fd, POLLIN, 0};
          // The poll does not wait. These connections send nothing, so a readable one normally
          // means the bridge has closed it.
          if (fd >= 0 && ::poll(&p, 1, 0) == 1) {
            ::close(fd);
            fd = -1;
          }
          // A failed attempt leaves -1 in the slot, which is tried again in the next round.
          if (fd < 0) fd = connect_to(instance.port());
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
      for (int fd : fds)
        if (fd >= 0) ::close(fd);
    });
    // Gives the idle thread time to open its connections before the flood begins.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const std::string request = "GET / HTTP/1.1\r\nHost: " + instance.host() + "\r\n\r\n";
    std::vector<std::thread> flood;
    for (int t = 0; t < 4; ++t)
      flood.emplace_back([&] {
        // fetch_add returns the old value, so 0 to 9,999 give exactly 10,000 requests; each client
        // then draws one more and stops, leaving sent at 10,004.
        while (sent.fetch_add(1) < 10000) {
          int fd = connect_to(instance.port());
          char answer[12];
          // The request carries no cookie, so 403 is the expected answer. The status line's first
          // 12 characters suffice, and MSG_WAITALL collects them even if they arrive in pieces.
          if (fd < 0 || ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size()) ||
              ::recv(fd, answer, sizeof answer, MSG_WAITALL) != sizeof answer ||
              std::string(answer, sizeof answer) != "HTTP/1.1 403")
            ++failed;
          if (fd >= 0) ::close(fd);
        }
      });
    // Until it is joined, only this thread touches the connection and loaded, so neither needs a
    // lock.
    std::thread timer([&] {
      while (sent.load() < 10000) {
        auto start = std::chrono::steady_clock::now();
        if (connection.post("is_unlocked", "{}") != R"({"ok":true,"value":false})") {
          ++failed;
          break;
        }
        loaded.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
      }
    });
    auto flood_start = std::chrono::steady_clock::now();
    for (auto& f : flood) f.join();
    double flood_ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - flood_start).count();
    timer.join();
    // Cleared only after the timer has ended, so the idle connections are kept up for every loaded
    // sample.
    flooding = false;
    idle.join();
    Figures q = figures(quiet), l = figures(loaded);
    state.counters["quiet_median_us"] = q.median;
    state.counters["quiet_p99_us"] = q.p99;
    state.counters["loaded_median_us"] = l.median;
    state.counters["loaded_p99_us"] = l.p99;
    state.counters["median_ratio"] = q.median > 0 ? l.median / q.median : 0;
    state.counters["p99_ratio"] = q.p99 > 0 ? l.p99 / q.p99 : 0;
    // Tells how far to trust the loaded figures: with 100 calls or fewer the 99th percentile is
    // simply the slowest call.
    state.counters["window_calls"] = static_cast<double>(loaded.size());
    state.counters["flood_failed"] = failed.load();
    state.counters["flood_ms"] = flood_ms;
  }
}
BENCHMARK(BM_RoundTripUnderPressure)->Iterations(1)->Repetitions(5)->Unit(benchmark::kMillisecond);

void BM_ReadFileChunk(benchmark::State& state) {
  Connection connection(*running().instance);
  const std::uint64_t chunk = static_cast<std::uint64_t>(state.range(0));
  const std::string path = running().file.string();
  std::uint64_t offset = 0;
  std::size_t bytes = 0;
  for (auto _ : state) {
    nlohmann::json args = {{"path", path}, {"offset", offset}, {"length", chunk}};
    std::string body = connection.post("read_file_chunk", args.dump());
    if (body.empty()) {
      state.SkipWithError("request failed");
      break;
    }
    // What the caller must do with it: parse the answer (the base64 stays text).
    auto answer = nlohmann::json::parse(body);
    // Four base64 characters stand for three bytes, padding included: a 65,536-byte piece is
    // 87,384 characters and counts as 65,538.
    bytes += answer["value"].get_ref<const std::string&>().size() / 4 * 3;
    // Both piece sizes divide the file evenly, so the offset returns to 0 after 1,024 or 256 reads
    // and no read crosses the end.
    offset = (offset + chunk) % kFileBytes;
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}
BENCHMARK(BM_ReadFileChunk)->Arg(65536)->Arg(262144)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace corvalin
