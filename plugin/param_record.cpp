// The HLS filter's parameter record: "HLS  HVAL30 LVAL-10 SVAL20;" - the
// identifier, then each value after its key (which begins with a space), then
// ";". A text may hold several records one after another.
#include <stdlib.h>
#include <string.h>

#include "hls_filter.h"

namespace {

const char kHueKey[] = " HVAL";
const char kLightnessKey[] = " LVAL";
const char kSaturationKey[] = " SVAL";
constexpr size_t kKeyLength = 5;

// Room for any signed 32-bit value in base 10, sign included.
constexpr size_t kValueRoom = 20;

// Base 10 with a "-" for negative values, no "+" and no leading zeros.
// Returns the number of characters written, without a terminator.
size_t FormatDecimal(int32_t value, char* out)
{
    char reversed[kValueRoom];
    size_t count = 0;
    // The magnitude as unsigned, where INT32_MIN has one.
    uint32_t magnitude = value < 0 ? 0u - static_cast<uint32_t>(value) : static_cast<uint32_t>(value);
    do {
        reversed[count++] = static_cast<char>('0' + magnitude % 10);
        magnitude /= 10;
    } while (magnitude != 0);
    size_t length = 0;
    if (value < 0) out[length++] = '-';
    while (count > 0) out[length++] = reversed[--count];
    return length;
}

bool IsSpace(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// Reads a decimal number as atol does - white space, an optional sign, digits
// up to the first non-digit, 0 without digits - but never past end, and
// saturated to the 32-bit range where atol's result would be undefined.
int32_t ReadDecimal(const char* text, const char* end)
{
    while (text < end && IsSpace(*text)) ++text;
    bool negative = false;
    if (text < end && (*text == '+' || *text == '-')) {
        negative = *text == '-';
        ++text;
    }
    const int64_t limit = negative ? -static_cast<int64_t>(INT32_MIN) : INT32_MAX;
    int64_t magnitude = 0;
    for (; text < end && *text >= '0' && *text <= '9'; ++text) {
        magnitude = magnitude * 10 + (*text - '0');
        if (magnitude > limit) magnitude = limit;
    }
    return static_cast<int32_t>(negative ? -magnitude : magnitude);
}

// The first occurrence of key wholly inside [text, end), or null.
const char* FindKey(const char* text, const char* end, const char* key)
{
    for (; static_cast<size_t>(end - text) >= kKeyLength; ++text) {
        if (memcmp(text, key, kKeyLength) == 0) return text;
    }
    return nullptr;
}

void ReadKey(const char* record, const char* end, const char* key, int32_t& value)
{
    if (const char* found = FindKey(record, end, key)) {
        value = ReadDecimal(found + kKeyLength, end);
    }
}

char* Append(char* out, const char* text, size_t length)
{
    memcpy(out, text, length);
    return out + length;
}

char* WriteIdentifier(char* out, FilterId id)
{
    for (int i = 0; i < 4; ++i) *out++ = static_cast<char>((id >> (8 * i)) & 0xFF);
    return out;
}

}  // namespace

const char* HlsFilter::GetParams()
{
    const int32_t values[3] = {hue, lightness, saturation};
    const char* const keys[3] = {kHueKey, kLightnessKey, kSaturationKey};
    char texts[3][kValueRoom];
    size_t lengths[3];
    size_t size = 21;
    for (int i = 0; i < 3; ++i) {
        lengths[i] = FormatDecimal(values[i], texts[i]);
        size += lengths[i];
    }

    char* record = static_cast<char*>(malloc(size));
    if (record != nullptr) {
        free(paramText);
        paramText = record;
    } else if (paramText != nullptr && strlen(paramText) + 1 >= size) {
        // Out of memory, but the previous record's buffer holds the new one.
        record = paramText;
    } else {
        // Out of memory and no room: answer with a record that carries no
        // values, which SetParams reads as "change nothing" rather than
        // stale values. It lives in the previous buffer (every record is
        // longer) or, with none, in constant storage that is never freed.
        if (paramText == nullptr) return "HLS ;";
        char* out = WriteIdentifier(paramText, GetId());
        out[0] = ';';
        out[1] = '\0';
        return paramText;
    }

    char* out = WriteIdentifier(record, GetId());
    for (int i = 0; i < 3; ++i) {
        out = Append(out, keys[i], kKeyLength);
        out = Append(out, texts[i], lengths[i]);
    }
    out[0] = ';';
    out[1] = '\0';
    return record;
}

// Reads the keys " HVAL", " LVAL" and " SVAL" within the first record (up to
// its ";"), each at its first occurrence, in any order and among any other
// text; a key that is absent leaves its value unchanged. The identifier is
// not checked. Returns the record's ";" when more text follows it, else null.
// The record is read where it lies, bounded by its ";", so nothing needs to
// be allocated and nothing can fail.
const char* HlsFilter::SetParams(const char* text)
{
    if (text == nullptr) return nullptr;
    const char* end = strchr(text, ';');
    if (end == nullptr) return nullptr;
    ReadKey(text, end, kHueKey, hue);
    ReadKey(text, end, kLightnessKey, lightness);
    ReadKey(text, end, kSaturationKey, saturation);
    return end[1] == '\0' ? nullptr : end;
}
