// The register shuffles in 16 bytes (compiled with -mssse3).
#include <string.h>
#include <tmmintrin.h>

#include "pixel_groups_template.h"

namespace hlscolor {

namespace {

// Both functions below run the shared group loops on these 16-byte operations. Loads and stores
// take any address, since a group can start at any pixel. A table is loaded the same way, so the
// first 16 of its 64 bytes count.
struct Ops {
    static constexpr uint32_t kBytes = 16;
    using Vector = __m128i;
    static Vector Load(const uint8_t* from)
    {
        return _mm_loadu_si128(reinterpret_cast<const __m128i*>(from));
    }
    static void Store(uint8_t* to, Vector v)
    {
        _mm_storeu_si128(reinterpret_cast<__m128i*>(to), v);
    }
    static Vector Shuffle(Vector v, Vector table) { return _mm_shuffle_epi8(v, table); }
    static Vector Or(Vector a, Vector b) { return _mm_or_si128(a, b); }
    // Reads 4 bytes and no more, as an alpha row has no slack after its last pixel; the move
    // clears the other 12.
    static Vector LoadAlpha(const uint8_t* from)
    {
        int32_t bytes;
        memcpy(&bytes, from, 4);
        return _mm_cvtsi32_si128(bytes);
    }
    static void StoreAlpha(uint8_t* to, Vector v)
    {
        const int32_t bytes = _mm_cvtsi128_si32(v);
        memcpy(to, &bytes, 4);
    }
};

}  // namespace

// With 3 channels a load spans 6 pixels, so a 10-pixel row begun at 0 does groups 0 and 4 and
// returns 8.
uint32_t GatherGroups16(GroupRow row, const GroupTables& tables, uint32_t begin,
                        uint8_t* packed, uint8_t* alpha)
{
    return GatherGroupsWith<Ops>(row, tables, begin, packed, alpha);
}

uint32_t ScatterGroups16(GroupRow row, const GroupTables& tables, uint32_t begin,
                         const uint8_t* packed, const uint8_t* alpha)
{
    return ScatterGroupsWith<Ops>(row, tables, begin, packed, alpha);
}

}  // namespace hlscolor
