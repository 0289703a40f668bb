// The bytes of one input image, read front to back with the odd seek: an
// open regular file, never read whole, or a buffer in memory. Decoders check
// what a header declares against size() and position() before they
// allocate for it.
#ifndef HLSFILTER_HOST_IMAGE_SOURCE_H
#define HLSFILTER_HOST_IMAGE_SOURCE_H

#include <stddef.h>
#include <stdint.h>

#include <memory>
#include <string>

class ImageSource {
public:
    // Bytes in memory, e.g. a fuzz input; they must outlive the source.
    ImageSource(const uint8_t* data, size_t size, const std::string& name);
    // Opens a file; throws FileError unless it is a regular file that can
    // be opened. Never waits on a FIFO or a device.
    explicit ImageSource(const std::string& path);
    ~ImageSource();
    ImageSource(const ImageSource&) = delete;
    ImageSource& operator=(const ImageSource&) = delete;

    const std::string& name() const { return name_; }
    uint64_t size() const { return size_; }
    uint64_t position() const { return position_; }
    uint64_t left() const { return size_ - position_; }

    // Reads up to `length` bytes; fewer only at the end of the file or on a
    // read error (see error()). Never throws.
    size_t Read(void* out, size_t length) noexcept;
    // Reads exactly `length` bytes or throws FileError ("truncated WHAT").
    void ReadExactly(void* out, size_t length, const char* what);
    // Moves to `position`, at most size().
    void Seek(uint64_t position) noexcept;

    // Another reader of the same bytes, at the start, for a decoder's
    // other threads: the same buffer, or the same file through a
    // descriptor of its own. Null when no descriptor is left.
    std::unique_ptr<ImageSource> Another() const;

    // The errno of a failed read, or 0.
    int error() const { return error_; }
    // Throws FileError for a short read: the read error, or "truncated WHAT".
    [[noreturn]] void ThrowShortRead(const char* what) const;

private:
    ImageSource() = default;
    size_t ReadFile(uint8_t* out, size_t length) noexcept;

    std::string name_;
    const uint8_t* data_ = nullptr;
    int fd_ = -1;
    uint64_t size_ = 0;
    uint64_t position_ = 0;
    int error_ = 0;
    // Read-ahead for files: small reads (PNG chunk headers, PPM header bytes)
    // come from here.
    static constexpr size_t kBufferSize = 1 << 14;
    uint8_t buffer_[kBufferSize];
    uint64_t bufferStart_ = 0;
    size_t bufferLength_ = 0;
};

#endif
