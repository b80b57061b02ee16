// Symbol export macro of libtorvane_features.
//
// The library is built with hidden visibility; only declarations marked
// TORVANE_EXPORT form its binary interface.
#ifndef TORVANE_EXPORT_HPP
#define TORVANE_EXPORT_HPP

#if defined(__GNUC__) || defined(__clang__)
#define TORVANE_EXPORT __attribute__((visibility("default")))
#else
#define TORVANE_EXPORT
#endif

#endif  // TORVANE_EXPORT_HPP
