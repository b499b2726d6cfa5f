#include "ftp/ratelimit.h"

#include <QCoreApplication>
#include <QPointer>
#include <QTimer>
#include <algorithm>
#include <chrono>

#include "ftp/datachannel.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int SlicesPerSecond = 20;
constexpr int64_t SmallestSlice = 1024;
constexpr int SlicesOfCredit = 2;  // what a late timer's turn may catch up with
constexpr double UnlimitedCredit = 1e18;

int64_t BytesPerSecond(int32_t kibPerSecond) { return static_cast<int64_t>(kibPerSecond) * 1024; }

int64_t SliceOf(int32_t kibPerSecond) {
  return std::max(SmallestSlice, BytesPerSecond(kibPerSecond) / SlicesPerSecond);
}

bool Waiting(const Connection& c) { return c.Pace.resumeAt != Clock::time_point{}; }

void OnPaceTimer();

// The one timer of all paced transfers: it runs to the earliest resumption due.
QTimer& PaceTimer() {
  static QPointer<QTimer> timer;
  if (!timer) {
    timer = new QTimer(QCoreApplication::instance());
    timer->setObjectName(QStringLiteral("PaceTimer"));
    timer->setSingleShot(true);
    timer->setTimerType(Qt::PreciseTimer);
    QObject::connect(timer, &QTimer::timeout, timer, [] { OnPaceTimer(); });
  }
  return *timer;
}

Clock::time_point& TimerDue() {
  static Clock::time_point due{};
  return due;
}

// Sets the timer to the earliest resumption due, if it is not set to one as early.
void ScheduleTimer(Clock::time_point at) {
  QTimer& timer = PaceTimer();
  if (timer.isActive() && TimerDue() <= at) return;
  const auto wait = std::chrono::ceil<std::chrono::milliseconds>(at - Clock::now());
  TimerDue() = at;
  timer.start(static_cast<int>(std::max<int64_t>(0, wait.count())));
}

// Resumes every pump whose time has come, then sets the timer to the next one.
void OnPaceTimer() {
  const Clock::time_point now = Clock::now();
  Clock::time_point next{};
  for (int slot = 1; slot <= MaxSlots; ++slot) {
    Connection& c = Connections[slot];
    if (!Waiting(c)) continue;
    if (c.Pace.resumeAt <= now) {
      const SOCKET socket = c.Pace.socket;
      c.Pace.resumeAt = {};
      c.Pace.socket = 0;
      ResumeDataTransfer(slot, socket);
    }
    // The resumed pump may have to wait again.
    if (Waiting(c) && (next == Clock::time_point{} || c.Pace.resumeAt < next))
      next = c.Pace.resumeAt;
  }
  if (next != Clock::time_point{}) ScheduleTimer(next);
  CheckConnectionTable("after a paced transfer went on");
}

}  // namespace

int64_t PacedBytesSlow(Connection& c, int32_t kibPerSecond, int64_t wanted, SOCKET socket) {
  const Clock::time_point now = Clock::now();
  const int64_t rate = BytesPerSecond(kibPerSecond);
  const int64_t slice = SliceOf(kibPerSecond);
  const std::chrono::duration<double> earned = now - c.Pace.creditedAt;
  c.Pace.credit = std::min(static_cast<double>(slice * SlicesOfCredit),
                           c.Pace.credit + earned.count() * static_cast<double>(rate));
  c.Pace.creditedAt = now;
  // Less than a slice waits for a whole one: a pump woken by every event would otherwise
  // move a few bytes at a time.
  const double least = static_cast<double>(std::min(slice, wanted));
  if (c.Pace.credit >= least) return std::min(wanted, static_cast<int64_t>(c.Pace.credit));
  const std::chrono::duration<double> missing((least - c.Pace.credit) / static_cast<double>(rate));
  c.Pace.resumeAt = now + std::chrono::ceil<Clock::duration>(missing);
  c.Pace.socket = socket;
  ScheduleTimer(c.Pace.resumeAt);
  return 0;
}

void ResetPace(Connection& c) {
  c.Pace.resumeAt = {};
  c.Pace.socket = 0;
  c.Pace.creditedAt = Clock::now();
  // Full credit, which the first step cuts to two slices of the limit then in force: a
  // transfer starts at once, and one whose limit is set while it runs too.
  c.Pace.credit = UnlimitedCredit;
}
