#pragma once
// For tests that need an allocation to fail without being attempted: under AddressSanitizer
// anything above 1 GiB is refused with null, as the C library does when memory is out. Such
// tests run only where ENGINETEST_ASAN is defined. Include from one source file per executable.

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define ENGINETEST_ASAN 1
extern "C" const char* __asan_default_options()
{
    return "allocator_may_return_null=1:max_allocation_size_mb=1024";
}
#endif
#endif
