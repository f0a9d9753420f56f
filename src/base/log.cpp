/*
 * Sends dated log lines through one stderr logger, and plain lines straight to stdout under a
 * mutex of their own. The two paths share no lock, so their order relative to each other is not
 * fixed.
 */
#include "base/log.h"

#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "utils/platform/platform.h"

namespace strandway::log {
namespace {

spdlog::logger& Logger() {
  // Created once and never destroyed, so that no task logs into a destroyed
  // logger while the process ends.
  static spdlog::logger* logger = [] {
    auto* created = new spdlog::logger("strandway", std::make_shared<spdlog::sinks::stderr_sink_mt>());
    created->set_pattern("%Y/%m/%d %H:%M:%S %v");
    created->set_level(spdlog::level::trace);
    created->flush_on(spdlog::level::trace);
    return created;
  }();
  return *logger;
}

std::mutex& StdoutMutex() {
  static auto* mutex = new std::mutex;
  return *mutex;
}

}  // namespace

// The text goes in as an argument, so braces in it are printed and not read as a format.
void WriteLine(std::string_view line) { Logger().info("{}", line); }

void WriteFatal(std::string_view line) {
  Logger().critical("{}", line);
  Flush();
  // _Exit runs no destructors or exit handlers and need not flush stdio, so Flush has to come
  // first.
  std::_Exit(1);
}

void PrintLine(std::string_view line) {
  std::lock_guard lock(StdoutMutex());
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

std::string Red(std::string_view text) {
  static const bool colour = platform::StdoutIsTerminal();
  if (!colour) return std::string(text);
  return "\x1b[31m" + std::string(text) + "\x1b[0m";
}

void Flush() {
  Logger().flush();
  std::lock_guard lock(StdoutMutex());
  std::fflush(stdout);
}

}  // namespace strandway::log
