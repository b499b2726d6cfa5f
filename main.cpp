// kelvadon: the FTP server, with its console on the desktop or, as a service, without.
#include "ui/main.h"

#include <QApplication>
#include <QCommandLineParser>
#include <QDir>
#include <QTimer>
#include <cstdio>

#include "config/storecommands.h"
#include "core/console.h"
#include "core/headless.h"
#include "core/listener.h"
#include "core/log.h"
#include "core/startup.h"
#include "core/state.h"
#include "platform/childprocess.h"
#include "platform/filesystem.h"
#include "platform/identity.h"
#include "platform/registry.h"
#include "platform/signals.h"
#include "platform/sockets.h"
#include "ui/dialogs.h"

namespace {

struct Options {
  int port = 0;  // 0: the services database's; platform::AnyFreePort: any free one
  std::string registryFile;
  bool headless = false;
  bool makeCertificate = false;
  QString platform;  // the window system named by Qt's -platform option, if any
};

[[noreturn]] void Fail(const QString& message) {
  std::fprintf(stderr, "kelvadon: %s\n", qPrintable(message));
  std::exit(2);
}

// The default drive C, made at first start.
QString DefaultDriveC() {
  QString data = qEnvironmentVariable("XDG_DATA_HOME");
  if (data.isEmpty()) data = QDir::homePath() + QStringLiteral("/.local/share");
  return data + QStringLiteral("/kelvadon/drive_c");
}

// The options that Qt's application objects take for themselves (-style fusion,
// -platform offscreen, -display :1 ...), written with one dash or two, their values
// after a blank or an "=". They stay in the arguments that the application object gets;
// the program's own parser sees the rest. `platform` is set to -platform's value.
QStringList WithoutToolkitOptions(const QStringList& arguments, QString& platform) {
  static const QStringList withValue = {QStringLiteral("platform"),
                                        QStringLiteral("platformpluginpath"),
                                        QStringLiteral("platformtheme"),
                                        QStringLiteral("plugin"),
                                        QStringLiteral("qwindowgeometry"),
                                        QStringLiteral("qwindowicon"),
                                        QStringLiteral("qwindowtitle"),
                                        QStringLiteral("session"),
                                        QStringLiteral("display"),
                                        QStringLiteral("geometry"),
                                        QStringLiteral("title"),
                                        QStringLiteral("icon"),
                                        QStringLiteral("name"),
                                        QStringLiteral("style"),
                                        QStringLiteral("stylesheet"),
                                        QStringLiteral("visual"),
                                        QStringLiteral("qmljsdebugger")};
  static const QStringList flags = {QStringLiteral("reverse"), QStringLiteral("widgetcount"),
                                    QStringLiteral("sync"),    QStringLiteral("nograb"),
                                    QStringLiteral("dograb"),  QStringLiteral("testability")};
  QStringList own;
  for (qsizetype i = 0; i < arguments.size(); ++i) {
    const QString& argument = arguments[i];
    // The program's name, words that are no options, and all after "--" are the program's.
    if (argument == QLatin1String("--")) {
      own << arguments.mid(i);
      break;
    }
    if (i == 0 || !argument.startsWith(QLatin1Char('-'))) {
      own << argument;
      continue;
    }
    QString name = argument.mid(argument.startsWith(QLatin1String("--")) ? 2 : 1);
    QString value;
    const qsizetype equals = name.indexOf(QLatin1Char('='));
    const bool joined = equals >= 0;
    if (joined) {
      value = name.mid(equals + 1);
      name.truncate(equals);
    }
    if (flags.contains(name) && !joined) continue;
    if (!withValue.contains(name)) {
      own << argument;
      continue;
    }
    if (!joined) {
      if (i + 1 >= arguments.size())
        Fail(QStringLiteral("option '%1' needs a value").arg(argument));
      value = arguments[++i];
    }
    if (name == QLatin1String("platform")) platform = value;
  }
  return own;
}

// The program's own arguments (those that WithoutToolkitOptions leaves); `platform` is
// -platform's value.
Options ParseCommandLine(const QStringList& arguments, const QString& platform) {
  Options options;
  options.platform = platform;
  QCommandLineParser parser;
  parser.setApplicationDescription(QStringLiteral("Kelvadon FTP server"));
  const QCommandLineOption help({QStringLiteral("h"), QStringLiteral("help")},
                                QStringLiteral("Show this help and exit."));
  const QCommandLineOption version(QStringLiteral("version"),
                                   QStringLiteral("Show the version and exit."));
  const QCommandLineOption port(
      QStringLiteral("port"),
      QStringLiteral("Serve FTP on port N instead of the ftp service's; with 0, on any free "
                     "port, told on standard error as \"kelvadon: serving FTP on port N\"."),
      QStringLiteral("N"));
  const QCommandLineOption registry(QStringLiteral("registry"),
                                    QStringLiteral("Keep settings and accounts in FILE."),
                                    QStringLiteral("FILE"));
  const QCommandLineOption drive(
      QStringLiteral("drive"), QStringLiteral("Map drive letter X to directory DIR (repeatable)."),
      QStringLiteral("X=DIR"));
  const QCommandLineOption headless(
      QStringLiteral("headless"),
      QStringLiteral("Serve without windows: the server log goes to standard output."));
  const QCommandLineOption makeCertificate(
      QStringLiteral("make-certificate"),
      QStringLiteral("Make a self-signed TLS certificate and key for this host beside the "
                     "settings, use them for FTP over TLS, and exit."));
  parser.addOptions({help, version, port, registry, drive, headless, makeCertificate});
  if (!parser.parse(arguments)) Fail(parser.errorText());
  if (!parser.positionalArguments().isEmpty())
    Fail(QStringLiteral("unexpected argument '%1'").arg(parser.positionalArguments().first()));
  if (parser.isSet(help)) {
    // The parser names the program only once an application object exists; this runs
    // before one does.
    QString text = parser.helpText() + StoreCommandsHelp();
    text.replace(QStringLiteral("<executable_name>"), QStringLiteral("kelvadon"));
    std::fputs(qPrintable(text), stdout);
    std::exit(0);
  }
  if (parser.isSet(version)) {
    std::puts("kelvadon 2.0");
    std::exit(0);
  }

  options.headless = parser.isSet(headless);
  options.makeCertificate = parser.isSet(makeCertificate);
  if (parser.isSet(port)) {
    bool ok = false;
    options.port = parser.value(port).toInt(&ok);
    if (!ok || options.port < 0 || options.port > 65535)
      Fail(QStringLiteral("--port needs a number from 0 to 65535, not '%1'")
               .arg(parser.value(port)));
    if (options.port == 0) options.port = platform::AnyFreePort;
  }
  options.registryFile = parser.isSet(registry) ? parser.value(registry).toLocal8Bit().toStdString()
                                                : platform::Registry::DefaultFile();
  const QStringList drives = parser.values(drive);
  for (const QString& mapping : drives) {
    const qsizetype equals = mapping.indexOf(QLatin1Char('='));
    if (equals != 1 || !mapping.at(0).isLetter() || mapping.at(0).unicode() > 127 ||
        mapping.size() < 3)
      Fail(QStringLiteral("--drive needs X=DIR, not '%1'").arg(mapping));
    const QString directory = mapping.mid(2);
    if (!QDir(directory).exists())
      Fail(QStringLiteral("--drive %1: the directory %2 does not exist")
               .arg(mapping.at(0))
               .arg(directory));
    platform::MapDrive(static_cast<char>(mapping.at(0).toUpper().unicode()),
                       QDir(directory).absolutePath().toLocal8Bit().toStdString());
  }
  if (!platform::DriveDirectory('C')) {
    const QString c = DefaultDriveC();
    if (!QDir().mkpath(c)) Fail(QStringLiteral("cannot make the drive directory %1").arg(c));
    platform::MapDrive('C', c.toLocal8Bit().toStdString());
  }
  return options;
}

// Whether the window system that the toolkit would use can start. The toolkit ends the
// process when it cannot, so the first attempt is made in a child process.
bool WindowSystemStarts(int argc, char* argv[], const Options& options) {
  const QString platform =
      (options.platform.isEmpty() ? qEnvironmentVariable("QT_QPA_PLATFORM") : options.platform)
          .section(QLatin1Char(';'), 0, 0);
  const QString name = platform.section(QLatin1Char(':'), 0, 0);
  const bool needsDisplay =
      name.isEmpty() || name == QLatin1String("xcb") || name.startsWith(QLatin1String("wayland"));
  if (!needsDisplay) return true;  // offscreen, minimal, vnc, eglfs, linuxfb
  if (qEnvironmentVariableIsEmpty("DISPLAY") && qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY"))
    return false;
  return platform::SucceedsInChildProcess([argc, argv] {
    int count = argc;
    QApplication probe(count, argv);
  });
}

void SetUpApplication(const Options& options) {
  QCoreApplication::setApplicationName(QStringLiteral("kelvadon"));
  QCoreApplication::setApplicationVersion(QStringLiteral("2.0"));
  if (options.port != 0) platform::SetServicePortOverride(options.port);
}

// With --port 0, whoever started the program learns the port it serves.
void TellChosenPort(const Options& options) {
  if (options.port == platform::AnyFreePort && Server.ServerActive && ListeningPort() != 0)
    std::fprintf(stderr, "kelvadon: serving FTP on port %d\n", ListeningPort());
}

// The console as root would let every client's path, and every box of the console, act
// with the super-user's rights: the operator is told once, in the server log and on
// standard error.
void WarnWhenRunAsRoot() {
  if (!platform::RunsAsRoot()) return;
  const std::string warning =
      "Kelvadon should not run as root: run it as an ordinary user, and see Help, Running the "
      "server, for serving port 21";
  WriteServerLog(warning);
  std::fprintf(stderr, "kelvadon: %s\n", warning.c_str());
}

std::string RegistryFailure(const Options& options, const std::string& error) {
  return "The settings store " + options.registryFile + " cannot be used:\r\n" + error;
}

// The desktop program: the frame, its windows and its boxes.
int RunConsole(int argc, char* argv[], const Options& options) {
  QApplication app(argc, argv);
  // SIGHUP reloads the settings, from the start on: it never ends the program.
  platform::OnReloadSignal(ReloadSettings);
  SetUpApplication(options);
  SetProgramTitle();

  // The frame's creation shows the splash, loads the settings and opens the server log;
  // the windows of the whole run follow; the first showing puts the server on line.
  auto* frame = new TfrmMain;
  frame->setAttribute(Qt::WA_DeleteOnClose);
  std::string error;
  if (!frame->FormCreate(options.registryFile, error)) {
    ShowErrorBox(RegistryFailure(options, error));
    delete frame;
    return 1;
  }
  CreateDialogs(frame);
  // A desktop logging out or Ctrl-C ends the program as its close does, without asking.
  platform::OnTerminationSignal([] {
    spdDisableClick(false);
    if (frmMain) frmMain->EndUnattended();
    QApplication::quit();
  });
  frame->showMaximized();  // the first showing puts the server on line
  WarnWhenRunAsRoot();     // after the start banner, the first line of every run
  TellChosenPort(options);
  return app.exec();
}

// The service: the same engine without windows. A server that cannot go on line ends
// with status 1, so that whoever started it learns that it serves nothing.
int RunHeadless(int argc, char* argv[], const Options& options) {
  QCoreApplication app(argc, argv);
  platform::OnReloadSignal(ReloadSettings);
  SetUpApplication(options);
  HeadlessConsole console(HeadlessConsole::PrintServerLog);
  SetConsole(&console);
  InstallAppMessage();
  std::string error;
  if (!PrepareServer(options.registryFile, error)) {
    ShowErrorBox(RegistryFailure(options, error));
    SetConsole(nullptr);
    return 1;
  }
  WriteServerLog(StartBanner());

  StartIdleTimer(&app);
  platform::OnTerminationSignal([] {
    spdDisableClick(false);
    QCoreApplication::quit();
  });
  QTimer::singleShot(0, [&options] {
    spdEnableClick();
    if (!Server.ServerActive) QCoreApplication::exit(1);
    TellChosenPort(options);
  });
  const int status = app.exec();
  spdDisableClick(false);
  EndServer();
  SetConsole(nullptr);
  return status;
}

}  // namespace

int main(int argc, char* argv[]) {
  // Qt's own event loop rather than GLib's, which wakes itself with a write for every
  // posted event: each turn of a client's commands posts several. Nothing here runs a
  // GLib loop of its own (no GTK dialogs). A value set outside stands.
  if (!qEnvironmentVariableIsSet("QT_NO_GLIB")) qputenv("QT_NO_GLIB", "1");
  // The command line is read before the window system is touched, so that its errors,
  // --help and --version need no display.
  QStringList arguments;
  for (int i = 0; i < argc; ++i) arguments << QString::fromLocal8Bit(argv[i]);
  // Qt's options are set aside first, so that neither the commands nor the program's own
  // options meet them (kelvadon -style fusion account list).
  QString platform;
  const QStringList own = WithoutToolkitOptions(arguments, platform);
  // kelvadon account ... and kelvadon setting ... edit the store and end.
  if (const std::optional<int> status = RunStoreCommand(own)) return *status;
  Options options = ParseCommandLine(own, platform);
  if (options.makeCertificate) {
    std::string report, error;
    if (!MakeServerCertificate(options.registryFile, report, error)) {
      std::fprintf(stderr, "kelvadon: %s\n", error.c_str());
      return 1;
    }
    std::fputs(report.c_str(), stdout);
    return 0;
  }
  if (!options.headless && !WindowSystemStarts(argc, argv, options)) {
    std::fputs("kelvadon: no display: serving without the console, as with --headless\n", stderr);
    options.headless = true;
  }
  return options.headless ? RunHeadless(argc, argv, options) : RunConsole(argc, argv, options);
}
