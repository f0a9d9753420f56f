#pragma once

#include <string>

#include "strandway_types.h"

// The task descriptions handed to a stream plug-in's "_add" export: what the
// library is to download, as one JSON text. Both forms bind every library
// that takes the engine's tasks.
//
// The text is compact JSON (no blanks or line breaks) in UTF-8, with the keys
// of every object in ascending byte order; strings are escaped as standard
// JSON, and "<", ">" and "&" besides as \u003c, \u003e and \u0026. Bytes
// that are not UTF-8 become U+FFFD. Values taken from the record's first
// chunk are empty strings when the record has no chunk, as are missing map
// entries.
namespace strandway {

// The description for an rtmp or rtmpe stream:
//   {"connection":{"app":<chunk "app">,"media":"","pageUrl":<page>,"swfUrl":"",
//                  "tcUrl":<chunk URL>,"ttl":"false"},
//    "options":{"savePath":<path in standard base64>,"type":"0"},
//    "play":{"file":<chunk "playpath">,"live":"false","start":"0"},
//    "uuid":<identifier>}
std::string RtmpTaskDescription(const rpc::MediaItem& item);

// The description for a segmented stream (m3u8, f4m):
//   {"headers":<HTTP headers as an object, or null>,"pageurl":<page>,
//    "path":<path as plain text>,"selection":{"bitrate":"middle"},
//    "url":<chunk URL, the manifest>,"uuid":<identifier>}
// A record without HTTP headers has no header map: "headers" is then null.
// (A stored record cannot tell an empty map from none.)
std::string HopperTaskDescription(const rpc::MediaItem& item);

}  // namespace strandway
