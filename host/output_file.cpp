#include "output_file.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>

#include "picture.h"

namespace {

std::string Reason() { return strerror(errno); }

mode_t CreationMode()
{
    const mode_t mask = umask(0);
    umask(mask);
    return 0666 & ~mask;
}

// The names of temporary files being written, for the signal handler:
// fixed storage, changed only with the signals blocked.
constexpr int kSlots = 4;
char pendingNames[kSlots][PATH_MAX];
volatile sig_atomic_t pendingUsed[kSlots];
const int kCleanupSignals[] = {SIGINT, SIGTERM, SIGHUP};

class SignalsBlocked {
public:
    SignalsBlocked()
    {
        sigset_t set;
        sigemptyset(&set);
        for (int s : kCleanupSignals) sigaddset(&set, s);
        pthread_sigmask(SIG_BLOCK, &set, &old_);
    }
    ~SignalsBlocked() { pthread_sigmask(SIG_SETMASK, &old_, nullptr); }
    SignalsBlocked(const SignalsBlocked&) = delete;
    SignalsBlocked& operator=(const SignalsBlocked&) = delete;

private:
    sigset_t old_;
};

void RemovePendingAndExit(int signal)
{
    for (int i = 0; i < kSlots; ++i) {
        if (pendingUsed[i]) unlink(pendingNames[i]);
    }
    _exit(128 + signal);
}

void Remember(const std::string& name)
{
    if (name.size() >= PATH_MAX) return;
    for (int i = 0; i < kSlots; ++i) {
        if (!pendingUsed[i]) {
            memcpy(pendingNames[i], name.c_str(), name.size() + 1);
            pendingUsed[i] = 1;
            return;
        }
    }
}

void Forget(const std::string& name)
{
    for (int i = 0; i < kSlots; ++i) {
        if (pendingUsed[i] && name == pendingNames[i]) pendingUsed[i] = 0;
    }
}

// A hidden name beside `base` that fits wherever base fits, ending in six
// characters to vary.
std::string HiddenName(const std::string& directory, const std::string& base)
{
    const size_t keep = std::min(base.size(), size_t(NAME_MAX) - 8);
    return directory + "/." + base.substr(0, keep) + ".XXXXXX";
}

// Sets the last six characters of `name` to a fresh value.
void Vary(std::string& name, unsigned attempt)
{
    static const char digits[] = "0123456789abcdefghijklmnopqrstuvwxyz";
    unsigned long value = (unsigned long)getpid() * 7919u + attempt;
    for (size_t i = name.size() - 6; i < name.size(); ++i, value /= 36) name[i] = digits[value % 36];
}

bool CanNameUnnamedFiles() { return access("/proc/self/fd", X_OK) == 0; }

std::string ProcPath(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

}  // namespace

void RemoveTemporaryFilesOnSignals()
{
    struct sigaction action;
    memset(&action, 0, sizeof action);
    action.sa_handler = RemovePendingAndExit;
    sigemptyset(&action.sa_mask);
    for (int s : kCleanupSignals) sigaddset(&action.sa_mask, s);
    for (int s : kCleanupSignals) sigaction(s, &action, nullptr);
}

bool SameFile(const std::string& a, const std::string& b)
{
    struct stat sa, sb;
    return stat(a.c_str(), &sa) == 0 && stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev &&
           sa.st_ino == sb.st_ino;
}

OutputFile::OutputFile(const std::string& target, bool replace)
    : target_(target), path_(target), replace_(replace)
{
    struct stat link;
    if (lstat(target.c_str(), &link) == 0) {
        if (!replace) throw FileError(target + ": already exists (use --force to replace it)");
        if (S_ISLNK(link.st_mode)) {
            char* real = realpath(target.c_str(), nullptr);
            if (real == nullptr) {
                throw FileError(target + ": symbolic link to nothing that can be written: " + Reason());
            }
            path_ = real;
            free(real);
        }
        if (stat(path_.c_str(), &old_) != 0) throw FileError(target + ": cannot replace: " + Reason());
        if (!S_ISREG(old_.st_mode)) throw FileError(target + ": not a regular file (not replaced)");
        if (faccessat(AT_FDCWD, path_.c_str(), W_OK, AT_EACCESS) != 0) {
            throw FileError(target + ": cannot replace: " + Reason());
        }
        exists_ = true;
    }
    const size_t slash = path_.find_last_of('/');
    directory_ = slash == std::string::npos ? "." : slash == 0 ? "/" : path_.substr(0, slash);
    std::string base = slash == std::string::npos ? path_ : path_.substr(slash + 1);
    if (exists_ && faccessat(AT_FDCWD, directory_.c_str(), W_OK | X_OK, AT_EACCESS) != 0) {
        // The new content is made among the temporary files and copied in.
        writeInto_ = true;
        const char* temporary = getenv("TMPDIR");
        directory_ = temporary && temporary[0] == '/' ? temporary : "/tmp";
        base = "hlsadjust";
    }
    temporary_ = HiddenName(directory_, base);
    Create();
}

void OutputFile::Create()
{
    // A replacement starts private and gets the old file's bits at Commit.
    const mode_t mode = exists_ ? 0600 : 0666;
    if (CanNameUnnamedFiles()) {
        fd_ = open(directory_.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, mode);
        if (fd_ < 0 && errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) {
            Fail("cannot create output");
        }
    }
    if (fd_ >= 0) {
        temporary_.clear();
    } else {
        SignalsBlocked blocked;
        fd_ = mkostemp(&temporary_[0], O_CLOEXEC);
        if (fd_ < 0) {
            temporary_.clear();
            Fail("cannot create output");
        }
        Remember(temporary_);
        fchmod(fd_, exists_ ? 0600 : CreationMode());
    }
    // A stream of our own over the file, to learn why a write failed; it
    // reads too, as a TIFF writer reads back the page it links the next to.
    cookie_io_functions_t io{};
    io.read = ReadFromFile;
    io.write = WriteToFile;
    io.seek = SeekInFile;
    stream_ = fopencookie(this, "w+b", io);
    if (stream_ == nullptr) {
        const int saved = errno;
        Discard();
        errno = saved;
        Fail("cannot create output");
    }
}

OutputFile::~OutputFile() { Discard(); }

void OutputFile::Discard() noexcept
{
    if (stream_ != nullptr) fclose(stream_);
    if (fd_ >= 0) close(fd_);
    stream_ = nullptr;
    fd_ = -1;
    if (!temporary_.empty()) {
        SignalsBlocked blocked;
        unlink(temporary_.c_str());
        Forget(temporary_);
        temporary_.clear();
    }
}

ssize_t OutputFile::ReadFromFile(void* self, char* data, size_t size)
{
    ssize_t n;
    do {
        n = read(static_cast<OutputFile*>(self)->fd_, data, size);
    } while (n < 0 && errno == EINTR);
    return n;
}

ssize_t OutputFile::WriteToFile(void* self, const char* data, size_t size)
{
    OutputFile* file = static_cast<OutputFile*>(self);
    size_t done = 0;
    while (done < size) {
        const ssize_t n = write(file->fd_, data + done, size - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            if (file->writeError_ == 0) file->writeError_ = n < 0 ? errno : EIO;
            return done > 0 ? ssize_t(done) : -1;
        }
        done += size_t(n);
    }
    return ssize_t(done);
}

int OutputFile::SeekInFile(void* self, off64_t* offset, int whence)
{
    const off64_t at = lseek64(static_cast<OutputFile*>(self)->fd_, *offset, whence);
    if (at < 0) return -1;
    *offset = at;
    return 0;
}

void OutputFile::ThrowIfWriteFailed() const
{
    if (writeError_ != 0) {
        throw FileError(target_ + ": cannot write output: " + strerror(writeError_));
    }
}

void OutputFile::Fail(const char* what) const
{
    if (writeError_ != 0) errno = writeError_;
    throw FileError(target_ + ": " + what + ": " + Reason());
}

void OutputFile::Commit()
{
    if (fflush(stream_) != 0 || ferror(stream_) || fsync(fd_) != 0) Fail("cannot write output");
    if (!exists_) {
        LinkNew();
    } else if (writeInto_ || old_.st_nlink > 1 || !KeepOwnerAndMode()) {
        WriteIntoExisting();
    } else {
        RenameOver();
    }
    Discard();
}

bool OutputFile::KeepOwnerAndMode() noexcept
{
    struct stat now;
    if (fstat(fd_, &now) != 0) return false;
    if ((now.st_uid != old_.st_uid || now.st_gid != old_.st_gid) &&
        fchown(fd_, old_.st_uid, old_.st_gid) != 0) {
        return false;
    }
    // Permission bits only: set-user-ID and set-group-ID bits do not carry
    // over to new content.
    return fchmod(fd_, old_.st_mode & 0777) == 0;
}

void OutputFile::LinkNew()
{
    // link() and linkat() fail if the target appeared meanwhile: then it is
    // refused, or with --force renamed over as any existing file would be.
    if (temporary_.empty()) {
        if (linkat(AT_FDCWD, ProcPath(fd_).c_str(), AT_FDCWD, path_.c_str(), AT_SYMLINK_FOLLOW) == 0) {
            return;
        }
        if (errno != EEXIST) Fail("cannot write output");
        if (!replace_) throw FileError(target_ + ": already exists (use --force to replace it)");
        RenameOver();
        return;
    }
    SignalsBlocked blocked;
    if (link(temporary_.c_str(), path_.c_str()) == 0) return;  // Discard removes the other name
    if (errno == EEXIST && !replace_) {
        throw FileError(target_ + ": already exists (use --force to replace it)");
    }
    // Replaced with --force, or a file system without hard links, where the
    // check at creation must do.
    if (rename(temporary_.c_str(), path_.c_str()) != 0) Fail("cannot write output");
    Forget(temporary_);
    temporary_.clear();
}

void OutputFile::RenameOver()
{
    SignalsBlocked blocked;  // the hidden name lives only inside this block
    if (temporary_.empty()) {
        std::string name = HiddenName(directory_, "hlsadjust");
        const std::string proc = ProcPath(fd_);
        for (unsigned attempt = 0;; ++attempt) {
            Vary(name, attempt);
            if (linkat(AT_FDCWD, proc.c_str(), AT_FDCWD, name.c_str(), AT_SYMLINK_FOLLOW) == 0) break;
            if (errno != EEXIST || attempt == 100) Fail("cannot write output");
        }
        if (rename(name.c_str(), path_.c_str()) != 0) {
            const int saved = errno;
            unlink(name.c_str());
            errno = saved;
            Fail("cannot write output");
        }
        return;
    }
    if (rename(temporary_.c_str(), path_.c_str()) != 0) Fail("cannot write output");
    Forget(temporary_);
    temporary_.clear();
}

namespace {

// Makes sure the file system holds `size` bytes for the file before any of
// its old bytes are overwritten, so that a full disk leaves it as it was.
bool ReserveSpace(int fd, off_t size, off_t oldSize)
{
    if (size == 0 || fallocate(fd, FALLOC_FL_KEEP_SIZE, 0, size) == 0) return true;
    if (errno != EOPNOTSUPP && errno != ENOSYS) return false;
    // Without fallocate the file is grown to the new size first (glibc
    // writes to every block), and shrunk back to its old size if that fails.
    if (size <= oldSize) return true;
    const int error = posix_fallocate(fd, oldSize, size - oldSize);
    if (error == 0) return true;
    if (ftruncate(fd, oldSize) != 0) {
    }
    errno = error;
    return false;
}

}  // namespace

void OutputFile::WriteIntoExisting()
{
    SignalsBlocked blocked;  // an interrupted copy would damage the file
    const int out = open(path_.c_str(), O_WRONLY | O_CLOEXEC | O_NOFOLLOW);
    if (out < 0) Fail("cannot write output");
    struct stat now;
    const off_t size = lseek(fd_, 0, SEEK_END);
    bool ok = fstat(out, &now) == 0 && now.st_dev == old_.st_dev && now.st_ino == old_.st_ino &&
              size >= 0;
    if (ok && !ReserveSpace(out, size, now.st_size)) {
        const int saved = errno;
        close(out);
        errno = saved;
        Fail("cannot replace it, left as it was");
    }
    uint8_t buffer[1 << 16];
    for (off_t at = 0; ok && at < size;) {
        const ssize_t n = pread(fd_, buffer, sizeof buffer, at);
        ok = n > 0;
        for (ssize_t written = 0; ok && written < n;) {
            const ssize_t w = pwrite(out, buffer + written, size_t(n - written), at + written);
            if (w < 0 && errno == EINTR) continue;
            ok = w > 0;
            written += w;
        }
        at += n;
    }
    ok = ok && ftruncate(out, size) == 0 && fsync(out) == 0;
    const int saved = errno;
    close(out);
    errno = saved;
    if (!ok) Fail("cannot write output");
}
