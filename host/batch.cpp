#include "batch.h"

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <exception>
#include <filesystem>
#include <future>
#include <map>
#include <mutex>
#include <new>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "adjust.h"
#include "terminal.h"

namespace {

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

// Throws if the input's output is one an earlier input had; else claims it.
void ClaimOutput(const BatchInput& in, const std::string& output, const Options& o,
                 std::map<std::string, std::string>& written)
{
    const std::vector<std::string> keys = OutputKeys(in.path, output, o);
    for (const std::string& key : keys) {
        const auto earlier = written.find(key);
        if (earlier != written.end()) {
            throw FileError(in.path + ": " + (o.inPlace ? "same file as " : "output " + output +
                                                                                " already comes from ") +
                            earlier->second + " (not written twice)");
        }
    }
    for (const std::string& key : keys) written.emplace(key, in.path);
}

// One input of a batch; its output must not be one an earlier input had.
void AdjustBatchFile(const BatchInput& in, const Options& o, const Filter& filter,
                     std::map<std::string, std::string>& written)
{
    const std::string output = BatchOutput(in, o);
    ClaimOutput(in, output, o, written);
    if (!o.inPlace && in.name.find('/') != std::string::npos) MakeFolders(output);
    AdjustFile(in.path, output, o, filter);
}

// The memory limit shared by the files of a batch in progress at once. Each
// file takes an equal share and is decoded, filtered and encoded within it;
// a file that needs more is done again alone, with all of it, so that what
// it does and says is what it would on its own.
class MemoryBudget {
public:
    explicit MemoryBudget(uint64_t total) : total_(total), share_(total), free_(total) {}

    // Before any is taken.
    void Divide(unsigned shares) { share_ = total_ / shares; }

    uint64_t share() const { return share_; }
    void TakeShare()
    {
        std::unique_lock<std::mutex> lock(mutex_);
        changed_.wait(lock, [this] { return wantAll_ == 0 && free_ >= share_; });
        free_ -= share_;
    }
    void GiveShare() { Give(share_); }
    void TakeAll()
    {
        std::unique_lock<std::mutex> lock(mutex_);
        ++wantAll_;
        changed_.wait(lock, [this] { return free_ == total_; });
        free_ = 0;
    }
    void GiveAll()
    {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            --wantAll_;
        }
        Give(total_);
    }

private:
    void Give(uint64_t bytes)
    {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            free_ += bytes;
        }
        changed_.notify_all();
    }
    const uint64_t total_;
    uint64_t share_;
    uint64_t free_;
    unsigned wantAll_ = 0;
    std::mutex mutex_;
    std::condition_variable changed_;
};

// What one input of a batch run several at once would have printed, kept
// for its turn in input order: its notices, and how it failed, if it did.
struct Outcome {
    std::vector<std::string> notices;
    std::exception_ptr failure;
    bool done = false;
};

// Several small files at once, each on a share of the threads and of the
// memory: a small file's codecs keep one core busy, so one file at a time
// leaves the others idle. Files are taken in input order, and what each
// says is printed in that order as soon as those before it are done, with
// the progress line. When no other thread can be started, this is one file
// at a time with all the threads.
class ParallelBatch {
public:
    ParallelBatch(const std::vector<BatchInput>& inputs, const Options& o, const Filter& filter,
                  Progress& progress)
        : inputs_(inputs), o_(o), shared_(o), filter_(filter), progress_(progress),
          budget_(o.maxMemory), outcomes_(inputs.size()), outputs_(inputs.size()),
          claims_(inputs.size())
    {
        // Claims go in input order, as one at a time would make them.
        std::map<std::string, std::string> written;
        for (size_t i = 0; i < inputs.size(); ++i) {
            outputs_[i] = BatchOutput(inputs[i], o);
            try {
                ClaimOutput(inputs[i], outputs_[i], o, written);
            } catch (const FileError&) {
                claims_[i] = std::current_exception();
            }
        }
    }

    // How many files failed.
    size_t Run()
    {
        progress_.Show(0, inputs_[0].name);
        const unsigned wanted = unsigned(std::min<size_t>(o_.threads, inputs_.size()));
        std::promise<void> opened;
        std::shared_future<void> gate = opened.get_future().share();
        std::vector<std::thread> helpers;
        try {
            helpers.reserve(wanted - 1);
            while (helpers.size() + 1 < wanted) {
                helpers.emplace_back([this, gate] {
                    gate.wait();
                    Work();
                });
            }
        } catch (const std::system_error&) {
            // Fewer files at once.
        } catch (const std::bad_alloc&) {
        }
        const unsigned files = unsigned(helpers.size()) + 1;
        shared_.threads = shared_.encode.threads = std::max(1u, o_.threads / files);
        budget_.Divide(files);
        shared_.maxMemory = budget_.share();
        opened.set_value();
        Work();
        for (std::thread& helper : helpers) helper.join();
        return failed_;
    }

private:
    void Work()
    {
        for (size_t i; (i = next_++) < inputs_.size();) {
            Adjust(i);
            PrintDone(i);
        }
    }

    // Never throws: a failure is kept for its turn.
    void Adjust(size_t i) noexcept
    {
        Outcome& outcome = outcomes_[i];
        HoldNotices hold(&outcome.notices);
        const std::string& input = inputs_[i].path;
        auto capture = [&](auto work) {
            try {
                work();
                outcome.failure = nullptr;
                return true;
            } catch (const FileError&) {
                outcome.failure = std::current_exception();
            } catch (const std::bad_alloc&) {
                outcome.failure = std::current_exception();
            }
            return false;
        };
        if (claims_[i]) {
            outcome.failure = claims_[i];
            return;
        }
        if (!o_.inPlace && inputs_[i].name.find('/') != std::string::npos &&
            !capture([&] { MakeFolders(outputs_[i]); })) {
            return;
        }
        budget_.TakeShare();
        const bool fitted = capture([&] { AdjustFile(input, outputs_[i], shared_, filter_); });
        budget_.GiveShare();
        if (fitted || shared_.maxMemory >= o_.maxMemory) return;
        // Perhaps only the share was too small: once more, alone.
        outcome.notices.clear();
        budget_.TakeAll();
        capture([&] { AdjustFile(input, outputs_[i], o_, filter_); });
        budget_.GiveAll();
    }

    // Prints the outcomes of the files done, in order, up to the first not
    // done yet.
    void PrintDone(size_t i)
    {
        std::lock_guard<std::mutex> lock(printing_);
        outcomes_[i].done = true;
        for (; printed_ < inputs_.size() && outcomes_[printed_].done; ++printed_) {
            Outcome& outcome = outcomes_[printed_];
            for (const std::string& notice : outcome.notices) PrintNotice(notice);
            if (outcome.failure &&
                !ForInput(inputs_[printed_].path, [&] { std::rethrow_exception(outcome.failure); })) {
                progress_.Clear();
                ++failed_;
            }
            outcome = Outcome{{}, nullptr, true};
            if (printed_ + 1 == inputs_.size()) continue;
            try {
                progress_.Show(printed_ + 1, inputs_[printed_ + 1].name);
            } catch (const std::bad_alloc&) {
                // The line goes without the name; the work goes on.
            }
        }
    }

    const std::vector<BatchInput>& inputs_;
    const Options& o_;
    Options shared_;  // the options of a file done beside others
    const Filter& filter_;
    Progress& progress_;
    MemoryBudget budget_;
    std::vector<Outcome> outcomes_;
    std::vector<std::string> outputs_;
    std::vector<std::exception_ptr> claims_;  // the collision an input's output makes, if any
    std::atomic<size_t> next_{0};
    std::mutex printing_;
    size_t printed_ = 0;
    size_t failed_ = 0;
};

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
    size_t failed = 0;
    if (o.threads > 1 && inputs.size() > 1) {
        failed = ParallelBatch(inputs, o, filter, progress).Run();
    } else {
        std::map<std::string, std::string> written;  // output key -> the input written there
        for (const BatchInput& input : inputs) {
            progress.Show(size_t(&input - inputs.data()), input.name);
            if (!ForInput(input.path, [&] { AdjustBatchFile(input, o, filter, written); })) {
                progress.Clear();
                ++failed;
            }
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
