#include "ui/Leds.h"

#include <QPainter>
#include <QScopedValueRollback>
#include <algorithm>
#include <cstring>
#include <string_view>

namespace {

// A one-pixel line from (x1, y1) up to but not including (x2, y2); every line of the
// display is horizontal or vertical.
void Line(QPainter& painter, const QColor& color, int x1, int y1, int x2, int y2) {
  if (y1 == y2 && x1 != x2)
    painter.fillRect(x1 < x2 ? QRect(x1, y1, x2 - x1, 1) : QRect(x2 + 1, y1, x1 - x2, 1), color);
  else if (x1 == x2 && y1 != y2)
    painter.fillRect(y1 < y2 ? QRect(x1, y1, 1, y2 - y1) : QRect(x1, y2 + 1, 1, y1 - y2), color);
}

// A filled rectangle from (left, top) to (right, bottom), right and bottom excluded.
void Box(QPainter& painter, const QColor& color, int left, int top, int right, int bottom) {
  if (right > left && bottom > top)
    painter.fillRect(QRect(left, top, right - left, bottom - top), color);
}

struct Points {
  int x1, y1, x2, y2;
};

struct Segment {
  const char* lit;  // the characters that light it (case-sensitive)
  int first;        // the range of a: first to first + S - 1
  // The line for a, with W, H, S and Q of the drawing.
  Points (*line)(int a, int w, int h, int s, int q);
};

// In drawing order: top, upper left, lower left, upper right, lower right, bottom,
// middle. The top, bottom and middle lines shorten by a pixel at each end per step.
const Segment kSegments[] = {
    {"02356789ABCDEFGOPS", 3,
     [](int a, int w, int, int, int) -> Points {
       return {a, a, w - a, a};
     }},
    {"456890ABCDEFGHLOPSUbh", 1,
     [](int a, int, int, int s, int q) -> Points {
       return {a + 1, a + 4, a + 1, a + 6 + q - s};
     }},
    {"2680ABCDEFGHJLOPUbcdhnoru", 1,
     [](int a, int, int h, int s, int q) -> Points {
       return {a + 1, h - a - 5, a + 1, h - a - 7 - q + s};
     }},
    {"12347890ABDHIJOPUdl", 1,
     [](int a, int w, int, int s, int q) -> Points {
       return {w - a - 2, a + 4, w - a - 2, a + 6 + q - s};
     }},
    {"134567890ABDGHIJOSUbdhilnou", 1,
     [](int a, int w, int h, int s, int q) -> Points {
       return {w - a - 2, h - a - 5, w - a - 2, h - a - 7 - q + s};
     }},
    {"2356890BCDEGJLOSUbcdou", 3,
     [](int a, int w, int h, int, int) -> Points {
       return {a, h - a - 1, w - a, h - a - 1};
     }},
    {"2345689ABEFHPSbcdhnor", 1,
     [](int a, int w, int h, int s, int q) -> Points {
       return {a + 2 + s, h - q - 5 - a, w - a - 2 - s, h - q - 5 - a};
     }},
};

}  // namespace

TLEDDigit::TLEDDigit(QWidget* parent) : QWidget(parent) {
  setAttribute(Qt::WA_OpaquePaintEvent);
  resize(25, 37);
}

void TLEDDigit::SetSegmentWidth(uint8_t width) {
  if (width == segmentWidth_) return;
  segmentWidth_ = width;
  update();
}

void TLEDDigit::SetValue(int32_t n) {
  const bool wasLeadingZero = leadingZero_;
  if (suppressLeadingZeros_) leadingZero_ = n == 0;
  const int32_t digit = n % 10;  // takes the sign of n, so a negative n never qualifies
  if (digit >= minValue_ && digit <= maxValue_) {
    // A chain hands every number to each of its digits: only those whose figure changes
    // ask for a paint (a counter's change would otherwise paint the whole chain).
    const bool changed = digit != value_ || leadingZero_ != wasLeadingZero;
    value_ = digit;
    if (displayType_ == dtDigit && changed) DrawSegments();
  }
  if (cascadeValue_) PassOn([n](TLEDDigit& next) { next.SetValue(n / 10); });
}

void TLEDDigit::SetCharValue(char c) {
  charValue_ = c != 0 && std::strchr("aefgjps", c) ? static_cast<char>(c - 'a' + 'A') : c;
  DrawSegments();
}

void TLEDDigit::SetMinValue(uint8_t bound) {
  if (bound == minValue_ || bound >= 10) return;
  minValue_ = bound;
  if (value_ < minValue_) SetValue(minValue_);
}

void TLEDDigit::SetMaxValue(uint8_t bound) {
  if (bound == maxValue_ || bound >= 10) return;
  maxValue_ = bound;
  if (value_ > maxValue_) SetValue(maxValue_);
}

void TLEDDigit::SetBlankWhenZero(bool on) {
  blankWhenZero_ = on;
  if (value_ == 0) update();
}

void TLEDDigit::SetBackColor(const QColor& color) {
  backColor_ = color;
  update();
}

void TLEDDigit::SetSegmentColor(const QColor& color) {
  segmentColor_ = color;
  update();
}

void TLEDDigit::SetLEDDisplayType(TLEDDisplayType type) {
  if (type == displayType_) return;
  displayType_ = type;
  update();
}

std::string TLEDDigit::ShownText() const { return TextShown(blankWhenZero_ || leadingZero_); }

std::string TLEDDigit::TextShown(bool blank) const {
  switch (displayType_) {
    case dtDigit:
      return blank && value_ == 0 ? " " : std::to_string(value_);
    case dtChar:
      return std::string(1, charValue_);
    case dtColon:
      return ":";
    case dtStop:
      return ".";
    case dtPlus:
      return "+";
    case dtMinus:
      return "-";
  }
  return {};
}

void TLEDDigit::Increment() {
  if (value_ == maxValue_) {
    value_ = minValue_;
    RollForward();
  } else {
    ++value_;
  }
  if (displayType_ == dtDigit) DrawSegments();
}

void TLEDDigit::Decrement() {
  if (value_ == minValue_) {
    value_ = maxValue_;
    RollBackward();
  } else {
    --value_;
  }
  if (displayType_ == dtDigit) DrawSegments();
}

void TLEDDigit::RollForward() {
  PassOn([](TLEDDigit& next) { next.Increment(); });
  emit OnRollForward(this);
}

void TLEDDigit::RollBackward() {
  PassOn([](TLEDDigit& next) { next.Decrement(); });
  emit OnRollBackward(this);
}

void TLEDDigit::PassOn(const std::function<void(TLEDDigit&)>& step) {
  TLEDDigit* next = forwardConnect_;
  if (next == nullptr || next == this || next->passing_) return;
  const QScopedValueRollback<bool> passing(passing_, true);
  step(*next);
}

void TLEDDigit::DrawSegments() {
  if (!isVisible()) return;
  PrepareDrawing();
  // Until the paint comes, further changes need not ask again: it draws what is set then.
  if (paintAsked_) return;
  paintAsked_ = true;
  update();
}

void TLEDDigit::PrepareDrawing() {
  blankNow_ = blankWhenZero_ || leadingZero_;
  // Both callers paint the whole control next, so a new width needs no paint of its own.
  if (autoSize_) segmentWidth_ = static_cast<uint8_t>(std::min(width() / 7, height() / 15));
}

void TLEDDigit::paintEvent(QPaintEvent*) {
  paintAsked_ = false;
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing, false);
  painter.fillRect(rect(), backColor_);
  PrepareDrawing();
  PaintContent(painter);
}

void TLEDDigit::PaintContent(QPainter& painter) const {
  const int w = width(), h = height(), s = segmentWidth_;
  const int p = w - 6, q = (h - 12) / 2, c = w / 2;
  const QColor& on = segmentColor_;
  switch (displayType_) {
    case dtStop:
      Box(painter, on, c - s / 2, h - s - 3, c - s / 2 + s, h - 3);
      return;
    case dtColon: {
      const int t = h / 3;
      Box(painter, on, c - s / 2, t - s / 2, c - s / 2 + s, t - s / 2 + s);
      Box(painter, on, c - s / 2, 2 * t - s / 2, c - s / 2 + s, 2 * t - s / 2 + s);
      return;
    }
    case dtPlus: {
      const int m = h / 2, r = (3 * q) / 2;
      Box(painter, on, c - p / 2, m - s / 2, c + p / 2, m - s / 2 + s);
      Box(painter, on, c - s / 2, m - r / 2, c - s / 2 + s, m + r / 2);
      return;
    }
    case dtMinus: {
      const int m = h / 2;
      Box(painter, on, c - p / 2, m - s / 2, c + p / 2, m - s / 2 + s);
      return;
    }
    case dtDigit:
    case dtChar:
      break;
  }
  const std::string shown = TextShown(blankNow_);
  for (const Segment& segment : kSegments) {
    const bool lit = std::string_view(segment.lit).find(shown) != std::string_view::npos;
    for (int a = segment.first; a < segment.first + s; ++a) {
      const Points line = segment.line(a, w, h, s, q);
      Line(painter, lit ? on : ghostColor_, line.x1, line.y1, line.x2, line.y2);
    }
  }
}
