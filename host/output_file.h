// An output file that appears complete or not at all: written to a temporary
// file beside the target and renamed into place by Commit. Destroyed without
// Commit, it removes the temporary file.
#ifndef HLSFILTER_HOST_OUTPUT_FILE_H
#define HLSFILTER_HOST_OUTPUT_FILE_H

#include <stdio.h>

#include <string>

class OutputFile {
public:
    // Throws FileError if target exists and replace is false.
    OutputFile(const std::string& target, bool replace);
    ~OutputFile();
    OutputFile(const OutputFile&) = delete;
    OutputFile& operator=(const OutputFile&) = delete;

    FILE* stream() const { return stream_; }
    void Commit();

private:
    std::string target_;
    std::string temporary_;
    bool replace_;
    FILE* stream_ = nullptr;
};

// True when both paths name one existing file.
bool SameFile(const std::string& a, const std::string& b);

#endif
