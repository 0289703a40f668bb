/* The part of the C runtime (msvcrt.dll) that the Windows build of the
 * plug-in uses; there is no Microsoft SDK in this build. */
#ifndef HLSFILTER_WINDOWS_STDLIB_H
#define HLSFILTER_WINDOWS_STDLIB_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif
void* __cdecl malloc(size_t size);
void* __cdecl calloc(size_t count, size_t size);
void __cdecl free(void* memory);
void __cdecl exit(int status);
int __cdecl atoi(const char* text);
#ifdef __cplusplus
}
#endif

#endif
