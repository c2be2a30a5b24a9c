#include "host/http_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

#include "host/websocket.h"
#include "shell/os_error.h"

namespace corvalin {

namespace {

using Clock = std::chrono::steady_clock;

bool same_name(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    unsigned char x = static_cast<unsigned char>(a[i]), y = static_cast<unsigned char>(b[i]);
    if (x >= 'A' && x <= 'Z') x = static_cast<unsigned char>(x + 32);
    if (y >= 'A' && y <= 'Z') y = static_cast<unsigned char>(y + 32);
    if (x != y) return false;
  }
  return true;
}

// Whether a comma-separated header value lists token (any letter case).
bool lists_token(std::string_view value, std::string_view token) {
  std::size_t start = 0;
  while (start <= value.size()) {
    std::size_t end = value.find(',', start);
    if (end == std::string_view::npos) end = value.size();
    std::string_view part = value.substr(start, end - start);
    while (!part.empty() && (part.front() == ' ' || part.front() == '\t')) part.remove_prefix(1);
    while (!part.empty() && (part.back() == ' ' || part.back() == '\t')) part.remove_suffix(1);
    if (same_name(part, token)) return true;
    start = end + 1;
  }
  return false;
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// %XX sequences become their byte; a malformed one stays as it is.
std::string percent_decode(std::string_view text, bool plus_is_space) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '%' && i + 2 < text.size()) {
      int high = hex_digit(text[i + 1]), low = hex_digit(text[i + 2]);
      if (high >= 0 && low >= 0) {
        out += static_cast<char>(high * 16 + low);
        i += 2;
        continue;
      }
    }
    out += plus_is_space && c == '+' ? ' ' : c;
  }
  return out;
}

bool token_char(unsigned char c) {
  if (c >= '0' && c <= '9') return true;
  if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

const char* reason_phrase(int status) {
  switch (status) {
    case 101: return "Switching Protocols";
    case 200: return "OK";
    case 303: return "See Other";
    case 400: return "Bad Request";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 411: return "Length Required";
    case 413: return "Payload Too Large";
    case 415: return "Unsupported Media Type";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    default: return "Unknown";
  }
}

HttpResponse plain_answer(int status, const char* text) {
  HttpResponse response;
  response.status = status;
  response.set_body(std::string(text), "text/plain; charset=utf-8");
  return response;
}

// What a request's head says about its framing.
struct Head {
  HttpRequest request;
  std::size_t content_length = 0;
  bool chunked_or_coded = false;  // a Transfer-Encoding: not taken here
  bool keep_alive = true;
};

// Parses the request line and headers (the text before the blank line).
// Answers the status to refuse with when the head is malformed.
Result<Head> parse_head(std::string_view text) {
  Head head;
  HttpRequest& request = head.request;
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    start = end + 1;
  }
  if (lines.empty()) return Err("400");
  std::string_view first = lines[0];
  std::size_t a = first.find(' ');
  std::size_t b = a == std::string_view::npos ? a : first.find(' ', a + 1);
  if (a == std::string_view::npos || b == std::string_view::npos || a == 0) return Err("400");
  request.method = first.substr(0, a);
  request.target = first.substr(a + 1, b - a - 1);
  request.version = first.substr(b + 1);
  for (unsigned char c : request.method)
    if (!token_char(c)) return Err("400");
  if (request.version != "HTTP/1.1" && request.version != "HTTP/1.0") return Err("400");
  if (request.target.empty() || request.target[0] != '/') return Err("400");
  for (unsigned char c : request.target)
    if (c <= 0x20 || c == 0x7f) return Err("400");

  std::size_t query = request.target.find('?');
  request.path = percent_decode(std::string_view(request.target).substr(0, query), false);
  if (query != std::string::npos) {
    std::string_view rest = std::string_view(request.target).substr(query + 1);
    std::size_t at = 0;
    while (at <= rest.size()) {
      std::size_t end = rest.find('&', at);
      if (end == std::string_view::npos) end = rest.size();
      std::string_view pair = rest.substr(at, end - at);
      if (!pair.empty()) {
        std::size_t eq = pair.find('=');
        std::string_view key = pair.substr(0, eq);
        std::string_view value = eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1);
        request.params.emplace_back(percent_decode(key, true), percent_decode(value, true));
      }
      at = end + 1;
    }
  }

  std::optional<std::size_t> length;
  for (std::size_t i = 1; i < lines.size(); ++i) {
    std::string_view line = lines[i];
    if (line.empty()) continue;
    // A folded continuation line is no longer HTTP.
    if (line[0] == ' ' || line[0] == '\t') return Err("400");
    std::size_t colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0) return Err("400");
    std::string_view name = line.substr(0, colon);
    for (unsigned char c : name)
      if (!token_char(c)) return Err("400");
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
    if (same_name(name, "Content-Length")) {
      if (value.empty() || value.size() > 18) return Err("400");
      std::size_t n = 0;
      for (char c : value) {
        if (c < '0' || c > '9') return Err("400");
        n = n * 10 + static_cast<std::size_t>(c - '0');
      }
      // Two lengths that differ leave the body's end unknown.
      if (length && *length != n) return Err("400");
      length = n;
    } else if (same_name(name, "Transfer-Encoding")) {
      head.chunked_or_coded = true;
    }
    request.headers.emplace_back(std::string(name), std::string(value));
  }
  head.content_length = length.value_or(0);
  std::string connection = request.header("Connection");
  head.keep_alive = request.version == "HTTP/1.1" ? !lists_token(connection, "close")
                                                  : lists_token(connection, "keep-alive");
  return head;
}

}  // namespace

std::string HttpRequest::header(std::string_view name) const {
  for (const auto& [key, value] : headers)
    if (same_name(key, name)) return value;
  return "";
}

bool HttpRequest::has_header(std::string_view name) const {
  for (const auto& entry : headers)
    if (same_name(entry.first, name)) return true;
  return false;
}

bool HttpRequest::has_param(std::string_view key) const {
  for (const auto& entry : params)
    if (entry.first == key) return true;
  return false;
}

std::string HttpRequest::param(std::string_view key) const {
  for (const auto& [name, value] : params)
    if (name == key) return value;
  return "";
}

void HttpResponse::set_header(std::string name, std::string value) {
  for (auto& entry : headers)
    if (same_name(entry.first, name)) {
      entry.second = std::move(value);
      return;
    }
  headers.emplace_back(std::move(name), std::move(value));
}

void HttpResponse::set_body(std::shared_ptr<const std::string> bytes, std::string type) {
  body = std::move(bytes);
  set_header("Content-Type", std::move(type));
}

void HttpResponse::set_body(std::string text, std::string type) {
  set_body(std::make_shared<const std::string>(std::move(text)), std::move(type));
}

// ---- answers ------------------------------------------------------------------

namespace {

// One answer on its way from a worker (or a later sender) to the loop.
struct Done {
  std::uint64_t id;
  HttpResponse response;
  bool socket = false;
  std::string message;  // the socket's answer
  bool binary = false;   // sent as a binary message
};

}  // namespace

// Where workers and later answers leave what the loop thread writes out.
// Shared, so a later answer that comes after the loop is gone finds it
// closed instead of freed.
struct Outbox {
  std::mutex mutex;  // guards done and closed
  std::deque<Done> done;
  bool closed = false;
  int wake = -1;  // eventfd the loop waits on: answers are ready, or stop

  ~Outbox() {
    if (wake >= 0) ::close(wake);
  }
  void post(Done d) {
    {
      std::lock_guard<std::mutex> held(mutex);
      if (closed) return;
      done.push_back(std::move(d));
    }
    std::uint64_t one = 1;
    (void)!::write(wake, &one, sizeof one);
  }
};

struct LaterAnswer::State {
  std::shared_ptr<Outbox> outbox;
  std::uint64_t id = 0;
  bool socket = false;
  std::atomic<bool> sent{false};

  ~State() {
    if (sent.exchange(true)) return;
    Done d{id, HttpResponse{}, socket, std::string()};
    if (!socket) d.response = plain_answer(500, "internal error\n");
    outbox->post(std::move(d));
  }
};

void LaterAnswer::send(HttpResponse response) {
  if (!state_ || state_->socket || state_->sent.exchange(true)) return;
  state_->outbox->post(Done{state_->id, std::move(response), false, std::string()});
}

void LaterAnswer::send(std::string message) {
  if (!state_ || !state_->socket || state_->sent.exchange(true)) return;
  state_->outbox->post(Done{state_->id, HttpResponse{}, true, std::move(message)});
}

namespace {

// The job a worker thread runs now, so that defer() knows what to answer.
struct CurrentJob {
  std::shared_ptr<Outbox> outbox;
  std::uint64_t id = 0;
  bool socket = false;
  bool deferred = false;
};
thread_local CurrentJob* current_job = nullptr;

}  // namespace

LaterAnswer HttpServer::defer() {
  LaterAnswer later;
  if (current_job == nullptr) return later;
  current_job->deferred = true;
  later.state_ = std::make_shared<LaterAnswer::State>();
  later.state_->outbox = current_job->outbox;
  later.state_->id = current_job->id;
  later.state_->socket = current_job->socket;
  return later;
}

// ---- the loop ---------------------------------------------------------------

struct HttpServer::Loop {
  // The phases of one connection, each with the deadline that ends it:
  //   kIdle    between requests, nothing received        idle_time
  //   kHead    part of a head received                   head_time from its first byte
  //   kBody    admitted, body being read                 stall_time without progress
  //   kWorking at a worker; the socket is not read       none (the handler may wait on the user)
  //   kWriting an answer being written                   stall_time without progress
  //   kSocket  an upgraded WebSocket                      stall_time while output makes no progress
  enum class Phase { kIdle, kHead, kBody, kWorking, kWriting, kSocket };

  struct Connection {
    std::uint64_t id = 0;
    int fd = -1;
    Phase phase = Phase::kIdle;
    std::string in;  // received and not yet consumed
    std::size_t scanned = 0;  // bytes of `in` known to hold no blank line
    Head head;
    bool trusted = false;
    bool head_only = false;  // a HEAD request: the answer goes without its body
    bool close_after = false;
    std::string out_head;
    std::shared_ptr<const std::string> out_body;
    std::size_t out_sent = 0;  // over out_head, then out_body
    Clock::time_point deadline;
    Clock::time_point last_active;
    std::uint32_t events = 0;  // what epoll watches for
    // kSocket only:
    std::size_t message_limit = 0;
    std::string ws_out;  // frames queued, written from ws_sent on
    std::size_t ws_sent = 0;
    std::string ws_message;  // a fragmented message being gathered
    bool ws_gathering = false;
    bool ws_binary = false;  // the message being gathered began as a binary frame
    int ws_in_flight = 0;
    bool ws_closing = false;  // a close frame is queued: close once it is out
  };

  struct Job {
    std::uint64_t id;
    HttpRequest request;
    bool socket = false;  // request.body is one WebSocket message
    bool binary = false;  // ... and that message was binary
  };

  // Constant once start() has run:
  Gate gate;
  Handler handler;
  MessageHandler message_handler;
  HttpLimits limits;
  int listener = -1;
  int epoll = -1;
  std::shared_ptr<Outbox> outbox = std::make_shared<Outbox>();
  std::thread loop_thread;
  std::vector<std::thread> workers;
  std::atomic<bool> stopping{false};

  // Touched only by the loop thread (and by stop() once it has ended):
  std::map<std::uint64_t, Connection> connections;
  std::uint64_t next_id = 1;
  bool accepting = true;
  Clock::time_point accept_again;
  std::vector<char> scratch = std::vector<char>(256 * 1024);

  std::mutex queue_mutex;  // guards jobs, busy and queue_closed
  std::condition_variable queue_changed;
  std::condition_variable worker_idle;
  std::deque<Job> jobs;
  int busy = 0;  // workers inside a handler
  bool queue_closed = false;

  ~Loop() {
    for (auto& [id, c] : connections) ::close(c.fd);
    if (listener >= 0) ::close(listener);
    if (epoll >= 0) ::close(epoll);
  }

  void watch(Connection& c, std::uint32_t events) {
    if (c.events == events) return;
    epoll_event ev{};
    ev.events = events;
    ev.data.u64 = c.id;
    ::epoll_ctl(epoll, EPOLL_CTL_MOD, c.fd, &ev);
    c.events = events;
  }

  void close_connection(std::uint64_t id) {
    auto it = connections.find(id);
    if (it == connections.end()) return;
    ::epoll_ctl(epoll, EPOLL_CTL_DEL, it->second.fd, nullptr);
    ::close(it->second.fd);
    connections.erase(it);
  }

  // The connection that gives way when a new one finds no room: one not at a
  // worker, untrusted before trusted, the longest inactive first.
  std::optional<std::uint64_t> victim() const {
    const Connection* best = nullptr;
    for (const auto& [id, c] : connections) {
      if (c.phase == Phase::kWorking || c.phase == Phase::kSocket) continue;
      if (best == nullptr || (best->trusted && !c.trusted) ||
          (best->trusted == c.trusted && c.last_active < best->last_active))
        best = &c;
    }
    if (best == nullptr) return std::nullopt;
    return best->id;
  }

  void accept_all() {
    // A bounded number per wake-up, so a flood of connections cannot hold
    // the loop away from the ones it serves.
    for (int round = 0; round < 64 && accepting; ++round) {
      int fd = ::accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (fd < 0) {
        if (errno == EINTR || errno == ECONNABORTED) continue;
        if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
          // Out of descriptors: make room if anything can give way, else
          // leave the queue to the kernel's backlog for a moment.
          if (auto id = victim()) {
            close_connection(*id);
            continue;
          }
          pause_accepting();
        }
        return;
      }
      if (connections.size() >= limits.connections) {
        auto id = victim();
        if (!id) {
          ::close(fd);
          continue;
        }
        close_connection(*id);
      }
      int one = 1;
      // Without it every answer waits on delayed acknowledgements (~40 ms).
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      Connection c;
      c.id = next_id++;
      c.fd = fd;
      c.last_active = Clock::now();
      c.deadline = c.last_active + limits.idle_time;
      c.events = EPOLLIN | EPOLLRDHUP;
      epoll_event ev{};
      ev.events = c.events;
      ev.data.u64 = c.id;
      if (::epoll_ctl(epoll, EPOLL_CTL_ADD, fd, &ev) != 0) {
        ::close(fd);
        continue;
      }
      connections.emplace(c.id, std::move(c));
    }
  }

  void pause_accepting() {
    accepting = false;
    accept_again = Clock::now() + std::chrono::milliseconds(50);
    epoll_event ev{};
    ev.data.u64 = 0;
    ::epoll_ctl(epoll, EPOLL_CTL_MOD, listener, &ev);
  }

  void resume_accepting() {
    accepting = true;
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = 0;
    ::epoll_ctl(epoll, EPOLL_CTL_MOD, listener, &ev);
  }

  // Queues an answer on the connection; drive() writes it.
  void answer(Connection& c, HttpResponse response, bool close_after) {
    c.close_after = close_after || !c.head.keep_alive;
    const std::size_t size = response.body ? response.body->size() : 0;
    std::string head = "HTTP/1.1 " + std::to_string(response.status) + " " +
                       reason_phrase(response.status) + "\r\n";
    for (const auto& [name, value] : response.headers) {
      if (same_name(name, "Content-Length") || same_name(name, "Connection") ||
          same_name(name, "X-Frame-Options"))
        continue;
      head += name + ": " + value + "\r\n";
    }
    head += "Content-Length: " + std::to_string(size) + "\r\n";
    // Nothing this server answers may be shown inside another page: a page
    // of this machine on another port is the same site, so the browser would
    // send the session cookie into the frame.
    head += "X-Frame-Options: DENY\r\n";
    head += c.close_after ? "Connection: close\r\n" : "Connection: keep-alive\r\n";
    head += "\r\n";
    c.out_head = std::move(head);
    c.out_body = c.head_only ? nullptr : std::move(response.body);
    c.out_sent = 0;
    c.phase = Phase::kWriting;
    c.deadline = Clock::now() + limits.stall_time;
  }

  enum class Flushed { kAll, kPending, kFailed };

  Flushed flush(Connection& c) {
    const std::size_t body_size = c.out_body ? c.out_body->size() : 0;
    while (c.out_sent < c.out_head.size() + body_size) {
      iovec parts[2];
      int count = 0;
      if (c.out_sent < c.out_head.size()) {
        parts[count++] = {c.out_head.data() + c.out_sent, c.out_head.size() - c.out_sent};
        if (body_size > 0) parts[count++] = {const_cast<char*>(c.out_body->data()), body_size};
      } else {
        std::size_t at = c.out_sent - c.out_head.size();
        parts[count++] = {const_cast<char*>(c.out_body->data()) + at, body_size - at};
      }
      msghdr message{};
      message.msg_iov = parts;
      message.msg_iovlen = static_cast<std::size_t>(count);
      ssize_t n = ::sendmsg(c.fd, &message, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n < 0) {
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) return Flushed::kPending;
        return Flushed::kFailed;
      }
      c.out_sent += static_cast<std::size_t>(n);
      c.last_active = Clock::now();
      c.deadline = c.last_active + limits.stall_time;
    }
    return Flushed::kAll;
  }

  // Moves a connection on as far as what it has received and what its socket
  // takes allow: answers written, the next request parsed, admitted requests
  // handed to a worker. Iterative, so a long run of pipelined requests in
  // one buffer costs no stack.
  void drive(std::uint64_t id) {
    for (;;) {
      auto it = connections.find(id);
      if (it == connections.end()) return;
      Connection& c = it->second;
      if (c.phase == Phase::kSocket) return socket_drive(c);
      if (c.phase == Phase::kWriting) {
        Flushed flushed = flush(c);
        if (flushed == Flushed::kFailed) return close_connection(id);
        if (flushed == Flushed::kPending) return watch(c, EPOLLOUT);
        if (c.close_after) return close_connection(id);
        c.out_head.clear();
        c.out_body.reset();
        c.head = Head{};
        c.phase = Phase::kIdle;
        c.deadline = Clock::now() + limits.idle_time;
        watch(c, EPOLLIN | EPOLLRDHUP);
        continue;
      }
      if (c.phase == Phase::kWorking || !step(c)) return;
    }
  }

  // One step of reading: true when the phase moved on to writing.
  bool step(Connection& c) {
    if (c.phase == Phase::kIdle) {
      // Blank lines before a request line are allowed and ignored.
      std::size_t text = c.in.find_first_not_of("\r\n");
      c.in.erase(0, text == std::string::npos ? c.in.size() : text);
      if (c.in.empty()) return false;
      c.phase = Phase::kHead;
      c.scanned = 0;
      c.deadline = Clock::now() + limits.head_time;
    }
    if (c.phase == Phase::kHead) {
      std::size_t from = c.scanned >= 3 ? c.scanned - 3 : 0;
      std::size_t end = std::string::npos, skip = 0;
      for (std::size_t i = c.in.find('\n', from); i != std::string::npos; i = c.in.find('\n', i + 1)) {
        if (i + 1 < c.in.size() && c.in[i + 1] == '\n') {
          end = i + 1;
          skip = 1;
          break;
        }
        if (i + 2 < c.in.size() && c.in[i + 1] == '\r' && c.in[i + 2] == '\n') {
          end = i + 1;
          skip = 2;
          break;
        }
      }
      if (end == std::string::npos) {
        c.scanned = c.in.size();
        if (c.in.size() <= limits.head_bytes) return false;
        answer(c, plain_answer(431, "request header too large\n"), true);
        return true;
      }
      if (end > limits.head_bytes) {
        answer(c, plain_answer(431, "request header too large\n"), true);
        return true;
      }
      auto parsed = parse_head(std::string_view(c.in).substr(0, end));
      c.in.erase(0, end + skip);
      c.scanned = 0;
      if (!parsed.ok()) {
        c.head = Head{};
        answer(c, plain_answer(400, "bad request\n"), true);
        return true;
      }
      c.head = std::move(*parsed);
      c.head_only = c.head.request.method == "HEAD";
      Admission admission = gate(c.head.request);
      bool has_body = c.head.content_length > 0 || c.head.chunked_or_coded;
      if (admission.answer) {
        answer(c, std::move(*admission.answer), has_body);
        return true;
      }
      if (admission.trusted) c.trusted = true;
      if (admission.upgrade) return upgrade(c, admission.body_limit, has_body);
      if (c.head.chunked_or_coded) {
        answer(c, plain_answer(411, "length required\n"), true);
        return true;
      }
      if (c.head.content_length > admission.body_limit) {
        answer(c, plain_answer(413, "payload too large\n"), true);
        return true;
      }
      c.head.request.body.reserve(c.head.content_length);
      c.phase = Phase::kBody;
      c.deadline = Clock::now() + limits.stall_time;
    }
    // kBody
    std::string& body = c.head.request.body;
    std::size_t take = std::min(c.head.content_length - body.size(), c.in.size());
    body.append(c.in, 0, take);
    c.in.erase(0, take);
    if (body.size() < c.head.content_length) return false;
    c.phase = Phase::kWorking;
    watch(c, 0);
    {
      std::lock_guard<std::mutex> held(queue_mutex);
      jobs.push_back(Job{c.id, std::move(c.head.request)});
    }
    queue_changed.notify_one();
    return false;
  }

  // ---- upgraded connections ----

  bool socket_blocked(const Connection& c) const {
    return c.ws_closing || c.ws_in_flight >= limits.socket_in_flight;
  }

  // Answers the handshake (or refuses it); true when an HTTP answer is queued.
  bool upgrade(Connection& c, std::size_t limit, bool has_body) {
    const HttpRequest& r = c.head.request;
    if (!message_handler) {
      answer(c, plain_answer(404, "not found\n"), has_body);
      return true;
    }
    const std::string key = r.header("Sec-WebSocket-Key");
    if (has_body || r.method != "GET" || !lists_token(r.header("Upgrade"), "websocket") ||
        !lists_token(r.header("Connection"), "upgrade") || r.header("Sec-WebSocket-Version") != "13" ||
        key.empty()) {
      answer(c, plain_answer(400, "bad request\n"), true);
      return true;
    }
    c.ws_out = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
               "Sec-WebSocket-Accept: " + websocket_accept_key(key) + "\r\n\r\n";
    c.ws_sent = 0;
    c.message_limit = limit;
    c.head = Head{};
    c.phase = Phase::kSocket;
    c.deadline = Clock::time_point::max();
    socket_drive(c);  // frames sent right behind the head
    return false;
  }

  void queue_close(Connection& c, std::uint16_t code) {
    const char payload[2] = {static_cast<char>(code >> 8), static_cast<char>(code & 0xFF)};
    c.ws_out += ws_frame(kWsClose, std::string_view(payload, 2));
    c.ws_closing = true;
    c.in.clear();
  }

  // Takes the frames received as far as the workers have room, writes what
  // is queued, and watches for what the connection waits on.
  void socket_drive(Connection& c) {
    const std::uint64_t id = c.id;
    while (!socket_blocked(c)) {
      WsFrame frame;
      std::string error;
      WsRead read = read_ws_frame(c.in, c.message_limit, frame, error);
      if (read == WsRead::kNeedMore) break;
      if (read == WsRead::kError) {
        queue_close(c, error == "frame too large" ? 1009 : 1002);
        break;
      }
      if (frame.opcode == kWsPing) {
        c.ws_out += ws_frame(kWsPong, frame.payload);
        continue;
      }
      if (frame.opcode == kWsPong) continue;
      if (frame.opcode == kWsClose) {
        queue_close(c, 1000);
        break;
      }
      // Data: a message may come in fragments, text or binary, within the
      // same bound.
      if ((frame.opcode == kWsContinuation) != c.ws_gathering) {
        queue_close(c, 1002);
        break;
      }
      if (c.ws_message.size() + frame.payload.size() > c.message_limit) {
        queue_close(c, 1009);
        break;
      }
      if (frame.opcode != kWsContinuation) c.ws_binary = frame.opcode == kWsBinary;
      if (c.ws_message.empty() && frame.fin) c.ws_message = std::move(frame.payload);
      else c.ws_message += frame.payload;
      c.ws_gathering = !frame.fin;
      if (c.ws_gathering) continue;
      ++c.ws_in_flight;
      Job job{c.id, HttpRequest{}, true, c.ws_binary};
      job.request.body = std::move(c.ws_message);
      c.ws_message.clear();
      {
        std::lock_guard<std::mutex> held(queue_mutex);
        jobs.push_back(std::move(job));
      }
      queue_changed.notify_one();
    }

    bool progressed = false;
    while (c.ws_sent < c.ws_out.size()) {
      ssize_t n = ::send(c.fd, c.ws_out.data() + c.ws_sent, c.ws_out.size() - c.ws_sent,
                         MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n < 0) {
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) break;
        return close_connection(id);
      }
      c.ws_sent += static_cast<std::size_t>(n);
      progressed = true;
    }
    const bool pending = c.ws_sent < c.ws_out.size();
    if (!pending) {
      c.ws_out.clear();
      c.ws_sent = 0;
      if (c.ws_closing) return close_connection(id);
      c.deadline = Clock::time_point::max();
    } else if (progressed || c.deadline == Clock::time_point::max()) {
      c.last_active = Clock::now();
      c.deadline = c.last_active + limits.stall_time;
    }
    std::uint32_t events = EPOLLRDHUP;
    if (!socket_blocked(c)) events |= EPOLLIN;
    if (pending) events |= EPOLLOUT;
    watch(c, events);
  }

  void read_some(Connection& c) {
    const std::uint64_t id = c.id;
    // A few reads per wake-up, so one fast client cannot hold the loop.
    for (int round = 0; round < 4; ++round) {
      ssize_t n = ::recv(c.fd, scratch.data(), scratch.size(), 0);
      if (n < 0) {
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) return;
        return close_connection(id);
      }
      if (n == 0) return close_connection(id);
      c.last_active = Clock::now();
      if (c.phase == Phase::kBody) c.deadline = c.last_active + limits.stall_time;
      c.in.append(scratch.data(), static_cast<std::size_t>(n));
      drive(id);
      auto it = connections.find(id);
      if (it == connections.end()) return;
      Phase phase = it->second.phase;
      if (phase == Phase::kSocket) {
        if (socket_blocked(it->second)) return;
        continue;
      }
      if (phase != Phase::kIdle && phase != Phase::kHead && phase != Phase::kBody) return;
    }
  }

  void finish_answers() {
    std::deque<Done> ready;
    {
      std::lock_guard<std::mutex> held(outbox->mutex);
      ready.swap(outbox->done);
    }
    for (Done& d : ready) {
      auto it = connections.find(d.id);
      if (it == connections.end()) continue;  // the client left meanwhile
      if (d.socket) {
        Connection& c = it->second;
        --c.ws_in_flight;
        if ((d.binary || !d.message.empty()) && !c.ws_closing)
          c.ws_out += ws_frame(d.binary ? kWsBinary : kWsText, d.message);
        socket_drive(c);
        continue;
      }
      answer(it->second, std::move(d.response), false);
      drive(d.id);
    }
  }

  void expire(Clock::time_point now) {
    std::vector<std::uint64_t> late;
    for (const auto& [id, c] : connections)
      if (c.phase != Phase::kWorking && c.deadline <= now) late.push_back(id);
    for (std::uint64_t id : late) close_connection(id);
  }

  int wait_ms(Clock::time_point now) const {
    Clock::time_point next = now + std::chrono::seconds(1);
    if (!accepting) next = std::min(next, accept_again);
    for (const auto& [id, c] : connections)
      if (c.phase != Phase::kWorking) next = std::min(next, c.deadline);
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(next - now).count();
    return static_cast<int>(std::clamp<long long>(ms + 1, 0, 1000));
  }

  void run() {
    constexpr std::uint64_t kListener = 0, kWake = ~std::uint64_t{0};
    epoll_event events[64];
    while (!stopping.load()) {
      int n = ::epoll_wait(epoll, events, 64, wait_ms(Clock::now()));
      if (n < 0 && errno != EINTR) break;
      for (int i = 0; i < n; ++i) {
        std::uint64_t id = events[i].data.u64;
        if (id == kListener) {
          accept_all();
        } else if (id == kWake) {
          std::uint64_t count;
          (void)!::read(outbox->wake, &count, sizeof count);
          finish_answers();
        } else {
          auto it = connections.find(id);
          if (it == connections.end()) continue;
          Connection& c = it->second;
          std::uint32_t what = events[i].events;
          if (what & EPOLLERR) {
            close_connection(id);
          } else if (c.phase == Phase::kSocket) {
            // A browser that goes away closes both ways; nothing it asked can
            // still reach it.
            if (what & (EPOLLRDHUP | EPOLLHUP)) close_connection(id);
            else if (what & EPOLLIN) read_some(c);
            else socket_drive(c);
          } else if (c.phase == Phase::kWriting && (what & EPOLLOUT)) {
            drive(id);
          } else if (what & (EPOLLIN | EPOLLRDHUP | EPOLLHUP)) {
            if (c.phase == Phase::kWorking) close_connection(id);  // only a hang-up wakes these
            else read_some(c);
          }
        }
      }
      Clock::time_point now = Clock::now();
      if (!accepting && now >= accept_again) resume_accepting();
      expire(now);
    }
  }

  void work() {
    for (;;) {
      Job job;
      {
        std::unique_lock<std::mutex> held(queue_mutex);
        queue_changed.wait(held, [&] { return queue_closed || !jobs.empty(); });
        if (jobs.empty()) return;
        job = std::move(jobs.front());
        jobs.pop_front();
        ++busy;
      }
      CurrentJob current{outbox, job.id, job.socket, false};
      current_job = &current;
      Done finished{job.id, HttpResponse{}, job.socket, std::string()};
      if (job.socket) {
        try {
          SocketReply reply = message_handler(job.request.body, job.binary);
          finished.message = std::move(reply.payload);
          finished.binary = reply.binary;
        } catch (...) {
          // The message handler answers its own failures; one that escapes
          // leaves the socket without an answer for that message.
          finished.message.clear();
          finished.binary = false;
        }
      } else {
        try {
          handler(job.request, finished.response);
        } catch (...) {
          finished.response = plain_answer(500, "internal error\n");
        }
      }
      current_job = nullptr;
      if (!current.deferred) outbox->post(std::move(finished));
      {
        std::lock_guard<std::mutex> held(queue_mutex);
        --busy;
      }
      worker_idle.notify_all();
    }
  }
};

HttpServer::HttpServer(Gate gate, Handler handler, HttpLimits limits)
    : loop_(std::make_unique<Loop>()) {
  loop_->gate = std::move(gate);
  loop_->handler = std::move(handler);
  loop_->limits = limits;
}

HttpServer::~HttpServer() { stop(); }

void HttpServer::set_message_handler(MessageHandler handler) { loop_->message_handler = std::move(handler); }

Result<int> HttpServer::listen_loopback(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return Err(os_error(errno));
  // SO_REUSEADDR lets a restarted program take its port back while the old
  // connections linger in TIME_WAIT; on Linux it never lets a second socket
  // listen beside this one. SO_REUSEPORT, which would, is never set.
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(fd, SOMAXCONN) != 0) {
    int code = errno;
    ::close(fd);
    return Err(os_error(code));
  }
  socklen_t size = sizeof addr;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &size) != 0) {
    int code = errno;
    ::close(fd);
    return Err(os_error(code));
  }
  if (loop_->listener >= 0) ::close(loop_->listener);
  loop_->listener = fd;
  return static_cast<int>(ntohs(addr.sin_port));
}

Result<void> HttpServer::start() {
  Loop& loop = *loop_;
  if (loop.listener < 0) return Err("not listening");
  loop.epoll = ::epoll_create1(EPOLL_CLOEXEC);
  loop.outbox->wake = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (loop.epoll < 0 || loop.outbox->wake < 0) return Err(os_error(errno));
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.u64 = 0;
  ::epoll_ctl(loop.epoll, EPOLL_CTL_ADD, loop.listener, &ev);
  ev.data.u64 = ~std::uint64_t{0};
  ::epoll_ctl(loop.epoll, EPOLL_CTL_ADD, loop.outbox->wake, &ev);
  for (int i = 0; i < loop.limits.workers; ++i) loop.workers.emplace_back([&loop] { loop.work(); });
  loop.loop_thread = std::thread([&loop] { loop.run(); });
  return Ok();
}

bool HttpServer::stop(std::chrono::milliseconds grace) {
  if (!loop_) return false;
  Loop& loop = *loop_;
  if (!loop.loop_thread.joinable()) return true;
  loop.stopping = true;
  std::uint64_t one = 1;
  (void)!::write(loop.outbox->wake, &one, sizeof one);
  loop.loop_thread.join();
  {
    std::lock_guard<std::mutex> held(loop.outbox->mutex);
    loop.outbox->closed = true;  // later answers go nowhere from now on
    loop.outbox->done.clear();
  }
  bool finished;
  {
    std::unique_lock<std::mutex> held(loop.queue_mutex);
    loop.queue_closed = true;
    loop.jobs.clear();
    loop.queue_changed.notify_all();
    auto idle = [&] { return loop.busy == 0; };
    if (grace == std::chrono::milliseconds::max()) {
      loop.worker_idle.wait(held, idle);
      finished = true;
    } else {
      finished = loop.worker_idle.wait_for(held, grace, idle);
    }
  }
  if (!finished) {
    // A handler still runs and uses the loop; it is left to the process's end.
    for (auto& worker : loop.workers) worker.detach();
    loop.workers.clear();
    for (auto& [id, c] : loop.connections) ::close(c.fd);
    loop.connections.clear();
    if (loop.listener >= 0) ::close(loop.listener);
    loop.listener = -1;
    (void)loop_.release();
    return false;
  }
  for (auto& worker : loop.workers) worker.join();
  loop.workers.clear();
  for (auto& [id, c] : loop.connections) ::close(c.fd);
  loop.connections.clear();
  if (loop.listener >= 0) ::close(loop.listener);
  loop.listener = -1;
  return true;
}

}  // namespace corvalin
