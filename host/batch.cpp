#include "batch.h"

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <future>
#include <map>
#include <new>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "adjust.h"
#include "terminal.h"

namespace {

// The next input of a batch, decoded on a thread of its own while the
// current one is filtered and written: the decoders use one thread, the
// rest of the work all of them. Its notices are printed when its turn
// comes. It starts once the current picture is decoded, with what the
// memory limit leaves beside that picture and its encoder, so that the two
// together stay within the limit. Should it fail, perhaps only for that
// memory, the file is decoded again in its turn, in order, and reports what
// it reports; should no thread or memory be had for it, it is not started.
class Prefetch {
public:
    // The file to decode ahead, when Start is called.
    void Plan(const std::string& path) { path_ = path; }

    void Start(const Options& o, uint64_t maxMemory)
    {
        if (path_.empty() || maxMemory == 0) return;
        try {
            const std::string path = path_;
            result_ = std::async(std::launch::async, [path, &o, maxMemory] {
                Decoded decoded;
                HoldNotices hold(&decoded.notices);
                ImageSource source(path);
                decoded.picture = DecodeImage(source, DecodeLimits{o.maxPixels, maxMemory}, PrintNotice);
                if (o.strip) decoded.picture.metadata = Metadata();
                return decoded;
            });
        } catch (const std::system_error&) {
            // No thread to spare: the file is decoded in its turn.
        } catch (const std::bad_alloc&) {
        }
    }

    // The picture decoded for `path`; false when there is none.
    bool Take(const std::string& path, Picture& picture)
    {
        if (!result_.valid() || path != path_) return false;
        try {
            Decoded decoded = result_.get();
            for (const std::string& notice : decoded.notices) PrintNotice(notice);
            picture = std::move(decoded.picture);
            return true;
        } catch (const FileError&) {
        } catch (const std::bad_alloc&) {
        }
        return false;
    }

private:
    struct Decoded {
        Picture picture;
        std::vector<std::string> notices;
    };
    std::string path_;
    std::future<Decoded> result_;
};

// What the memory limit leaves beside a picture and the encoder that will
// write it.
uint64_t MemoryBeside(const Picture& picture, ImageFormat format, const Options& o)
{
    const uint64_t held = Picture::Bytes(picture.width, picture.height, picture.HasAlpha()) +
                          EncoderMemory(picture, format, o.encode);
    return held < o.maxMemory ? o.maxMemory - held : 0;
}

// For one input, the picture decoded ahead for it and the decoding of the
// next.
class Lookahead : public DecodeAhead {
public:
    Lookahead(Prefetch& current, Prefetch& next, const Options& o) : current_(current), next_(next), o_(o) {}
    bool Take(const std::string& input, Picture& picture) override { return current_.Take(input, picture); }
    void Next(const Picture& picture, ImageFormat format) override
    {
        next_.Start(o_, MemoryBeside(picture, format, o_));
    }

private:
    Prefetch& current_;
    Prefetch& next_;
    const Options& o_;
};

std::string Basename(const std::string& path)
{
    const size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string BatchOutput(const std::string& input, const Options& o)
{
    if (o.inPlace) return input;
    std::string name = Basename(input);
    if (!o.format.empty()) {
        const size_t dot = name.find_last_of('.');
        name = (dot == std::string::npos ? name : name.substr(0, dot)) + "." + o.format;
    }
    return o.outputDir + "/" + name;
}

// What makes two inputs collide: the output's name, or for --in-place the
// file itself however it is named (its resolved path, and its inode, which
// hard links share and which a rename changes).
std::vector<std::string> OutputKeys(const std::string& input, const std::string& output,
                                    const Options& o)
{
    if (!o.inPlace) return {output};
    std::vector<std::string> keys;
    if (char* real = realpath(input.c_str(), nullptr)) {
        keys.push_back(real);
        free(real);
    }
    struct stat s;
    if (stat(input.c_str(), &s) == 0) {
        keys.push_back(std::to_string(s.st_dev) + ":" + std::to_string(s.st_ino));
    }
    if (keys.empty()) keys.push_back(input);
    return keys;
}

// One input of a batch; its output must not be one an earlier input had.
void AdjustBatchFile(const std::string& input, const Options& o, const Filter& filter,
                     std::map<std::string, std::string>& written, Prefetch& prefetch, Prefetch& next)
{
    const std::string output = BatchOutput(input, o);
    const std::vector<std::string> keys = OutputKeys(input, output, o);
    for (const std::string& key : keys) {
        const auto earlier = written.find(key);
        if (earlier != written.end()) {
            throw FileError(input + ": " + (o.inPlace ? "same file as " : "output " + output +
                                                                              " already comes from ") +
                            earlier->second + " (not written twice)");
        }
    }
    for (const std::string& key : keys) written.emplace(key, input);
    Lookahead ahead(prefetch, next, o);
    AdjustFile(input, output, o, filter, &ahead);
}

}  // namespace

int RunBatch(const Options& o, const Filter& filter)
{
    if (!o.outputDir.empty()) {
        struct stat s;
        if (stat(o.outputDir.c_str(), &s) != 0 || !S_ISDIR(s.st_mode)) {
            PrintError((o.outputDir + ": not a directory").c_str());
            return kExitFileError;
        }
    }
    Progress progress(o.files.size(), !o.quiet && isatty(STDERR_FILENO));
    std::map<std::string, std::string> written;  // output key -> the input written there
    size_t failed = 0;
    Prefetch ahead;
    for (size_t i = 0; i < o.files.size(); ++i) {
        progress.Show(i, o.files[i]);
        Prefetch current = std::move(ahead);
        ahead = Prefetch();
        if (o.threads > 1 && i + 1 < o.files.size()) ahead.Plan(o.files[i + 1]);
        if (!ForInput(o.files[i], [&] { AdjustBatchFile(o.files[i], o, filter, written, current, ahead); })) {
            progress.Clear();
            ++failed;
        }
    }
    progress.Show(o.files.size(), "");
    progress.Clear();
    if (!o.quiet) {
        fprintf(stderr, "adjusted %zu of %zu files%s", o.files.size() - failed, o.files.size(),
                o.inPlace ? " in place" : " into ");
        if (!o.inPlace) PrintEscaped(stderr, o.outputDir.c_str());
        fprintf(stderr, " in %.1f s", progress.Elapsed());
        if (failed) fprintf(stderr, "; %zu failed", failed);
        fputc('\n', stderr);
    }
    return failed ? kExitFileError : 0;
}
