#include "utils/rpc_connection_table.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <thread>
#include <vector>

namespace strandway {
namespace {

using Clock = RpcConnectionTable::Clock;
using namespace std::chrono_literals;

// A connected pair of sockets: the table holds one end, the test watches the
// other for the end of the connection.
struct SocketPair {
  SocketPair() { EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, ends.data()), 0); }
  ~SocketPair() {
    ::close(ends[0]);
    ::close(ends[1]);
  }
  // True once the table's end has been shut down.
  bool Closed() const {
    pollfd watched{ends[1], POLLIN, 0};
    if (::poll(&watched, 1, 0) != 1) return false;
    char byte;
    return ::recv(ends[1], &byte, 1, MSG_DONTWAIT) == 0;
  }
  std::array<int, 2> ends{-1, -1};
};

TEST(RpcConnectionTableTest, ClosesTheConnectionThatHasWaitedLongestAndNeverOneAtWork) {
  RpcConnectionTable table;
  SocketPair oldest_at_work, waiting_long, waiting_short;
  const Clock::time_point now = Clock::now();
  auto at_work = table.Add(oldest_at_work.ends[0], now - 10s);
  at_work->StopWaiting();  // in the middle of a call since
  auto long_entry = table.Add(waiting_long.ends[0], now - 1s);
  auto short_entry = table.Add(waiting_short.ends[0], now);
  EXPECT_EQ(table.Open(), 3u);

  ASSERT_TRUE(table.CloseLongestWaiting());
  EXPECT_TRUE(waiting_long.Closed());
  EXPECT_FALSE(waiting_short.Closed());
  EXPECT_FALSE(oldest_at_work.Closed());
  // Being closed, it no longer counts, and is not chosen again.
  EXPECT_EQ(table.Open(), 2u);
  ASSERT_TRUE(table.CloseLongestWaiting());
  EXPECT_TRUE(waiting_short.Closed());
  EXPECT_FALSE(table.CloseLongestWaiting());
  EXPECT_FALSE(oldest_at_work.Closed());
  EXPECT_EQ(table.Open(), 1u);

  // Their tasks remove them; removing twice changes nothing.
  table.Remove(long_entry);
  table.Remove(long_entry);
  table.Remove(short_entry);
  EXPECT_EQ(table.Open(), 1u);
  // A fresh wait makes the one at work a candidate again.
  at_work->StartWaiting(Clock::now());
  EXPECT_TRUE(table.CloseLongestWaiting());
  EXPECT_TRUE(oldest_at_work.Closed());
  table.Remove(at_work);
  EXPECT_EQ(table.Open(), 0u);
}

TEST(RpcConnectionTableTest, ConnectionTasksAndTheAcceptTaskShareItSafely) {
  RpcConnectionTable table;
  constexpr int kTasks = 6;
  std::atomic<bool> done{false};
  std::vector<std::thread> tasks;
  for (int t = 0; t < kTasks; ++t) {
    tasks.emplace_back([&] {
      while (!done.load()) {
        SocketPair pair;
        auto entry = table.Add(pair.ends[0], Clock::now());
        for (int i = 0; i < 50; ++i) {
          entry->StopWaiting();
          entry->StartWaiting(Clock::now());
        }
        table.Remove(entry);
      }
    });
  }
  for (int i = 0; i < 2000; ++i) {
    table.CloseLongestWaiting();
    EXPECT_LE(table.Open(), static_cast<size_t>(kTasks));
  }
  done.store(true);
  for (std::thread& task : tasks) task.join();
  EXPECT_EQ(table.Open(), 0u);
}

}  // namespace
}  // namespace strandway
