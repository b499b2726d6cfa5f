// Checks of what must always hold in the engine: the invariants of the connection table
// (CheckConnectionTable, core/state.h) and of each data channel. They are made in debug
// and sanitizer builds, where a broken one ends the program at once, saying what broke
// and where, so that a test that breaks one fails; the release build leaves them out.
#pragma once

#include <string>

#if !defined(NDEBUG) || defined(KELVADON_CHECKS)
#define KELVADON_CHECKS_ON 1
inline constexpr bool InvariantChecks = true;
#else
inline constexpr bool InvariantChecks = false;
#endif

// Writes "Kelvadon: invariant broken <where>: <what>" to standard error and aborts.
[[noreturn]] void InvariantBroken(const char* where, const std::string& what);

// Where the checks are made: when `condition` is false, InvariantBroken(where, what).
// Elsewhere nothing, and `what` is not even made.
#ifdef KELVADON_CHECKS_ON
#define KELVADON_CHECK(condition, where, what)      \
  do {                                              \
    if (!(condition)) InvariantBroken(where, what); \
  } while (false)
#else
#define KELVADON_CHECK(condition, where, what) \
  do {                                         \
  } while (false)
#endif
