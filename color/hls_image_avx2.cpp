// The whole-image conversions with AVX2: the shared conversion
// texts over this instruction set's operations, compiled with its flags.
#include <stddef.h>
#include <stdint.h>

#include "hls_avx2_ops.h"
#include "hls_adjust_row.h"
#include "hls_image_vector.h"

namespace hlscolor {

template <ChannelOrder order>
void PackRowAvx2(const uint8_t* source, uint8_t* destination, size_t pixels)
{
    PackRow<Avx2, order>(source, destination, pixels);
}

template <ChannelOrder order>
void UnpackRowAvx2(const uint8_t* source, uint8_t* destination, size_t pixels)
{
    UnpackRow<Avx2, order>(source, destination, pixels);
}

template void PackRowAvx2<ChannelOrder::kBgr>(const uint8_t*, uint8_t*, size_t);
template void PackRowAvx2<ChannelOrder::kRgb>(const uint8_t*, uint8_t*, size_t);
template void UnpackRowAvx2<ChannelOrder::kBgr>(const uint8_t*, uint8_t*, size_t);
template void UnpackRowAvx2<ChannelOrder::kRgb>(const uint8_t*, uint8_t*, size_t);

}  // namespace hlscolor
