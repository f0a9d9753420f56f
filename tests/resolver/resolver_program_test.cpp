// The resolver program as the engine runs it: one page address as its only
// argument, its description read from standard output, against a real web
// server on the loopback interface.

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <regex>
#include <string>
#include <vector>

#include "models/base64.h"
#include "support/child_process.h"
#include "support/loopback_http_server.h"
#include "support/scratch_dir.h"

namespace strandway::testing {
namespace {

using nlohmann::json;
using ::testing::HasSubstr;

// The size shows up again as the length "1000" expected for /media/clip.mp4 and for /go, which
// redirects there.
const std::string kClip(1000, 'c');

// A web server with one route for each kind of address the resolver meets.
class WebSite {
 public:
  // The routes are all registered before Start(), so no request can come in ahead of its route.
  WebSite() {
    httplib::Server& server = http_.server();
    server.Get("/media/clip.mp4", [](const httplib::Request&, httplib::Response& response) {
      response.set_content(kClip, "video/mp4");
    });
    // Refuses HEAD, as some servers do; a range GET still tells the length.
    server.Get("/nohead/Movie.mkv",
               [](const httplib::Request& request, httplib::Response& response) {
                 // httplib sends HEAD requests to the Get handlers too, which is why the method
                 // has to be tested here.
                 if (request.method == "HEAD") {
                   response.status = 405;
                   return;
                 }
                 // httplib cuts the body to the range asked for and puts the full size after the
                 // slash of Content-Range, as in "bytes 0-0/5000".
                 response.set_content(std::string(5000, 'm'), "video/x-matroska");
               });
    server.Get("/download", [](const httplib::Request&, httplib::Response& response) {
      // The path has neither a title nor an extension to offer, so "Résumé talk" and ".webm" can
      // be had only from the headers.
      response.set_header("Content-Disposition",
                          "attachment; filename*=UTF-8''R%C3%A9sum%C3%A9%20talk.webm");
      response.set_content(std::string(300, 'w'), "video/webm");
    });
    // With no extension in the path and no disposition header, ".mp3" has to be derived from the
    // type audio/mpeg, while the title is the bare segment "noext".
    server.Get("/noext", [](const httplib::Request&, httplib::Response& response) {
      response.set_content(std::string(20, 'a'), "audio/mpeg");
    });
    server.Get("/go", [](const httplib::Request&, httplib::Response& response) {
      response.set_redirect("/media/clip.mp4");
    });
    // An HTML page is neither media nor a manifest, so this is the route that makes the resolver
    // turn to yt-dlp.
    server.Get("/watch", [](const httplib::Request&, httplib::Response& response) {
      response.set_content("<html><body>a video page</body></html>", "text/html; charset=utf-8");
    });
    // "index" is too general for a title, so the description is expected to be named after the
    // folder, show-7.
    server.Get("/live/show-7/index.m3u8", [](const httplib::Request&, httplib::Response& response) {
      response.set_content("#EXTM3U\n#EXTINF:4,\nseg1.ts\n", "application/vnd.apple.mpegurl");
    });
    // The segments are MP4 fragments with an init part here, against the transport stream of
    // show-7; both must be described in the same way.
    server.Get("/live/fmp4.m3u8", [](const httplib::Request&, httplib::Response& response) {
      response.set_content("#EXTM3U\n#EXT-X-MAP:URI=\"init.mp4\"\n#EXTINF:4,\nseg1.m4s\n",
                           "application/vnd.apple.mpegurl");
    });
    // The address has no extension, and the type is written with capitals, so it is recognised
    // only if types are compared without regard to case.
    server.Get("/channel", [](const httplib::Request&, httplib::Response& response) {
      response.set_content("#EXTM3U\n", "application/x-mpegURL");
    });
    // The address promises a playlist but the body lacks the #EXTM3U first line, so the resolver
    // must report an error and not describe a stream.
    server.Get("/broken.m3u8", [](const httplib::Request&, httplib::Response& response) {
      response.set_content("not a playlist", "text/plain");
    });
    // As ffmpeg's DASH muxer writes a manifest, served as nginx serves .mpd.
    server.Get("/vod/talk-3/manifest.mpd",
               [](const httplib::Request&, httplib::Response& response) {
                 response.set_content(
                     "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<MPD "
                     "xmlns=\"urn:mpeg:dash:schema:mpd:2011\" type=\"static\">\n</MPD>\n",
                     "application/dash+xml");
               });
    // A tab follows the element name and there is no XML declaration, so looking for "<MPD " with
    // a space, or for "<?xml" at the start, would miss this manifest.
    server.Get("/dash-by-type", [](const httplib::Request&, httplib::Response& response) {
      response.set_content("<MPD\ttype=\"static\"></MPD>", "application/dash+xml");
    });
    // The letters MPD occur in the text but not as an element, so a plain search for them would
    // wrongly take this page for a manifest.
    server.Get("/broken.mpd", [](const httplib::Request&, httplib::Response& response) {
      response.set_content("<html><body>MPDs here</body></html>", "text/html");
    });
    http_.Start();
  }

  // Each test asserts this first, so a server that did not start ends the test at once instead of
  // failing every row for the wrong reason.
  bool ready() const { return http_.ready(); }
  std::string Url(const std::string& path) const { return http_.Url(path); }

 private:
  LoopbackHttpServer http_;
};

// A port on the loopback interface that nothing listens on: bound for a
// moment to learn a free one, then let go.
int ClosedPort() {
  // The zeroed address leaves the port at 0, which asks the system to choose a free one. Since
  // listen() is never called, a connection to it is refused.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  int port = 0;
  // bind() does not write the chosen port back, so getsockname() has to fetch it.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), size) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) == 0) {
    port = ntohs(address.sin_port);
  }
  ::close(fd);
  // Still 0 if the socket could not be bound or asked for its address.
  return port;
}

// The stream is a temporary, closed at the end of its statement. That must come before the script
// runs, as Linux refuses to execute a file still open for writing. Truncating lets the rows of a
// table reuse one path, and the owner's execute bit is what makes the script a program.
void WriteScript(const std::string& path, const std::string& body) {
  std::ofstream(path, std::ios::trunc) << "#!/bin/sh\n" << body;
  std::filesystem::permissions(path, std::filesystem::perms::owner_all);
}

std::string ReadText(const std::string& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// GoogleTest builds a new fixture for each test, so every test has a scratch folder and a web
// server of its own.
class ResolverProgramTest : public ::testing::Test {
 protected:
  // Runs the resolver for `page`, with `environment` ("NAME=value") added to
  // its own; checks what every description has.
  json Resolve(const std::string& page, const std::vector<std::string>& environment = {}) {
    // env sets the variables and then replaces itself with the resolver, so the exit status is the
    // resolver's own. The settings must come before the program, because env takes the first word
    // without "=" as the command; a page with "=" in it is then a plain argument.
    std::vector<std::string> argv = {"/usr/bin/env"};
    argv.insert(argv.end(), environment.begin(), environment.end());
    argv.push_back(STRANDWAY_RESOLVER_PATH);
    argv.push_back(page);
    ProgramRun run = RunProgram(argv, dir_.path());
    // Holds for pages that cannot be downloaded too: the resolver reports those in the
    // description's "error" and still exits with 0.
    EXPECT_EQ(run.exit_status, 0) << run.err;
    // Without exceptions, output that does not parse gives a discarded value, which is not an
    // object, so the check below fails and prints the output.
    json description = json::parse(run.out, nullptr, /*allow_exceptions=*/false);
    EXPECT_TRUE(description.is_object()) << run.out;
    // value() throws on anything but an object, so an empty one lets the caller's checks fail in
    // the ordinary way.
    if (!description.is_object()) return json::object();
    // A random UUID in lower case: version digit 4, and 8, 9, a or b as the first digit of the
    // fourth group. Being static, the pattern is compiled once.
    static const std::regex kUuid(
        "[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
    EXPECT_TRUE(std::regex_match(description.value("uuid", ""), kUuid)) << run.out;
    // The page comes back exactly as it was passed, even when it is "not an address".
    EXPECT_EQ(description.value("page", ""), page);
    return description;
  }

  ScratchDir dir_;
  WebSite site_;
};

TEST_F(ResolverProgramTest, DescribesMediaFiles) {
  ASSERT_TRUE(site_.ready());
  struct Case {
    const char* path;
    const char* title;
    const char* extension;
    // Text and not a JSON number: value() with a string default throws if it finds a number.
    const char* length;
  };
  const Case cases[] = {
      {"/media/clip.mp4", "clip", ".mp4", "1000"},
      {"/nohead/Movie.mkv", "Movie", ".mkv", "5000"},
      {"/download", "R\xC3\xA9sum\xC3\xA9 talk", ".webm", "300"},
      {"/noext", "noext", ".mp3", "20"},
      // Named after the file redirected to; downloaded from the page's own
      // address, which the engine follows again.
      {"/go", "clip", ".mp4", "1000"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    const std::string page = site_.Url(c.path);
    json description = Resolve(page);
    // An error description has no title or formats, so the rows stop here rather than trip over
    // missing fields.
    ASSERT_FALSE(description.contains("error")) << description.dump();
    // Titles travel as Base64 of their UTF-8 bytes, so the comparison is made on the decoded text.
    EXPECT_EQ(DecodeBase64(description.value("title", "")).value(), c.title);
    EXPECT_EQ(description.value("title-from", ""), "file-name");
    EXPECT_EQ(description.value("protocol", ""), "http");
    EXPECT_EQ(description.value("url", ""), page);
    const json& best = description["best-format"];
    EXPECT_EQ(best.value("extension", ""), c.extension);
    EXPECT_EQ(best.value("url", ""), page);
    EXPECT_EQ(best.value("length", ""), c.length);
    ASSERT_TRUE(description["formats"].is_array());
    // A direct file has a single form, so the list holds the best format and nothing else.
    EXPECT_EQ(description["formats"], json::array({best}));
  }
}

// HLS playlists and DASH manifests are handed to the segmented-stream
// plug-in, which joins transport-stream and MP4 segments alike into MP4.
TEST_F(ResolverProgramTest, DescribesStreamManifests) {
  ASSERT_TRUE(site_.ready());
  struct Case {
    const char* path;
    const char* title;
    const char* protocol;
  };
  const Case cases[] = {
      {"/live/show-7/index.m3u8", "show-7", "m3u8"},
      {"/live/fmp4.m3u8", "fmp4", "m3u8"},
      {"/vod/talk-3/manifest.mpd", "talk-3", "dash"},
      // Known by their types alone.
      {"/channel", "channel", "m3u8"},
      {"/dash-by-type", "dash-by-type", "dash"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    const std::string page = site_.Url(c.path);
    json description = Resolve(page);
    ASSERT_FALSE(description.contains("error")) << description.dump();
    EXPECT_EQ(DecodeBase64(description.value("title", "")).value(), c.title);
    EXPECT_EQ(description.value("title-from", ""), "file-name");
    EXPECT_EQ(description.value("protocol", ""), c.protocol);
    EXPECT_EQ(description.value("url", ""), page);
    EXPECT_EQ(description["best-format"].value("url", ""), page);
    EXPECT_EQ(description["best-format"].value("extension", ""), ".mp4");
    // A DASH format repeats the protocol within itself; for HLS only the description's own
    // protocol is checked.
    if (std::string(c.protocol) == "dash") {
      EXPECT_EQ(description["best-format"].value("protocol", ""), "dash");
    }
  }
  // This answer is text/html, which at another address would go to yt-dlp. The .mpd ending settles
  // that a manifest was meant, so the reason speaks of that.
  EXPECT_THAT(Resolve(site_.Url("/broken.mpd")).value("error", ""),
              HasSubstr("looks like a DASH manifest, but the server did not send one"));
}

TEST_F(ResolverProgramTest, ExplainsWhatCannotBeDownloaded) {
  ASSERT_TRUE(site_.ready());
  struct Case {
    // A string and not a literal, since the server's port is known only at run time.
    std::string page;
    std::string says;
  };
  const Case cases[] = {
      // yt-dlp's own words for a page without media.
      {site_.Url("/watch"), "Unsupported URL: " + site_.Url("/watch")},
      {site_.Url("/missing.mp4"), "The server answered 404 (Not Found)"},
      {site_.Url("/broken.m3u8"), "did not send one"},
      {"http://127.0.0.1:" + std::to_string(ClosedPort()) + "/clip.mp4",
       "The address could not be reached"},
      {"ftp://127.0.0.1/clip.mp4", "Only http:// and https:// addresses"},
      {"not an address", "Only http:// and https:// addresses"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.page);
    json description = Resolve(c.page);
    EXPECT_THAT(description.value("error", ""), HasSubstr(c.says));
    // An error description describes nothing else: the engine records the
    // error and makes no item of it.
    EXPECT_FALSE(description.contains("formats"));
    EXPECT_FALSE(description.contains("best-format"));
  }
}

// Pages go to the yt-dlp the environment names, with exactly these
// arguments, and what it prints becomes the description.
TEST_F(ResolverProgramTest, WebPagesAreReadByYtDlp) {
  ASSERT_TRUE(site_.ready());
  const std::string arguments = dir_.path() + "/arguments";
  // The script below puts this text between single quotes, which keep its double quotes intact, so
  // it must not contain an apostrophe.
  const std::string info =
      R"({"title":"A page","formats":[)"
      R"({"url":"https://cdn.example/v.mp4","protocol":"https","ext":"mp4","height":720,)"
      R"("http_headers":{"Referer":"https://x.example/p"}}]})";
  const std::string stand_in = dir_.path() + "/yt-dlp";
  // Writes each argument on a line of its own, so that the comparison shows their order and where
  // each one ends, then prints the page's description as yt-dlp would.
  WriteScript(stand_in,
              "printf '%s\\n' \"$@\" > '" + arguments + "'\nprintf '%s' '" + info + "'\n");

  json description = Resolve(site_.Url("/watch"), {"STRANDWAY_YTDLP=" + stand_in});
  // "--" ends the options, so whatever follows is read as an address even if it begins with a
  // dash.
  EXPECT_EQ(ReadText(arguments),
            "--dump-single-json\n--flat-playlist\n--no-warnings\n--no-progress\n"
            "--socket-timeout\n20\n--\n" +
                site_.Url("/watch") + "\n");
  EXPECT_EQ(DecodeBase64(description.value("title", "")).value(), "A page");
  EXPECT_FALSE(description.contains("title-from")) << "a page's own title";
  // Taken from the format yt-dlp gave, not from the page's own address.
  EXPECT_EQ(description.value("protocol", ""), "https");
  // The format's headers must reach the description, since a server may refuse a download that
  // lacks them.
  EXPECT_EQ(description["best-format"]["http_headers"]["Referer"], "https://x.example/p");
}

// A page of the largest video sites' kind, as yt-dlp tells it: above 360
// lines the video comes without audio, the audio alone. The description
// merges the best video with the best audio and keeps every form.
TEST_F(ResolverProgramTest, APageOfSeparateVideoAndAudioIsDescribedAsAPair) {
  ASSERT_TRUE(site_.ready());
  // The formats stand from the lowest to the highest video, with the audio in between, so the
  // order expected further down cannot come from copying the list.
  const json info = {{"id", "x1"},
                     {"title", "Two streams"},
                     {"webpage_url", site_.Url("/watch")},
                     {"formats", json::array({
                                     {{"format_id", "18"},
                                      {"url", "https://cdn.example/c360.mp4"},
                                      {"protocol", "https"},
                                      {"ext", "mp4"},
                                      {"height", 360},
                                      {"vcodec", "avc1.42001E"},
                                      {"acodec", "mp4a.40.2"},
                                      {"tbr", 600.5},
                                      {"filesize", 3000}},
                                     {{"format_id", "140"},
                                      {"url", "https://cdn.example/a.m4a"},
                                      {"protocol", "https"},
                                      {"ext", "m4a"},
                                      {"vcodec", "none"},
                                      {"acodec", "mp4a.40.2"},
                                      {"abr", 129.5},
                                      {"filesize", 1000}},
                                     {{"format_id", "136"},
                                      {"url", "https://cdn.example/v720.mp4"},
                                      {"protocol", "https"},
                                      {"ext", "mp4"},
                                      {"height", 720},
                                      {"vcodec", "avc1.4d401f"},
                                      {"acodec", "none"},
                                      {"tbr", 1500}},
                                     {{"format_id", "137"},
                                      {"url", "https://cdn.example/v1080.mp4"},
                                      {"protocol", "https"},
                                      {"ext", "mp4"},
                                      {"height", 1080},
                                      {"vcodec", "avc1.640028"},
                                      {"acodec", "none"},
                                      {"tbr", 4000},
                                      {"filesize_approx", 90000}},
                                 })}};
  const std::string stand_in = dir_.path() + "/yt-dlp";
  // The JSON goes through a file and cat, so no part of it has to be quoted for the shell.
  std::ofstream(dir_.path() + "/page.json") << info.dump();
  WriteScript(stand_in, "cat '" + dir_.path() + "/page.json'\n");

  json description = Resolve(site_.Url("/watch"), {"STRANDWAY_YTDLP=" + stand_in});
  ASSERT_FALSE(description.contains("error")) << description.dump();
  EXPECT_EQ(description.value("protocol", ""), "https");
  EXPECT_EQ(description.value("url", ""), "https://cdn.example/v1080.mp4");
  // The whole object is compared, so an extra field fails as surely as a missing one. "mp4" gains
  // its dot, the length is filesize_approx as text because this format has no filesize, and the
  // headers are an empty object although yt-dlp gave none.
  EXPECT_EQ(description["best-format"], json({{"extension", ".mp4"},
                                              {"url", "https://cdn.example/v1080.mp4"},
                                              {"length", "90000"},
                                              {"protocol", "https"},
                                              {"http_headers", json::object()},
                                              {"vcodec", "avc1.640028"},
                                              {"acodec", "none"},
                                              {"height", 1080},
                                              {"tbr", 4000}}));
  // This format has no tbr, so its abr of 129.5 fills that field. It has no height either, and the
  // field is left out rather than set to 0.
  EXPECT_EQ(description["audio-format"], json({{"extension", ".m4a"},
                                               {"url", "https://cdn.example/a.m4a"},
                                               {"length", "1000"},
                                               {"protocol", "https"},
                                               {"http_headers", json::object()},
                                               {"vcodec", "none"},
                                               {"acodec", "mp4a.40.2"},
                                               {"tbr", 129.5}}));
  // The chosen pair leads, video before audio, and the remaining forms follow with the higher
  // picture first: 1080, audio, 720, 360.
  std::vector<std::string> urls;
  for (const json& format : description["formats"]) urls.push_back(format.value("url", ""));
  EXPECT_EQ(urls, (std::vector<std::string>{
                      "https://cdn.example/v1080.mp4", "https://cdn.example/a.m4a",
                      "https://cdn.example/v720.mp4", "https://cdn.example/c360.mp4"}));
  // The last form is the one that has video and audio together; its fractional bit rate must come
  // through unrounded.
  EXPECT_EQ(description["formats"][3].value("height", 0), 360);
  EXPECT_EQ(description["formats"][3].value("tbr", 0.0), 600.5);
}

TEST_F(ResolverProgramTest, AYtDlpThatFailsOrMisbehavesGivesAReason) {
  ASSERT_TRUE(site_.ready());
  struct Case {
    const char* name;
    std::string script;  // empty: the program named does not exist
    std::string says;
    // Seconds yt-dlp may take: only the hang waits for the bound.
    const char* timeout = "60";
  };
  // The hanging script leaves a background sleep that holds the output pipe open, so ending the
  // shell alone would not end the output. 104857600 bytes are 100 MiB, above the 64 MiB bound.
  // Octal 377 is the byte 0xFF, which never occurs in UTF-8. The script that kills itself leaves
  // nothing on standard error to quote, so the general message is expected.
  const Case cases[] = {
      {"its own error",
       "echo '[generic] Extracting' >&2; echo 'ERROR: [generic] Removed by its owner' >&2; exit 1",
       "Removed by its owner"},
      {"hangs", "sleep 600 & wait", "yt-dlp did not finish reading the page within 1 second.", "1"},
      {"prints 100 MiB", "head -c 104857600 /dev/zero", "printed more than 64 MiB"},
      {"invalid UTF-8", "printf '{\"title\": \"\\377\"}'", "is not a JSON object in UTF-8"},
      {"not JSON", "echo 'Usage: yt-dlp [OPTIONS] URL'", "is not a JSON object in UTF-8"},
      {"dies without a word", "kill -9 $$", "yt-dlp failed"},
      {"missing", "", "not a program that can be run: install it (sudo apt install yt-dlp)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string stand_in = dir_.path() + "/missing-yt-dlp";
    // For the "missing" row nothing is written, so the path names a file that does not exist.
    if (!c.script.empty()) {
      stand_in = dir_.path() + "/stand-in";
      WriteScript(stand_in, c.script + "\n");
    }
    const auto start = std::chrono::steady_clock::now();
    json description = Resolve(
        site_.Url("/watch"),
        {"STRANDWAY_YTDLP=" + stand_in, std::string("STRANDWAY_YTDLP_TIMEOUT=") + c.timeout});
    // Far below the 60 seconds most rows allow and the 600 of the sleep, so a resolver that waited
    // for the background process would fail here.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
    EXPECT_THAT(description.value("error", ""), HasSubstr(c.says));
    EXPECT_FALSE(description.contains("formats"));
  }
  // None on the search path at all.
  json description = Resolve(site_.Url("/watch"), {"PATH=" + dir_.path() + "/nothing"});
  // STRANDWAY_YTDLP is not passed this time, so yt-dlp is looked for on PATH, which holds only a
  // folder that does not exist. The message differs from the "missing" row, where a program was
  // named but cannot be run. env is started by its full path and so does not depend on PATH.
  EXPECT_THAT(description.value("error", ""),
              HasSubstr("Reading web pages needs yt-dlp, which is not installed"));
}

}  // namespace
}  // namespace strandway::testing
