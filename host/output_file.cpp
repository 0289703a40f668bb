#include "output_file.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <vector>

#include "picture.h"

namespace {

std::string Reason() { return strerror(errno); }

mode_t CreationMode()
{
    const mode_t mask = umask(0);
    umask(mask);
    return 0666 & ~mask;
}

}  // namespace

bool SameFile(const std::string& a, const std::string& b)
{
    struct stat sa, sb;
    return stat(a.c_str(), &sa) == 0 && stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev &&
           sa.st_ino == sb.st_ino;
}

OutputFile::OutputFile(const std::string& target, bool replace)
    : target_(target), replace_(replace)
{
    struct stat existing;
    if (!replace && lstat(target.c_str(), &existing) == 0) {
        throw FileError(target + ": already exists (use --force to replace it)");
    }
    const size_t slash = target.find_last_of('/');
    const std::string directory = slash == std::string::npos ? "." : target.substr(0, slash);
    const std::string base = slash == std::string::npos ? target : target.substr(slash + 1);
    std::string pattern = directory + "/." + base + ".XXXXXX";
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    const int fd = mkstemp(name.data());
    if (fd < 0) throw FileError(target + ": cannot create output: " + Reason());
    temporary_ = name.data();
    fchmod(fd, CreationMode());
    stream_ = fdopen(fd, "wb");
    if (stream_ == nullptr) {
        close(fd);
        unlink(temporary_.c_str());
        throw FileError(target + ": cannot create output: " + Reason());
    }
}

OutputFile::~OutputFile()
{
    if (stream_ != nullptr) fclose(stream_);
    if (!temporary_.empty()) unlink(temporary_.c_str());
}

void OutputFile::Commit()
{
    FILE* stream = stream_;
    stream_ = nullptr;
    if (fflush(stream) != 0 || ferror(stream) || fsync(fileno(stream)) != 0) {
        const std::string reason = Reason();
        fclose(stream);
        throw FileError(target_ + ": cannot write output: " + reason);
    }
    if (fclose(stream) != 0) throw FileError(target_ + ": cannot write output: " + Reason());
    // link() fails if the target appeared meanwhile; rename() replaces it.
    int moved = replace_ ? rename(temporary_.c_str(), target_.c_str())
                         : link(temporary_.c_str(), target_.c_str());
    bool linked = !replace_ && moved == 0;
    if (moved != 0 && !replace_ && errno != EEXIST) {
        // A file system without hard links: the check at creation must do.
        moved = rename(temporary_.c_str(), target_.c_str());
    }
    if (moved != 0) {
        if (errno == EEXIST) throw FileError(target_ + ": already exists (use --force to replace it)");
        throw FileError(target_ + ": cannot write output: " + Reason());
    }
    if (linked) unlink(temporary_.c_str());
    temporary_.clear();
}
