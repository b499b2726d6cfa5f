/*
 * Prints the broken invariant and flushes before abort, which may not flush.
 */
#include "core/checks.h"

#include <cstdio>
#include <cstdlib>

void InvariantBroken(const char* where, const std::string& what) {
  std::fprintf(stderr, "Kelvadon: invariant broken %s: %s\n", where, what.c_str());
  std::fflush(stderr);
  std::abort();
}
