/*
 * Creates the filter object, null when its operator new finds no memory.
 */
#include "hls_filter.h"

Filter* HLSFILTER_CALL CreateInstance()
{
    return new HlsFilter;
}
