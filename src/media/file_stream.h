#pragma once

extern "C" {
#include <libavformat/avio.h>
}

#include <memory>
#include <string>

#include "base/status.h"

namespace strandway {

// A local file as FFmpeg's I/O context, read or written through a buffer
// larger than FFmpeg's own (fewer, larger system calls on large files), and
// seekable, as the MP4 and MP3 muxers need to complete a file. Whatever
// stands at the path other than a regular file (a FIFO, a device) is refused
// without waiting on it. Not thread-safe.
class FileStream {
 public:
  static constexpr int kBufferSize = 1 << 20;

  // Opens `path` to read. The error names the path.
  static Result<std::unique_ptr<FileStream>> OpenToRead(const std::string& path);
  // Creates or truncates `path` and opens it to write. The error names the path.
  static Result<std::unique_ptr<FileStream>> Create(const std::string& path);

  // Frees the context and closes the file; what was not flushed is lost.
  ~FileStream();
  FileStream(const FileStream&) = delete;
  FileStream& operator=(const FileStream&) = delete;

  AVIOContext* io() const { return io_; }
  // Writes out what is buffered and closes the file: success only when
  // every byte reached it. The error names the path.
  Status Close();

 private:
  FileStream(std::string path, int fd) : path_(std::move(path)), fd_(fd) {}
  Status Attach(bool write);

  static int Read(void* opaque, uint8_t* buffer, int size);
  static int Write(void* opaque, uint8_t* buffer, int size);
  static int64_t Seek(void* opaque, int64_t offset, int whence);

  std::string path_;
  int fd_ = -1;
  AVIOContext* io_ = nullptr;
  int write_error_ = 0;  // the errno of the first failed write
};

}  // namespace strandway
