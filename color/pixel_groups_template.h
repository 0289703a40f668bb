// The register shuffles of pixel_groups.h, written once: a file per
// instruction set defines Ops and includes this text.
//
// Ops::kBytes       bytes in a register; it holds kBytes / 4 pixels of a group
// Ops::Vector       the register type
// Load, Store       kBytes at any address
// Shuffle(v, table) bytes of v by the table's indexes, 0x80 giving zero
// Or(a, b)
// LoadAlpha, StoreAlpha  the kBytes / 4 alpha bytes of a group
//
// Everything here has internal linkage: each file's copy keeps its own
// instruction set.
#include "pixel_groups.h"

namespace hlscolor {

namespace {

template <typename Ops>
constexpr uint32_t kPixels = Ops::kBytes / 4;

// Pixels from a group's first one to the register's end.
template <typename Ops>
uint32_t PixelsALoadSpans(uint32_t channels)
{
    return (Ops::kBytes + channels - 1) / channels;
}

// Where the register of the group of pixels from `x` on is loaded and stored.
template <typename Ops>
uint8_t* GroupRegister(GroupRow row, const GroupTables& tables, uint32_t x)
{
    const uint32_t pixel = row.reversed ? row.width - kPixels<Ops> - x : x;
    return row.lowest + static_cast<ptrdiff_t>(pixel) * row.channels - tables.registerOffset;
}

template <typename Ops>
uint32_t GatherGroupsWith(GroupRow row, const GroupTables& tables, uint32_t begin,
                          uint8_t* packed, uint8_t* alpha)
{
    const typename Ops::Vector toPacked = Ops::Load(tables.toPacked);
    const typename Ops::Vector toAlpha = Ops::Load(tables.toAlpha);
    const uint32_t spans = PixelsALoadSpans<Ops>(row.channels);
    uint32_t x = begin;
    for (; x + spans <= row.width; x += kPixels<Ops>) {
        const typename Ops::Vector group = Ops::Load(GroupRegister<Ops>(row, tables, x));
        Ops::Store(packed + 3 * x, Ops::Shuffle(group, toPacked));
        if (alpha != nullptr) Ops::StoreAlpha(alpha + x, Ops::Shuffle(group, toAlpha));
    }
    return x;
}

template <typename Ops>
uint32_t ScatterGroupsWith(GroupRow row, const GroupTables& tables, uint32_t begin,
                           const uint8_t* packed, const uint8_t* alpha)
{
    const typename Ops::Vector fromPacked = Ops::Load(tables.fromPacked);
    const typename Ops::Vector fromAlpha = Ops::Load(tables.fromAlpha);
    const uint32_t spans = PixelsALoadSpans<Ops>(row.channels);
    uint32_t x = begin;
    for (; x + spans <= row.width; x += kPixels<Ops>) {
        typename Ops::Vector group = Ops::Shuffle(Ops::Load(packed + 3 * x), fromPacked);
        if (alpha != nullptr) {
            group = Ops::Or(group, Ops::Shuffle(Ops::LoadAlpha(alpha + x), fromAlpha));
        }
        Ops::Store(GroupRegister<Ops>(row, tables, x), group);
    }
    return x;
}

}  // namespace

}  // namespace hlscolor
