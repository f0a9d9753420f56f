// How the web server reads requests before a worker takes them: where a
// request ends among a connection's bytes, and the reader that hands on
// only whole requests and cuts off connections that take too long.

#include "cli/request_reader.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

namespace strandway::cli {
namespace {

using namespace std::chrono_literals;
using Kind = RequestExtent::Kind;

TEST(MeasureRequestTest, FindsWhereEachRequestEnds) {
  const std::string get = "GET / HTTP/1.1\r\nHost: h\r\n\r\n";
  struct Case {
    const char* name;
    std::string bytes;
    Kind kind;
    size_t length;
    bool last;
  };
  const Case cases[] = {
      {"nothing yet", "", Kind::kIncomplete, 0, false},
      {"a head cut in its blank line", get.substr(0, get.size() - 1), Kind::kIncomplete, 0, false},
      {"a head", get, Kind::kComplete, get.size(), false},
      {"a head and the next request", get + get, Kind::kComplete, get.size(), false},
      {"a body not all there", "POST /a HTTP/1.1\r\ncontent-length: 5\r\n\r\nabc",
       Kind::kIncomplete, 0, false},
      {"a body, the header's name in any case",
       "POST /a HTTP/1.1\r\nCONTENT-Length:  5 \r\n\r\nabcdeGET", Kind::kComplete, 46, false},
      {"a body longer than allowed", "POST /a HTTP/1.1\r\nContent-Length: 101\r\n\r\n",
       Kind::kComplete, 41, true},
      {"a body in chunks", "POST /a HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n5\r\n",
       Kind::kComplete, 48, true},
      {"lengths that differ",
       "POST /a HTTP/1.1\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nab", Kind::kComplete, 58,
       true},
      {"a length that is no number", "POST /a HTTP/1.1\r\nContent-Length: -1\r\n\r\n",
       Kind::kComplete, 40, true},
      {"a head longer than allowed", "GET / HTTP/1.1\r\nX: " + std::string(200, 'x'),
       Kind::kRefused, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const RequestExtent extent = MeasureRequest(c.bytes, 128, 100);
    EXPECT_EQ(extent.kind, c.kind);
    if (c.kind != Kind::kComplete) continue;
    EXPECT_EQ(extent.length, c.length);
    EXPECT_EQ(extent.last, c.last);
  }
}

// The requests a reader handed on, as they came.
class HandedOn {
 public:
  void Take(std::shared_ptr<WebConnection> connection, const RequestExtent& extent) {
    {
      std::lock_guard lock(mu_);
      requests_.push_back(connection->unread.substr(0, extent.length));
      connection->unread.erase(0, extent.length);
      connections_.push_back(std::move(connection));
    }
    changed_.notify_all();
  }
  // The requests once there are `count`, or those that came within `bound`.
  std::vector<std::string> WaitFor(size_t count, std::chrono::milliseconds bound) {
    std::unique_lock lock(mu_);
    changed_.wait_for(lock, bound, [&] { return requests_.size() >= count; });
    return requests_;
  }
  std::shared_ptr<WebConnection> Connection(size_t n) {
    std::lock_guard lock(mu_);
    return connections_.at(n);
  }

 private:
  std::mutex mu_;
  std::condition_variable changed_;
  std::vector<std::string> requests_;
  std::vector<std::shared_ptr<WebConnection>> connections_;
};

// Both ends of a connection: the reader's and the client's.
struct SocketPair {
  SocketPair() {
    int fds[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    server = std::make_shared<WebConnection>(fds[0]);
    client = fds[1];
  }
  ~SocketPair() { ::close(client); }
  void Send(const std::string& bytes) const {
    EXPECT_EQ(::send(client, bytes.data(), bytes.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(bytes.size()));
  }
  // Whether the reader closed its end within `bound`.
  bool ClosedWithin(std::chrono::milliseconds bound) const {
    timeval wait{0, static_cast<suseconds_t>(
                        std::chrono::duration_cast<std::chrono::microseconds>(bound).count())};
    ::setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    char byte;
    return ::recv(client, &byte, 1, 0) == 0;
  }

  std::shared_ptr<WebConnection> server;
  int client = -1;
};

TEST(RequestReaderTest, HandsOnOnlyWholeRequestsAndCutsOffSlowAndIdleConnections) {
  RequestReader::Limits limits;
  limits.request_bound = 300ms;
  limits.idle_bound = 300ms;
  HandedOn handed;
  RequestReader reader(limits,
                       [&](std::shared_ptr<WebConnection> connection, const RequestExtent& extent) {
                         handed.Take(std::move(connection), extent);
                       });

  SocketPair whole;
  SocketPair slow;
  SocketPair idle;
  reader.Add(whole.server);
  reader.Add(slow.server);
  reader.Add(idle.server);
  whole.server.reset();
  slow.server.reset();
  idle.server.reset();
  // A request that comes in pieces, its body with the next request.
  const std::string post = "POST /api/add HTTP/1.1\r\nContent-Length: 4\r\n\r\n";
  const std::string get = "GET / HTTP/1.1\r\n\r\n";
  whole.Send(post.substr(0, 10));
  slow.Send("GET / HTTP/1.1\r\n");
  whole.Send(post.substr(10) + "{}");
  EXPECT_TRUE(handed.WaitFor(1, 100ms).empty());
  whole.Send("{}" + get);
  EXPECT_EQ(handed.WaitFor(1, 5s), std::vector<std::string>{post + "{}{}"});
  // Given back after its answer, the connection's next request, already
  // read, goes on at once.
  reader.Add(handed.Connection(0));
  EXPECT_EQ(handed.WaitFor(2, 5s), (std::vector<std::string>{post + "{}{}", get}));

  // A head that trickles in is cut off from its first byte on, and a
  // connection that says nothing from when it was added.
  const auto start = std::chrono::steady_clock::now();
  slow.Send("X-More: 1\r\n");
  EXPECT_TRUE(slow.ClosedWithin(5s));
  EXPECT_TRUE(idle.ClosedWithin(5s));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  EXPECT_EQ(handed.WaitFor(3, 0ms).size(), 2u);

  // Stopped, it closes what it is given.
  reader.Stop();
  SocketPair late;
  reader.Add(late.server);
  late.server.reset();
  EXPECT_TRUE(late.ClosedWithin(1s));
}

TEST(RequestReaderTest, ClosesTheLongestIdleWhenFull) {
  RequestReader::Limits limits;
  limits.max_connections = 2;
  RequestReader reader(limits, [](std::shared_ptr<WebConnection>, const RequestExtent&) {});
  SocketPair first;
  SocketPair second;
  SocketPair third;
  for (SocketPair* pair : {&first, &second, &third}) {
    reader.Add(pair->server);
    pair->server.reset();
  }
  EXPECT_TRUE(first.ClosedWithin(5s));
  EXPECT_FALSE(second.ClosedWithin(50ms));
  EXPECT_FALSE(third.ClosedWithin(50ms));
}

}  // namespace
}  // namespace strandway::cli
