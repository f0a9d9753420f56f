/*
 * Asks a server about an address with libcurl and condenses the final answer into a ServerAnswer.
 * Ask and Fetch both go through Request, which sets up one handle and lets the two callbacks fill
 * an Exchange on its stack while the transfer runs. The callbacks can end a transfer early, so
 * Request has to tell a deliberate stop from a real failure before it derives the file's length
 * from the collected headers.
 */
#include "http_probe.h"

#include <curl/curl.h>

#include <charconv>
#include <memory>
#include <string_view>

#include "utils/curl_global.h"
#include "utils/text.h"

namespace strandway::resolver {
namespace {

struct CurlDeleter {
  void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};

// The whole trimmed text has to be one number: "12345" gives 12345, while "*", "12a", a negative
// number or one too large for 64 bits gives nothing.
std::optional<int64_t> ParseLength(std::string_view text) {
  text = Trim(text);
  int64_t value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || error != std::errc() || end != text.data() + text.size() || value < 0) {
    return std::nullopt;
  }
  return value;
}

// The head and body of one request as they arrive. With redirects, every
// answer's head arrives in turn; only the last one is kept.
struct Exchange {
  ServerAnswer answer;
  std::string content_length;
  std::string content_range;
  size_t body_limit = 0;
  bool keep_body = false;
  bool body_too_long = false;
};

// libcurl passes one complete header line at a time, without a terminating zero, hence the
// explicit size. Each path returns the full size, because any other count makes libcurl abort the
// transfer.
size_t OnHeaderLine(char* data, size_t size, size_t count, void* user) {
  auto* exchange = static_cast<Exchange*>(user);
  std::string_view line(data, size * count);
  if (line.rfind("HTTP/", 0) == 0) {
    // A new answer begins: "HTTP/1.1 404 Not Found".
    exchange->answer = ServerAnswer();
    // Without this, a redirect's Content-Length could pass for the length of the file it leads to.
    exchange->content_length.clear();
    exchange->content_range.clear();
    size_t code = line.find(' ');
    size_t reason = code == std::string_view::npos ? code : line.find(' ', code + 1);
    if (reason != std::string_view::npos) {
      exchange->answer.reason = std::string(Trim(line.substr(reason + 1)));
    }
    return line.size();
  }
  size_t colon = line.find(':');
  // Lines without a colon, such as the blank one that ends a head, are skipped. The split is at
  // the first colon, so later ones stay in the value.
  if (colon == std::string_view::npos) return line.size();
  std::string_view name = Trim(line.substr(0, colon));
  std::string value(Trim(line.substr(colon + 1)));
  if (EqualFold(name, "Content-Type")) exchange->answer.content_type = value;
  if (EqualFold(name, "Content-Disposition")) exchange->answer.content_disposition = value;
  if (EqualFold(name, "Content-Length")) exchange->content_length = value;
  if (EqualFold(name, "Content-Range")) exchange->content_range = value;
  return line.size();
}

size_t OnBody(char* data, size_t size, size_t count, void* user) {
  auto* exchange = static_cast<Exchange*>(user);
  size_t bytes = size * count;
  if (!exchange->keep_body) {
    // A server that ignores the range sends the whole file: the head is
    // all that was asked for, so the transfer stops at the first byte.
    return 0;
  }
  // Tested before appending, so the body never grows past the limit; one of exactly the limit is
  // still accepted. The flag tells Request why the transfer broke off.
  if (exchange->answer.body.size() + bytes > exchange->body_limit) {
    exchange->body_too_long = true;
    return 0;
  }
  exchange->answer.body.append(data, bytes);
  return bytes;
}

long Millis(std::chrono::milliseconds duration) { return static_cast<long>(duration.count()); }

}  // namespace

HttpProbe::HttpProbe() : HttpProbe(Limits()) {}

HttpProbe::HttpProbe(Limits limits) : limits_(limits) { EnsureCurlGlobalInit(); }

Result<ServerAnswer> HttpProbe::Ask(const std::string& url) const {
  Result<ServerAnswer> head = Request(url, Method::kHead);
  if (!head.ok()) return head;
  // A HEAD settles it only with a status below 400 and a length: a 405, or a 200 without
  // Content-Length, leads to the GET.
  if (head.value().status < 400 && head.value().length) return head;
  Result<ServerAnswer> first_byte = Request(url, Method::kFirstByte);
  // When the GET fails where the HEAD got an answer, the HEAD's answer says
  // more than the failure.
  return first_byte.ok() ? first_byte : head;
}

Result<ServerAnswer> HttpProbe::Fetch(const std::string& url) const {
  return Request(url, Method::kWhole);
}

Result<ServerAnswer> HttpProbe::Request(const std::string& url, Method method) const {
  std::unique_ptr<CURL, CurlDeleter> handle(curl_easy_init());
  if (!handle) return Status::Error("The resolver could not set up an HTTP request.");
  CURL* curl = handle.get();
  Exchange exchange;
  exchange.keep_body = method == Method::kWhole;
  exchange.body_limit = limits_.body_bytes;
  // Zeroed so that an empty text later means libcurl gave no detail, and its general text for the
  // code is used.
  char error_text[CURL_ERROR_SIZE] = {};

  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, Millis(limits_.connect));
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, Millis(limits_.request));
  // Keeps libcurl from using signals for its timeouts, which would affect the whole process.
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_USERAGENT, "Strandway resolver");
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error_text);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, OnHeaderLine);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &exchange);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, OnBody);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &exchange);
  if (method == Method::kHead) curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
  // Both ends of a range are inclusive, so this asks for exactly one byte.
  if (method == Method::kFirstByte) curl_easy_setopt(curl, CURLOPT_RANGE, "0-0");

  CURLcode code = curl_easy_perform(curl);
  // Comes before the general check, where this stop would look like any other write error. With
  // the default limit the text says 4 MiB.
  if (exchange.body_too_long) {
    return Status::Error("The server sent more than " +
                         std::to_string(limits_.body_bytes / (1024 * 1024)) +
                         " MiB where a playlist was expected.");
  }
  long status = 0;
  // Stays 0 when no response arrived, which separates an unreachable address from a transfer that
  // broke off later.
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  // Stopping the body on purpose ends the transfer with a write error.
  const bool stopped_on_purpose = code == CURLE_WRITE_ERROR && method == Method::kFirstByte;
  if (code != CURLE_OK && !stopped_on_purpose) {
    std::string reason = error_text[0] ? error_text : curl_easy_strerror(code);
    if (status == 0) return Status::Error("The address could not be reached: " + reason + ".");
    return Status::Error("The transfer from the server failed: " + reason + ".");
  }
  ServerAnswer answer = std::move(exchange.answer);
  answer.status = status;
  char* effective = nullptr;
  curl_easy_getinfo(curl, CURLINFO_EFFECTIVE_URL, &effective);
  // The handle owns the effective address, so it is copied before the handle is cleaned up.
  answer.final_url = effective ? effective : url;
  // A partial answer's Content-Length counts only the part sent, 1 for a single byte, so the total
  // comes from Content-Range: "bytes 0-0/12345" gives 12345.
  if (status == 206 && !exchange.content_range.empty()) {
    // "bytes 0-0/12345": the total after the slash ("*" when unknown).
    size_t slash = exchange.content_range.rfind('/');
    if (slash != std::string::npos)
      answer.length = ParseLength(exchange.content_range.substr(slash + 1));
  } else if (status < 300 && !exchange.content_length.empty()) {
    // Redirect and error answers leave the length unset, since theirs would measure an error page
    // and not the file.
    answer.length = ParseLength(exchange.content_length);
  }
  return answer;
}

}  // namespace strandway::resolver
