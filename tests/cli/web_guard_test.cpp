// Who may use the web front end's server: the Host, Origin and token checks
// each on their own, and together for every kind of request.

#include "cli/web_guard.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>

namespace strandway::cli {
namespace {

using ::testing::HasSubstr;

// The port is also written out in the hosts, origins and cookie names below, so a change here has
// to be made there too.
constexpr int kPort = 8137;
// Has the form NewSessionToken produces: 64 lowercase hexadecimal digits. TokensMatchOnlyWhole
// relies on it beginning with 0 and ending with f.
constexpr char kToken[] = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

// The whole Host value has to match, name and port together, with upper and lower case treated
// alike. The port is compared as written, so 08137 is refused although it is the same number.
// Matching only the start or the end of the value would let the look-alikes through.
TEST(WebGuardTest, OnlyTheLoopbackNamesWithThePortAreAllowedHosts) {
  struct Case {
    const char* host;
    bool allowed;
  };
  const Case cases[] = {
      {"127.0.0.1:8137", true},
      {"localhost:8137", true},
      {"LocalHost:8137", true},
      // A name rebound to 127.0.0.1, and look-alikes.
      {"evil.example:8137", false},
      {"localhost.evil.example:8137", false},
      {"127.0.0.1.evil.example:8137", false},
      {"evil.example:8137@127.0.0.1:8137", false},
      {"xlocalhost:8137", false},
      // Other ports, or none.
      {"127.0.0.1:8138", false},
      {"127.0.0.1:18137", false},
      {"127.0.0.1:08137", false},
      {"127.0.0.1", false},
      {"localhost", false},
      {"127.0.0.1:", false},
      // Other addresses of this machine, which the server does not listen on.
      {"[::1]:8137", false},
      {"0.0.0.0:8137", false},
      {"127.0.0.2:8137", false},
      {"", false},
      {":8137", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(HostAllowed(c.host, kPort), c.allowed) << c.host;
  }
}

TEST(WebGuardTest, SameOriginIsHttpAndTheHostItself) {
  struct Case {
    const char* origin;
    const char* host;
    bool same;
  };
  const Case cases[] = {
      {"http://127.0.0.1:8137", "127.0.0.1:8137", true},
      {"http://localhost:8137", "localhost:8137", true},
      {"HTTP://LOCALHOST:8137", "localhost:8137", true},
      // The page at one name posting to the other is another origin.
      {"http://localhost:8137", "127.0.0.1:8137", false},
      {"http://127.0.0.1:8137", "localhost:8137", false},
      {"https://127.0.0.1:8137", "127.0.0.1:8137", false},
      {"http://127.0.0.1:8138", "127.0.0.1:8137", false},
      {"http://127.0.0.1", "127.0.0.1:8137", false},
      {"http://127.0.0.1:8137/", "127.0.0.1:8137", false},
      {"http://evil.example", "127.0.0.1:8137", false},
      // Sandboxed frames and opaque origins.
      {"null", "127.0.0.1:8137", false},
      {"", "127.0.0.1:8137", false},
      {"http://", "", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(SameOrigin(c.origin, c.host), c.same) << c.origin << " at " << c.host;
  }
}

// The near misses are one digit too short, one too long, and wrong in just the first or just the
// last digit, so a comparison that stops early or skips an end would fail a row. Unlike a Host, a
// token is compared with case.
TEST(WebGuardTest, TokensMatchOnlyWhole) {
  const std::string token = kToken;
  struct Case {
    std::string given;
    bool matches;
  };
  const Case cases[] = {
      {token, true},
      {token.substr(0, token.size() - 1), false},
      {token + "0", false},
      {"", false},
      {std::string(token).replace(0, 1, "1"), false},
      {std::string(token).replace(63, 1, "0"), false},
      {"0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF", false},
      {token + " ", false},
  };
  for (const Case& c : cases) EXPECT_EQ(TokenMatches(c.given, token), c.matches) << c.given;
  // An empty token admits nothing, not even an empty one.
  EXPECT_FALSE(TokenMatches("", ""));
}

// Browsers do not keep cookies apart by port, so servers on two ports of one host see each
// other's. The port in the name keeps their tokens from being mixed up.
TEST(WebGuardTest, CookieValuesByExactName) {
  const std::string name = TokenCookieName(kPort);
  EXPECT_EQ(name, "strandway_token_8137");
  // Spaces around the name and the value are dropped. A missing cookie and a name without "=" both
  // give an empty value, which TokenMatches then refuses.
  struct Case {
    const char* header;
    const char* value;
  };
  const Case cases[] = {
      {"strandway_token_8137=abc", "abc"},
      {"a=1; strandway_token_8137=abc; b=2", "abc"},
      {"a=1;strandway_token_8137 = abc ;b=2", "abc"},
      // Another server's cookie, and names that only contain this one.
      {"strandway_token_8138=abc", ""},
      {"xstrandway_token_8137=abc", ""},
      {"strandway_token_81370=abc", ""},
      {"strandway_token_8137", ""},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(CookieValue(c.header, name), c.value) << c.header;
}

TEST(WebGuardTest, AdmissionByKindOfRequest) {
  const std::string cookie = TokenCookieName(kPort) + "=" + kToken;
  // The reason is a part of the message that only the expected check gives, so a request refused
  // on other grounds than intended fails its row.
  struct Case {
    const char* what;
    RequestFacts facts;
    bool admitted;
    const char* reason;  // part of it, when refused
  };
  // A request with an allowed Host and no token, cookie or Origin. Each row adds just the facts it
  // is about, so its outcome can be traced to them.
  auto facts = [](const char* method, const char* path) {
    RequestFacts f;
    f.method = method;
    f.path = path;
    f.host = "127.0.0.1:8137";
    return f;
  };
  // Takes the facts by value and returns the changed copy, so a row can be built in a single
  // expression and no row affects another.
  auto with = [](RequestFacts f, auto change) {
    change(f);
    return f;
  };
  const Case cases[] = {
      // Scripts and styles hold nothing secret; the Host still counts.
      {"asset", facts("GET", "/assets/app.js"), true, ""},
      {"asset at a rebound name",
       with(facts("GET", "/assets/app.js"), [](auto& f) { f.host = "evil.example:8137"; }), false,
       "answers only as"},
      {"asset without a Host",
       with(facts("GET", "/assets/app.js"), [](auto& f) { f.host.reset(); }), false,
       "answers only as"},
      // The page: the token in the address, or the cookie.
      {"page with the token", with(facts("GET", "/"), [](auto& f) { f.token_param = kToken; }),
       true, ""},
      {"page with the cookie", with(facts("GET", "/"), [&](auto& f) { f.cookie = cookie; }), true,
       ""},
      {"page bare", facts("GET", "/"), false, "session token"},
      {"page with a wrong token", with(facts("GET", "/"), [](auto& f) { f.token_param = "0123"; }),
       false, "session token"},
      {"page at a rebound name with the token",
       with(facts("GET", "/"),
            [](auto& f) {
              // The token is right and would admit the page at an allowed Host. The refusal names
              // the Host, so that check has the say even over a valid token.
              f.token_param = kToken;
              f.host = "evil.example:8137";
            }),
       false, "answers only as"},
      // Reads: the header or the cookie, never the address.
      {"library by header",
       with(facts("GET", "/api/library"), [](auto& f) { f.token_header = kToken; }), true, ""},
      {"library by cookie", with(facts("GET", "/api/library"), [&](auto& f) { f.cookie = cookie; }),
       true, ""},
      {"events by cookie", with(facts("GET", "/api/events"), [&](auto& f) { f.cookie = cookie; }),
       true, ""},
      {"file by cookie", with(facts("GET", "/files/abc"), [&](auto& f) { f.cookie = cookie; }),
       true, ""},
      {"library by address",
       with(facts("GET", "/api/library"), [](auto& f) { f.token_param = kToken; }), false,
       "session token"},
      {"library bare", facts("GET", "/api/library"), false, "session token"},
      {"file bare", facts("HEAD", "/files/abc"), false, "session token"},
      {"thumbnail bare", facts("GET", "/thumbnails/abc"), false, "session token"},
      {"another server's cookie",
       with(facts("GET", "/api/library"),
            [](auto& f) { f.cookie = std::string("strandway_token_8138=") + kToken; }),
       false, "session token"},
      // Changes: the header, and the page's own origin when one is given.
      {"change by header",
       with(facts("POST", "/api/add"), [](auto& f) { f.token_header = kToken; }), true, ""},
      {"change by header from the page",
       with(facts("POST", "/api/add"),
            [](auto& f) {
              // The row before has no Origin and is admitted as well: a missing one is accepted,
              // but one that is given must match the Host.
              f.token_header = kToken;
              f.origin = "http://127.0.0.1:8137";
            }),
       true, ""},
      {"change with the cookie only (as a browser sends it for another site)",
       with(facts("POST", "/api/remove"),
            [&](auto& f) {
              // The Origin matches, so the cookie is the only thing wrong. A browser attaches
              // cookies by itself, whichever site caused the request, while the header has to be
              // set by a script; a change therefore needs the header.
              f.cookie = cookie;
              f.origin = "http://127.0.0.1:8137";
            }),
       false, "X-Strandway-Token"},
      {"change from another site",
       with(facts("POST", "/api/remove"),
            [](auto& f) {
              f.token_header = kToken;
              f.origin = "http://evil.example";
            }),
       false, "own page"},
      {"change from an opaque origin",
       with(facts("POST", "/api/start"),
            [](auto& f) {
              // The text "null" counts as an Origin that was given, not as a missing one, so the
              // request is refused despite the right token.
              f.token_header = kToken;
              f.origin = "null";
            }),
       false, "own page"},
      {"change at a rebound name",
       with(facts("POST", "/api/add"),
            [](auto& f) {
              // Origin and Host agree here and the token is right, so comparing the two with each
              // other would find nothing amiss. The list of allowed hosts is what refuses the
              // request.
              f.token_header = kToken;
              f.host = "evil.example:8137";
              f.origin = "http://evil.example:8137";
            }),
       false, "answers only as"},
      {"change with a wrong token",
       with(facts("POST", "/api/add"), [](auto& f) { f.token_header = "abc"; }), false,
       "session token"},
      {"change bare", facts("POST", "/api/settings"), false, "session token"},
      {"other methods are changes", facts("DELETE", "/api/library"), false, "session token"},
      {"other methods by header",
       with(facts("PUT", "/files/abc"), [](auto& f) { f.token_header = kToken; }), true, ""},
  };
  // Rows run on after a failure, and the trace names the one concerned. The reason is compared for
  // refused requests alone.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Admission admission = Admit(c.facts, kToken, kPort);
    EXPECT_EQ(admission.admitted, c.admitted);
    if (!c.admitted) {
      EXPECT_THAT(admission.reason, HasSubstr(c.reason));
    }
  }
}

// Sixty-four hexadecimal digits of four bits each stand for 256 bits.
TEST(WebGuardTest, SessionTokensAreLongAndNew) {
  std::set<std::string> tokens;
  for (int i = 0; i < 20; ++i) {
    Result<std::string> token = NewSessionToken();
    // Stops the test here on failure, since the lines below read the token's value.
    ASSERT_TRUE(token.ok()) << token.status().message();
    EXPECT_EQ(token.value().size(), 64u);
    // Only lowercase digits may occur, in keeping with TokenMatches, which tells upper from lower
    // case.
    EXPECT_EQ(token.value().find_first_not_of("0123456789abcdef"), std::string::npos);
    tokens.insert(token.value());
  }
  // A set keeps equal strings once, so twenty entries mean that no token was repeated.
  EXPECT_EQ(tokens.size(), 20u);
}

}  // namespace
}  // namespace strandway::cli
