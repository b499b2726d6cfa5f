#include "ui/transferstatus.h"

#include <QObject>
#include <QTimer>
#include <algorithm>
#include <cmath>
#include <vector>

#include "core/state.h"

namespace {

constexpr const char* Units[] = {"B", "KiB", "MiB", "GiB", "TiB", "PiB"};

// The unit that `value` bytes take (0 bytes, 1 KiB, 2 MiB ...), and the value in it.
int UnitOf(double value, double& scaled) {
  int unit = 0;
  scaled = value;
  while (scaled >= 1024 && unit + 1 < static_cast<int>(std::size(Units))) {
    scaled /= 1024;
    ++unit;
  }
  return unit;
}

// Decimals that show `scaled` with `digits` significant digits (none for bytes).
int DecimalsOf(double scaled, int unit, int digits) {
  if (unit == 0) return 0;
  int decimals = digits - 1;
  for (double bound = 10; decimals > 0 && scaled >= bound; bound *= 10) --decimals;
  return decimals;
}

// An amount is rounded down, so that a transfer shows its whole size only once it is
// all there (less a hair, for the binary fractions of decimal values).
QString Number(double value, int decimals) {
  const double scale = std::pow(10.0, decimals);
  return QString::number(std::floor(value * scale * (1 + 1e-12)) / scale, 'f', decimals);
}

double Seconds(TransferClock::duration span) { return std::chrono::duration<double>(span).count(); }

// The text of a file transfer's bytes: "12.3 of 40.0 MiB (31 %)" with a size, else "120 MiB".
QString AmountText(int64_t done, int64_t size) {
  if (size < 0) return SizeText(done);
  double scaled = 0;
  const int unit = UnitOf(static_cast<double>(size), scaled);
  const int decimals = DecimalsOf(scaled, unit, 3);
  const double divisor = std::pow(1024.0, unit);
  // Rounded, but 100 % only once all is there.
  int64_t percent = size == 0 ? 100 : std::llround(100.0 * static_cast<double>(done) / size);
  if (done < size) percent = std::min<int64_t>(percent, 99);
  return Number(static_cast<double>(done) / divisor, decimals) + QStringLiteral(" of ") +
         Number(scaled, decimals) + QLatin1Char(' ') + QLatin1String(Units[unit]) +
         QStringLiteral(" (%1 %)").arg(percent);
}

// The one ticker of all windows.
class Ticker : public QObject {
 public:
  Ticker() {
    // Each tick is timed from the end of the one before, so that a late tick is never
    // followed closely by the next.
    timer_.setInterval(TransferTickMs);
    timer_.setSingleShot(true);
    timer_.setTimerType(Qt::PreciseTimer);
    connect(&timer_, &QTimer::timeout, this, &Ticker::Tick);
  }

  void Watch(TransferShower* window) {
    if (std::find(windows_.begin(), windows_.end(), window) == windows_.end())
      windows_.push_back(window);
    if (!timer_.isActive()) timer_.start();
  }

  void Forget(TransferShower* window) {
    windows_.erase(std::remove(windows_.begin(), windows_.end(), window), windows_.end());
  }

  std::function<void(double, int)> receiver;

 private:
  void Tick() {
    const auto now = TransferClock::now();
    double total = 0;
    int running = 0;
    // Windows leave the list as they are ticked.
    const std::vector<TransferShower*> windows = windows_;
    for (TransferShower* window : windows) {
      const bool more = window->TickTransfer(now);
      if (window->TransferRunning()) {
        ++running;
        total += window->TransferRate(now);
      }
      if (!more) Forget(window);
    }
    if (receiver) receiver(total, running);
    if (!windows_.empty()) timer_.start();
  }

  QTimer timer_;
  std::vector<TransferShower*> windows_;
};

Ticker& TheTicker() {
  static Ticker* ticker = new Ticker;  // lives for the whole run, as the timers' owner
  return *ticker;
}

}  // namespace

QString SizeText(int64_t bytes) {
  double scaled = 0;
  const int unit = UnitOf(static_cast<double>(std::max<int64_t>(bytes, 0)), scaled);
  return Number(scaled, DecimalsOf(scaled, unit, 3)) + QLatin1Char(' ') +
         QLatin1String(Units[unit]);
}

QString RateText(double bytesPerSecond) {
  double scaled = 0;
  const int unit = UnitOf(std::max(bytesPerSecond, 0.0), scaled);
  return QString::number(scaled, 'f', DecimalsOf(scaled, unit, 2)) + QLatin1Char(' ') +
         QLatin1String(Units[unit]) + QStringLiteral("/s");
}

QString DurationText(int64_t seconds) {
  seconds = std::max<int64_t>(seconds, 0);
  const int64_t hours = seconds / 3600, minutes = seconds / 60 % 60, rest = seconds % 60;
  const QString tail = QStringLiteral("%1").arg(rest, 2, 10, QLatin1Char('0'));
  if (hours == 0) return QStringLiteral("%1:").arg(minutes) + tail;
  return QStringLiteral("%1:%2:").arg(hours).arg(minutes, 2, 10, QLatin1Char('0')) + tail;
}

void TransferMeter::Start(TransferKinds kind, const std::string& name, int64_t size, int64_t offset,
                          TransferClock::time_point now) {
  started_ = running_ = true;
  kind_ = kind;
  name_ = QString::fromLocal8Bit(name.data(), static_cast<qsizetype>(name.size()));
  size_ = size;
  offset_ = std::max<int64_t>(offset, 0);
  bytes_ = 0;
  startedAt_ = now;
  samples_.clear();
  samples_.push_back({now, 0});
}

void TransferMeter::Move(int64_t bytes, TransferClock::time_point now) {
  if (!running_) return;
  bytes_ = bytes;
  samples_.push_back({now, bytes});
  // One sample at or before the window's start stays: the rate is measured from it.
  while (samples_.size() > 2 && samples_[1].at <= now - RateWindow) samples_.pop_front();
}

void TransferMeter::End(TransferOutcome outcome, int64_t bytes, TransferClock::time_point now) {
  if (!running_) return;
  running_ = false;
  outcome_ = outcome;
  bytes_ = bytes;
  endedAt_ = now;
  samples_.clear();
}

double TransferMeter::Rate(TransferClock::time_point now) const {
  if (!running_ || samples_.empty()) return 0;
  const TransferClock::time_point from = std::max(startedAt_, now - RateWindow);
  const double span = Seconds(now - from);
  if (span < 0.05) return 0;
  // The bytes at the window's start: those of the last sample at or before it.
  int64_t before = samples_.front().bytes;
  for (const Sample& sample : samples_)
    if (sample.at <= from) before = sample.bytes;
  return static_cast<double>(bytes_ - before) / span;
}

QString TransferMeter::Text(TransferClock::time_point now) const {
  if (!started_) return {};
  const bool listing = IsListingKind(kind_);
  const bool sending = listing || kind_ == TransferRetr;
  const QString what = listing ? QStringLiteral("a listing") : name_;
  if (running_) {
    const QString verb = sending ? QStringLiteral("Sending ") : QStringLiteral("Receiving ");
    if (listing) return verb + what;
    QString text = verb + what + QStringLiteral(": ") + AmountText(offset_ + bytes_, size_);
    const double rate = Rate(now);
    if (Seconds(now - startedAt_) >= 0.05) text += QStringLiteral(", ") + RateText(rate);
    if (rate > 0 && size_ >= 0) {
      const double left = static_cast<double>(std::max<int64_t>(size_ - offset_ - bytes_, 0));
      text +=
          QStringLiteral(", ") + DurationText(std::llround(left / rate)) + QStringLiteral(" left");
    }
    return text;
  }
  QString text;
  switch (outcome_) {
    case TransferOutcome::Completed:
      text = (sending ? QStringLiteral("Sent ") : QStringLiteral("Received ")) + what;
      break;
    case TransferOutcome::Aborted:
      text = (sending ? QStringLiteral("Sending ") : QStringLiteral("Receiving ")) + what +
             QStringLiteral(" stopped");
      break;
    case TransferOutcome::Failed:
      text = (sending ? QStringLiteral("Sending ") : QStringLiteral("Receiving ")) + what +
             QStringLiteral(" failed");
      break;
  }
  text += QStringLiteral(": ") + (listing || outcome_ == TransferOutcome::Completed
                                      ? SizeText(bytes_)
                                      : AmountText(offset_ + bytes_, size_));
  const double took = Seconds(endedAt_ - startedAt_);
  if (took > 0 && bytes_ > 0)
    text += QStringLiteral(", ") + RateText(static_cast<double>(bytes_) / took);
  return text;
}

void WatchTransfer(TransferShower* window) { TheTicker().Watch(window); }

void ForgetTransfer(TransferShower* window) { TheTicker().Forget(window); }

void SetTotalRateReceiver(std::function<void(double, int)> receiver) {
  TheTicker().receiver = std::move(receiver);
}
