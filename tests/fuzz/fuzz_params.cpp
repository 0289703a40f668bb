// Parameter records from arbitrary bytes: walk every record of the text, then
// write the filter's record and read it into a second filter, which must end
// with the same adjustments.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <vector>

#include "hls_filter.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::vector<char> text(data, data + size);
    text.push_back('\0');
    HlsFilter filter;
    const char* end = text.data() + size;
    for (const char* next = text.data(); next != nullptr;) {
        const char* semicolon = filter.SetParams(next);
        if (semicolon != nullptr && (semicolon < next || semicolon >= end || *semicolon != ';')) abort();
        next = semicolon != nullptr ? semicolon + 1 : nullptr;
    }
    const char* record = filter.GetParams();
    if (record == nullptr || memcmp(record, "HLS ", 4) != 0) abort();
    HlsFilter copy;
    copy.SetValues(~filter.hue, ~filter.lightness, ~filter.saturation);
    if (copy.SetParams(record) != nullptr) abort();
    if (copy.hue != filter.hue || copy.lightness != filter.lightness ||
        copy.saturation != filter.saturation) {
        abort();
    }
    return 0;
}
