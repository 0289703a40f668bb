// An output file that appears complete or not at all. Its content goes to an
// unnamed file in the target's directory (O_TMPFILE) that Commit links into
// place, so that nothing is left behind even if the process is killed; where
// the file system has no unnamed files, to a hidden temporary file that the
// destructor, and the handler of SIGINT, SIGTERM and SIGHUP, remove.
//
// Replacing an existing file keeps what it had: its permission bits and,
// where the process may set them, its owner and group; through a symbolic
// link, the link stays and its target gets the new content. A file the
// process could not have written is not replaced. Where the owner or group
// cannot be kept, the file has other hard links, or its directory may not
// be written, the finished content is written into the existing file
// instead of renamed over it, once the file system has room for all of it.
#ifndef HLSFILTER_HOST_OUTPUT_FILE_H
#define HLSFILTER_HOST_OUTPUT_FILE_H

#include <stdio.h>
#include <sys/stat.h>

#include <string>

class OutputFile {
public:
    // Throws FileError if target exists and replace is false, or if it may
    // not be replaced.
    OutputFile(const std::string& target, bool replace);
    ~OutputFile();
    OutputFile(const OutputFile&) = delete;
    OutputFile& operator=(const OutputFile&) = delete;

    FILE* stream() const { return stream_; }
    void Commit();
    // Throws FileError with the system's reason if a write to the stream
    // has failed (a full disk, say); an encoder's own message cannot know it.
    void ThrowIfWriteFailed() const;

private:
    void Create();
    void Discard() noexcept;
    bool KeepOwnerAndMode() noexcept;
    void LinkNew();
    void RenameOver();
    void WriteIntoExisting();
    [[noreturn]] void Fail(const char* what) const;
    static ssize_t ReadFromFile(void* self, char* data, size_t size);
    static ssize_t WriteToFile(void* self, const char* data, size_t size);
    static int SeekInFile(void* self, off64_t* offset, int whence);

    std::string target_;     // as named, for messages
    std::string path_;       // the file written: target_ with symbolic links resolved
    std::string directory_;  // where path_ lies
    std::string temporary_;  // the hidden file's name, or empty for an unnamed file
    bool replace_ = false;    // a file that appears meanwhile may be replaced too
    bool exists_ = false;     // path_ names a file to be replaced
    bool writeInto_ = false;  // by writing into it: its directory may not be written
    struct stat old_ {};
    int fd_ = -1;
    FILE* stream_ = nullptr;
    int writeError_ = 0;  // errno of the stream's first failed write
};

// Makes SIGINT, SIGTERM and SIGHUP remove the temporary files of the
// OutputFile objects in the making, then exit with 128 + the signal.
void RemoveTemporaryFilesOnSignals();

// True when both paths name one existing file.
bool SameFile(const std::string& a, const std::string& b);

#endif
