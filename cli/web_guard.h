#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/status.h"

// Who may use the web front end's server: checks of a request's Host, Origin
// and session token, each a function of the request's facts alone.
namespace strandway::cli {

// The header that carries the session token.
inline constexpr char kTokenHeader[] = "X-Strandway-Token";

// True when `host` (a Host header) names this server the way a browser on
// this machine addresses it: "127.0.0.1:PORT" or "localhost:PORT", the name
// in any case. Any other name (one that a rebound DNS name points here
// included), another port and a missing port are refused.
bool HostAllowed(std::string_view host, int port);

// True when `origin` (an Origin header) is the origin of the page served at
// `host` (a Host that HostAllowed took): "http://" followed by it.
bool SameOrigin(std::string_view origin, std::string_view host);

// True when `given` is `token`; takes as long wherever they differ.
bool TokenMatches(std::string_view given, std::string_view token);

// The value of cookie `name` in a Cookie header; empty when it is absent.
std::string CookieValue(std::string_view cookie_header, std::string_view name);

// The cookie that carries the token of the server on `port`: cookies do not
// tell ports apart, so each server's has a name of its own.
std::string TokenCookieName(int port);

// What a request asks for, as far as who may ask goes.
enum class RequestKind {
  kAsset,   // GET of the page's scripts and styles (under /assets/): nothing secret
  kPage,    // GET of the page, which carries the token: token in the address or cookie
  kRead,    // any other GET (the API, files, thumbnails): token in the header or cookie
  kChange,  // any other method: token in the header, and the same origin
};
RequestKind KindOf(std::string_view method, std::string_view path);

// What a request says about itself.
struct RequestFacts {
  std::string method;
  std::string path;
  std::optional<std::string> host;    // the Host header
  std::optional<std::string> origin;  // the Origin header
  std::string token_header;           // kTokenHeader
  std::string cookie;                 // the Cookie header
  std::string token_param;            // "token" in the query
};

// Whether a request may be served; when not, it is answered 403 with the
// reason.
struct Admission {
  bool admitted = false;
  std::string reason;
};

// Admits a request to the server on 127.0.0.1:`port` whose session token
// is `token`: the Host must be allowed; a state change (kChange) must carry
// the token in its header and, when it has an Origin, come from the same
// origin (a cookie proves nothing there: a browser sends it along with
// another site's requests); reads need the token in the header or the
// cookie, the page in the address or the cookie.
Admission Admit(const RequestFacts& facts, std::string_view token, int port);

// A new session token: 256 bits from the system's random source, as 64
// hexadecimal digits.
Result<std::string> NewSessionToken();

}  // namespace strandway::cli
