/*
 * Gives the settings dialogs their shared controls, conversions and key handling. Each showing
 * that the program causes runs FormShow, which loads the controls. An OK passes its steps to
 * CloseWithOk, where an exception from StrToInt or OpenSettingsKey ends them and becomes an error
 * box.
 */
#include "ui/modaldialog.h"

#include <QApplication>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLineEdit>
#include <QPushButton>
#include <QShowEvent>
#include <algorithm>
#include <charconv>

#include "config/settings.h"
#include "core/console.h"
#include "core/state.h"
#include "platform/registry.h"

int32_t StrToInt(const std::string& text) {
  const size_t sign = !text.empty() && (text[0] == '+' || text[0] == '-') ? 1 : 0;
  // Checked first, because from_chars stops at the first foreign character and still succeeds:
  // "12x" would give 12. A lone "-" fails here, having no digit after its sign; "2147483648"
  // passes here and fails below as out of range.
  const bool digitsOnly =
      text.size() > sign &&
      std::all_of(text.begin() + sign, text.end(), [](char c) { return c >= '0' && c <= '9'; });
  // from_chars takes a '-' but not a '+'.
  const char* begin = text.data() + (sign == 1 && text[0] == '+' ? 1 : 0);
  const char* end = text.data() + text.size();
  int32_t value = 0;
  if (!digitsOnly || std::from_chars(begin, end, value).ec != std::errc())
    throw ConversionError("'" + text + "' is not a valid integer value");
  return value;
}

QString AnsiText(const std::string& text) {
  return QString::fromLocal8Bit(text.data(), static_cast<qsizetype>(text.size()));
}

std::string AnsiBytes(const QString& text) { return text.toLocal8Bit().toStdString(); }

void SetLimitedText(QLineEdit* edit, const std::string& text, int limit) {
  const QString shown = AnsiText(text);
  // Widened before setText, which cuts the text to the limit in force: with a limit of 8 and a
  // stored text of 12 characters, it becomes 12.
  edit->setMaxLength(std::max<int>(limit, static_cast<int>(shown.size())));
  edit->setText(shown);
}

QHBoxLayout* ButtonRow(std::initializer_list<QPushButton*> buttons) {
  auto* row = new QHBoxLayout;
  row->addStretch();
  for (QPushButton* button : buttons) row->addWidget(button);
  return row;
}

void TabChain(std::initializer_list<QWidget*> widgets) {
  QWidget* previous = nullptr;
  for (QWidget* next : widgets) {
    if (previous != nullptr) QWidget::setTabOrder(previous, next);
    previous = next;
  }
}

platform::Registry& OpenSettingsKey() {
  if (!Server.Registry) throw platform::RegistryError("the settings store has no registry open");
  Server.Registry->OpenKey(SettingsKey, true);
  return *Server.Registry;
}

TModalDialog::TModalDialog(QWidget* parent) : QDialog(parent) {
  setModal(true);
  setSizeGripEnabled(false);
}

QPushButton* TModalDialog::Button(const char* name, const QString& caption) {
  auto* button = new QPushButton(caption);
  button->setObjectName(QString::fromLatin1(name));
  // Qt would otherwise make the first button the default of a dialog that has none.
  button->setAutoDefault(false);
  return button;
}

void TModalDialog::CloseWithOk(const std::function<void()>& steps) {
  // Caught here because Qt does not support exceptions that pass through its signal and event
  // handling.
  try {
    steps();
  } catch (const std::exception& failure) {
    ShowErrorBox(failure.what());
  }
  accept();
}

void TModalDialog::showEvent(QShowEvent* event) {
  // A window restored by the window system is not a new showing.
  if (!event->spontaneous()) FormShow();
  QDialog::showEvent(event);
}

void TModalDialog::keyPressEvent(QKeyEvent* event) {
  if (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) {
    // With the focus in an edit the cast gives null, and the visible default button is looked for
    // instead.
    QPushButton* target = qobject_cast<QPushButton*>(focusWidget());
    if (target == nullptr) {
      const auto buttons = findChildren<QPushButton*>();
      const auto found = std::find_if(buttons.begin(), buttons.end(), [](QPushButton* button) {
        return button->isDefault() && button->isVisible();
      });
      if (found != buttons.end()) target = *found;
    }
    if (target != nullptr && target->isEnabled()) target->click();
    // Accepted even if no button was pressed, so that Enter goes no further and the dialog stays
    // open.
    event->accept();
    return;
  }
  QDialog::keyPressEvent(event);  // Esc cancels
}
