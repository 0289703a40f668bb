/* Included by the compiler's own intrinsics headers on Windows. */
#ifndef HLSFILTER_WINDOWS_MALLOC_H
#define HLSFILTER_WINDOWS_MALLOC_H
#include <stdlib.h>
#ifdef __cplusplus
extern "C" {
#endif
void* __cdecl _aligned_malloc(size_t size, size_t alignment);
void __cdecl _aligned_free(void* memory);
#ifdef __cplusplus
}
#endif
#endif
