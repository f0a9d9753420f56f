#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "base/status.h"

// Resolving stored records again: on a front end's request (a whole batch,
// or the thumbnails), and when a running download finds its addresses
// expired. Whatever fails is recorded in the record itself: its status
// becomes ERRORS and its ExtendInfo entry "error" gives the reason. Every
// change goes through the library, whose observers pass it on.
namespace strandway {

// The reason recorded when the resolver could not handle a page at all.
inline constexpr char kParseFailedReason[] = "video parse failed!";

// The most a thumbnail may weigh and take to arrive: far beyond any real
// one, while a page that names an endless or huge body as its image can
// neither fill the disk nor hold a refresh task for long.
inline constexpr int64_t kThumbnailMostBytes = int64_t{16} << 20;
inline constexpr std::chrono::seconds kThumbnailMostTime{60};

// Refreshes the records one after another, in order, and returns when the
// last one is done. Failures of single records do not stop the batch.
void RefreshMediaItems(const std::vector<std::string>& uuids);
// The same for the records' thumbnails.
void RefreshMediaThumbnail(const std::vector<std::string>& uuids);

// Resolves the record's page again and merges the result into the library.
// Fails when the record does not exist or the description does not convert;
// a page that does not resolve is recorded on the record, not returned.
Status RefreshMediaItem(const std::string& uuid);
// Downloads the item's thumbnail into its thumbnail file, then saves the
// item unchanged so that the front ends show the new image. An answer with
// an error status is still taken as the image when it is one; a body that
// does not start as an image does (StartsLikeImage), or goes beyond
// kThumbnailMostBytes or kThumbnailMostTime, is not kept, the reason is
// logged and returned, and the older file stays.
Status RefreshMediaItemThumbnail(const std::string& uuid);
// Gives a downloading item fresh addresses from its page while it keeps its
// target file, thumbnail file, status and settings. Success means the
// download may try again (a page that now resolves to a list, or not at
// all, also gives success).
Status RefreshMediaItemExpired(const std::string& uuid);

}  // namespace strandway
