// The bans' clock while a test runs: it stands still and moves only when the test moves it.
#pragma once

#include "core/bans.h"

namespace testing {

namespace detail {
inline BanClock::time_point banClockStart;
inline BanClock::duration banClockMoved{};
}  // namespace detail

// The bans' clock held at this moment, until ReleaseBanClock.
inline void HoldBanClock() {
  detail::banClockStart = BanClock::now();
  detail::banClockMoved = {};
  SetBanClock([] { return detail::banClockStart + detail::banClockMoved; });
}

inline void MoveBanClock(BanClock::duration by) { detail::banClockMoved += by; }

// The bans' clock is the system's again.
inline void ReleaseBanClock() { SetBanClock(nullptr); }

}  // namespace testing
