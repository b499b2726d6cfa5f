// What the settings dialogs share: a modal box that answers Enter, Esc and its close
// button as the desktop's dialog boxes do, and an OK whose failures reach the operator.
#pragma once

#include <QDialog>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <stdexcept>
#include <string>

class QHBoxLayout;
class QLineEdit;
class QPushButton;

namespace platform {
class Registry;
}

// A text that is not a decimal integer, as a dialog's conversion reports it.
class ConversionError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The number in a text of decimal digits with an optional sign; anything else, or a
// number beyond 32 bits, throws ConversionError "'text' is not a valid integer value".
int32_t StrToInt(const std::string& text);

// Texts of the server state are bytes in the system's code page.
QString AnsiText(const std::string& text);
std::string AnsiBytes(const QString& text);

// An edit's text with its limit on what the operator types: a stored text that is
// already longer is shown whole, so that an OK writes it back unchanged.
void SetLimitedText(QLineEdit* edit, const std::string& text, int limit);

// The row of a dialog's buttons below its body: the buttons in order, at the right.
QHBoxLayout* ButtonRow(std::initializer_list<QPushButton*> buttons);

// The tab order of a dialog's fields: each widget after the one before it.
void TabChain(std::initializer_list<QWidget*> widgets);

// The registry with SettingsKey open (made when missing), for a dialog's writes.
platform::Registry& OpenSettingsKey();

class TModalDialog : public QDialog {
  Q_OBJECT

 public:
  explicit TModalDialog(QWidget* parent);

 protected:
  // Loads the controls from the server state; called each time the dialog is shown.
  virtual void FormShow() = 0;

  // A push button. Enter presses the button that has the focus, or else the dialog's
  // default button when it has one (setDefault); Esc and the close button cancel.
  QPushButton* Button(const char* name, const QString& caption);
  // Runs the steps of OK and closes with OK. A registry write or a number conversion
  // that fails ends the steps there: the operator gets its error message, what the
  // steps had done stays done, and the dialog closes all the same.
  void CloseWithOk(const std::function<void()>& steps);

  void showEvent(QShowEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;
};
