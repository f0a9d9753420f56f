#pragma once

#include <chrono>
#include <functional>
#include <future>
#include <thread>
#include <utility>

namespace strandway::testing {

// A call run on a task of its own, so that a test can wait for it with a
// bound instead of blocking forever on a faulty component. When the object
// goes, a finished call's task is joined; a call still running is left behind
// (its test has failed by then), so the call must own, through shared
// pointers or copies, everything it touches.
template <class R>
class BackgroundCall {
 public:
  explicit BackgroundCall(std::function<R()> body) {
    std::packaged_task<R()> task(std::move(body));
    result_ = task.get_future();
    thread_ = std::thread(std::move(task));
  }
  BackgroundCall(const BackgroundCall&) = delete;
  BackgroundCall& operator=(const BackgroundCall&) = delete;
  ~BackgroundCall() {
    // A result already taken means the call has returned.
    if (!result_.valid() || DoneWithin(std::chrono::milliseconds(0))) {
      thread_.join();
    } else {
      thread_.detach();
    }
  }

  // True once the call has returned, waiting at most `bound` for it.
  bool DoneWithin(std::chrono::milliseconds bound) const {
    return result_.wait_for(bound) == std::future_status::ready;
  }
  // The call's result; only once DoneWithin has returned true.
  R Get() { return result_.get(); }

 private:
  std::future<R> result_;
  std::thread thread_;
};

template <class F>
BackgroundCall(F) -> BackgroundCall<std::invoke_result_t<F>>;

}  // namespace strandway::testing
