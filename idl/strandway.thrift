// The engine's RPC contract. Front ends in any language generate their
// clients and servers from this file. Every method is one-way: the caller
// never reads an answer. Calls travel through the multiplexed protocol, so
// each message name is "<service>:<method>".

namespace cpp strandway.rpc

enum DownloaderStatus {
  STOP = 0,
  PENDING = 1,
  PAUSE = 2,
  DOWNLOADING = 3,
  FINISHED = 4,
  CONVERTED = 5,
  ERRORS = 6,
}

enum MediaOperationType {
  OPEN = 1,
  PLAY = 2,
  REMOVE = 3,
}

// output_format is the default choice of a download that names none: "Mp4"
// (video), "Mp3" or "M4a" (audio only); max_height the default cap on the
// video's lines, 0 for the best there is. Peers that do not know a field
// leave it out, and its default holds.
struct Configuration {
  1: string movie_path,
  2: i64 max_downloads,
  3: string output_format,
  4: i32 max_height = 0,
}

// A download's choice: output_format "Mp4" (or empty) for video, "Mp3" for
// audio encoded to MP3, "M4a" for the source's AAC audio in an M4A file;
// max_height caps the video's lines (0: the best there is). output_type is
// kept for peers that send it and means nothing to the engine.
struct DownloadSettings {
  1: string output_type,
  2: string output_format,
  3: i32 max_height = 0,
}

struct MediaMeta {
  1: string uuid,
  2: string parent,
  3: bool is_list,
  4: string time,
  5: string title,
  6: string page,
  7: string path,
  8: string thumb_path,
  9: map<string, string> extend_info,
  10: map<string, string> http_headers,
}

struct MediaChunk {
  1: string url,
  2: string path,
  3: i64 length,
  4: double duration,
  5: map<string, string> extend_info,
}

struct MediaItem {
  1: MediaMeta meta,
  2: string manifest,
  3: string extension,
  4: string thumbnail,
  5: string protocol,
  6: bool is_live,
  7: i64 length,
  8: double duration,
  9: DownloaderStatus status,
  10: list<MediaChunk> chunks,
  11: DownloadSettings settings,
}

struct MediaList {
  1: MediaMeta meta,
  2: list<string> items,
  3: DownloaderStatus status,
  4: DownloadSettings settings,
}

service ControlService {
  oneway void regist_client(1: string addr),
  oneway void unregist_client(1: string addr),
  oneway void media_operation(1: list<string> uuid, 2: MediaOperationType op),
}

service DatabaseService {
  oneway void add_media_by_url(1: string url),
  oneway void add_media_by_data(1: string data),
  oneway void update_media_download_settings(1: string uuid, 2: DownloadSettings settings),
  oneway void query_medias(1: list<string> uuids),
  oneway void refresh_medias(1: list<string> uuids),
  oneway void remove_medias(1: list<string> uuids),
  oneway void refresh_thumbnail(1: list<string> uuids),
  oneway void update_status(1: string uuid, 2: DownloaderStatus status),
}

service DownloadService {
  oneway void add_tasks(1: list<string> uuids),
  oneway void start_tasks(1: list<string> uuids),
  oneway void pause_tasks(1: list<string> uuids),
}

service ReportService {
  oneway void report_status(1: string uuid, 2: DownloaderStatus status),
  oneway void report_progress(1: string uuid, 2: double progress),
  oneway void report_length(1: string uuid, 2: i64 length),
  oneway void report_duration(1: string uuid, 2: double duration),
  oneway void report_bytesRead(1: string uuid, 2: i64 bytes),
  oneway void report_timeStamp(1: string uuid, 2: double timestamp),
  oneway void report_error(1: string uuid, 2: string error),
}

service ConfigService {
  oneway void query_config(),
  oneway void update_config(1: Configuration config),
}

service ViewService {
  oneway void media_list_info(1: list<MediaList> info),
  oneway void media_item_info(1: list<MediaItem> info),
  oneway void media_config_info(1: Configuration config),
}
