#pragma once

#include <memory>
#include <string>

#include "utils/http_get.h"

namespace strandway {

// One libcurl easy handle set up for a GET of a download as HttpGetOptions
// asks, with its receiver: the final answer's head, then its body in pieces
// as large as the network gives. It is driven either by curl_easy_perform
// (HttpGet) or by a multi handle with others (HttpTransfers); Finish then
// tells how it ended. Every connection is closed after its transfer: a
// download never reuses one. Used by one thread at a time; the receiver
// must outlive it.
class HttpEasy {
 public:
  HttpEasy(const std::string& url, const HttpGetOptions& options, HttpReceiver& receiver);
  ~HttpEasy();
  HttpEasy(const HttpEasy&) = delete;
  HttpEasy& operator=(const HttpEasy&) = delete;

  // The libcurl handle (a CURL*); null when none could be made.
  void* handle() const;

  // How the transfer ended, from libcurl's result (a CURLcode). An answer
  // whose head arrived without any body byte has its head handed over here.
  // Call once, after the transfer.
  HttpGetOutcome Finish(int code);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace strandway
