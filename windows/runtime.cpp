// What the compiler expects of a C++ runtime in a DLL built without one.

#include <stdlib.h>

// Referenced by every object that uses floating point.
extern "C" int _fltused = 0;

// The deleting destructors of the abstract interface classes refer to the
// global operator delete. They are never run (objects are deleted through
// HlsFilter's own), but the reference must resolve inside the DLL.
void operator delete(void* memory) noexcept { free(memory); }
void operator delete(void* memory, size_t) noexcept { free(memory); }
