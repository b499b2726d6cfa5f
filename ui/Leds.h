// TLEDDigit: one character shown as a seven-segment LED display. Lit segments are drawn
// in SegmentColor, unlit ones faintly in GhostColor, on a BackColor background. Besides
// decimal digits it shows a set of letters and four symbols. Digits chain through
// ForwardConnect (units digit first) so that one number spreads over several of them,
// and a digit counts up and down with carry into the next one.
//
// The control paints its whole surface in paintEvent (the background, then the
// segments). A setter that "draws at once" schedules a paint with update(), so the
// change shows at the next paint of the widget.
//
// The usual mouse and drag events are Qt's own, unchanged:
//   OnMouseDown, OnMouseMove, OnMouseUp  mousePressEvent, mouseMoveEvent, mouseReleaseEvent
//   OnClick, OnDblClick                  mouseReleaseEvent, mouseDoubleClickEvent
//   OnDragOver, OnDragDrop               dragEnterEvent / dragMoveEvent, dropEvent
//   OnEndDrag, DragCursor, DragMode      QDrag::exec's result, QDrag::setDragCursor, the
//                                        owner starting a QDrag from mouseMoveEvent
//   ShowHint, Visible                    toolTip, setVisible / isVisible
// Unhandled mouse events go on to the parent widget, as for a windowless control.
#pragma once

#include <QColor>
#include <QPointer>
#include <QWidget>
#include <cstdint>
#include <functional>
#include <string>

class QPainter;

// What a TLEDDigit shows.
enum TLEDDisplayType {
  dtDigit = 0,  // Value
  dtChar = 1,   // CharValue
  dtColon = 2,
  dtStop = 3,  // a full stop
  dtPlus = 4,
  dtMinus = 5,
};

class TLEDDigit : public QWidget {
  Q_OBJECT

 public:
  // 25 x 37 pixels, segment width 2, yellow on black with green ghosts, digits 0 to 9.
  explicit TLEDDigit(QWidget* parent = nullptr);

  // When set, every drawing first takes SegmentWidth from the size: the smaller of
  // width / 7 and height / 15.
  bool AutoSize() const { return autoSize_; }
  void SetAutoSize(bool on) { autoSize_ = on; }
  // Thickness of a segment in pixels.
  uint8_t SegmentWidth() const { return segmentWidth_; }
  void SetSegmentWidth(uint8_t width);
  // When set, setting Value passes the number divided by ten on to ForwardConnect.
  bool CascadeValue() const { return cascadeValue_; }
  void SetCascadeValue(bool on) { cascadeValue_ = on; }
  // The digit dtDigit shows. Setting n shows n's last decimal place (the remainder
  // takes n's sign) when it lies from MinValue to MaxValue, and keeps the old digit
  // otherwise; with CascadeValue, ForwardConnect is then given n / 10.
  int32_t Value() const { return value_; }
  void SetValue(int32_t n);
  // The character dtChar shows; the letters of "aefgjps" are stored as capitals.
  char CharValue() const { return charValue_; }
  void SetCharValue(char c);
  // The lowest and highest digit. A bound of 10 or more, or the bound in force, is
  // ignored; a digit outside the new bound moves to it.
  uint8_t MinValue() const { return minValue_; }
  void SetMinValue(uint8_t bound);
  uint8_t MaxValue() const { return maxValue_; }
  void SetMaxValue(uint8_t bound);
  // A zero shows with every segment unlit.
  bool BlankWhenZero() const { return blankWhenZero_; }
  void SetBlankWhenZero(bool on);
  // When set, each setting of Value notes whether the whole number was 0; such a
  // digit shows blank (the places a number does not have, in a chain).
  bool SuppressLeadingZeros() const { return suppressLeadingZeros_; }
  void SetSuppressLeadingZeros(bool on) { suppressLeadingZeros_ = on; }
  QColor BackColor() const { return backColor_; }
  void SetBackColor(const QColor& color);
  QColor SegmentColor() const { return segmentColor_; }
  void SetSegmentColor(const QColor& color);
  QColor GhostColor() const { return ghostColor_; }
  void SetGhostColor(const QColor& color) { ghostColor_ = color; }  // shows at the next paint
  TLEDDisplayType LEDDisplayType() const { return displayType_; }
  void SetLEDDisplayType(TLEDDisplayType type);
  // The next more significant digit of a chain; none when it is destroyed. A chain
  // stops at a digit that it has already passed (a digit connected to itself).
  TLEDDigit* ForwardConnect() const { return forwardConnect_; }
  void SetForwardConnect(TLEDDigit* next) { forwardConnect_ = next; }

  // What the digit shows: Value in decimal or " " when it is blank (dtDigit),
  // CharValue (dtChar), or the symbol ":", ".", "+", "-".
  std::string ShownText() const;

 public slots:
  // Count up (down) by one. At MaxValue (MinValue) the digit wraps to MinValue
  // (MaxValue) and RollForward (RollBackward) carries into ForwardConnect.
  void Increment();
  void Decrement();

 signals:
  // Raised once each time the digit wraps while counting up (down).
  void OnRollForward(TLEDDigit* sender);
  void OnRollBackward(TLEDDigit* sender);

 protected:
  // The wrap of Increment (Decrement): increments (decrements) ForwardConnect, then
  // raises OnRollForward (OnRollBackward).
  virtual void RollForward();
  virtual void RollBackward();
  // Fills the control with BackColor and draws the segments over it.
  void paintEvent(QPaintEvent* event) override;
  // Shows a change of the content: nothing while the control is not visible;
  // otherwise the drawing state (BlankNow, the automatic SegmentWidth) is worked out
  // now and the control paints at its next paint.
  void DrawSegments();

 private:
  void PrepareDrawing();  // BlankNow and, with AutoSize, SegmentWidth
  std::string TextShown(bool blank) const;
  void PaintContent(QPainter& painter) const;
  // Hands a step on to ForwardConnect unless the chain has already passed it.
  void PassOn(const std::function<void(TLEDDigit&)>& step);

  bool autoSize_ = true;
  uint8_t segmentWidth_ = 2;
  bool cascadeValue_ = false;
  int32_t value_ = 0;
  char charValue_ = 0;
  uint8_t minValue_ = 0;
  uint8_t maxValue_ = 9;
  bool blankWhenZero_ = false;
  bool suppressLeadingZeros_ = false;
  QColor backColor_{0, 0, 0};
  QColor segmentColor_{255, 255, 0};
  QColor ghostColor_{0, 128, 0};
  TLEDDisplayType displayType_ = dtDigit;
  QPointer<TLEDDigit> forwardConnect_;
  bool leadingZero_ = false;  // the last Value set was 0 (SuppressLeadingZeros)
  bool blankNow_ = false;     // the drawing shows a zero blank
  bool paintAsked_ = false;   // DrawSegments has asked for a paint that has not come yet
  bool passing_ = false;      // handing a step on along the chain
};
