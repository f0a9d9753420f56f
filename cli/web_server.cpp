#include "web_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <httplib.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <exception>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "byte_range.h"
#include "library_json.h"
#include "media_type.h"
#include "request_reader.h"
#include "web_api.h"
#include "web_assets.h"
#include "web_guard.h"

namespace strandway::cli {
namespace {

using Clock = std::chrono::steady_clock;
using Json = nlohmann::json;

// Tasks answering requests that have come whole; each open event stream
// holds one (the event hub admits fewer listeners than this).
constexpr size_t kWorkers = 24;
constexpr size_t kMaxHead = 16 * 1024;
constexpr size_t kMaxBody = 1024 * 1024;
// A request must come whole this soon after its first byte, and the next
// one begin this soon after the answer; a connection answers this many
// requests at most.
constexpr auto kRequestBound = std::chrono::seconds(5);
constexpr auto kIdleBound = std::chrono::seconds(5);
constexpr size_t kRequestsPerConnection = 100;
// Connections held between requests; beyond, the longest idle is closed.
constexpr size_t kHeldConnections = 256;
// How long an answer may wait for the client to take more of it.
constexpr int kWriteBoundMs = 5000;
// When a page refused for too many listeners may try again, in seconds.
constexpr char kListenAgain[] = "10";
// An event stream sends a comment this often when nothing happens, so that
// a page that has gone is noticed and its task freed.
constexpr auto kKeepAlive = std::chrono::seconds(5);
// How long an action may wait for the engine's task, and then take.
constexpr auto kClaimBound = std::chrono::seconds(5);
constexpr auto kSettleBound = std::chrono::seconds(30);
constexpr size_t kFilePiece = 64 * 1024;

// The page may load only its own scripts, styles, images and media, and
// talk only to this server.
constexpr char kPagePolicy[] =
    "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self'; media-src 'self'; "
    "connect-src 'self'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'";
// Where the page puts the session token in its text.
constexpr std::string_view kTokenSlot = "STRANDWAY-SESSION-TOKEN";

void Answer(httplib::Response& response, int status, const Json& body) {
  response.status = status;
  response.set_content(JsonText(body), "application/json; charset=utf-8");
}

void Refuse(httplib::Response& response, int status, const std::string& reason) {
  Answer(response, status, {{"error", reason}});
}

// A file opened for one answer, closed when the answer is done with it.
class OpenFile {
 public:
  explicit OpenFile(int fd) : fd_(fd), buffer_(kFilePiece) {}
  ~OpenFile() { ::close(fd_); }
  OpenFile(const OpenFile&) = delete;
  OpenFile& operator=(const OpenFile&) = delete;

  // Sends the next piece of the `length` bytes from `offset`.
  bool Send(size_t offset, size_t length, httplib::DataSink& sink) {
    const size_t want = std::min(length, buffer_.size());
    ssize_t got = -1;
    do {
      got = ::pread(fd_, buffer_.data(), want, static_cast<off_t>(offset));
    } while (got < 0 && errno == EINTR);
    // A file that became shorter ends the answer early.
    if (got <= 0) return false;
    return sink.write(buffer_.data(), static_cast<size_t>(got));
  }

 private:
  const int fd_;
  std::vector<char> buffer_;
};

// What an event stream has read so far.
struct Listener {
  EventHub::Cursor cursor;
  bool greeted = false;
};

// Set on a worker when the answer it is writing says "Connection: close".
thread_local bool answer_closes = false;

// Runs each task at once, on the task that hands it: httplib's only tasks
// are its connections, which are handed on to the request reader at once.
class HandOnAtOnce : public httplib::TaskQueue {
 public:
  void enqueue(std::function<void()> task) override { task(); }
  void shutdown() override {}
};

std::string AddressText(const sockaddr_storage& address, int& port) {
  char text[INET6_ADDRSTRLEN] = {};
  port = 0;
  if (address.ss_family == AF_INET) {
    const auto& in = reinterpret_cast<const sockaddr_in&>(address);
    ::inet_ntop(AF_INET, &in.sin_addr, text, sizeof text);
    port = ntohs(in.sin_port);
  } else if (address.ss_family == AF_INET6) {
    const auto& in6 = reinterpret_cast<const sockaddr_in6&>(address);
    ::inet_ntop(AF_INET6, &in6.sin6_addr, text, sizeof text);
    port = ntohs(in6.sin6_port);
  }
  return text;
}

// One request that has come whole, as httplib reads it: its bytes, then
// nothing (never a wait on the client); answers go to the socket, waiting
// at most kWriteBoundMs for the client to take each piece.
class RequestStream : public httplib::Stream {
 public:
  RequestStream(const WebConnection& connection, size_t length)
      : fd_(connection.fd), request_(std::string_view(connection.unread).substr(0, length)) {}

  bool is_readable() const override { return taken_ < request_.size(); }
  bool is_writable() const override {
    pollfd ready{fd_, POLLOUT, 0};
    int result = 0;
    do {
      result = ::poll(&ready, 1, kWriteBoundMs);
    } while (result < 0 && errno == EINTR);
    return result > 0 && (ready.revents & POLLOUT) && !(ready.revents & (POLLERR | POLLHUP));
  }
  ssize_t read(char* ptr, size_t size) override {
    const size_t count = std::min(size, request_.size() - taken_);
    std::memcpy(ptr, request_.data() + taken_, count);
    taken_ += count;
    return static_cast<ssize_t>(count);
  }
  ssize_t write(const char* ptr, size_t size) override {
    if (!is_writable()) return -1;
    ssize_t sent = -1;
    do {
      sent = ::send(fd_, ptr, size, MSG_NOSIGNAL);
    } while (sent < 0 && errno == EINTR);
    return sent;
  }
  void get_remote_ip_and_port(std::string& ip, int& port) const override {
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    ip = ::getpeername(fd_, reinterpret_cast<sockaddr*>(&address), &length) == 0
             ? AddressText(address, port)
             : std::string();
  }
  void get_local_ip_and_port(std::string& ip, int& port) const override {
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    ip = ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) == 0
             ? AddressText(address, port)
             : std::string();
  }
  socket_t socket() const override { return fd_; }

 private:
  const int fd_;
  const std::string_view request_;
  size_t taken_ = 0;
};

}  // namespace

// httplib's server, with its connections kept and read by a RequestReader:
// httplib accepts them, and parses and answers each request that has come
// whole on one of kWorkers workers, which hands the connection back to the
// reader when it stays open.
class PageHttpServer : public httplib::Server {
 public:
  PageHttpServer()
      : reader_(
            RequestReader::Limits{kRequestBound, kIdleBound, kMaxHead, kMaxBody, kHeldConnections},
            [this](std::shared_ptr<WebConnection> connection, const RequestExtent& extent) {
              workers_.enqueue([this, connection, extent] { Answer(connection, extent); });
            }) {
    new_task_queue = [] { return new HandOnAtOnce(); };
    // httplib writes a handler's "Connection: close" without closing.
    set_post_routing_handler([](const httplib::Request&, httplib::Response& response) {
      answer_closes = response.get_header_value("Connection") == "close";
    });
    // What the answers' "Keep-Alive" header says.
    set_keep_alive_max_count(kRequestsPerConnection);
    set_keep_alive_timeout(std::chrono::duration_cast<std::chrono::seconds>(kIdleBound).count());
  }
  ~PageHttpServer() override { EndServing(); }

  // After binding: httplib listens with a backlog of 5, so that a burst of
  // connections would make the next ones wait for the client's second try
  // (a second or more). Linux takes a new backlog for a listening socket.
  void WidenBacklog() { ::listen(svr_sock_, SOMAXCONN); }

  // Closes the connections held and waits for the answers under way; after
  // httplib's loop has ended. Idempotent.
  void EndServing() {
    reader_.Stop();
    if (!ended_) workers_.shutdown();
    ended_ = true;
  }

 private:
  // On httplib's accepting task, for each new connection.
  bool process_and_close_socket(socket_t sock) override {
    // Events are small writes that must go out at once.
    int on = 1;
    ::setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    // A send that the client does not take ends in the same bound as the
    // wait for room to send.
    timeval bound{kWriteBoundMs / 1000, (kWriteBoundMs % 1000) * 1000};
    ::setsockopt(sock, SOL_SOCKET, SO_SNDTIMEO, &bound, sizeof bound);
    reader_.Add(std::make_shared<WebConnection>(sock));
    return true;
  }

  // On a worker.
  void Answer(const std::shared_ptr<WebConnection>& connection, const RequestExtent& extent) {
    try {
      RequestStream stream(*connection, extent.length);
      ++connection->answered;
      const bool last =
          extent.last || connection->answered >= static_cast<int>(kRequestsPerConnection);
      bool closed = false;
      answer_closes = false;
      const bool answered = process_request(stream, last, closed, nullptr);
      connection->unread.erase(0, extent.length);
      if (answered && !last && !closed && !answer_closes) reader_.Add(connection);
    } catch (...) {
      // The connection closes; the server goes on.
    }
  }

  httplib::ThreadPool workers_{kWorkers};
  bool ended_ = false;  // the stopping task's own
  RequestReader reader_;
};

WebServer::WebServer(const Options& options, WebLibrary& library, EventHub& hub,
                     WebActionQueue& actions)
    : token_(options.token), library_(library), hub_(hub), actions_(actions) {}

Result<std::unique_ptr<WebServer>> WebServer::Start(const Options& options, WebLibrary& library,
                                                    EventHub& hub, WebActionQueue& actions) {
  std::unique_ptr<WebServer> server(new WebServer(options, library, hub, actions));
  server->http_ = std::make_unique<PageHttpServer>();
  PageHttpServer& http = *server->http_;
  http.set_payload_max_length(kMaxBody);
  // httplib would share the port with any other socket of this user that
  // asks (SO_REUSEPORT): a second server must find it taken instead.
  http.set_socket_options([](int fd) {
    int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  });
  http.set_default_headers({{"X-Content-Type-Options", "nosniff"},
                            {"Referrer-Policy", "no-referrer"},
                            {"Cache-Control", "no-store"}});
  server->Route();
  if (options.port == 0) {
    server->port_ = http.bind_to_any_port("127.0.0.1");
  } else if (http.bind_to_port("127.0.0.1", options.port)) {
    server->port_ = options.port;
  }
  if (server->port_ <= 0) {
    return Status::Error("Cannot listen on 127.0.0.1:" + std::to_string(options.port) +
                         ": the port is taken (by another strandway web?) or not allowed. "
                         "Choose another with --port (0 lets the system pick one).");
  }
  http.WidenBacklog();
  server->serving_ = std::thread([&http, &ended = server->ended_] {
    http.listen_after_bind();
    ended = true;
  });
  const auto deadline = Clock::now() + std::chrono::seconds(10);
  while (!http.is_running() && !server->ended_ && Clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  if (!http.is_running()) {
    server->Stop();
    return Status::Error("The web server did not start serving.");
  }
  return server;
}

WebServer::~WebServer() { Stop(); }

std::string WebServer::PageAddress() const {
  return "http://127.0.0.1:" + std::to_string(port_) + "/?token=" + token_;
}

void WebServer::Stop() {
  hub_.Close();
  if (!serving_.joinable()) return;
  // httplib forgets a stop that comes before its loop runs: the loop is
  // let begin (or fail) first, which it does as soon as its task runs.
  while (!ended_ && !http_->is_running()) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  http_->stop();
  serving_.join();
  http_->EndServing();
}

bool WebServer::Admitted(const httplib::Request& request, httplib::Response& response) const {
  RequestFacts facts;
  facts.method = request.method;
  facts.path = request.path;
  if (request.has_header("Host")) facts.host = request.get_header_value("Host");
  if (request.has_header("Origin")) facts.origin = request.get_header_value("Origin");
  facts.token_header = request.get_header_value(kTokenHeader);
  facts.cookie = request.get_header_value("Cookie");
  facts.token_param = request.get_param_value("token");
  const Admission admission = Admit(facts, token_, port_);
  if (!admission.admitted) Refuse(response, 403, admission.reason);
  return admission.admitted;
}

void WebServer::Route() {
  using httplib::Request;
  using httplib::Response;
  using httplib::Server;
  http_->set_pre_routing_handler([this](const Request& request, Response& response) {
    return Admitted(request, response) ? Server::HandlerResponse::Unhandled
                                       : Server::HandlerResponse::Handled;
  });
  http_->Get("/", [this](const Request& q, Response& r) { ServePage(q, r); });
  http_->Get("/index.html", [this](const Request& q, Response& r) { ServePage(q, r); });
  http_->Get(R"(/assets/([a-z0-9_-]+\.(js|css)))",
             [this](const Request& q, Response& r) { ServeAsset(q.matches[1], r); });
  // The page has no icon; browsers ask all the same.
  http_->Get("/favicon.ico", [](const Request&, Response& r) { r.status = 204; });
  http_->Get("/api/library", [this](const Request&, Response& r) { ServeLibrary(r); });
  http_->Get("/api/settings", [this](const Request&, Response& r) { ServeSettings(r); });
  http_->Get("/api/events", [this](const Request&, Response& r) { ServeEvents(r); });
  http_->Post(R"(/api/(add|start|pause|refresh|remove|open|settings))",
              [this](const Request& q, Response& r) { TakeAction(q.matches[1], q, r); });
  http_->Get(R"(/files/([0-9A-Za-z-]{1,64}))",
             [this](const Request& q, Response& r) { ServeFile(q, q.matches[1], false, r); });
  http_->Get(R"(/thumbnails/([0-9A-Za-z-]{1,64}))",
             [this](const Request& q, Response& r) { ServeFile(q, q.matches[1], true, r); });
  // Nothing of a failure's inner workings goes out.
  http_->set_exception_handler([](const Request&, Response& response, std::exception_ptr) {
    Refuse(response, 500, "The request could not be carried out.");
  });
  http_->set_error_handler([](const Request& request, Response& response) {
    // httplib would cut the refusal to the range asked for and claim that
    // part of it ("Content-Range"): a refusal goes whole. The request is
    // httplib's own object, not a constant one.
    const_cast<httplib::Ranges&>(request.ranges).clear();
    if (response.body.empty()) {
      Refuse(response, response.status, response.status == 404 ? "Not found." : "Refused.");
    }
  });
}

void WebServer::ServePage(const httplib::Request& request, httplib::Response& response) const {
  const WebAsset* page = FindWebAsset("index.html");
  if (!page) return Refuse(response, 500, "The page is missing from this build.");
  if (TokenMatches(request.get_param_value("token"), token_)) {
    // For the page's own later requests that cannot carry a header: the
    // event stream, files and thumbnails.
    response.set_header("Set-Cookie", TokenCookieName(port_) + "=" + token_ +
                                          "; Path=/; HttpOnly; SameSite=Strict");
  }
  std::string body(page->body);
  for (size_t at = body.find(kTokenSlot); at != std::string::npos;
       at = body.find(kTokenSlot, at + token_.size())) {
    body.replace(at, kTokenSlot.size(), token_);
  }
  response.set_header("Content-Security-Policy", kPagePolicy);
  response.set_content(body, std::string(page->content_type));
}

void WebServer::ServeAsset(const std::string& name, httplib::Response& response) const {
  const WebAsset* asset = FindWebAsset(name);
  if (!asset || name == "index.html") return Refuse(response, 404, "Not found.");
  response.set_content(std::string(asset->body), std::string(asset->content_type));
}

void WebServer::ServeLibrary(httplib::Response& response) const {
  response.set_content(library_.LibraryJson(Clock::now()), "application/json; charset=utf-8");
}

void WebServer::ServeSettings(httplib::Response& response) const {
  std::optional<rpc::Configuration> config = library_.config();
  if (!config) return Refuse(response, 503, "The engine's configuration is not known yet.");
  Answer(response, 200, ConfigJson(*config));
}

void WebServer::ServeEvents(httplib::Response& response) {
  std::optional<EventHub::Cursor> cursor = hub_.Join();
  if (!cursor) {
    // Refused at once, and the connection freed: each stream holds a worker.
    response.set_header("Retry-After", kListenAgain);
    response.set_header("Connection", "close");
    return Refuse(response, 503, "Too many pages are listening at once.");
  }
  auto listener = std::make_shared<Listener>();
  listener->cursor = *cursor;
  response.set_chunked_content_provider(
      "text/event-stream",
      [this, listener](size_t, httplib::DataSink& sink) {
        std::string text;
        if (!listener->greeted) {
          // The page learns at once whether the engine is there.
          listener->greeted = true;
          text =
              "retry: 2000\n\n" +
              EventStreamText({"engine", JsonText({{"connected", library_.engine_connected()}})});
          return sink.write(text.data(), text.size());
        }
        EventHub::Batch batch = hub_.Wait(listener->cursor, Clock::now() + kKeepAlive);
        if (batch.closed) return false;
        // Whatever was missed is in the library as it stands now.
        if (batch.lost) text += EventStreamText({"library", "{}"});
        for (const ServerEvent& event : batch.events) text += EventStreamText(event);
        if (text.empty()) text = ": still here\n\n";
        return sink.write(text.data(), text.size());
      },
      [this](bool) { hub_.Leave(); });
}

void WebServer::ServeFile(const httplib::Request& request, const std::string& id, bool thumbnail,
                          httplib::Response& response) const {
  std::optional<std::string> path = library_.FilePath(id, thumbnail);
  if (!path) return Refuse(response, 404, "No record of the library has such a file.");
  // The record's path as it is: a link put in its place is not followed.
  const int fd = ::open(path->c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  struct stat facts {};
  if (fd < 0 || ::fstat(fd, &facts) != 0 || !S_ISREG(facts.st_mode)) {
    if (fd >= 0) ::close(fd);
    return Refuse(response, 404, "The record's file is not on disk.");
  }
  auto file = std::make_shared<OpenFile>(fd);
  const auto size = static_cast<uint64_t>(facts.st_size);
  // httplib applies the request's ranges to the answer as they are: a range
  // past the end would give a wrong length, several a wrong total. They are
  // put right (or dropped) here first; the request is httplib's own object,
  // not a constant one.
  auto& ranges = const_cast<httplib::Ranges&>(request.ranges);
  const RangeChoice range =
      ChooseRange(std::vector<std::pair<int64_t, int64_t>>(ranges.begin(), ranges.end()), size);
  ranges.clear();
  if (range.kind == RangeChoice::Kind::kUnsatisfiable) {
    response.set_header("Content-Range", "bytes */" + std::to_string(size));
    return Refuse(response, 416, "The range asked for is not in the file.");
  }
  if (range.kind == RangeChoice::Kind::kPart) {
    ranges.emplace_back(static_cast<ssize_t>(range.first), static_cast<ssize_t>(range.last));
  }
  FileType type = FileTypeFor(*path);
  if (thumbnail) {
    // Named .jpg whatever the web gave.
    char head[12] = {};
    const ssize_t got = ::pread(fd, head, sizeof head, 0);
    type = ImageTypeOf(std::string_view(head, got > 0 ? static_cast<size_t>(got) : 0));
  }
  response.set_header("Content-Security-Policy", "sandbox");
  response.set_header("Content-Disposition", ContentDisposition(type, *path));
  response.set_header("Accept-Ranges", "bytes");
  // httplib takes a provider of nothing for one of unknown length.
  if (size == 0) return response.set_content("", type.content_type);
  response.set_content_provider(static_cast<size_t>(size), type.content_type,
                                [file](size_t offset, size_t length, httplib::DataSink& sink) {
                                  return file->Send(offset, length, sink);
                                });
}

void WebServer::TakeAction(const std::string& name, const httplib::Request& request,
                           httplib::Response& response) {
  if (!library_.engine_connected()) {
    return Refuse(response, 503, "The Strandway engine is not running; nothing was done.");
  }
  Result<WebAction> action = ParseAction(name, request.body, library_.config());
  if (!action.ok()) return Refuse(response, 400, action.status().message());
  const std::vector<std::string> unknown = library_.Unknown(action.value().ids);
  if (!unknown.empty()) {
    return Answer(
        response, 404,
        {{"error", "No record of the library has the identifier " + unknown.front() +
                       (unknown.size() > 1 ? " (and others)" : "") + "; nothing was done."},
         {"unknown", unknown}});
  }
  Json already = Json::array();
  WebAction& wanted = action.value();
  if (wanted.kind == WebAction::Kind::kAdd && !wanted.again) {
    // An address given twice is added once.
    std::set<std::string> given;
    std::erase_if(wanted.addresses,
                  [&](const std::string& address) { return !given.insert(address).second; });
    // Told, not added: the page offers to add them anyway ("again").
    for (const WebLibrary::Held& held : library_.HeldAtTop(wanted.addresses)) {
      already.push_back({{"address", held.address},
                         {"id", held.uuid},
                         {"title", held.title},
                         {"status", held.status}});
      std::erase(wanted.addresses, held.address);
    }
    if (wanted.addresses.empty()) {
      return Answer(response, 200, {{"ok", true}, {"added", 0}, {"already", already}});
    }
  }
  Json answer = {{"ok", true}};
  if (wanted.kind == WebAction::Kind::kAdd) {
    answer["added"] = wanted.addresses.size();
    answer["already"] = already;
  }
  Status done = actions_.Submit(std::move(wanted), kClaimBound, kSettleBound);
  if (!done.ok()) return Refuse(response, 503, done.message());
  Answer(response, 202, answer);
}

}  // namespace strandway::cli
