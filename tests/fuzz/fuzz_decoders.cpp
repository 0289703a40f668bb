// The image file readers on arbitrary bytes: each either yields a picture
// whose planes match its size or refuses the file with a FileError. They
// run with hlsadjust's pixel limit and a memory limit below the one
// scripts/fuzz.sh gives libFuzzer, so that a file which makes a decoder
// allocate beyond its budget is a finding.
#include <stdlib.h>

#include <string>

#include "codec.h"
#include "formats.h"

namespace {

[[maybe_unused]] void Ignore(const std::string&) {}

void Check(const Picture& picture)
{
    if (picture.bgr.size() != picture.Stride() * picture.height) abort();
    if (picture.HasAlpha() && picture.alpha.size() != size_t(picture.width) * picture.height) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const DecodeLimits limits{kDefaultMaxPixels, uint64_t(64) << 20};
    ImageSource source(data, size, "fuzz");
    try {
#if defined(FUZZ_BMP)
        Check(DecodeBmp(source, limits));
#elif defined(FUZZ_TIFF)
        Check(DecodeTiff(source, limits, Ignore));
#elif defined(FUZZ_WEBP)
        Check(DecodeWebp(source, limits));
#elif defined(FUZZ_PPM)
        if (size >= 2 && data[0] == 'P' && (data[1] == '5' || data[1] == '6')) {
            Check(DecodePpm(source, limits, Ignore));
        }
#else
        Check(DecodeImage(source, limits, Ignore));
#endif
    } catch (const FileError&) {
    }
    return 0;
}
