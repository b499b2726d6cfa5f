// A read-only log text area that keeps its last lines. Lines arrive at the rate of
// socket events; they are gathered and shown together a few times a second, so a busy
// transfer does not spend its time laying out text.
#pragma once

#include <QPlainTextEdit>
#include <QStringList>
#include <string>

class LogView : public QPlainTextEdit {
  Q_OBJECT

 public:
  explicit LogView(QWidget* parent = nullptr);

  void AddLine(const std::string& line);
  // Shows the lines still gathered.
  void Flush();
  // The whole text shown, gathered lines included.
  QString Text();
  void Clear();

 private:
  QStringList pending_;
  bool flushQueued_ = false;
};
