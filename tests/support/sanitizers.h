// Which sanitizer this test binary was built with, for the few checks that a
// sanitizer's own bookkeeping makes meaningless (resident memory, for one).
#ifndef KAVRO_TESTS_SUPPORT_SANITIZERS_H_
#define KAVRO_TESTS_SUPPORT_SANITIZERS_H_

namespace kavro::testing {

#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool kAddressSanitizer = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
inline constexpr bool kAddressSanitizer = true;
#else
inline constexpr bool kAddressSanitizer = false;
#endif
#else
inline constexpr bool kAddressSanitizer = false;
#endif

#if defined(__SANITIZE_THREAD__)
inline constexpr bool kThreadSanitizer = true;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
inline constexpr bool kThreadSanitizer = true;
#else
inline constexpr bool kThreadSanitizer = false;
#endif
#else
inline constexpr bool kThreadSanitizer = false;
#endif

// ASan's quarantine holds freed memory and TSan's shadow multiplies every
// mapping: under either, resident memory says nothing about the code.
inline constexpr bool kMemoryFiguresMeaningless = kAddressSanitizer || kThreadSanitizer;

}  // namespace kavro::testing

#endif  // KAVRO_TESTS_SUPPORT_SANITIZERS_H_
