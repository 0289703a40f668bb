// The fixture of the end-to-end tests of hlsadjust: a scratch directory, the
// built program run on files in it, and pictures to compare.
#ifndef HLSFILTER_TESTS_HOST_CLI_H
#define HLSFILTER_TESTS_HOST_CLI_H

#include <dirent.h>
#include <fcntl.h>
#include <malloc.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "codec.h"
#include "hls_adjust.h"

extern char** environ;

struct Result {
    int status;  // the exit status, or 128 + the signal that ended the child
    std::string errors;
    double peakMiB = 0;  // the child's peak resident memory
    double seconds = 0;  // its processor time
    double wallSeconds = 0;
};

// How to start the child: a command that runs hlsadjust (its arguments
// follow), extra environment entries, another user, and what to do once it
// runs (e.g. send it a signal).
struct Child {
    std::vector<std::string> wrapper;
    std::vector<std::string> environment;
    uid_t user = uid_t(-1);
    gid_t group = gid_t(-1);
    rlim_t processLimit = RLIM_INFINITY;  // RLIMIT_NPROC, which binds all but root
    std::function<void(pid_t)> whileRunning;
    std::string input;   // a file for standard input, or none: the test's own
    std::string output;  // a file for standard output, or none: /dev/null
};

class HostCli : public testing::Test {
protected:
    void SetUp() override
    {
        char pattern[] = "/tmp/hlsadjust-test-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir_ = pattern;
    }
    void TearDown() override
    {
        const std::string command = "rm -rf '" + dir_ + "'";
        EXPECT_EQ(system(command.c_str()), 0);
    }

    std::string Path(const std::string& name) const { return dir_ + "/" + name; }

    Result Run(std::vector<std::string> args, const Child& child = Child()) const
    {
        args.insert(args.begin(), HLSADJUST_PATH);
        args.insert(args.begin(), child.wrapper.begin(), child.wrapper.end());
        std::vector<char*> argv;
        for (std::string& a : args) argv.push_back(&a[0]);
        argv.push_back(nullptr);
        std::vector<std::string> environment(child.environment);
        for (char** e = environ; *e; ++e) environment.push_back(*e);
        std::vector<char*> envp;
        for (std::string& e : environment) envp.push_back(&e[0]);
        envp.push_back(nullptr);
        const std::string errorsPath = Path(".stderr");
        const int errorsFd = open(errorsPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
        timespec start, end;
        clock_gettime(CLOCK_MONOTONIC, &start);
        // The child's peak memory counts the pages it shares with this
        // process until it runs hlsadjust: first give back what is free.
        malloc_trim(0);
        const pid_t pid = fork();
        if (pid == 0) {
            alarm(300);  // a child that hangs fails the test instead of stalling it
            dup2(errorsFd, 2);
            const int out = child.output.empty() ? open("/dev/null", O_WRONLY)
                                                  : open(child.output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
            dup2(out, 1);
            if (!child.input.empty()) dup2(open(child.input.c_str(), O_RDONLY), 0);
            if (child.group != gid_t(-1) && setgid(child.group) != 0) _exit(126);
            if (child.user != uid_t(-1) && setuid(child.user) != 0) _exit(126);
            const rlimit processes{child.processLimit, child.processLimit};
            if (child.processLimit != RLIM_INFINITY && setrlimit(RLIMIT_NPROC, &processes) != 0) {
                _exit(126);
            }
            environ = envp.data();
            execvp(argv[0], argv.data());
            _exit(127);
        }
        close(errorsFd);
        Result result{-1, ""};
        if (pid > 0) {
            if (child.whileRunning) child.whileRunning(pid);
            int status = 0;
            struct rusage usage;
            wait4(pid, &status, 0, &usage);
            clock_gettime(CLOCK_MONOTONIC, &end);
            result.wallSeconds = double(end.tv_sec - start.tv_sec) + (end.tv_nsec - start.tv_nsec) / 1e9;
            result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            result.peakMiB = usage.ru_maxrss / 1024.0;
            result.seconds = usage.ru_utime.tv_sec + usage.ru_stime.tv_sec +
                             (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
        }
        FILE* f = fopen(errorsPath.c_str(), "rb");
        for (int c; f && (c = fgetc(f)) != EOF;) result.errors += char(c);
        if (f) fclose(f);
        unlink(errorsPath.c_str());
        return result;
    }

    // The names in the directory (or a folder of it), hidden ones included.
    std::set<std::string> Files(const std::string& folder = "") const
    {
        std::set<std::string> names;
        DIR* d = opendir(folder.empty() ? dir_.c_str() : Path(folder).c_str());
        while (dirent* e = d ? readdir(d) : nullptr) names.insert(e->d_name);
        if (d) closedir(d);
        names.erase(".");
        names.erase("..");
        return names;
    }

    void Write(const std::string& name, const std::vector<uint8_t>& bytes) const
    {
        FILE* f = fopen(Path(name).c_str(), "wb");
        ASSERT_NE(f, nullptr);
        fwrite(bytes.data(), 1, bytes.size(), f);
        fclose(f);
    }

    std::vector<uint8_t> ReadBytes(const std::string& name) const
    {
        std::vector<uint8_t> bytes;
        FILE* f = fopen(Path(name).c_str(), "rb");
        for (int c; f && (c = fgetc(f)) != EOF;) bytes.push_back(uint8_t(c));
        if (f) fclose(f);
        return bytes;
    }

    void Save(const Picture& picture, const std::string& name) const
    {
        ImageFormat format;
        ASSERT_TRUE(FormatFromExtension(name, format));
        FILE* f = fopen(Path(name).c_str(), "wb");
        ASSERT_NE(f, nullptr);
        EncodeSettings settings;
        settings.quality = 95;
        EncodeImage(picture, format, settings, f, name);
        fclose(f);
    }

    // Frames written by hlsadjust's own writer, WebP lossless.
    void SaveFrames(const FrameSequence& sequence, const std::vector<Picture>& frames,
                    const std::string& name) const
    {
        ImageFormat format;
        ASSERT_TRUE(FormatFromExtension(name, format));
        // Readable too: a TIFF writer reads back what it links pages to.
        FILE* f = fopen(Path(name).c_str(), "w+b");
        ASSERT_NE(f, nullptr);
        EncodeSettings settings;
        settings.lossless = true;
        std::unique_ptr<FrameWriter> writer =
            CreateFrameWriter(format, sequence, settings, f, name, [](const std::string&) {});
        for (const Picture& frame : frames) writer->Add(frame);
        writer->Finish();
        fclose(f);
    }

    Picture Load(const std::string& name) const
    {
        ImageSource source(Path(name));
        return DecodeImage(source, DecodeLimits{1u << 28}, [](const std::string&) {});
    }

    // Defined in host_fault_test.cpp.
    void SweepAllocations(const Picture& sample, const std::string& input, const std::string& output);

    std::string dir_;
};

// A picture with smooth gradients and some noise; odd sizes exercise padding.
inline Picture Sample(uint32_t width, uint32_t height, bool alpha)
{
    Picture p;
    p.Allocate(width, height, alpha);
    uint32_t seed = 12345;
    for (uint32_t y = 0; y < height; ++y) {
        for (uint32_t x = 0; x < width; ++x) {
            seed = seed * 1103515245 + 12345;
            uint8_t* px = p.Row(y) + 3 * size_t(x);
            px[0] = uint8_t(x * 255 / width + (seed >> 28));
            px[1] = uint8_t(y * 255 / height);
            px[2] = uint8_t((x + y) * 3 + (seed >> 30));
            if (alpha) p.alpha[size_t(y) * width + x] = uint8_t(seed >> 24);
        }
    }
    return p;
}

inline Picture Adjusted(Picture p, const hlscolor::HlsAdjustment& a)
{
    hlscolor::AdjustImage(hlscolor::HlsKernel::kScalar, a, int32_t(p.width), int32_t(p.height), p.bgr.data(),
                          p.bgr.data());
    return p;
}

inline void ExpectSamePixels(const Picture& a, const Picture& b)
{
    ASSERT_EQ(a.width, b.width);
    ASSERT_EQ(a.height, b.height);
    for (uint32_t y = 0; y < a.height; ++y) {
        ASSERT_EQ(0, memcmp(a.Row(y), b.Row(y), 3 * size_t(a.width))) << "row " << y;
    }
    EXPECT_EQ(a.alpha, b.alpha);
}

#endif
