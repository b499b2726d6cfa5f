// Fields that show a value which changes while the window is open. Each paints its own
// text, and its size never depends on it: a new value only repaints the field and never
// asks a layout to run (a label's new text would ask its layout, and every one up to
// the window, to measure it again, and tell the accessibility layer). A text too wide
// for the space the field was given is drawn smaller or shortened, never cut at the
// field's edge.
#pragma once

#include <QFont>
#include <QString>
#include <QWidget>

// How a text is drawn in a width: in `font` or a smaller size of it, down to
// `smallestPointSize`, and only then shortened with an ellipsis where `elide` says.
struct FittedText {
  QFont font;
  QString text;
};
FittedText FitText(const QString& text, const QFont& font, int width, int smallestPointSize,
                   Qt::TextElideMode elide);

// A value in one of the black boxes of a connection window (labFromAddr ...): right-
// aligned, with a small margin inside the box; "0" until it is first set. It asks for
// the room of `sample`.
class TValueLabel : public QWidget {
  Q_OBJECT

 public:
  explicit TValueLabel(const QString& sample, QWidget* parent = nullptr);

  QString text() const { return text_; }
  void setText(const QString& text);
  Qt::Alignment alignment() const { return Qt::AlignRight | Qt::AlignVCenter; }

  QSize sizeHint() const override;
  QSize minimumSizeHint() const override;
  // How the current text is drawn at the current size.
  FittedText Shown() const;

 protected:
  void paintEvent(QPaintEvent* event) override;
  bool event(QEvent* event) override;  // the whole text as a tooltip when it is shortened

 private:
  QString text_;
  QString sample_;
  bool paintAsked_ = false;  // a change has asked for a paint that has not come yet
  // The last fitting, for the text, width and font it was made for.
  mutable FittedText shown_;
  mutable QString shownFor_;
  mutable int shownWidth_ = -1;
  mutable QFont shownFont_;
};

// One line of text in a status bar, shortened at its end with an ellipsis when it does
// not fit; it stretches with the bar and asks for the room of `sample`.
class TStatusField : public QWidget {
  Q_OBJECT

 public:
  explicit TStatusField(const QString& sample, QWidget* parent = nullptr);

  QString text() const { return text_; }
  void setText(const QString& text);
  // The text as drawn at the current size.
  QString ShownText() const;

  QSize sizeHint() const override;
  QSize minimumSizeHint() const override;

 signals:
  void textChanged(const QString& text);

 protected:
  void paintEvent(QPaintEvent* event) override;
  bool event(QEvent* event) override;

 private:
  QString text_;
  QString sample_;
  mutable QString shown_;  // ShownText() for the text, width and font below
  mutable QString shownFor_;
  mutable int shownWidth_ = -1;
  mutable QFont shownFont_;
};
