// The adjustment pass with AVX-512 (F, BW, DQ and VL): the shared pass text
// over this instruction set's operations, compiled with its flags.
#include <stddef.h>
#include <stdint.h>

#include "hls_avx512_ops.h"
#include "hls_adjust_row.h"
#include "hls_adjust_vector.h"

namespace hlscolor {

template <ChannelOrder order>
void AdjustRowAvx512(const LevelShift& shift, const uint8_t* source, uint8_t* destination,
                     size_t pixels)
{
    AdjustRow<Avx512, order>(shift, source, destination, pixels);
}

template void AdjustRowAvx512<ChannelOrder::kBgr>(const LevelShift&, const uint8_t*, uint8_t*, size_t);
template void AdjustRowAvx512<ChannelOrder::kRgb>(const LevelShift&, const uint8_t*, uint8_t*, size_t);

}  // namespace hlscolor
