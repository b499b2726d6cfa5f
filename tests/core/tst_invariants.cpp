// The checks of the connection table's invariants, in the builds that make them: a
// table broken on purpose ends the program at the check, saying which invariant broke.
// Each case breaks one in a child run of this test program, which must not survive it.
#include <QProcess>
#include <QtTest>
#include <cstdlib>
#include <memory>

#include "core/checks.h"
#include "core/headless.h"
#include "core/state.h"

namespace {

constexpr char BreakVariable[] = "KELVADON_BREAK_INVARIANT";

// A slot in use as the accept leaves it: its control socket (a number: nothing here is
// sent), its window, and both counted.
Connection& InUse(int slot, SOCKET control) {
  static HeadlessConsole console(HeadlessConsole::Quiet);
  Connection& c = TakeSlot(slot);
  c.ControlSocket = control;
  c.ConnWindow = console.CreateConnectionView();
  ++Server.UserCount;
  ++Server.SocketCount;
  return c;
}

// Breaks the invariant that `name` names, then checks the table.
void Break(const QByteArray& name) {
  ResetServerState();
  if (name == "free slot with a data socket") {
    Connections[3].Data.ListenerMade(40);
    ++Server.SocketCount;
  } else if (name == "free slot with a window") {
    Connection& c = InUse(3, 40);
    c.ControlSocket = 0;  // freed without its release
    --Server.SocketCount;
  } else if (name == "user count") {
    InUse(1, 40);
    ++Server.UserCount;
  } else if (name == "socket held twice") {
    InUse(1, 40);
    InUse(2, 41).Data.ListenerMade(40);
    ++Server.SocketCount;
  } else if (name == "socket count") {
    InUse(1, 40).Data.ListenerMade(41);
  } else if (name == "socket put over another") {
    Connection& c = InUse(1, 40);
    c.Data.ListenerMade(41);
    c.Data.ListenerMade(42);
  } else if (name == "ready without a connection") {
    InUse(1, 40).Data.WriteReady();
  }
  CheckConnectionTable("in the test");
}

}  // namespace

class TestInvariants : public QObject {
  Q_OBJECT

 private slots:
  void aBrokenTableEndsTheProgram_data() {
    QTest::addColumn<QString>("message");
    QTest::newRow("free slot with a data socket")
        << "in the test: slot 3 is free but holds a data socket";
    QTest::newRow("free slot with a window") << "in the test: slot 3 is free but holds a window";
    QTest::newRow("user count") << "in the test: UserCount 2 but 1 slots with a window";
    QTest::newRow("socket held twice") << "in the test: socket 40 is held twice";
    QTest::newRow("socket count") << "in the test: SocketCount 1 but 2 sockets held";
    QTest::newRow("socket put over another")
        << "in a data channel: a server socket is already held";
    QTest::newRow("ready without a connection")
        << "in a data channel: server socket 0, accepted 0, active, ready";
  }
  void aBrokenTableEndsTheProgram() {
    QFETCH(QString, message);
    if (!InvariantChecks) QSKIP("this build makes no invariant checks");
    QProcess child;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(BreakVariable, QString::fromLatin1(QTest::currentDataTag()));
    // The sanitizers' own report of the abort is not what is looked for.
    environment.insert("ASAN_OPTIONS", "detect_leaks=0:handle_abort=0");
    child.setProcessEnvironment(environment);
    child.start(QCoreApplication::applicationFilePath(), {});
    QVERIFY(child.waitForFinished(30000));
    const QString errors = QString::fromLocal8Bit(child.readAllStandardError());
    QCOMPARE(child.exitStatus(), QProcess::CrashExit);
    QVERIFY2(errors.contains("Kelvadon: invariant broken " + message), qPrintable(errors));
  }

  // The table as the program starts, and as every release leaves it, holds.
  void aSoundTableHolds() {
    ResetServerState();
    InUse(1, 40).Data.ListenerMade(41);
    ++Server.SocketCount;
    CheckConnectionTable("in the test");
    ResetServerState();
  }
};

int main(int argc, char** argv) {
  if (const char* name = std::getenv(BreakVariable)) {
    Break(name);
    return 0;  // the check let it pass
  }
  QCoreApplication application(argc, argv);
  TestInvariants test;
  return QTest::qExec(&test, argc, argv);
}

#include "tst_invariants.moc"
