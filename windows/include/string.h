/* The part of the C runtime (msvcrt.dll) that the Windows build uses. */
#ifndef HLSFILTER_WINDOWS_STRING_H
#define HLSFILTER_WINDOWS_STRING_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif
void* __cdecl memcpy(void* to, const void* from, size_t size);
void* __cdecl memset(void* to, int value, size_t size);
int __cdecl memcmp(const void* a, const void* b, size_t size);
size_t __cdecl strlen(const char* text);
int __cdecl strcmp(const char* a, const char* b);
#ifdef __cplusplus
const char* __cdecl strchr(const char* text, int c);
#else
char* __cdecl strchr(const char* text, int c);
#endif
#ifdef __cplusplus
}
#endif

#endif
