/*
 * Serves reads from a memory buffer or an open file behind one position that the object keeps
 * itself. File reads use pread at that position, never the descriptor's own offset, so sources
 * made by Another can share an open file without moving each other. Small file reads go through a
 * read-ahead buffer, and large ones straight to the caller.
 */
#include "image_source.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "picture.h"

ImageSource::ImageSource(const uint8_t* data, size_t size, const std::string& name)
    : name_(name), data_(data), size_(size)
{
}

ImageSource::ImageSource(const std::string& path) : name_(path)
{
    // O_NONBLOCK: opening a FIFO must not wait for a writer.
    fd_ = open(path.c_str(), O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd_ < 0) throw FileError(path + ": cannot open: " + strerror(errno));
    struct stat s;
    if (fstat(fd_, &s) != 0) {
        // close may overwrite errno, so it is saved for the message.
        const int saved = errno;
        close(fd_);
        throw FileError(path + ": cannot open: " + strerror(saved));
    }
    if (!S_ISREG(s.st_mode)) {
        // The destructor does not run when a constructor throws, so the descriptor has to be
        // closed by hand.
        close(fd_);
        throw FileError(path + (S_ISDIR(s.st_mode) ? ": is a folder (for the pictures in it, use -o DIR or --in-place)" : ": not a regular file"));
    }
    size_ = uint64_t(s.st_size);
}

std::unique_ptr<ImageSource> ImageSource::Another() const
{
    if (fd_ < 0) return std::unique_ptr<ImageSource>(new ImageSource(data_, size_t(size_), name_));
    std::unique_ptr<ImageSource> other(new ImageSource);
    // The duplicate shares the file offset with the original, which is harmless because only pread
    // is used. position_ is not copied, so the new source starts at 0.
    other->fd_ = fcntl(fd_, F_DUPFD_CLOEXEC, 0);
    if (other->fd_ < 0) return nullptr;
    other->name_ = name_;
    other->size_ = size_;
    return other;
}

ImageSource::~ImageSource()
{
    if (fd_ >= 0) close(fd_);
}

size_t ImageSource::ReadFile(uint8_t* out, size_t length) noexcept
{
    size_t done = 0;
    while (done < length) {
        const ssize_t n = pread(fd_, out + done, length - done, off_t(position_ + done));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) error_ = errno;
        if (n <= 0) break;  // an error, or the file shrank
        done += size_t(n);
    }
    return done;
}

size_t ImageSource::Read(void* out, size_t length) noexcept
{
    // Capping at left() keeps position_ from passing size_, without which left() would wrap round.
    length = size_t(std::min<uint64_t>(length, left()));
    uint8_t* to = static_cast<uint8_t*>(out);
    if (data_ != nullptr || fd_ < 0) {
        // memcpy must not be given a null pointer even for zero bytes, and an empty source may
        // have one.
        if (length) memcpy(to, data_ + position_, length);
        position_ += length;
        return length;
    }
    size_t done = 0;
    while (done < length) {
        if (position_ >= bufferStart_ && position_ < bufferStart_ + bufferLength_) {
            const size_t at = size_t(position_ - bufferStart_);
            const size_t n = std::min(length - done, bufferLength_ - at);
            memcpy(to + done, buffer_ + at, n);
            done += n;
            position_ += n;
        } else if (length - done >= kBufferSize) {
            const size_t n = ReadFile(to + done, length - done);
            done += n;
            position_ += n;
            break;
        } else {
            bufferStart_ = position_;
            // The next pass copies from here. A failed refill leaves the length at 0, so stale
            // bytes cannot be taken for data at the new start.
            bufferLength_ = ReadFile(buffer_, size_t(std::min<uint64_t>(kBufferSize, left())));
            if (bufferLength_ == 0) break;
        }
    }
    return done;
}

void ImageSource::ReadExactly(void* out, size_t length, const char* what)
{
    if (Read(out, length) != length) ThrowShortRead(what);
}

// The read-ahead stays valid because it is matched by file position: a seek back within it needs
// no new read.
void ImageSource::Seek(uint64_t position) noexcept { position_ = std::min(position, size_); }

void ImageSource::ThrowShortRead(const char* what) const
{
    // error_ is never reset, so an earlier read error is reported in preference to truncation.
    if (error_ != 0) throw FileError(name_ + ": cannot read: " + strerror(error_));
    throw FileError(name_ + ": truncated " + what);
}
