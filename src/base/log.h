#pragma once

#include <fmt/format.h>

#include <concepts>
#include <sstream>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/status.h"

// The process-wide logger. Every line goes to standard error with the local
// date and time in front ("2026/12/16 03:55:32 "). A line made of several
// items joins them with single blanks, so an item that ends in a blank is
// followed by two. A few components print plain lines on standard output
// instead (Print). All functions are thread-safe; lines never interleave.
namespace strandway::log {

// Text forms of the items of a log line. Records and enumerations of the RPC
// contract add overloads of their own next to their types (found by ADL).
inline std::string ToLogText(std::string_view text) { return std::string(text); }
inline std::string ToLogText(const std::string& text) { return text; }
inline std::string ToLogText(const char* text) { return text ? text : "<nil>"; }
inline std::string ToLogText(bool value) { return value ? "true" : "false"; }
inline std::string ToLogText(const Status& status) {
  return status.ok() ? "<nil>" : status.message();
}
template <class T>
  requires std::is_arithmetic_v<T>
std::string ToLogText(T value) {
  return fmt::format("{}", value);
}
// A list prints as its elements between square brackets, separated by blanks.
template <class T>
std::string ToLogText(const std::vector<T>& items) {
  std::string out = "[";
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += ' ';
    out += ToLogText(items[i]);
  }
  return out + "]";
}

template <class... Items>
std::string JoinItems(const Items&... items) {
  std::string line;
  bool first = true;
  ((line += (first ? "" : " "), line += ToLogText(items), first = false), ...);
  return line;
}

// Writes one line as it is (the date prefix is added).
void WriteLine(std::string_view line);
// Writes one line, flushes and ends the process with exit status 1.
[[noreturn]] void WriteFatal(std::string_view line);
// Prints one plain line on standard output, without the date prefix.
void PrintLine(std::string_view line);
// Wraps `text` in the console's red colour when standard output is a
// terminal; returns it unchanged otherwise.
std::string Red(std::string_view text);
// Flushes everything written so far; called before the process ends.
void Flush();

template <class... Items>
void Line(const Items&... items) {
  WriteLine(JoinItems(items...));
}
template <class... Args>
void Linef(fmt::format_string<Args...> format, Args&&... args) {
  WriteLine(fmt::format(format, std::forward<Args>(args)...));
}
template <class... Items>
[[noreturn]] void Fatal(const Items&... items) {
  WriteFatal(JoinItems(items...));
}
template <class... Args>
[[noreturn]] void Fatalf(fmt::format_string<Args...> format, Args&&... args) {
  WriteFatal(fmt::format(format, std::forward<Args>(args)...));
}
template <class... Items>
void Print(const Items&... items) {
  PrintLine(JoinItems(items...));
}

}  // namespace strandway::log
