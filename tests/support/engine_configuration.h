#pragma once

#include <chrono>
#include <string>

#include "support/raw_connection.h"
#include "support/recording_front_end.h"

namespace strandway::testing {

// Asks the engine on `connection` for its configuration, again and again,
// until the configuration pushed to the registered `front_end` has the movie
// folder `movie_path`: the engine serves before its configuration file is
// loaded, and answers with the defaults, or nothing, until then. False when
// `bound` passes first.
bool WaitForConfiguration(RawConnection& connection, const RecordingFrontEnd& front_end,
                          const std::string& movie_path,
                          std::chrono::milliseconds bound = std::chrono::seconds(20));

}  // namespace strandway::testing
