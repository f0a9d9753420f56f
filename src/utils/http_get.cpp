/*
 * Runs one blocking GET on the calling thread through HttpEasy, and looks up headers in a received
 * head.
 */
#include "utils/http_get.h"

#include <curl/curl.h>
#include <strings.h>

#include "utils/http_easy.h"

namespace strandway {

std::string HttpHead::Header(std::string_view name) const {
  for (const auto& [header, value] : headers) {
    // Equal sizes are required first, so "Content" does not match "Content-Type".
    if (header.size() == name.size() &&
        ::strncasecmp(header.data(), name.data(), name.size()) == 0) {
      return value;
    }
  }
  return "";
}

HttpGetOutcome HttpGet(const std::string& url, const HttpGetOptions& options,
                       HttpReceiver& receiver) {
  HttpEasy easy(url, options, receiver);
  // Finish sees the null handle itself and returns kNoAnswer.
  if (easy.handle() == nullptr) return easy.Finish(CURLE_FAILED_INIT);
  return easy.Finish(curl_easy_perform(easy.handle()));
}

}  // namespace strandway
