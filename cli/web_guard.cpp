/*
 * Decides from plain request facts whether a request is served, and makes the token those
 * decisions rest on. Admit drives it: the Host check comes first, then the token is compared as
 * sent in the header and in the cookie, and the kind of request settles which of these count.
 * Nothing is kept between calls, so the caller passes the same token and port each time.
 */
#include "web_guard.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace strandway::cli {
namespace {

// Folds ASCII letters only, so the result does not depend on the locale.
char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (Lower(a[i]) != Lower(b[i])) return false;
  }
  return true;
}

std::string_view Trimmed(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

Admission Refused(std::string reason) { return Admission{false, std::move(reason)}; }

}  // namespace

bool HostAllowed(std::string_view host, int port) {
  // Appended, not ":" + text: g++ 12 at -O3 warns (-Wrestrict) of an overlap
  // inside std::string that cannot happen, and the warning is an error.
  std::string suffix(1, ':');
  suffix += std::to_string(port);
  // A host no longer than the suffix has no name part; refusing it here also keeps the subtraction
  // from wrapping. With port 8137, "localhost:8137" has 14 characters, the suffix takes 5, and the
  // first 9 are left as the name.
  if (host.size() <= suffix.size() || host.substr(host.size() - suffix.size()) != suffix) {
    return false;
  }
  const std::string_view name = host.substr(0, host.size() - suffix.size());
  return name == "127.0.0.1" || EqualFold(name, "localhost");
}

bool SameOrigin(std::string_view origin, std::string_view host) {
  constexpr std::string_view kScheme = "http://";
  return origin.size() > kScheme.size() && EqualFold(origin.substr(0, kScheme.size()), kScheme) &&
         EqualFold(origin.substr(kScheme.size()), host);
}

bool TokenMatches(std::string_view given, std::string_view token) {
  // Every byte of the longer one is looked at, whatever differs.
  const size_t length = std::max(given.size(), token.size());
  // Starts at 1 for unequal lengths, since the zeros that pad the shorter text below would
  // otherwise make it equal to one ending in zero bytes.
  unsigned char differs = given.size() == token.size() ? 0 : 1;
  for (size_t i = 0; i < length; ++i) {
    const unsigned char a = i < given.size() ? static_cast<unsigned char>(given[i]) : 0;
    const unsigned char b = i < token.size() ? static_cast<unsigned char>(token[i]) : 0;
    differs |= static_cast<unsigned char>(a ^ b);
  }
  // An empty token matches nothing; otherwise a request that carries no token would equal it.
  return differs == 0 && !token.empty();
}

std::string CookieValue(std::string_view cookie_header, std::string_view name) {
  while (!cookie_header.empty()) {
    const size_t end = cookie_header.find(';');
    std::string_view pair = Trimmed(cookie_header.substr(0, end));
    const size_t equals = pair.find('=');
    // Names are compared whole and in exact case, and the first match wins. Only the first '='
    // splits the pair, so a value may itself contain '='.
    if (equals != std::string_view::npos && Trimmed(pair.substr(0, equals)) == name) {
      return std::string(Trimmed(pair.substr(equals + 1)));
    }
    if (end == std::string_view::npos) break;
    cookie_header.remove_prefix(end + 1);
  }
  return "";
}

std::string TokenCookieName(int port) { return "strandway_token_" + std::to_string(port); }

RequestKind KindOf(std::string_view method, std::string_view path) {
  // Methods are matched exactly, so OPTIONS or an unfamiliar method falls under the strictest
  // rules.
  if (method != "GET" && method != "HEAD") return RequestKind::kChange;
  if (path == "/" || path == "/index.html") return RequestKind::kPage;
  // Searching backwards from position 0 can only match at the start, which makes this a prefix
  // test.
  if (path.rfind("/assets/", 0) == 0) return RequestKind::kAsset;
  return RequestKind::kRead;
}

Admission Admit(const RequestFacts& facts, std::string_view token, int port) {
  // A missing Host is refused too, which is what lets the origin check below dereference it.
  if (!facts.host || !HostAllowed(*facts.host, port)) {
    const std::string at = std::to_string(port);
    return Refused("This server answers only as 127.0.0.1:" + at + " or localhost:" + at + ".");
  }
  const bool by_header = TokenMatches(facts.token_header, token);
  const bool by_cookie = TokenMatches(CookieValue(facts.cookie, TokenCookieName(port)), token);
  const std::string no_token =
      "The session token is missing or wrong: open the address that strandway web printed.";
  switch (KindOf(facts.method, facts.path)) {
    case RequestKind::kAsset:
      return Admission{true, ""};
    case RequestKind::kPage:
      // The header is not considered here: a browser opening an address cannot add one.
      if (by_cookie || TokenMatches(facts.token_param, token)) return Admission{true, ""};
      return Refused(no_token);
    case RequestKind::kRead:
      if (by_header || by_cookie) return Admission{true, ""};
      return Refused(no_token);
    case RequestKind::kChange:
      if (!by_header)
        return Refused(no_token + " Changes need it in the " + kTokenHeader + " header.");
      // A request without an Origin passes on its header token alone.
      if (facts.origin && !SameOrigin(*facts.origin, *facts.host)) {
        return Refused("Changes are taken only from this server's own page.");
      }
      return Admission{true, ""};
  }
  // Reached only by a value outside the enumerators; it is refused.
  return Refused(no_token);
}

Result<std::string> NewSessionToken() {
  unsigned char bytes[32];
  int fd = ::open("/dev/urandom", O_RDONLY | O_CLOEXEC);
  if (fd < 0)
    return Status::Error(std::string("Cannot open /dev/urandom: ") + std::strerror(errno));
  size_t got = 0;
  // A read may return fewer bytes than asked for, so the loop continues from where the last one
  // stopped. An interrupted read is retried; an error or end of file leaves the count short, and
  // no token is made.
  while (got < sizeof bytes) {
    ssize_t read = ::read(fd, bytes + got, sizeof bytes - got);
    if (read < 0 && errno == EINTR) continue;
    if (read <= 0) break;
    got += static_cast<size_t>(read);
  }
  ::close(fd);
  if (got < sizeof bytes)
    return Status::Error("Cannot read enough random bytes from /dev/urandom.");
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string token;
  for (unsigned char byte : bytes) {
    // High half first: the byte 0xa7 becomes "a7", so every byte gives exactly two digits.
    token += kDigits[byte >> 4];
    token += kDigits[byte & 15];
  }
  return token;
}

}  // namespace strandway::cli
