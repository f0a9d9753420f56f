/*
 * Turns what the user typed into an http or https address, or into an error that quotes the text.
 * WebAddress splits off a scheme, takes the authority up to the first "/", "?" or "#", and lets
 * EscapeRest encode what follows. NamesServer is asked only when there is no scheme, since then a
 * server has to be told from a file name or a plain word. The helpers keep no state between calls.
 */
#include "web_address.h"

#include <algorithm>
#include <cctype>
#include <cstring>

#include "utils/text.h"

namespace strandway::cli {
namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsAlpha(char c) { return AsciiLowerChar(c) >= 'a' && AsciiLowerChar(c) <= 'z'; }
bool IsHex(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }
// Such bytes are parts of UTF-8 characters; the cast matters because a plain char may be signed,
// and then 0xC3 would compare as a negative number.
bool IsBeyondAscii(char c) { return static_cast<unsigned char>(c) >= 0x80; }

// True for an empty text as well, so callers for whom an empty part is wrong test for that first.
bool AllOf(std::string_view text, bool (*test)(char)) {
  for (char c : text) {
    if (!test(c)) return false;
  }
  return true;
}

// The length of the "scheme://" that begins `text`; 0 when none does.
size_t SchemeLength(std::string_view text) {
  if (text.empty() || !IsAlpha(text[0])) return 0;
  size_t end = 1;
  while (end < text.size() && (IsAlpha(text[end]) || IsDigit(text[end]) || text[end] == '+' ||
                               text[end] == '-' || text[end] == '.')) {
    ++end;
  }
  // In "localhost:8000/x" the scan stops at the colon, but the next three characters are ":80", so
  // the result is 0 and the text counts as having no scheme.
  return text.substr(end, 3) == "://" ? end + 3 : 0;
}

bool IsPort(std::string_view text) {
  // At most five digits reach std::stoi, so it can neither throw nor overflow; "99999" gets
  // through here and fails the range test below.
  if (text.empty() || text.size() > 5 || !AllOf(text, IsDigit)) return false;
  const int port = std::stoi(std::string(text));
  return port > 0 && port <= 65535;
}

bool IsIPv4(std::string_view text) {
  int parts = 0;
  for (;;) {
    const size_t dot = text.find('.');
    const std::string_view part = text.substr(0, dot);
    if (part.empty() || part.size() > 3 || !AllOf(part, IsDigit) ||
        std::stoi(std::string(part)) > 255) {
      return false;
    }
    ++parts;
    if (dot == std::string_view::npos) return parts == 4;
    text.remove_prefix(dot + 1);
  }
}

bool IsLabelChar(char c) { return IsAlpha(c) || IsDigit(c) || c == '-' || IsBeyondAscii(c); }
bool IsTopLevelChar(char c) { return IsAlpha(c) || IsBeyondAscii(c); }

// A dotted name whose last part has letters only ("example.org"), so that a
// file name ("clip.mp4") is not taken for a server.
bool IsDomain(std::string_view host) {
  const size_t last_dot = host.rfind('.');
  if (last_dot == std::string_view::npos) return false;
  const std::string_view top = host.substr(last_dot + 1);
  // The stricter test of the last part comes first: "clip.mp4" fails here on the digit, and
  // "example.org." on an empty last part.
  if (top.size() < 2 || !AllOf(top, IsTopLevelChar)) return false;
  for (;;) {
    const size_t dot = host.find('.');
    const std::string_view label = host.substr(0, dot);
    if (label.empty() || label.front() == '-' || label.back() == '-' ||
        !AllOf(label, IsLabelChar)) {
      return false;
    }
    if (dot == std::string_view::npos) return true;
    host.remove_prefix(dot + 1);
  }
}

// True when `authority` ("host" or "host:port") of an address written
// without a scheme names a server.
bool NamesServer(std::string_view authority) {
  // A bracketed IPv6 host is handled apart because its own colons would be mistaken for the one
  // before a port. In "[::1]:8001" close is 4 and after is ":8001". Only the characters between
  // the brackets are checked, not how they are grouped.
  if (!authority.empty() && authority.front() == '[') {
    const size_t close = authority.find(']');
    if (close == std::string_view::npos || close == 1) return false;
    const std::string_view after = authority.substr(close + 1);
    for (char c : authority.substr(1, close - 1)) {
      if (!IsHex(c) && c != ':' && c != '.') return false;
    }
    return after.empty() || (after.front() == ':' && IsPort(after.substr(1)));
  }
  const size_t colon = authority.rfind(':');
  // Without a colon the count is npos, which makes the host the whole authority.
  const std::string_view host = authority.substr(0, colon);
  if (host.empty()) return false;
  if (colon != std::string_view::npos) {
    // Any name with a port stands for a server ("nas:8080").
    return IsPort(authority.substr(colon + 1)) &&
           AllOf(host, [](char c) { return IsLabelChar(c) || c == '.'; });
  }
  return EqualFold(host, "localhost") || IsIPv4(host) || IsDomain(host);
}

// Characters that an address holds only as escapes.
bool NeedsEscape(unsigned char c) {
  // The range test must come before strchr, which would find a zero byte at the terminator of the
  // list.
  return c <= 0x20 || c >= 0x7f || std::strchr("\"<>\\^`{|}", c) != nullptr;
}

// The path, query and fragment with what needs it percent-encoded.
std::string EscapeRest(std::string_view rest) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  bool in_fragment = false;
  for (size_t i = 0; i < rest.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(rest[i]);
    bool escape = NeedsEscape(c);
    // A "%" is kept only with two hex digits after it: "%20" stays as it is, while "100%/x"
    // becomes "100%25/x".
    if (c == '%') escape = !(i + 2 < rest.size() && IsHex(rest[i + 1]) && IsHex(rest[i + 2]));
    if (c == '#') {
      // The first one begins the fragment; any later one is part of it.
      escape = in_fragment;
      in_fragment = true;
    }
    if (escape) {
      out += '%';
      // The high four bits give the first digit and the low four the second: a space, 0x20,
      // becomes "%20".
      out += kHex[c >> 4];
      out += kHex[c & 0xf];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

Status NotAnAddress(std::string_view text, const std::string& why) {
  // Built by appending: g++ 12 at -O3 warns falsely about "..." + std::string.
  std::string message = "\"";
  message.append(text).append("\" is not a web address: ").append(why);
  return Status::Error(message);
}

}  // namespace

Result<std::string> WebAddress(std::string_view text) {
  text = Trim(text);
  std::string scheme = "http";
  const size_t scheme_length = SchemeLength(text);
  if (scheme_length > 0) {
    scheme = AsciiLower(text.substr(0, scheme_length - 3));
    if (scheme != "http" && scheme != "https") {
      return NotAnAddress(text, "only http:// and https:// addresses can be downloaded.");
    }
  }
  const std::string_view rest = text.substr(scheme_length);
  const size_t authority_end = rest.find_first_of("/?#");
  const std::string_view authority = rest.substr(0, authority_end);
  const bool has_blank = std::any_of(authority.begin(), authority.end(),
                                     [](char c) { return static_cast<unsigned char>(c) <= 0x20; });
  if (authority.empty() || has_blank || (scheme_length == 0 && !NamesServer(authority))) {
    return NotAnAddress(text, "give the whole address, such as https://example.org/clip.mp4.");
  }
  std::string address = scheme + "://" + std::string(authority);
  if (authority_end != std::string_view::npos) address += EscapeRest(rest.substr(authority_end));
  return address;
}

}  // namespace strandway::cli
