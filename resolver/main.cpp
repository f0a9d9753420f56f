// The default page resolver beside the engine. The engine runs it with one
// argument, a page address, and reads the JSON description it prints on
// standard output. It describes addresses that point straight at a media
// file or at an HLS playlist itself, and hands web pages to yt-dlp. What
// cannot be downloaded gets a description with an "error" text, still with
// exit status 0, so that the engine records the reason on the item.

#include <iostream>

#include "http_probe.h"
#include "page_description.h"
#include "utils/platform/platform.h"
#include "ytdlp.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: " << (argc > 0 ? argv[0] : "Strandway_you") << " PAGE-ADDRESS\n";
    return 2;
  }
  using namespace strandway::resolver;
  const HttpProbe probe;
  const YtDlp ytdlp(YtDlp::FromEnvironment());
  const nlohmann::json description =
      DescribePage(argv[1], strandway::platform::NewUUID(), probe,
                   [&ytdlp](const std::string& page) { return ytdlp.Read(page); });
  // Addresses and names may hold bytes that are not UTF-8; they are replaced
  // rather than making the output unreadable.
  std::cout << description.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) << '\n';
  return std::cout.good() ? 0 : 1;
}
