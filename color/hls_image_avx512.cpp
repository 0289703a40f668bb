// The whole-image conversions with AVX-512 (F, BW, DQ and VL): the shared
// conversion texts over this instruction set's operations, compiled with
// its flags.
#include <stddef.h>
#include <stdint.h>

#include "hls_avx512_ops.h"
#include "hls_adjust_row.h"
#include "hls_image_vector.h"

namespace hlscolor {

template <ChannelOrder order>
void PackRowAvx512(const uint8_t* source, uint8_t* destination, size_t pixels)
{
    PackRow<Avx512, order>(source, destination, pixels);
}

template <ChannelOrder order>
void UnpackRowAvx512(const uint8_t* source, uint8_t* destination, size_t pixels)
{
    UnpackRow<Avx512, order>(source, destination, pixels);
}

template void PackRowAvx512<ChannelOrder::kBgr>(const uint8_t*, uint8_t*, size_t);
template void PackRowAvx512<ChannelOrder::kRgb>(const uint8_t*, uint8_t*, size_t);
template void UnpackRowAvx512<ChannelOrder::kBgr>(const uint8_t*, uint8_t*, size_t);
template void UnpackRowAvx512<ChannelOrder::kRgb>(const uint8_t*, uint8_t*, size_t);

}  // namespace hlscolor
