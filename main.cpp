// kelvadon: the FTP server's console.
#include "ui/main.h"

#include <QApplication>
#include <QCommandLineParser>
#include <QDir>
#include <QStandardPaths>
#include <cstdio>

#include "core/listener.h"
#include "core/state.h"
#include "platform/filesystem.h"
#include "platform/operatorbox.h"
#include "platform/registry.h"
#include "platform/signals.h"
#include "platform/sockets.h"

namespace {

struct Options {
  int port = 0;
  std::string registryFile;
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

Options ParseCommandLine(const QStringList& arguments) {
  QCommandLineParser parser;
  parser.setApplicationDescription(QStringLiteral("Kelvadon FTP server"));
  const QCommandLineOption help({QStringLiteral("h"), QStringLiteral("help")},
                                QStringLiteral("Show this help and exit."));
  const QCommandLineOption version(QStringLiteral("version"),
                                   QStringLiteral("Show the version and exit."));
  const QCommandLineOption port(QStringLiteral("port"),
                                QStringLiteral("Serve FTP on port N instead of the ftp service's."),
                                QStringLiteral("N"));
  const QCommandLineOption registry(QStringLiteral("registry"),
                                    QStringLiteral("Keep settings and accounts in FILE."),
                                    QStringLiteral("FILE"));
  const QCommandLineOption drive(
      QStringLiteral("drive"), QStringLiteral("Map drive letter X to directory DIR (repeatable)."),
      QStringLiteral("X=DIR"));
  parser.addOptions({help, version, port, registry, drive});
  if (!parser.parse(arguments)) Fail(parser.errorText());
  if (!parser.positionalArguments().isEmpty())
    Fail(QStringLiteral("unexpected argument '%1'").arg(parser.positionalArguments().first()));
  if (parser.isSet(help)) {
    std::fputs(qPrintable(parser.helpText()), stdout);
    std::exit(0);
  }
  if (parser.isSet(version)) {
    std::puts("kelvadon 2.0");
    std::exit(0);
  }

  Options options;
  if (parser.isSet(port)) {
    bool ok = false;
    options.port = parser.value(port).toInt(&ok);
    if (!ok || options.port < 1 || options.port > 65535)
      Fail(QStringLiteral("--port needs a number from 1 to 65535, not '%1'")
               .arg(parser.value(port)));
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

}  // namespace

int main(int argc, char* argv[]) {
  // The command line is read before the window system is touched, so that its errors,
  // --help and --version need no display.
  QStringList arguments;
  for (int i = 0; i < argc; ++i) arguments << QString::fromLocal8Bit(argv[i]);
  const Options options = ParseCommandLine(arguments);

  QApplication app(argc, argv);
  QApplication::setApplicationName(QStringLiteral("kelvadon"));
  QApplication::setApplicationDisplayName(QStringLiteral("Tollerwyn Kelvadon Server"));
  QApplication::setApplicationVersion(QStringLiteral("2.0"));
  if (options.port != 0) platform::SetServicePortOverride(options.port);
  platform::RaiseOpenFileLimit();
  platform::IgnoreFileSizeSignal();

  auto* frame = new TfrmMain;
  frame->setAttribute(Qt::WA_DeleteOnClose);
  std::string error;
  if (!frame->FormCreate(options.registryFile, error)) {
    platform::ShowErrorBox("The settings store " + options.registryFile + " cannot be used:\r\n" +
                           error);
    delete frame;
    return 1;
  }
  frame->CreateServerLogWindow();
  // A desktop logging out or Ctrl-C ends the program as its close does, without asking.
  platform::OnTerminationSignal([] {
    spdDisableClick(false);
    if (frmMain) frmMain->close();
    QApplication::quit();
  });
  frame->showMaximized();
  return app.exec();
}
