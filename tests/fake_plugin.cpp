// Libraries that are not proper hlsfilter plug-ins, for the host's errors:
// built once without a factory and once with a filter of another identifier.
#include "hlsfilter.h"

#if defined(FAKE_WRONG_IDENTIFIER)
namespace {
class OtherFilter : public FilterBase {
public:
    FilterId GetId() const override { return 0x52485441; }  // "ATHR"
    int32_t Process(int32_t, int32_t, const uint8_t*, uint8_t*, int32_t) const override
    {
        return 1;
    }
};
}  // namespace

extern "C" __attribute__((visibility("default"))) Filter* CreateInstance()
{
    return new OtherFilter;
}
#else
extern "C" __attribute__((visibility("default"))) int SomethingElse() { return 0; }
#endif
