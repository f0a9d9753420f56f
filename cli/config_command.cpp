/*
 * Lays the given options over the engine's current configuration, sends the result and waits until
 * the session holds an equal one. RunConfig drives this: it checks the folder before contacting
 * the engine, loads the configuration, and then either prints it or goes on to the change. Print
 * and Same read the same four fields, so a new setting has to be added to both.
 */
#include "config_command.h"

#include <filesystem>

#include "engine_folder.h"

namespace strandway::cli {
namespace {

void Print(const rpc::Configuration& config, const std::optional<std::string>& engine_folder,
           std::ostream& out) {
  out << "movie folder   " << FolderInForce(config.movie_path, engine_folder) << "\n"
      << "max downloads  " << config.max_downloads << "\n"
      << "output format  " << config.output_format << "\n"
      << "quality        "
      << (config.max_height > 0 ? "at most " + std::to_string(config.max_height) + " lines"
                                : std::string("best"))
      << "\n";
}

// Ends the wait in RunConfig: a field left out here would let the command report success before
// that setting had come back.
bool Same(const rpc::Configuration& a, const rpc::Configuration& b) {
  return a.movie_path == b.movie_path && a.max_downloads == b.max_downloads &&
         a.output_format == b.output_format && a.max_height == b.max_height;
}

// The folder named on the command line, absolute, or a refusal: a path that
// exists must be a folder (one that does not exist yet is made by the engine
// when it downloads there).
Result<std::string> MovieFolder(const std::string& given) {
  namespace fs = std::filesystem;
  std::error_code error;
  fs::path folder = fs::absolute(given, error);
  // Without an absolute form the text goes on as given, and the folder check below is skipped.
  if (error) return given;
  // Works on the text alone, not the disk: "../b" given in /srv/a becomes /srv/b.
  folder = folder.lexically_normal();
  if (fs::exists(folder, error) && !fs::is_directory(folder, error)) {
    return Status::Error(folder.string() + " is not a folder; downloads need a folder to go to.");
  }
  return folder.string();
}

}  // namespace

int RunConfig(Session& session, const ConfigOptions& options, Console& console) {
  std::optional<std::string> movie_folder;
  if (options.movie_folder) {
    Result<std::string> folder = MovieFolder(*options.movie_folder);
    if (!folder.ok()) {
      console.err << "strandway: " << folder.status().message() << "\n";
      return kExitFailed;
    }
    movie_folder = folder.value();
  }
  if (Status loaded = session.LoadConfig(); !loaded.ok()) {
    console.err << "strandway: " << loaded.message() << "\n";
    return kExitFailed;
  }
  // Only the port matters, as the lookup covers this machine's processes. With no folder found,
  // FolderInForce words the path as relative.
  Result<HostPort> engine = SplitAddress(session.options().engine_address);
  const std::optional<std::string> engine_folder =
      engine.ok() ? ListenerWorkingFolder(engine.value().port) : std::nullopt;
  // A height of 0 still counts as given, since the optional holds a value.
  if (!options.movie_folder && !options.max_downloads && !options.output_format &&
      !options.max_height) {
    Print(*session.config(), engine_folder, console.out);
    return kExitOk;
  }
  // The engine replaces the whole configuration: the settings not given
  // keep the values it has now.
  rpc::Configuration wanted = *session.config();
  // Thrift's setters also mark an optional field as present; a plain assignment would leave it out
  // of the message.
  if (movie_folder) wanted.__set_movie_path(*movie_folder);
  if (options.max_downloads) wanted.__set_max_downloads(*options.max_downloads);
  if (options.output_format) wanted.__set_output_format(*options.output_format);
  if (options.max_height) wanted.__set_max_height(*options.max_height);
  if (Status sent = session.engine().UpdateConfig(wanted); !sent.ok()) {
    console.err << "strandway: " << sent.message() << "\n";
    return kExitFailed;
  }
  // Success above means only that the call was written; the pushed configuration is the proof that
  // it was applied.
  Session::End end = session.WaitForAnswer([&] { return Same(*session.config(), wanted); });
  if (Status waited = session.Check(end, "the new configuration"); !waited.ok()) {
    console.err << "strandway: " << waited.message() << "\n";
    return end == Session::End::kInterrupted ? kExitInterrupted : kExitFailed;
  }
  console.out << "Configuration updated:\n";
  Print(*session.config(), engine_folder, console.out);
  return kExitOk;
}

}  // namespace strandway::cli
