#pragma once

#include <array>
#include <string>
#include <string_view>

namespace strandway {

// One method of the RPC contract: its service, its name on the wire and the
// name of the handler operation that serves it.
struct RpcMethod {
  std::string_view service;
  std::string_view method;
  std::string_view operation;
};

// Every method of every service, in the order of the contract. The engine's
// router accepts exactly the methods of its served services listed here.
inline constexpr std::array<RpcMethod, 26> kRpcMethods = {{
    {"ControlService", "regist_client", "RegistClient"},
    {"ControlService", "unregist_client", "UnregistClient"},
    {"ControlService", "media_operation", "MediaOperation"},
    {"DatabaseService", "add_media_by_url", "AddMediaByURL"},
    {"DatabaseService", "add_media_by_data", "AddMediaByData"},
    {"DatabaseService", "update_media_download_settings", "UpdateMediaDownloadSettings"},
    {"DatabaseService", "query_medias", "QueryMedias"},
    {"DatabaseService", "refresh_medias", "RefreshMedias"},
    {"DatabaseService", "remove_medias", "RemoveMedias"},
    {"DatabaseService", "refresh_thumbnail", "RefreshThumbnail"},
    {"DatabaseService", "update_status", "UpdateStatus"},
    {"DownloadService", "add_tasks", "AddTasks"},
    {"DownloadService", "start_tasks", "StartTasks"},
    {"DownloadService", "pause_tasks", "PauseTasks"},
    {"ReportService", "report_status", "ReportStatus"},
    {"ReportService", "report_progress", "ReportProgress"},
    {"ReportService", "report_length", "ReportLength"},
    {"ReportService", "report_duration", "ReportDuration"},
    {"ReportService", "report_bytesRead", "ReportBytesRead"},
    {"ReportService", "report_timeStamp", "ReportTimeStamp"},
    {"ReportService", "report_error", "ReportError"},
    {"ConfigService", "query_config", "QueryConfig"},
    {"ConfigService", "update_config", "UpdateConfig"},
    {"ViewService", "media_list_info", "MediaListInfo"},
    {"ViewService", "media_item_info", "MediaItemInfo"},
    {"ViewService", "media_config_info", "MediaConfigInfo"},
}};

// Looks a method up by service and wire name; nullptr when there is none.
constexpr const RpcMethod* FindRpcMethod(std::string_view service, std::string_view method) {
  for (const RpcMethod& entry : kRpcMethods) {
    if (entry.service == service && entry.method == method) return &entry;
  }
  return nullptr;
}

// The in-memory name of a method's argument record, such as
// "ConfigServiceUpdateConfigArgs".
inline std::string ArgsRecordName(const RpcMethod& method) {
  return std::string(method.service) + std::string(method.operation) + "Args";
}

}  // namespace strandway
