// What a connection window's status bar says of the transfer on its data connection,
// and the rate of all transfers together that the frame's status bar shows.
//
// The engine tells a window of each transfer's start, of its bytes as they move and of
// its end. The window keeps what it was told in a TransferMeter; the texts are made from
// it at most four times a second by one ticker for all windows, which runs only while
// some window has a transfer to show, and a new text is only drawn when it differs.
#pragma once

#include <QString>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <string>

#include "core/console.h"
#include "core/state.h"  // TransferKinds

using TransferClock = std::chrono::steady_clock;

// The amounts as the status bars show them: "512 B", "12.3 KiB", "120 MiB"; a rate
// "5.1 MiB/s", "48 MiB/s"; a time "0:05", "1:02:03".
QString SizeText(int64_t bytes);
QString RateText(double bytesPerSecond);
QString DurationText(int64_t seconds);

// One connection's transfer, as far as the window was told.
class TransferMeter {
 public:
  // Rates are averaged over this much of the recent past.
  static constexpr auto RateWindow = std::chrono::seconds(2);

  void Start(TransferKinds kind, const std::string& name, int64_t size, int64_t offset,
             TransferClock::time_point now);
  void Move(int64_t bytes, TransferClock::time_point now);
  void End(TransferOutcome outcome, int64_t bytes, TransferClock::time_point now);

  bool Running() const { return running_; }
  // Bytes a second over the last RateWindow (over the time since the start while that is
  // shorter); 0 once it has ended, and while it has run too briefly to tell.
  double Rate(TransferClock::time_point now) const;
  // "Sending archive.bin: 12.3 of 40.0 MiB (31 %), 5.1 MiB/s, 0:05 left" while it runs,
  // what became of it once it has ended; empty before the first transfer.
  QString Text(TransferClock::time_point now) const;

 private:
  struct Sample {
    TransferClock::time_point at;
    int64_t bytes;
  };
  bool started_ = false;
  bool running_ = false;
  TransferKinds kind_ = TransferNone;
  QString name_;
  int64_t size_ = -1;
  int64_t offset_ = 0;
  int64_t bytes_ = 0;
  TransferClock::time_point startedAt_{};
  TransferClock::time_point endedAt_{};
  TransferOutcome outcome_ = TransferOutcome::Completed;
  std::deque<Sample> samples_;  // the moves of the last RateWindow, and one before it
};

// A window that shows a transfer.
class TransferShower {
 public:
  virtual ~TransferShower() = default;
  // Redraws the transfer's text; false once nothing is left to redraw.
  virtual bool TickTransfer(TransferClock::time_point now) = 0;
  virtual bool TransferRunning() const = 0;
  // Its transfer's rate now; 0 when none runs.
  virtual double TransferRate(TransferClock::time_point now) const = 0;
};

// The interval of the ticker: no transfer text changes more often.
constexpr int TransferTickMs = 250;

// The window has a transfer text to keep up to date until its TickTransfer says no more.
void WatchTransfer(TransferShower* window);
// The window goes: it is ticked no more.
void ForgetTransfer(TransferShower* window);
// Told the rate of all transfers and how many run, at each tick and once more when the
// last has ended; one receiver at a time (the frame), none with an empty function.
void SetTotalRateReceiver(std::function<void(double bytesPerSecond, int running)> receiver);
