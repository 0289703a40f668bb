// The whole-image conversions with AVX2: the shared conversion
// texts over this instruction set's operations, compiled with its flags.
#include <stddef.h>
#include <stdint.h>

#include "hls_avx2_ops.h"
#include "hls_adjust_row.h"
#include "hls_image_vector.h"

namespace hlscolor {

void PackRowAvx2(const uint8_t* source, uint8_t* destination, size_t pixels)
{
    PackRow<Avx2>(source, destination, pixels);
}

void UnpackRowAvx2(const uint8_t* source, uint8_t* destination, size_t pixels)
{
    UnpackRow<Avx2>(source, destination, pixels);
}

}  // namespace hlscolor
