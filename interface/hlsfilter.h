// hlsfilter.h - the interface a host compiles against to load and drive
// hlsfilter objects.
//
// Usage (the tests compile this function as it stands here):
//   #include <dlfcn.h>
//
//   #include "hlsfilter.h"
//
//   // Shifts the hue by 30 degrees and lowers the lightness by 10 percent;
//   // 1 on success.
//   int32_t AdjustWithPlugin(const char* libraryPath, int32_t width, int32_t height,
//                            const uint8_t* source, uint8_t* destination)
//   {
//       void* library = dlopen(libraryPath, RTLD_NOW | RTLD_LOCAL);
//       if (library == 0) return 0;
//       CreateInstanceFn create =
//           reinterpret_cast<CreateInstanceFn>(dlsym(library, "CreateInstance"));
//       Filter* filter = create != 0 ? create() : 0;  // null when out of memory
//       int32_t done = 0;
//       if (filter != 0) {
//           FilterBase* settings = static_cast<FilterBase*>(filter);
//           settings->SetParams("HLS  HVAL30 LVAL-10 SVAL0;");
//           done = filter->Process(width, height, source, destination, 0);
//           delete filter;  // never free() it yourself
//       }
//       dlclose(library);
//       return done;
//   }
//
// On Windows, LoadLibrary and GetProcAddress take the place of dlopen and
// dlsym, and the DLL must be as wide (32 or 64 bits) as the host.
//
// Objects: every object that CreateInstance returns is a FilterBase, so a
// host may static_cast its Filter* to FilterBase* for GetParams, SetParams
// and the reserved fields.
//
// Image buffer: width x height pixels of 3 bytes (blue, green, red). Rows lie
// one after another, each RowStride(width) bytes long; the bytes between a
// row's last pixel and the next row are never read or written. The library
// neither keeps nor frees the buffers a host passes in: it uses them only
// during the call. Process allocates nothing.
//
// Floating point: Process needs no particular floating-point state. Whatever
// rounding mode, flush-to-zero or denormals-are-zero setting and exception
// masks the calling thread has, it writes the same bytes, takes no
// floating-point trap, and returns with the thread's floating-point control
// and status as it found them.
//
// Threads: objects share nothing, so different objects may be used from
// different threads at once. On one object, SetParams and GetParams must not
// overlap with any other operation; GetId and Process may run concurrently.
//
// Nothing in this header comes from the C++ standard library beyond the
// fixed-width integer types, and no exception crosses the library boundary.
// The order of the virtual operations and the layout of FilterBase are part
// of the binary interface and never change.
#ifndef HLSFILTER_HLSFILTER_H
#define HLSFILTER_HLSFILTER_H

#include <stdint.h>
#include <stdlib.h>

// Four ASCII characters naming a filter, the first in the least significant
// byte: 0x20534C48 reads "HLS " in memory.
typedef uint32_t FilterId;

// Length in bytes of one row of an image buffer: 3 x width rounded up to a
// multiple of 4. Computed in 64 bits so that no width can overflow it.
inline uint64_t RowStride(uint32_t width)
{
    return (3 * static_cast<uint64_t>(width) + 3) & ~static_cast<uint64_t>(3);
}

class Filter {
public:
    // The filter's identifier. [thread-safe with Process]
    virtual FilterId GetId() const = 0;

    // Runs the filter from source into destination, both buffers of the
    // layout above; they may be the same buffer. reserved is ignored.
    // Returns 1 on success, 0 when a buffer is null.
    // [thread-safe with GetId and Process on the same object]
    virtual int32_t Process(int32_t width, int32_t height,
                            const uint8_t* source, uint8_t* destination,
                            int32_t reserved) const = 0;

    // Deleting through this pointer is the only way to release an object;
    // the memory goes back to the allocator that supplied it.
    virtual ~Filter() {}
};

class FilterBase : public Filter {
public:
    FilterBase() : reserved1(0), reserved2(0), paramText(0) {}
    ~FilterBase() override
    {
        free(paramText);
        paramText = 0;
    }

    // Returns the parameter record describing the object's settings. The
    // text is owned by the object and stays valid until the next GetParams
    // or the object's deletion. This default returns the identifier and ";"
    // (a record without values), built once and kept; when memory is
    // exhausted it returns an empty text and tries again next time.
    virtual const char* GetParams()
    {
        if (paramText == 0) {
            char* record = static_cast<char*>(malloc(6));
            if (record == 0) {
                return "";
            }
            const FilterId id = GetId();
            for (int i = 0; i < 4; ++i) {
                record[i] = static_cast<char>((id >> (8 * i)) & 0xFF);
            }
            record[4] = ';';
            record[5] = '\0';
            paramText = record;
        }
        return paramText;
    }

    // Reads the first record of a NUL-terminated text and returns a pointer
    // to its ";" when more text follows it, otherwise null (also for a null
    // text or a text without ";"). This default reads no values.
    virtual const char* SetParams(const char* text)
    {
        if (text == 0) {
            return 0;
        }
        const char* end = text;
        while (*end != '\0' && *end != ';') {
            ++end;
        }
        if (*end != ';' || end[1] == '\0') {
            return 0;
        }
        return end;
    }

    // Free for the host's own use; the library sets both to 0 at
    // construction and never touches them again.
    int32_t reserved1;
    int32_t reserved2;
    // The last record built by GetParams, from malloc; released with free.
    char* paramText;
};

// The layouts a host compiled elsewhere relies on: the table of virtual
// operations, then reserved1, reserved2 and paramText, on 32- and 64-bit
// targets alike.
static_assert(sizeof(FilterId) == 4, "FilterId is 32 bits");
static_assert(sizeof(FilterBase) == (sizeof(void*) == 8 ? 24 : 16),
              "FilterBase is a table pointer, two 32-bit fields and a pointer");

#if defined(_WIN32)
#define HLSFILTER_EXPORT extern "C" __declspec(dllexport)
#define HLSFILTER_CALL __cdecl
#else
#define HLSFILTER_EXPORT extern "C" __attribute__((visibility("default")))
#define HLSFILTER_CALL
#endif

// The library's one exported function: a new HLS filter with all adjustments
// 0, or null when it cannot be allocated. Each call yields an independent
// object, which the host releases with delete. It asks the CPU which kernel
// the object's Process will run, which takes microseconds in a virtual
// machine; a host calling Process per row or tile keeps one object for all.
typedef Filter* (HLSFILTER_CALL* CreateInstanceFn)();

#if defined(HLSFILTER_BUILDING_PLUGIN)
HLSFILTER_EXPORT Filter* HLSFILTER_CALL CreateInstance();
#else
extern "C" Filter* HLSFILTER_CALL CreateInstance();
#endif

#endif
