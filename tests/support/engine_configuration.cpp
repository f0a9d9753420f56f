/*
 * Repeats a one-way configuration query and looks for the answer among the front end's recorded
 * events, since the call itself brings no reply.
 */
#include "support/engine_configuration.h"

#include "support/thrift_bytes.h"

namespace strandway::testing {

bool WaitForConfiguration(RawConnection& connection, const RecordingFrontEnd& front_end,
                          const std::string& movie_path, std::chrono::milliseconds bound) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  auto loaded = [&](const FrontEndEvents& events) {
    for (const FrontEndEvent& event : events) {
      if (event.method == "media_config_info" && event.config.movie_path == movie_path) {
        return true;
      }
    }
    return false;
  };
  while (std::chrono::steady_clock::now() < deadline) {
    if (!connection.Send(
            MessageBytes("ConfigService:query_config", apache::thrift::protocol::T_ONEWAY, 1))) {
      return false;
    }
    // This wait also paces the queries. The deadline is checked only between rounds, so the last
    // one may run past it.
    if (front_end.WaitFor(loaded, std::chrono::milliseconds(200))) return true;
  }
  return false;
}

}  // namespace strandway::testing
