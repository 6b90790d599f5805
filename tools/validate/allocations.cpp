// SPDX-License-Identifier: GPL-3.0-or-later
// The C library's allocator, watched: while a program that links this
// (msphost, whose validate runs a plug-in's perform routines so; the LV2
// test) has the watch on, every call of malloc, calloc, realloc and free is
// counted. The definitions here stand in for the C library's (the
// executable's symbols come first for every library loaded), each passing
// the call on; under AddressSanitizer, which brings its own allocator, its
// hooks count instead.
#include "tools/validate/allocations.h"

namespace msphost::validate {

namespace {

volatile bool watching = false;
volatile size_t watched_calls = 0;

inline void count_call() {
    if (watching) watched_calls = watched_calls + 1;
}

}  // namespace

void watch_allocations(bool on) {
    if (on) watched_calls = 0;
    watching = on;
}

size_t watched_allocations() {
    return watched_calls;
}

}  // namespace msphost::validate

// GCC says AddressSanitizer is on through a macro, clang through a feature.
#if defined(__SANITIZE_ADDRESS__)
#define MSP_ADDRESS_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define MSP_ADDRESS_SANITIZER 1
#endif
#endif

#if defined(MSP_ADDRESS_SANITIZER)
// The sanitizer runtime's hook interface (GCC installs no header of it).
extern "C" int __sanitizer_install_malloc_and_free_hooks(void (*allocated)(const volatile void *, size_t),
                                                         void (*freed)(const volatile void *));

namespace {

void allocated(const volatile void *, size_t) {
    msphost::validate::count_call();
}
void freed(const volatile void *) {
    msphost::validate::count_call();
}
const int hooks_installed = __sanitizer_install_malloc_and_free_hooks(allocated, freed);

}  // namespace
#else
extern "C" {
void *__libc_malloc(size_t);
void *__libc_calloc(size_t, size_t);
void *__libc_realloc(void *, size_t);
void __libc_free(void *);

void *malloc(size_t bytes) {
    msphost::validate::count_call();
    return __libc_malloc(bytes);
}
void *calloc(size_t count, size_t size) {
    msphost::validate::count_call();
    return __libc_calloc(count, size);
}
void *realloc(void *block, size_t bytes) {
    msphost::validate::count_call();
    return __libc_realloc(block, bytes);
}
void free(void *block) {
    msphost::validate::count_call();
    __libc_free(block);
}
}
#endif
