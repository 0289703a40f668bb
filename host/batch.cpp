#include "batch.h"

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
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

// One input of a batch, and its name under -o DIR: its path within the
// folder given, or its own name.
struct BatchInput {
    std::string path;
    std::string name;
};

std::string Basename(const std::string& path)
{
    const size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

bool IsPictureName(const std::string& name)
{
    ImageFormat format;
    return name[0] != '.' && FormatFromExtension(name, format);
}

// The pictures in a folder (by extension), in the order of their names; with
// --recursive those in its subfolders too, never through a link to a
// folder, which could lead back. Hidden files and folders are left out, as
// a shell's * leaves them out.
void AddFolder(const std::string& folder, const Options& o, std::vector<BatchInput>& inputs)
{
    namespace fs = std::filesystem;
    std::error_code error;
    std::vector<BatchInput> found;
    auto add = [&](const fs::directory_entry& entry, const fs::path& base) {
        const std::string name = entry.path().filename().string();
        std::error_code ignored;
        if (IsPictureName(name) && entry.is_regular_file(ignored)) {
            found.push_back({entry.path().string(), entry.path().lexically_relative(base).string()});
        }
    };
    const fs::path base(folder);
    if (o.recursive) {
        fs::recursive_directory_iterator it(base, error), end;
        for (; !error && it != end; it.increment(error)) {
            std::error_code ignored;
            if (it->path().filename().string()[0] == '.' && it->is_directory(ignored)) {
                it.disable_recursion_pending();
                continue;
            }
            add(*it, base);
        }
    } else {
        fs::directory_iterator it(base, error), end;
        for (; !error && it != end; it.increment(error)) add(*it, base);
    }
    if (error) throw FileError(folder + ": cannot read the folder: " + error.message());
    std::sort(found.begin(), found.end(),
              [](const BatchInput& a, const BatchInput& b) { return a.name < b.name; });
    inputs.insert(inputs.end(), found.begin(), found.end());
}

// The inputs as given, each folder replaced by its pictures; false when a
// folder could not be read, after saying why.
bool ListInputs(const Options& o, std::vector<BatchInput>& inputs)
{
    bool listed = true;
    for (const std::string& path : o.files) {
        struct stat s;
        if (stat(path.c_str(), &s) != 0 || !S_ISDIR(s.st_mode)) {
            inputs.push_back({path, Basename(path)});
        } else if (!ForInput(path, [&] { AddFolder(path, o, inputs); })) {
            listed = false;
        }
    }
    return listed;
}

std::string BatchOutput(const BatchInput& input, const Options& o)
{
    if (o.inPlace) return input.path;
    std::string name = input.name;
    if (!o.format.empty()) {
        const size_t dot = name.find_last_of('.');
        const size_t slash = name.find_last_of('/');
        const bool extension = dot != std::string::npos && (slash == std::string::npos || dot > slash);
        name = (extension ? name.substr(0, dot) : name) + "." + o.format;
    }
    return o.outputDir + "/" + name;
}

// The folders under -o DIR that an output in a subfolder needs.
void MakeFolders(const std::string& output)
{
    const std::filesystem::path folder = std::filesystem::path(output).parent_path();
    std::error_code error;
    std::filesystem::create_directories(folder, error);
    if (error) throw FileError(folder.string() + ": cannot make the folder: " + error.message());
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
void AdjustBatchFile(const BatchInput& in, const Options& o, const Filter& filter,
                     std::map<std::string, std::string>& written, Prefetch& prefetch, Prefetch& next)
{
    const std::string& input = in.path;
    const std::string output = BatchOutput(in, o);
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
    if (!o.inPlace && in.name.find('/') != std::string::npos) MakeFolders(output);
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
    std::vector<BatchInput> inputs;
    const bool listed = ListInputs(o, inputs);
    if (inputs.empty() && listed) {
        PrintError("no pictures in the folders given (see --recursive)");
        return kExitFileError;
    }
    Progress progress(inputs.size(), !o.quiet && isatty(STDERR_FILENO));
    std::map<std::string, std::string> written;  // output key -> the input written there
    size_t failed = 0;
    Prefetch ahead;
    for (size_t i = 0; i < inputs.size(); ++i) {
        progress.Show(i, inputs[i].name);
        Prefetch current = std::move(ahead);
        ahead = Prefetch();
        if (o.threads > 1 && i + 1 < inputs.size()) ahead.Plan(inputs[i + 1].path);
        if (!ForInput(inputs[i].path, [&] { AdjustBatchFile(inputs[i], o, filter, written, current, ahead); })) {
            progress.Clear();
            ++failed;
        }
    }
    progress.Show(inputs.size(), "");
    progress.Clear();
    if (!o.quiet) {
        fprintf(stderr, "adjusted %zu of %zu files%s", inputs.size() - failed,
                inputs.size(), o.inPlace ? " in place" : " into ");
        if (!o.inPlace) PrintEscaped(stderr, o.outputDir.c_str());
        fprintf(stderr, " in %.1f s", progress.Elapsed());
        if (failed) fprintf(stderr, "; %zu failed", failed);
        fputc('\n', stderr);
    }
    return failed || !listed ? kExitFileError : 0;
}
