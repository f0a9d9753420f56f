#pragma once

#include <thread>

namespace strandway {

// Lets go of the thread of a task that holds its owner alive (through a
// shared pointer), from the owner's destructor. Such a thread has ended by
// then, or the destructor runs on it as its last step, dropping the last
// reference: the first is joined, the second detached, as a thread cannot
// join itself.
inline void ReleaseTaskThread(std::thread& thread) {
  if (!thread.joinable()) return;
  if (thread.get_id() == std::this_thread::get_id()) {
    thread.detach();
  } else {
    thread.join();
  }
}

}  // namespace strandway
