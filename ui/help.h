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
// From now on, while `frame` exists, F1 opens the help at the topic of the window or
// dialog that has the focus (the contents for one without a topic of its own).
void InstallHelpKeys(QWidget* frame);
// The topic of the window or dialog that holds `widget`; empty when it has none.
std::string HelpTopicOf(const QWidget* widget);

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

 protected:
  void keyPressEvent(QKeyEvent* event) override;  // Esc closes the window
  void changeEvent(QEvent* event) override;       // a new palette recolours the pages

 private:
  // The pages' colours, made from the palette so that they read in light and dark.
  void ApplyPalette();
};

// The help window once it has been opened; nullptr before.
THelpWindow* TheHelpWindow();
