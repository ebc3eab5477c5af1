#pragma once
// Whether this test runs under AddressSanitizer, which reserves far more address space than a
// test's small limit leaves and ends the process on a failed allocation instead of throwing:
// tests of running out of memory are skipped there.

inline bool UnderAddressSanitizer()
{
#if defined(__has_feature)
#if __has_feature(address_sanitizer)
    return true;
#endif
#endif
    return false;
}
