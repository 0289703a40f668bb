// What hlsadjust prints for a person: lines on which no file name can move
// the cursor or recolour the terminal, notices, and the batch's progress
// line, which other output clears before it is printed.
#ifndef HLSFILTER_HOST_TERMINAL_H
#define HLSFILTER_HOST_TERMINAL_H

#include <stddef.h>
#include <stdio.h>

#include <chrono>
#include <string>
#include <vector>

// Writes text to `out`, control characters and stray bytes (from file
// names, which may hold anything but '/' and NUL) as \xNN, so that no name
// can move the cursor or recolour the terminal. Allocates nothing, so it
// can report a lack of memory.
void PrintEscaped(FILE* out, const char* text);
void PrintLine(FILE* out, const char* prefix, const char* text);
// "hlsadjust: " and the message (after a file's name), on standard error,
// in place of the progress line while that is shown.
void PrintError(const char* message);
void PrintError(const char* name, const char* message);
// "hlsadjust: note: " and the notice, on standard error, unless quiet.
void PrintNotice(const std::string& notice);
void SetQuietNotices(bool quiet);

// While it lives, the notices printed on this thread (one that decodes
// ahead) are kept in `notices`, to be printed when their file's turn comes.
class HoldNotices {
public:
    explicit HoldNotices(std::vector<std::string>* notices);
    ~HoldNotices();
    HoldNotices(const HoldNotices&) = delete;
    HoldNotices& operator=(const HoldNotices&) = delete;
};

// One line redrawn in place. Anything else printed meanwhile goes through
// Clear() first, so that it never lands inside the line.
class Progress {
public:
    Progress(size_t total, bool visible);
    ~Progress();
    Progress(const Progress&) = delete;
    Progress& operator=(const Progress&) = delete;

    // `done` of the total, and the name of the one in hand.
    void Show(size_t done, const std::string& current);
    void Redraw();
    void Clear();
    double Elapsed() const;

private:
    size_t total_;
    bool visible_;
    size_t done_ = 0;
    std::string current_;
    std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
};

#endif
