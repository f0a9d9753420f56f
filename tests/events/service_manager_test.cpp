#include "events/service_manager.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>

namespace strandway {
namespace {

using namespace std::chrono_literals;

// A service whose Serve returns when the test says so, or when stopped.
class FakeService : public Servable {
 public:
  explicit FakeService(bool serves_until_stopped) : serves_until_stopped_(serves_until_stopped) {}

  Status Serve() override {
    std::unique_lock lock(mu_);
    changed_.wait(lock, [this] { return end_; });
    return Status();
  }
  void Stop() override { End(); }
  std::string Name() const override { return "FakeService"; }
  bool ServesUntilStopped() const override { return serves_until_stopped_; }

  void End() {
    std::lock_guard lock(mu_);
    end_ = true;
    changed_.notify_all();
  }

 private:
  const bool serves_until_stopped_;
  std::mutex mu_;
  std::condition_variable changed_;
  bool end_ = false;
};

// Counts the requests to stop the engine.
class StopRequests {
 public:
  void Request() {
    std::lock_guard lock(mu_);
    ++count_;
    changed_.notify_all();
  }
  bool WaitFor(int count, std::chrono::milliseconds timeout) {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, timeout, [&] { return count_ >= count; });
  }
  int count() {
    std::lock_guard lock(mu_);
    return count_;
  }

 private:
  std::mutex mu_;
  std::condition_variable changed_;
  int count_ = 0;
};

TEST(ServiceManagerTest, AServiceThatEndsOnItsOwnStopsTheEngineWithAFailureStatus) {
  // Never destroyed: the Serve tasks are not joined, as in the engine.
  static auto& requests = *new StopRequests();
  static auto* manager = new ServiceManager([] { requests.Request(); });
  static auto& returns_at_once = *new FakeService(false);
  static auto& server = *new FakeService(true);
  manager->Add(&returns_at_once);
  manager->Add(&server);
  manager->Serve();

  // A service that returns from Serve by design changes nothing.
  returns_at_once.End();
  EXPECT_FALSE(requests.WaitFor(1, 100ms));
  EXPECT_EQ(manager->ExitStatus(), 0);

  server.End();
  ASSERT_TRUE(requests.WaitFor(1, 10s));
  EXPECT_EQ(manager->ExitStatus(), 1);
  // The engine's stop then runs as after a notification.
  manager->Stop();
  EXPECT_EQ(requests.count(), 1);
  EXPECT_EQ(manager->ExitStatus(), 1);
}

TEST(ServiceManagerTest, AServiceEndedByStopLeavesTheStatusAtZero) {
  static auto& requests = *new StopRequests();
  static auto* manager = new ServiceManager([] { requests.Request(); });
  static auto* server = new FakeService(true);
  manager->Add(server);
  manager->Serve();
  manager->Stop();
  EXPECT_FALSE(requests.WaitFor(1, 200ms));
  EXPECT_EQ(manager->ExitStatus(), 0);
}

}  // namespace
}  // namespace strandway
