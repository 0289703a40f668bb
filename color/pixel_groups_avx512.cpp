// The register shuffles in 64 bytes (compiled for AVX-512 F, BW and VBMI,
// whose byte permute crosses the whole register).
#include <immintrin.h>

#include "pixel_groups_template.h"

namespace hlscolor {

namespace {

struct Ops {
    static constexpr uint32_t kBytes = 64;
    using Vector = __m512i;
    static Vector Load(const uint8_t* from) { return _mm512_loadu_si512(from); }
    static void Store(uint8_t* to, Vector v) { _mm512_storeu_si512(to, v); }
    static Vector Shuffle(Vector v, Vector table)
    {
        // Indexes with the top bit set give zero, as SSSE3's do.
        return _mm512_maskz_permutexvar_epi8(~_mm512_movepi8_mask(table), table, v);
    }
    static Vector Or(Vector a, Vector b) { return _mm512_or_si512(a, b); }
    static Vector LoadAlpha(const uint8_t* from)
    {
        return _mm512_maskz_loadu_epi8(0xFFFF, from);  // 16 bytes, the rest zero
    }
    static void StoreAlpha(uint8_t* to, Vector v)
    {
        _mm512_mask_storeu_epi8(to, 0xFFFF, v);  // the first 16 bytes
    }
};

}  // namespace

uint32_t GatherGroups64(GroupRow row, const GroupTables& tables, uint32_t begin,
                        uint8_t* packed, uint8_t* alpha)
{
    return GatherGroupsWith<Ops>(row, tables, begin, packed, alpha);
}

uint32_t ScatterGroups64(GroupRow row, const GroupTables& tables, uint32_t begin,
                         const uint8_t* packed, const uint8_t* alpha)
{
    return ScatterGroupsWith<Ops>(row, tables, begin, packed, alpha);
}

}  // namespace hlscolor
