#pragma once

#include <cstdint>

#include "utils/http_get.h"

// What an HTTP download makes of an answer's head.
namespace strandway {

// The whole file's length: the total of "Content-Range" ("bytes 1000-1999/2000"
// gives 2000) when the header is there, otherwise "Content-Length"; 0 when
// the value is missing, "*" or not a decimal number.
int64_t contentLength(const HttpHead& head);

// How the file on disk takes an answer's body.
enum class SinkMode {
  kAppend,     // the body continues the bytes on disk
  kReplace,    // the body is the whole file: the file is emptied first
  kStartOver,  // the body cannot be placed: ask again without a range
  kRefuse,     // not a body to store
};

// The mode for an answer of status 200 or 206 to a request for the bytes
// from `bytes_on_disk` on. A 206 continues the file when it says it serves
// byte ranges ("Accept-Ranges: bytes"), or, without that, when its
// "Content-Range" starts exactly at the bytes on disk; otherwise the body
// starts elsewhere and the download starts over.
SinkMode ChooseSinkMode(const HttpHead& head, int64_t bytes_on_disk);

}  // namespace strandway
