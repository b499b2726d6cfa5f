// Colours made from the palette in force, so that what the console draws in a colour of
// its own reads as well in a dark palette as in a light one.
#pragma once

#include <QColor>

// `a` moved `amount` (0 to 1) of the way to `b`.
QColor Mix(const QColor& a, const QColor& b, double amount);
// The contrast ratio of two colours, 1 to 21 (the Web's accessibility measure).
double Contrast(const QColor& a, const QColor& b);
// `wanted` itself when it reads on `background` (a contrast of 4.5 or more), or else as
// little lighter (on a dark background) or darker (on a light one) as makes it read.
QColor ReadableOn(const QColor& wanted, const QColor& background);
