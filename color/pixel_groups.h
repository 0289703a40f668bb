// The register shuffles of rows of side-by-side pixels, one function per
// register width (each in its own file, compiled for its instruction set).
// Each shuffles the groups of pixels from `begin` on for which a register
// load or store stays within the row, in row order, and returns the first
// pixel not done. A store writes zeros past its group, into pixels that
// are done after it.
#ifndef HLSFILTER_COLOR_PIXEL_GROUPS_H
#define HLSFILTER_COLOR_PIXEL_GROUPS_H

#include "pixel_shuffle.h"

namespace hlscolor {

struct GroupRow {
    uint8_t* lowest;  // the row's lowest byte
    bool reversed;
    uint32_t width;
    uint32_t channels;
};

#if defined(HLSFILTER_HAVE_REGISTER_SHUFFLES)
// SSSE3: 16 bytes, 4 pixels a register.
uint32_t GatherGroups16(GroupRow row, const GroupTables& tables, uint32_t begin,
                        uint8_t* packed, uint8_t* alpha);
uint32_t ScatterGroups16(GroupRow row, const GroupTables& tables, uint32_t begin,
                         const uint8_t* packed, const uint8_t* alpha);
// AVX-512 VBMI: 64 bytes, 16 pixels a register.
uint32_t GatherGroups64(GroupRow row, const GroupTables& tables, uint32_t begin,
                        uint8_t* packed, uint8_t* alpha);
uint32_t ScatterGroups64(GroupRow row, const GroupTables& tables, uint32_t begin,
                         const uint8_t* packed, const uint8_t* alpha);
#endif

}  // namespace hlscolor

#endif
