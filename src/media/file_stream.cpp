/*
 * Connects a regular file to FFmpeg's buffered I/O through read, write and seek callbacks.
 * OpenToRead and Create open the descriptor, then Attach builds the context, whose opaque pointer
 * is the FileStream itself. The first write error is remembered, so that Close can report it even
 * if FFmpeg's caller passed over it. A written file needs Close before destruction, as the
 * destructor does not flush.
 */
#include "media/file_stream.h"

extern "C" {
#include <libavutil/error.h>
#include <libavutil/mem.h>
}

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace strandway {
namespace {

// Opens without waiting (a FIFO would wait for its other end), then refuses
// what is not a regular file and goes on with blocking I/O.
Result<int> OpenRegular(const std::string& path, int flags) {
  int fd = ::open(path.c_str(), flags | O_CLOEXEC | O_NONBLOCK, 0666);
  if (fd < 0) return Status::Error("cannot open " + path + ": " + std::strerror(errno));
  struct stat info {};
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    ::close(fd);
    return Status::Error("cannot open " + path + ": not a regular file");
  }
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  return fd;
}

}  // namespace

Result<std::unique_ptr<FileStream>> FileStream::OpenToRead(const std::string& path) {
  Result<int> fd = OpenRegular(path, O_RDONLY);
  if (!fd.ok()) return fd.status();
  std::unique_ptr<FileStream> stream(new FileStream(path, fd.value()));
  if (Status status = stream->Attach(false); !status.ok()) return status;
  return stream;
}

Result<std::unique_ptr<FileStream>> FileStream::Create(const std::string& path) {
  Result<int> fd = OpenRegular(path, O_WRONLY | O_CREAT | O_TRUNC);
  if (!fd.ok()) return fd.status();
  std::unique_ptr<FileStream> stream(new FileStream(path, fd.value()));
  if (Status status = stream->Attach(true); !status.ok()) return status;
  return stream;
}

Status FileStream::Attach(bool write) {
  auto* buffer = static_cast<unsigned char*>(av_malloc(kBufferSize));
  if (buffer) {
    // The context keeps `this`, so the object must not move, which is why the factories return it
    // by pointer. Once created, the context also owns the buffer; until then it is freed here.
    io_ = avio_alloc_context(buffer, kBufferSize, write ? 1 : 0, this, write ? nullptr : &Read,
                             write ? &Write : nullptr, &Seek);
    if (!io_) av_free(buffer);
  }
  if (!io_) return Status::Error("cannot open " + path_ + ": out of memory");
  return Status();
}

FileStream::~FileStream() {
  if (io_) {
    av_freep(&io_->buffer);  // the context may have replaced the buffer it was given
    avio_context_free(&io_);
  }
  if (fd_ >= 0) ::close(fd_);
}

Status FileStream::Close() {
  // Flushing comes first, since it can still fail in Write and set write_error_.
  if (io_ && io_->write_flag) avio_flush(io_);
  int error = write_error_;
  if (error == 0 && io_ && io_->error < 0) error = EIO;
  int fd = fd_;
  // Cleared before closing, so that the destructor does not close the same descriptor again.
  fd_ = -1;
  if (fd >= 0 && ::close(fd) != 0 && error == 0) error = errno;
  if (error != 0) return Status::Error("cannot write " + path_ + ": " + std::strerror(error));
  return Status();
}

int FileStream::Read(void* opaque, uint8_t* buffer, int size) {
  auto* stream = static_cast<FileStream*>(opaque);
  while (true) {
    ssize_t count = ::read(stream->fd_, buffer, static_cast<size_t>(size));
    if (count > 0) return static_cast<int>(count);
    // FFmpeg expects AVERROR_EOF at the end of the file, not a count of 0.
    if (count == 0) return AVERROR_EOF;
    if (errno != EINTR) return AVERROR(errno);
  }
}

int FileStream::Write(void* opaque, uint8_t* buffer, int size) {
  auto* stream = static_cast<FileStream*>(opaque);
  // After one failure nothing more is written, and each later call returns the same error.
  if (stream->write_error_ != 0) return AVERROR(stream->write_error_);
  // write may take only part of the buffer, so the loop goes on from where it stopped.
  for (int done = 0; done < size;) {
    ssize_t count = ::write(stream->fd_, buffer + done, static_cast<size_t>(size - done));
    if (count < 0 && errno == EINTR) continue;
    if (count <= 0) {
      stream->write_error_ = count < 0 ? errno : EIO;
      return AVERROR(stream->write_error_);
    }
    done += static_cast<int>(count);
  }
  return size;
}

int64_t FileStream::Seek(void* opaque, int64_t offset, int whence) {
  auto* stream = static_cast<FileStream*>(opaque);
  // FFmpeg asks for the size this way; the file position stays where it is.
  if (whence & AVSEEK_SIZE) {
    struct stat info {};
    if (::fstat(stream->fd_, &info) != 0) return AVERROR(errno);
    return info.st_size;
  }
  // AVSEEK_FORCE is FFmpeg's own flag and has no meaning to lseek, so it is masked out.
  off_t at = ::lseek(stream->fd_, static_cast<off_t>(offset), whence & ~AVSEEK_FORCE);
  return at < 0 ? AVERROR(errno) : static_cast<int64_t>(at);
}

}  // namespace strandway
