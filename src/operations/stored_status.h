#pragma once

#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>

#include "base/status.h"
#include "models/media.h"

// Status changes of stored records, each one fetch-change-save of the
// library (MediaDatabase::UpdateMedia): a change decided on the stored record
// as it is at that moment, so that it neither loses nor overrides a
// concurrent change of the same record. The library publishes the saved
// record in "media.update".
namespace strandway {

// True when the record's status is one of `statuses`.
bool StatusIn(const Media& media, std::initializer_list<rpc::DownloaderStatus::type> statuses);

// Sets the status of the record `uuid` (item or list) to `status` when `when`
// holds for the stored record; always when `when` is empty. True when the
// record was saved; false when it does not exist, `when` refused, or the save
// failed.
bool SetStoredStatus(const std::string& uuid, rpc::DownloaderStatus::type status,
                     const std::function<bool(const Media& stored)>& when = nullptr);

// Marks `media`, item or list, as failed: status ERRORS and the reason in its
// ExtendInfo entry "error".
void MarkFailed(Media& media, const std::string& reason);

// Records a failure on the stored record, item or list, as MarkFailed.
Status RecordFailure(const std::string& uuid, const std::string& reason);

}  // namespace strandway
