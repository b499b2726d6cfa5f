/*
 * Moves a colour towards white or black until it reads on its background. ReadableOn tests each
 * candidate with Contrast, which compares luminances, and makes the next with Mix, in steps of a
 * twentieth.
 */
#include "ui/palette.h"

#include <cmath>

namespace {

constexpr double ReadableContrast = 4.5;

double Channel(double value) {
  return value <= 0.03928 ? value / 12.92 : std::pow((value + 0.055) / 1.055, 2.4);
}

double Luminance(const QColor& color) {
  return 0.2126 * Channel(color.redF()) + 0.7152 * Channel(color.greenF()) +
         0.0722 * Channel(color.blueF());
}

}  // namespace

QColor Mix(const QColor& a, const QColor& b, double amount) {
  auto mix = [amount](double x, double y) { return x + (y - x) * amount; };
  return QColor::fromRgbF(static_cast<float>(mix(a.redF(), b.redF())),
                          static_cast<float>(mix(a.greenF(), b.greenF())),
                          static_cast<float>(mix(a.blueF(), b.blueF())));
}

double Contrast(const QColor& a, const QColor& b) {
  const double la = Luminance(a), lb = Luminance(b);
  return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

QColor ReadableOn(const QColor& wanted, const QColor& background) {
  if (Contrast(wanted, background) >= ReadableContrast) return wanted;
  // At a luminance of 0.18 both ends read: black gives 0.23 / 0.05 = 4.6, white 1.05 / 0.23 =
  // 4.57. The end chosen on either side of it therefore reaches 4.5.
  const QColor end = Luminance(background) < 0.18 ? QColor(Qt::white) : QColor(Qt::black);
  for (int step = 1; step <= 20; ++step) {
    const QColor moved = Mix(wanted, end, step / 20.0);
    if (Contrast(moved, background) >= ReadableContrast) return moved;
  }
  return end;
}
