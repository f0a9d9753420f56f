/*
 * Drives several HttpEasy transfers on one libcurl multi handle. Add puts a transfer into
 * running_, or into failed_ when it cannot start; Run reports the failed ones, lets libcurl work
 * and has Collect turn its completion messages into outcomes. The id stored in each easy handle
 * links a message back to its map entry.
 */
#include "utils/http_transfers.h"

#include <curl/curl.h>

#include <utility>

#include "utils/curl_global.h"

namespace strandway {

HttpTransfers::HttpTransfers() {
  EnsureCurlGlobalInit();
  multi_ = curl_multi_init();
}

HttpTransfers::~HttpTransfers() {
  while (!running_.empty()) Remove(running_.begin()->first);
  // Comes last, once every easy handle has been taken off the multi handle.
  if (multi_ != nullptr) curl_multi_cleanup(static_cast<CURLM*>(multi_));
}

HttpTransfers::Id HttpTransfers::Add(const std::string& url, const HttpGetOptions& options,
                                     HttpReceiver& receiver) {
  const Id id = next_id_++;
  auto easy = std::make_unique<HttpEasy>(url, options, receiver);
  CURL* handle = static_cast<CURL*>(easy->handle());
  if (multi_ == nullptr || handle == nullptr) {
    failed_.emplace(id, std::move(easy));
    return id;
  }
  // The number itself travels as the pointer value; Collect casts it back and nothing ever
  // dereferences it.
  curl_easy_setopt(handle, CURLOPT_PRIVATE, reinterpret_cast<char*>(static_cast<uintptr_t>(id)));
  if (curl_multi_add_handle(static_cast<CURLM*>(multi_), handle) != CURLM_OK) {
    failed_.emplace(id, std::move(easy));
    return id;
  }
  running_.emplace(id, std::move(easy));
  return id;
}

void HttpTransfers::Remove(Id id) {
  // An id is in at most one of the two maps, and an unknown id changes nothing.
  failed_.erase(id);
  auto found = running_.find(id);
  if (found == running_.end()) return;
  curl_multi_remove_handle(static_cast<CURLM*>(multi_),
                           static_cast<CURL*>(found->second->handle()));
  // Destroys the easy handle, so it must follow its removal from the multi handle.
  running_.erase(found);
}

void HttpTransfers::Collect(std::vector<Ended>& ended) {
  int left = 0;
  while (CURLMsg* message = curl_multi_info_read(static_cast<CURLM*>(multi_), &left)) {
    if (message->msg != CURLMSG_DONE) continue;
    char* id_text = nullptr;
    curl_easy_getinfo(message->easy_handle, CURLINFO_PRIVATE, &id_text);
    const auto id = static_cast<Id>(reinterpret_cast<uintptr_t>(id_text));
    // Copied now because removing the handle below invalidates the message.
    const CURLcode code = message->data.result;
    auto found = running_.find(id);
    if (found == running_.end()) continue;
    std::unique_ptr<HttpEasy> easy = std::move(found->second);
    // Out of the map before Finish, which may still call the receiver, so the transfer no longer
    // counts in size() by then.
    running_.erase(found);
    curl_multi_remove_handle(static_cast<CURLM*>(multi_), message->easy_handle);
    ended.push_back(Ended{id, easy->Finish(code)});
  }
}

std::vector<HttpTransfers::Ended> HttpTransfers::Run(std::chrono::milliseconds wait) {
  std::vector<Ended> ended;
  for (auto& [id, easy] : failed_) ended.push_back(Ended{id, easy->Finish(CURLE_FAILED_INIT)});
  failed_.clear();
  // Without a multi handle nothing enters running_, so the calls below always have one.
  if (running_.empty()) return ended;
  auto* multi = static_cast<CURLM*>(multi_);
  int still_running = 0;
  curl_multi_perform(multi, &still_running);
  Collect(ended);
  // Waits only when this first pass ended nothing and transfers remain.
  if (!ended.empty() || running_.empty()) return ended;
  // Returns early on network activity; the second pass then handles what arrived.
  curl_multi_poll(multi, nullptr, 0, static_cast<int>(wait.count()), nullptr);
  curl_multi_perform(multi, &still_running);
  Collect(ended);
  return ended;
}

}  // namespace strandway
