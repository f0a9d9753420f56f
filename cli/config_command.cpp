#include "config_command.h"

#include <filesystem>

namespace strandway::cli {
namespace {

void Print(const rpc::Configuration& config, std::ostream& out) {
  out << "movie folder   "
      << (config.movie_path.empty() ? "(the engine's working folder)" : config.movie_path) << "\n"
      << "max downloads  " << config.max_downloads << "\n"
      << "output format  " << config.output_format << "\n";
}

bool Same(const rpc::Configuration& a, const rpc::Configuration& b) {
  return a.movie_path == b.movie_path && a.max_downloads == b.max_downloads &&
         a.output_format == b.output_format;
}

}  // namespace

int RunConfig(Session& session, const ConfigOptions& options, Console& console) {
  if (Status loaded = session.LoadConfig(); !loaded.ok()) {
    console.err << "strandway: " << loaded.message() << "\n";
    return kExitFailed;
  }
  if (!options.movie_folder && !options.max_downloads && !options.output_format) {
    Print(*session.config(), console.out);
    return kExitOk;
  }
  // The engine replaces the whole configuration: the settings not given
  // keep the values it has now.
  rpc::Configuration wanted = *session.config();
  if (options.movie_folder) {
    std::error_code error;
    std::filesystem::path folder = std::filesystem::absolute(*options.movie_folder, error);
    wanted.__set_movie_path(error ? *options.movie_folder : folder.lexically_normal().string());
  }
  if (options.max_downloads) wanted.__set_max_downloads(*options.max_downloads);
  if (options.output_format) wanted.__set_output_format(*options.output_format);
  if (Status sent = session.engine().UpdateConfig(wanted); !sent.ok()) {
    console.err << "strandway: " << sent.message() << "\n";
    return kExitFailed;
  }
  Session::End end = session.WaitForAnswer([&] { return Same(*session.config(), wanted); });
  if (Status waited = session.Check(end, "the new configuration"); !waited.ok()) {
    console.err << "strandway: " << waited.message() << "\n";
    return end == Session::End::kInterrupted ? kExitInterrupted : kExitFailed;
  }
  console.out << "Configuration updated:\n";
  Print(*session.config(), console.out);
  return kExitOk;
}

}  // namespace strandway::cli
