// The help of the console, "Kelvadon.hlp": a window of the program showing the bundled
// help pages, at its contents or at one of the topics that the dialogs' Help buttons
// open ("GeneralSecurity", "UserSecurity", "LoggingOptions").
#pragma once

#include <QUrl>
#include <QWidget>
#include <string>

class QTextBrowser;
class QToolButton;

constexpr char HelpFileName[] = "Kelvadon.hlp";

// Names the help file whose pages are shown: the resource folder of that name.
void SetHelpFile(const std::string& name);
// Opens the help at its contents page.
void ShowHelpContents();
// Opens the help at one topic; an unknown topic opens the contents.
void ShowHelpTopic(const std::string& topic);

class THelpWindow : public QWidget {
  Q_OBJECT

 public:
  explicit THelpWindow(QWidget* owner);
  ~THelpWindow() override;

  QToolButton* cmdContents;
  QToolButton* cmdBack;
  QToolButton* cmdForward;
  QTextBrowser* Browser;

  // Shows a page of the help file, with "#topic" for a place in it.
  void Open(const QUrl& page);
};

// The help window once it has been opened; nullptr before.
THelpWindow* TheHelpWindow();
