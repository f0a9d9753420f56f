// strandway: the command-line front end of the Strandway engine. It runs a
// small RPC server of its own for the engine's pushes, registers it with the
// engine for the length of one command, and unregisters on the way out,
// Ctrl+C included.

#include <signal.h>
#include <sys/ioctl.h>
#include <thrift/Thrift.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "add_command.h"
#include "config_command.h"
#include "console.h"
#include "download_choice.h"
#include "list_command.h"
#include "push_inbox.h"
#include "session.h"
#include "stop_signals.h"
#include "task_command.h"
#include "watch_command.h"
#include "web_command.h"

namespace strandway::cli {
namespace {

// Redrawing needs cursor movement, so output to a pipe or file, an unset TERM and a "dumb"
// terminal all count as not redrawable.
bool RedrawableTerminal() {
  const char* term = std::getenv("TERM");
  return ::isatty(STDOUT_FILENO) == 1 && term && std::strcmp(term, "dumb") != 0;
}

// Falls back to 80 columns when standard output is no terminal (the ioctl fails) or when the
// terminal reports zero columns.
size_t TerminalWidth() {
  winsize size{};
  if (::ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 0) return size.ws_col;
  return 80;
}

size_t TerminalHeight() {
  winsize size{};
  if (::ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_row > 0) return size.ws_row;
  return 24;
}

// The first word of the command line that is neither an option nor the
// value of --engine: the command the user meant.
std::string CommandWord(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    // The separate value of --engine must be stepped over, or it would pass for the command:
    // "--engine host:1 lst" gives "lst". The form "--engine=host:1" is one argument beginning with
    // a dash and is skipped as an option.
    if (arg == "--engine") {
      ++i;
    } else if (arg.empty() || arg[0] != '-') {
      return arg;
    }
  }
  // Main takes the empty string to mean that no command was given.
  return "";
}

// Asks the parser itself which subcommands answer to the word, so the names are not repeated here
// and a newly added subcommand is known at once.
bool IsCommand(const CLI::App& app, const std::string& word) {
  return !app.get_subcommands([&](const CLI::App* command) { return command->check_name(word); })
              .empty();
}

enum class Command { kAdd, kList, kTask, kConfig, kWatch, kWeb };

// What the command line asked for. The parser's options and callbacks write into it by reference,
// so it has to outlive the parser; Main declares it first for that reason.
struct Request {
  Command command = Command::kList;
  std::string engine = kEngineAddress;
  AddOptions add;
  TaskOptions task;
  ConfigOptions config;
  WebOptions web;
};

// Adds the subcommand that sends `action` for identifiers.
void AddTaskCommand(CLI::App& app, Request& request, const char* name, TaskAction action,
                    const char* description) {
  CLI::App* command = app.add_subcommand(name, description);
  // The task commands all bind their identifiers to the same vector. They do not collide, because
  // Main requires exactly one subcommand per run.
  CLI::Option* ids =
      command->add_option("ids", request.task.ids, "identifiers, or the first characters of them");
  if (action == TaskAction::kPlay) ids->expected(1);
  if (action == TaskAction::kRemove) {
    command->add_flag("--files", request.task.delete_files,
                      "also delete the downloaded files (the records are removed either way)");
  }
  // Only "start" can go without identifiers, since --all may stand in for them; giving both is
  // refused by the parser. The other actions make identifiers required.
  if (action == TaskAction::kStart) {
    command
        ->add_flag("--all", request.task.all,
                   "every download that is stopped or paused (as the engine leaves those it ran "
                   "when it ended)")
        ->excludes(ids);
  } else {
    ids->required();
  }
  // Runs inside app.parse, long after this function has returned, so the action is captured by
  // value; the request is a reference to Main's own object.
  command->callback([&request, action] {
    // The option rules above refuse identifiers together with --all but let both be absent, so
    // that case is caught here. The exception is a CLI11 parse error and reaches the handler in
    // Main, which ends with the usage status.
    if (action == TaskAction::kStart && request.task.ids.empty() && !request.task.all) {
      throw CLI::ValidationError("give identifiers, or --all for every stopped download");
    }
    request.command = Command::kTask;
    request.task.action = action;
  });
}

// Parses the command line into a request, then runs the one command chosen and returns the exit
// status. Steps that can refuse without the engine come before a session is opened.
int Main(int argc, char** argv, const std::shared_ptr<PushInbox>& inbox) {
  Request request;
  CLI::App app{"strandway: download media with the Strandway engine.", "strandway"};
  app.require_subcommand(1);
  app.set_version_flag("--version", std::string("strandway ") + STRANDWAY_VERSION);
  app.add_option("--engine", request.engine, "the engine's RPC address")->capture_default_str();
  app.footer(
      "An address without a scheme (example.org/a.mp4) is taken as an http:// one.\n"
      "Identifiers may be shortened to their first characters while they stay unique.\n"
      "\n"
      "Exit status:\n"
      "  0    success\n"
      "  1    a download or request failed, an identifier or address was refused, or the\n"
      "       engine did not answer in time\n"
      "  2    the command line was not understood\n"
      "  3    the engine is not running, or stopped during the command\n"
      "  130  interrupted (Ctrl+C, or a termination request)");

  CLI::App* add = app.add_subcommand(
      "add", "add web pages to the library and download them once they are resolved");
  add->add_option("urls", request.add.urls,
                  "addresses of media files or HLS playlists (http:// when none is given)")
      ->required();
  add->add_flag("-w,--wait", request.add.wait,
                "show each download's progress until all have finished or failed");
  add->add_flag("--again", request.add.again,
                "add a page even when a record at the top of the library has its address (without "
                "it, that record's identifier, title and status are printed, and nothing is "
                "added for it)");
  // The raw option texts are held in locals because they are turned into a choice only in the
  // callback below, which runs during app.parse while they are still in scope.
  std::string audio;
  std::string quality;
  CLI::Option* audio_option =
      add->add_option("--audio", audio, "the audio alone: mp3, or m4a (the source's AAC kept)");
  CLI::Option* quality_option =
      add->add_option("--quality", quality,
                      "the video at most this many lines (2160, 1440, 1080, 720, 480, 360, any "
                      "number), or best; without --audio or --quality, the configured default")
          ->excludes(audio_option);
  add->callback([&] {
    request.command = Command::kAdd;
    // An option object tests true only when it was given on the command line. Without either
    // option the choice is left untouched, which stands for the configured default. A text that
    // does not parse is thrown as a validation error, so it ends as a usage error before the
    // engine is contacted.
    if (*audio_option) {
      Result<std::string> format = ParseAudio(audio);
      if (!format.ok()) throw CLI::ValidationError("--audio", format.status().message());
      request.add.choice.audio = format.value();
    }
    if (*quality_option) {
      Result<int32_t> lines = ParseQuality(quality);
      if (!lines.ok()) throw CLI::ValidationError("--quality", lines.status().message());
      request.add.choice.max_height = lines.value();
    }
  });

  app.add_subcommand("ls", "show the library: lists and items with status, size and path")
      ->callback([&] { request.command = Command::kList; });

  AddTaskCommand(app, request, "start", TaskAction::kStart, "start downloads now, ahead of others");
  AddTaskCommand(app, request, "pause", TaskAction::kPause, "pause downloads");
  AddTaskCommand(app, request, "remove", TaskAction::kRemove, "remove records from the library");
  AddTaskCommand(app, request, "open", TaskAction::kOpen,
                 "show downloaded files (or a list's folder) in the file manager");
  AddTaskCommand(app, request, "play", TaskAction::kPlay, "play a downloaded file");
  AddTaskCommand(app, request, "refresh", TaskAction::kRefresh, "resolve the records' pages again");

  CLI::App* config =
      app.add_subcommand("config", "show the engine's configuration, or change the settings given");
  // These locals keep the parser's values apart from the request, so that a setting that was not
  // given can be told from one given with a value such as 0 or an empty text.
  std::string movie_folder;
  int64_t max_downloads = 0;
  std::string output_format;
  std::string default_quality;
  CLI::Option* movie_option =
      config->add_option("--movie-folder", movie_folder, "the folder downloads go to");
  // Both ends of the range are allowed: 1 and 1000 pass, while 0 and 1001 are refused during
  // parsing.
  CLI::Option* max_option =
      config->add_option("--max-downloads", max_downloads, "how many downloads run at once")
          ->check(CLI::Range(int64_t{1}, int64_t{1000}));
  // The transform also rewrites the value to the spelling in the set, so "mp3" typed by the user
  // arrives as "Mp3".
  CLI::Option* format_option =
      config
          ->add_option("--output-format", output_format,
                       "what an addition that names no choice gives: Mp4 (video), or Mp3 or M4a "
                       "(audio)")
          ->transform(CLI::IsMember({"Mp4", "Mp3", "M4a"}, CLI::ignore_case));
  CLI::Option* quality_default = config->add_option(
      "--quality", default_quality,
      "the lines at most of the video an addition that names no choice gives (0 or best: the "
      "best there is)");
  // Each setting is copied only if its option was given: "config --max-downloads 3" sets
  // max_downloads alone. Copying without the test would send the initial 0 or empty text as if the
  // user had asked for it.
  config->callback([&] {
    request.command = Command::kConfig;
    if (*movie_option) request.config.movie_folder = movie_folder;
    if (*max_option) request.config.max_downloads = max_downloads;
    if (*format_option) request.config.output_format = output_format;
    if (*quality_default) {
      Result<int32_t> lines = ParseQuality(default_quality);
      if (!lines.ok()) throw CLI::ValidationError("--quality", lines.status().message());
      request.config.max_height = lines.value();
    }
  });

  app.add_subcommand("watch", "show every push from the engine as it arrives, until Ctrl+C")
      ->callback([&] { request.command = Command::kWatch; });

  CLI::App* web =
      app.add_subcommand("web", "serve a web page of the library on this machine, until Ctrl+C");
  web->add_option("--port", request.web.port,
                  "the port on 127.0.0.1 (0: one the system picks; the address printed names it)")
      ->capture_default_str()
      ->check(CLI::Range(0, 65535));
  web->add_flag("--open", request.web.open, "open the page in the desktop's browser");
  web->callback([&] { request.command = Command::kWeb; });

  try {
    // The subcommand callbacks run within this call, so the request is complete when it returns,
    // and errors thrown by the callbacks land in the handler below.
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    const std::string word = CommandWord(argc, argv);
    // CLI11 also reports --help and --version as parse errors, with exit code 0; those must go on
    // to app.exit. The message here is for a real error whose command word matches no subcommand,
    // such as "strandway lst".
    if (e.get_exit_code() != 0 && !word.empty() && !IsCommand(app, word)) {
      std::cerr << "strandway: unknown command " << word
                << " (strandway --help lists the commands)\n";
      return kExitUsage;
    }
    // Prints the help, the version or the error text. CLI11 has many nonzero codes of its own;
    // they are folded into the one documented usage status.
    return app.exit(e) == 0 ? kExitOk : kExitUsage;
  }

  if (request.command == Command::kAdd) {
    // Before the engine is asked anything: a refusal needs no engine.
    std::optional<std::vector<std::string>> addresses = AddressesToAdd(request.add.urls, std::cerr);
    if (!addresses) return kExitFailed;
    request.add.urls = *addresses;
  }
  Console console{std::cout, std::cerr, RedrawableTerminal(), TerminalWidth(), TerminalHeight()};
  // Leaves before a session is opened: RunWeb gets the engine address and the inbox instead of a
  // session.
  if (request.command == Command::kWeb) {
    // Long-running, and registers with the engine whenever it runs.
    request.web.engine_address = request.engine;
    return RunWeb(request.web, inbox, console);
  }
  Session::Options options;
  options.engine_address = request.engine;
  Result<std::unique_ptr<Session>> opened = Session::Open(inbox, options);
  if (!opened.ok()) {
    std::cerr << "strandway: " << opened.status().message() << "\n";
    // Opening can fail because the user pressed Ctrl+C meanwhile; the inbox tells that apart from
    // an engine that could not be reached.
    return inbox->interrupted() ? kExitInterrupted : kExitNoEngine;
  }
  // The session stays owned by the result above, which lives until Main returns, so the reference
  // is still valid for the calls after the switch.
  Session& session = *opened.value();
  int result = kExitFailed;
  switch (request.command) {
    case Command::kAdd:
      result = RunAdd(session, request.add, console);
      break;
    case Command::kList:
      result = RunList(session, console);
      break;
    case Command::kTask:
      result = RunTask(session, request.task, console);
      break;
    case Command::kConfig:
      result = RunConfig(session, request.config, console);
      break;
    case Command::kWatch:
      result = RunWatch(session, console);
      break;
    // Not reached, since this command returned above; the case keeps the switch covering every
    // value of Command.
    case Command::kWeb:
      break;
  }
  session.Close();
  std::cout.flush();
  // However the command put it, a command that failed because the engine
  // went away ends as one that found no engine.
  if (result == kExitFailed && session.engine_gone()) return kExitNoEngine;
  return result;
}

}  // namespace
}  // namespace strandway::cli

// Sets up what concerns the whole process, then hands over to Main. The inbox is created before
// the signal handling because its callback interrupts that inbox; the callback holds its own
// shared pointer, so the inbox lives at least as long as the callback does.
int main(int argc, char** argv) {
  // A front end that went away must not end the command with a signal; the
  // write fails instead.
  ::signal(SIGPIPE, SIG_IGN);
  // The runtime's own lines ("TSocket::open() error ...") would only repeat,
  // less clearly, what the command says.
  apache::thrift::GlobalOutput.setOutputFunction([](const char*) {});
  auto inbox = std::make_shared<strandway::cli::PushInbox>();
  // First, before any thread starts.
  strandway::cli::StopSignals stop_signals([inbox] { inbox->Interrupt(); });
  // Turns an exception that Main lets through into a message and the failure status; uncaught, it
  // would end the process through std::terminate, with neither.
  try {
    return strandway::cli::Main(argc, argv, inbox);
  } catch (const std::exception& e) {
    std::cerr << "strandway: " << e.what() << "\n";
    return strandway::cli::kExitFailed;
  }
}
