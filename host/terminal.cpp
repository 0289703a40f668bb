#include "terminal.h"

#include <stdint.h>
#include <string.h>

namespace {

bool quietNotices = false;
Progress* shownProgress = nullptr;  // the batch's progress line, while on screen
// Set on a thread that decodes ahead: its notices wait for their file's turn.
thread_local std::vector<std::string>* heldNotices = nullptr;

// The length of the UTF-8 sequence at text[i] of a printable character, or 0
// for a control character (C0, DEL, C1) or a byte that starts no valid
// sequence.
size_t PrintableLength(const char* text, size_t size, size_t i)
{
    const uint8_t c = uint8_t(text[i]);
    if (c < 0x80) return c >= 0x20 && c != 0x7F ? 1 : 0;
    const size_t length = c >= 0xF0 && c <= 0xF4 ? 4 : c >= 0xE0 ? 3 : c >= 0xC2 ? 2 : 0;
    if (length == 0 || i + length > size) return 0;
    for (size_t k = 1; k < length; ++k) {
        if ((uint8_t(text[i + k]) & 0xC0) != 0x80) return 0;
    }
    if (c == 0xC2 && uint8_t(text[i + 1]) < 0xA0) return 0;  // C1 controls
    return length;
}

}  // namespace

void PrintEscaped(FILE* out, const char* text)
{
    const size_t size = strlen(text);
    for (size_t i = 0; i < size;) {
        const size_t length = PrintableLength(text, size, i);
        if (length == 0) {
            fprintf(out, "\\x%02x", uint8_t(text[i]));
            ++i;
            continue;
        }
        fwrite(text + i, 1, length, out);
        i += length;
    }
}

void PrintLine(FILE* out, const char* prefix, const char* text)
{
    fputs(prefix, out);
    PrintEscaped(out, text);
    fputc('\n', out);
}

void PrintError(const char* message) { PrintError("", message); }

void PrintError(const char* name, const char* message)
{
    // As a notice does, an error takes the progress line's place.
    if (shownProgress) shownProgress->Clear();
    fputs("hlsadjust: ", stderr);
    PrintEscaped(stderr, name);
    PrintEscaped(stderr, message);
    fputc('\n', stderr);
    if (shownProgress) shownProgress->Redraw();
}

void SetQuietNotices(bool quiet) { quietNotices = quiet; }

void PrintNotice(const std::string& notice)
{
    if (heldNotices) {
        heldNotices->push_back(notice);
        return;
    }
    if (quietNotices) return;
    if (shownProgress) shownProgress->Clear();
    PrintLine(stderr, "hlsadjust: note: ", notice.c_str());
    if (shownProgress) shownProgress->Redraw();
}

HoldNotices::HoldNotices(std::vector<std::string>* notices) { heldNotices = notices; }
HoldNotices::~HoldNotices() { heldNotices = nullptr; }

Progress::Progress(size_t total, bool visible) : total_(total), visible_(visible)
{
    if (visible_) shownProgress = this;
}

Progress::~Progress()
{
    if (shownProgress == this) shownProgress = nullptr;
}

void Progress::Show(size_t done, const std::string& current)
{
    done_ = done;
    current_ = current;
    Redraw();
}

void Progress::Redraw()
{
    if (!visible_) return;
    const double seconds = Elapsed();
    const int width = 24;
    const int filled = int(width * done_ / (total_ ? total_ : 1));
    fprintf(stderr, "\r\033[K[%s%s] %zu/%zu ", std::string(filled, '#').c_str(),
            std::string(width - filled, ' ').c_str(), done_, total_);
    PrintEscaped(stderr, current_.c_str());
    // A rate from less than a second or no finished file says nothing.
    if (seconds >= 1 && done_ > 0) fprintf(stderr, "  %.1f files/s", done_ / seconds);
    fflush(stderr);
}

void Progress::Clear()
{
    if (visible_) fputs("\r\033[K", stderr);
}

double Progress::Elapsed() const
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
}
