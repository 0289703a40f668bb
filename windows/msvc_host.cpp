// A host with the MSVC binary interface, as an application compiled with
// Microsoft's compiler would be: loads hlsfilter.dll with LoadLibrary, checks
// the table of virtual operations slot by slot, drives the filter through
// the interface, and writes an image holding every colour before and after
// the adjustment as PPM files for comparison with the Linux build. It runs
// the adjustment with a floating-point state of its own, which must change
// no byte and come back unchanged.
//
// Built without an SDK or a C runtime start-up: its entry point is HostMain
// and it talks to the system through these few KERNEL32 functions.
#include <stdlib.h>
#include <string.h>

#include "hlsfilter.h"

extern "C" {
int __cdecl sprintf(char* out, const char* format, ...);
__declspec(dllimport) void* __stdcall LoadLibraryA(const char* name);
__declspec(dllimport) void* __stdcall GetProcAddress(void* module, const char* name);
__declspec(dllimport) void* __stdcall GetStdHandle(unsigned long which);
__declspec(dllimport) void* __stdcall CreateFileA(const char* name, unsigned long access,
                                                  unsigned long share, void* security,
                                                  unsigned long disposition, unsigned long flags,
                                                  void* templateFile);
__declspec(dllimport) int __stdcall WriteFile(void* file, const void* data, unsigned long size,
                                              unsigned long* written, void* overlapped);
__declspec(dllimport) int __stdcall CloseHandle(void* handle);
__declspec(dllimport) void __stdcall ExitProcess(unsigned int code);
}

namespace {

void* const kInvalidHandle = reinterpret_cast<void*>(-1);

void Say(const char* text)
{
    unsigned long written;
    WriteFile(GetStdHandle(static_cast<unsigned long>(-11)), text, strlen(text), &written, nullptr);
}

int failures = 0;

void Check(bool ok, const char* what)
{
    Say(ok ? "  ok: " : "  FAILED: ");
    Say(what);
    Say("\n");
    if (!ok) ++failures;
}

bool WritePpm(const char* name, const uint8_t* bgr, uint32_t width, uint32_t height)
{
    void* file = CreateFileA(name, 0x40000000 /* write */, 0, nullptr, 2 /* create always */,
                             0x80 /* normal */, nullptr);
    if (file == kInvalidHandle) return false;
    char header[64];
    const int length = sprintf(header, "P6\n%u %u\n255\n", width, height);
    unsigned long written;
    bool ok = WriteFile(file, header, unsigned(length), &written, nullptr) != 0;
    const size_t stride = size_t(RowStride(width));
    uint8_t* row = static_cast<uint8_t*>(malloc(3 * size_t(width)));
    for (uint32_t y = 0; ok && y < height; ++y) {
        for (uint32_t x = 0; x < width; ++x) {
            row[3 * x] = bgr[y * stride + 3 * x + 2];
            row[3 * x + 1] = bgr[y * stride + 3 * x + 1];
            row[3 * x + 2] = bgr[y * stride + 3 * x];
        }
        ok = WriteFile(file, row, 3 * width, &written, nullptr) != 0 && written == 3 * width;
    }
    free(row);
    CloseHandle(file);
    return ok;
}

// The slots an MSVC-compiled host calls, with their signatures: __thiscall in
// 32-bit code; 64-bit code has one calling convention and ignores the word.
typedef FilterId(__thiscall* GetIdSlot)(void*);
typedef int32_t(__thiscall* ProcessSlot)(void*, int32_t, int32_t, const uint8_t*, uint8_t*, int32_t);
typedef void*(__thiscall* DeletingDestructorSlot)(void*, unsigned);
typedef const char*(__thiscall* GetParamsSlot)(void*);
typedef const char*(__thiscall* SetParamsSlot)(void*, const char*);

// Rounding upward, flush-to-zero and denormals-are-zero, every exception
// unmasked, and the divide-by-zero and overflow flags already raised.
const unsigned kHostMxcsr = 0x4000 | 0x8000 | 0x0040 | 0x0004 | 0x0008;

// Process with the SSE control register set to kHostMxcsr; says whether
// the register came back as it was.
bool ProcessInHostState(const Filter* filter, uint32_t width, uint32_t height, uint8_t* image,
                        int32_t* result)
{
    const unsigned usual = __builtin_ia32_stmxcsr();
    __builtin_ia32_ldmxcsr(kHostMxcsr);
    *result = filter->Process(int32_t(width), int32_t(height), image, image, 0);
    const unsigned after = __builtin_ia32_stmxcsr();
    __builtin_ia32_ldmxcsr(usual);
    return after == kHostMxcsr;
}

void CheckSlots(Filter* filter)
{
    void** table = *reinterpret_cast<void***>(filter);
    Check(reinterpret_cast<GetIdSlot>(table[0])(filter) == 0x20534C48, "slot 0 is GetId");
    uint8_t pixel[4] = {0, 0, 255, 7};
    Check(reinterpret_cast<ProcessSlot>(table[1])(filter, 1, 1, pixel, pixel, 0) == 1 &&
              pixel[2] == 255 && pixel[3] == 7,
          "slot 1 is Process");
    const char* record = reinterpret_cast<GetParamsSlot>(table[3])(filter);
    Check(record != nullptr && strcmp(record, "HLS  HVAL0 LVAL0 SVAL0;") == 0, "slot 3 is GetParams");
    const char* text = "HLS  HVAL5;more";
    Check(reinterpret_cast<SetParamsSlot>(table[4])(filter, text) == text + 10, "slot 4 is SetParams");
    Check(reinterpret_cast<GetIdSlot>(table[0])(filter) == 0x20534C48 &&
              strcmp(static_cast<FilterBase*>(filter)->GetParams(), "HLS  HVAL5 LVAL0 SVAL0;") == 0,
          "SetParams through slot 4 set the hue");
}

}  // namespace

extern "C" void __stdcall HostMain()
{
    Say("msvc host: loading hlsfilter.dll\n");
    void* library = LoadLibraryA("hlsfilter.dll");
    Check(library != nullptr, "LoadLibrary(\"hlsfilter.dll\")");
    CreateInstanceFn create =
        library ? reinterpret_cast<CreateInstanceFn>(GetProcAddress(library, "CreateInstance")) : nullptr;
    Check(create != nullptr, "GetProcAddress(\"CreateInstance\")");
    if (create == nullptr) ExitProcess(1);

    Filter* probe = create();
    Check(probe != nullptr, "CreateInstance made a filter");
    CheckSlots(probe);
    delete probe;  // slot 2, the scalar deleting destructor with flag 1
    Check(true, "deleted through the interface");

    Filter* filter = create();
    FilterBase* settings = static_cast<FilterBase*>(filter);
    Check(filter->GetId() == 0x20534C48, "GetId is \"HLS \"");
    const char* records = "HLS  HVAL1;HLS  HVAL30 LVAL-10 SVAL20;";
    const char* rest = settings->SetParams(records);
    Check(rest == records + 10, "SetParams stops at the first record's \";\"");
    Check(settings->SetParams(rest + 1) == nullptr, "SetParams of the last record returns null");
    Check(strcmp(settings->GetParams(), "HLS  HVAL30 LVAL-10 SVAL20;") == 0, "GetParams writes the record");

    // Every colour twice: in rows of 4096, which the vector kernel takes
    // where the CPU has one, and in rows of 7, which only the scalar pass
    // takes (the last row repeats the first colours).
    const uint32_t shapes[2][2] = {{4096, 4096}, {7, 2396746}};
    const char* names[2][2] = {{"colours.ppm", "adjusted.ppm"}, {"colours7.ppm", "adjusted7.ppm"}};
    for (int shape = 0; shape < 2; ++shape) {
        const uint32_t width = shapes[shape][0], height = shapes[shape][1];
        const size_t stride = size_t(RowStride(width));
        uint8_t* image = static_cast<uint8_t*>(malloc(stride * height));
        Check(image != nullptr, "an image of every colour");
        if (image == nullptr) break;
        uint32_t colour = 0;
        for (uint32_t y = 0; y < height; ++y) {
            for (uint32_t x = 0; x < width; ++x, ++colour) {
                uint8_t* p = image + y * stride + 3 * x;
                p[0] = uint8_t(colour);
                p[1] = uint8_t(colour >> 8);
                p[2] = uint8_t(colour >> 16);
            }
        }
        Check(WritePpm(names[shape][0], image, width, height), names[shape][0]);
        int32_t result = 0;
        const bool kept = ProcessInHostState(filter, width, height, image, &result);
        Check(result == 1, "Process under the host's rounding, flushing and unmasked exceptions");
        Check(kept, "Process left the host's SSE control and status as it found them");
        Check(WritePpm(names[shape][1], image, width, height), names[shape][1]);
        free(image);
    }
    uint8_t pixel[4] = {};
    Check(filter->Process(1, 1, nullptr, pixel, 0) == 0, "Process refuses a null buffer");
    delete filter;

    Say(failures == 0 ? "msvc host: all checks passed\n" : "msvc host: checks FAILED\n");
    ExitProcess(failures == 0 ? 0 : 1);
}
