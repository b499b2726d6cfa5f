#include "ui/fields.h"

#include <QAccessible>
#include <QAccessibleWidget>
#include <QEvent>
#include <QFontMetrics>
#include <QHash>
#include <QHelpEvent>
#include <QPainter>
#include <QToolTip>

namespace {

constexpr int ValueMarginX = 3;  // inside a black box, left and right
constexpr int ValueMarginY = 1;
constexpr int SmallestValuePoints = 5;
constexpr int StatusMarginX = 2;

// Shows the whole text as a tooltip when what is drawn is not all of it.
bool ShowWholeText(QWidget* widget, QEvent* event, const QString& text, const QString& shown) {
  if (event->type() != QEvent::ToolTip) return false;
  auto* help = static_cast<QHelpEvent*>(event);
  if (shown != text)
    QToolTip::showText(help->globalPos(), text, widget);
  else
    QToolTip::hideText();
  return true;
}

// How wide a sample text is in a font: each window's fields ask for the same samples in
// the same fonts, and measuring a text is the dearest part of laying a window out.
int SampleWidth(const QFont& font, const QString& sample) {
  static QHash<QString, int> widths;
  const QString key = font.key() + QLatin1Char('\n') + sample;
  const auto found = widths.constFind(key);
  if (found != widths.constEnd()) return *found;
  if (widths.size() > 256) widths.clear();
  const int width = QFontMetrics(font).horizontalAdvance(sample);
  widths.insert(key, width);
  return width;
}

// What the accessibility layer reads of a field: its text, as it reads a label's. The
// text is read when asked for; a new value is announced to nobody, as it is asked of
// no layout.
template <class Field>
class FieldAccessible : public QAccessibleWidget {
 public:
  explicit FieldAccessible(QWidget* field) : QAccessibleWidget(field, QAccessible::StaticText) {}
  QString text(QAccessible::Text kind) const override {
    if (kind == QAccessible::Name) return static_cast<const Field*>(widget())->text();
    return QAccessibleWidget::text(kind);
  }
};

QAccessibleInterface* FieldAccessibleFactory(const QString& className, QObject* object) {
  if (className == QLatin1String("TValueLabel"))
    return new FieldAccessible<TValueLabel>(static_cast<QWidget*>(object));
  if (className == QLatin1String("TStatusField"))
    return new FieldAccessible<TStatusField>(static_cast<QWidget*>(object));
  return nullptr;
}

void InstallFieldAccessibility() {
  static const bool installed = [] {
    QAccessible::installFactory(FieldAccessibleFactory);
    return true;
  }();
  Q_UNUSED(installed);
}

}  // namespace

FittedText FitText(const QString& text, const QFont& font, int width, int smallestPointSize,
                   Qt::TextElideMode elide) {
  FittedText fitted{font, text};
  if (QFontMetrics(font).horizontalAdvance(text) <= width) return fitted;
  const int points = font.pointSize();
  for (int size = points - 1; points > 0 && size >= smallestPointSize; --size) {
    fitted.font.setPointSize(size);
    if (QFontMetrics(fitted.font).horizontalAdvance(text) <= width) return fitted;
  }
  fitted.text = QFontMetrics(fitted.font).elidedText(text, elide, std::max(width, 0));
  return fitted;
}

TValueLabel::TValueLabel(const QString& sample, QWidget* parent)
    : QWidget(parent), text_(QStringLiteral("0")), sample_(sample) {
  InstallFieldAccessibility();
  setContentsMargins(ValueMarginX, ValueMarginY, ValueMarginX, ValueMarginY);
  setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
}

void TValueLabel::setText(const QString& text) {
  if (text == text_) return;
  text_ = text;
  // The engine changes a count at every reply: between two paints only the first change
  // asks for one (finding the window and its dirty region costs more than the text), and
  // the paint draws the text of then.
  if (paintAsked_) return;
  paintAsked_ = true;
  update(contentsRect());
}

QSize TValueLabel::sizeHint() const {
  const QMargins margins = contentsMargins();
  return {SampleWidth(font(), sample_) + margins.left() + margins.right(),
          fontMetrics().height() + margins.top() + margins.bottom()};
}

QSize TValueLabel::minimumSizeHint() const {
  const QMargins margins = contentsMargins();
  return {SampleWidth(font(), QStringLiteral("0000")) + margins.left() + margins.right(),
          fontMetrics().height() + margins.top() + margins.bottom()};
}

FittedText TValueLabel::Shown() const {
  const int width = contentsRect().width();
  if (shownFor_ != text_ || shownWidth_ != width || shownFont_ != font()) {
    shown_ = FitText(text_, font(), width, SmallestValuePoints, Qt::ElideMiddle);
    shownFor_ = text_;
    shownWidth_ = width;
    shownFont_ = font();
  }
  return shown_;
}

void TValueLabel::paintEvent(QPaintEvent*) {
  paintAsked_ = false;
  const FittedText shown = Shown();
  QPainter painter(this);
  painter.setFont(shown.font);
  painter.setPen(palette().color(foregroundRole()));
  painter.drawText(contentsRect(), static_cast<int>(alignment()), shown.text);
}

bool TValueLabel::event(QEvent* event) {
  if (ShowWholeText(this, event, text_, Shown().text)) return true;
  return QWidget::event(event);
}

TStatusField::TStatusField(const QString& sample, QWidget* parent)
    : QWidget(parent), sample_(sample) {
  InstallFieldAccessibility();
  setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
}

void TStatusField::setText(const QString& text) {
  if (text == text_) return;
  text_ = text;
  update();
  emit textChanged(text_);
}

QString TStatusField::ShownText() const {
  const int room = std::max(width() - 2 * StatusMarginX, 0);
  if (shownFor_ != text_ || shownWidth_ != room || shownFont_ != font()) {
    shown_ = text_.isEmpty() ? QString() : fontMetrics().elidedText(text_, Qt::ElideRight, room);
    shownFor_ = text_;
    shownWidth_ = room;
    shownFont_ = font();
  }
  return shown_;
}

QSize TStatusField::sizeHint() const {
  // A blank's room to spare: a text as wide as the sample is measured to the pixel when
  // it is shortened, and may come out a fraction wider.
  return {SampleWidth(font(), sample_ + QLatin1Char(' ')) + 2 * StatusMarginX,
          fontMetrics().height()};
}

QSize TStatusField::minimumSizeHint() const {
  return {fontMetrics().averageCharWidth() * 4 + 2 * StatusMarginX, fontMetrics().height()};
}

void TStatusField::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setPen(palette().color(foregroundRole()));
  painter.drawText(rect().adjusted(StatusMarginX, 0, -StatusMarginX, 0),
                   Qt::AlignLeft | Qt::AlignVCenter, ShownText());
}

bool TStatusField::event(QEvent* event) {
  if (ShowWholeText(this, event, text_, ShownText())) return true;
  return QWidget::event(event);
}
