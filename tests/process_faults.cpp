// Loaded into a child process with LD_PRELOAD, makes one allocation or every
// thread start fail, as set by its environment:
//   FAULT_ALLOCATION=N  the N-th call of malloc, calloc or realloc fails
//   FAULT_COUNT_FILE=P  the number of calls is written to P at exit
//   FAULT_THREADS=1     pthread_create fails as under a process limit
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <atomic>

extern "C" void* __libc_malloc(size_t size);
extern "C" void* __libc_calloc(size_t count, size_t size);
extern "C" void* __libc_realloc(void* memory, size_t size);

namespace {

std::atomic<long> calls{0};
std::atomic<long> failing{-1};  // -1 until read from the environment

long FailingCall()
{
    long n = failing.load(std::memory_order_relaxed);
    if (n < 0) {
        const char* text = getenv("FAULT_ALLOCATION");
        n = text ? atol(text) : 0;
        failing.store(n, std::memory_order_relaxed);
    }
    return n;
}

bool ThisCallFails() { return ++calls == FailingCall(); }

__attribute__((destructor)) void WriteCount()
{
    const char* path = getenv("FAULT_COUNT_FILE");
    if (path == nullptr) return;
    char text[32];
    const int length = snprintf(text, sizeof text, "%ld\n", calls.load());
    const int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd < 0) return;
    if (write(fd, text, size_t(length)) != length) {
    }
    close(fd);
}

}  // namespace

extern "C" void* malloc(size_t size)
{
    if (ThisCallFails()) {
        errno = ENOMEM;
        return nullptr;
    }
    return __libc_malloc(size);
}

extern "C" void* calloc(size_t count, size_t size)
{
    if (ThisCallFails()) {
        errno = ENOMEM;
        return nullptr;
    }
    return __libc_calloc(count, size);
}

extern "C" void* realloc(void* memory, size_t size)
{
    if (ThisCallFails()) {
        errno = ENOMEM;
        return nullptr;
    }
    return __libc_realloc(memory, size);
}

extern "C" int pthread_create(pthread_t* thread, const pthread_attr_t* attributes,
                              void* (*start)(void*), void* argument)
{
    const char* fail = getenv("FAULT_THREADS");
    if (fail != nullptr && fail[0] == '1') return EAGAIN;
    using Create = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);
    static const Create real = reinterpret_cast<Create>(dlsym(RTLD_NEXT, "pthread_create"));
    return real(thread, attributes, start, argument);
}
