// The registry accessor over real SQLite files in a temporary folder.
#include <sys/stat.h>

#include <QTemporaryDir>
#include <QtTest>
#include <climits>

#include "platform/registry.h"
#include "support/rawdatabase.h"

using platform::Registry;
using platform::RegistryError;

namespace {

// The schema as an operator's script would create it.
constexpr char Schema[] =
    "CREATE TABLE keys (path TEXT PRIMARY KEY COLLATE NOCASE);"
    "CREATE TABLE \"values\" (key TEXT NOT NULL COLLATE NOCASE, name TEXT NOT NULL COLLATE "
    "NOCASE, type INTEGER NOT NULL, data BLOB NOT NULL, PRIMARY KEY (key, name));";

// Keeps the permission bits with setuid, setgid and sticky, and drops the file type. A path that
// cannot be examined gives 0, which matches none of the modes expected below.
mode_t ModeOf(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 ? (info.st_mode & 07777) : 0;
}

}  // namespace

// Drives Registry through its public calls and checks the outcome from outside, through
// RawDatabase queries, file bytes and file modes. The tests share one folder and one file path,
// and init() clears that file before each run, so no test depends on another's data.
class TestRegistry : public QObject {
  Q_OBJECT

 private:
  // Lives as long as the test object, and the folder is deleted with it.
  QTemporaryDir dir_;
  std::string file_;

  // Opens the shared file and makes the key current, creating it if absent, so the caller can read
  // and write values at once.
  std::unique_ptr<Registry> OpenAt(const char* key) {
    auto registry = std::make_unique<Registry>(file_);
    registry->OpenKey(key, true);
    return registry;
  }

 private slots:
  // Qt Test runs this before every test function and again before every data row. Removing a file
  // that does not exist merely returns false, which is ignored.
  void init() {
    QVERIFY(dir_.isValid());
    file_ = dir_.filePath("registry.sqlite").toStdString();
    QFile::remove(QString::fromStdString(file_));
  }

  void newFileAndFolderAreTheOwnersOnly() {
    // Neither a nor a/b exists yet, so the constructor has to make both folders before it can
    // create the file.
    const std::string nested = dir_.filePath("a/b/registry.sqlite").toStdString();
    {
      // The inner block closes the registry before the modes are read and a second connection
      // opens the file.
      Registry registry(nested);
      QCOMPARE(registry.FileName(), nested);
      registry.OpenKey("\\Software", true);
      registry.WriteString("x", "y");
    }
    QCOMPARE(ModeOf(nested), mode_t(0600));
    QCOMPARE(ModeOf(dir_.filePath("a/b").toStdString()), mode_t(0700));
    QCOMPARE(ModeOf(dir_.filePath("a").toStdString()), mode_t(0700));
    // The schema the operator scripts against.
    RawDatabase raw(nested);
    // The column order matters as well as the names, because a script may insert without naming
    // columns, as readsScriptedForms() does.
    QCOMPARE(raw.Query("SELECT group_concat(name) FROM (SELECT name FROM pragma_table_info("
                       "'values'))"),
             std::string("key,name,type,data"));
    // The leading backslash only marks an absolute path and is not stored.
    QCOMPARE(raw.Query("SELECT path FROM keys"), std::string("Software"));
  }

  void valuesSurviveReopening() {
    {
      auto registry = OpenAt("\\Software\\Tollerwyn");
      registry->WriteString("Welcome Message", "Hello\r\nthere");
      registry->WriteInteger("Maximum Users", -7);
    }
    // Taken after the writing registry has closed, so a later difference can only come from the
    // reopening.
    const QByteArray before = FileBytes(file_);
    Registry registry(file_);
    QCOMPARE(FileBytes(file_), before);  // opening changes nothing
    QVERIFY(registry.OpenKey("\\Software\\Tollerwyn", false));
    QCOMPARE(registry.ReadString("Welcome Message"), std::string("Hello\r\nthere"));
    QCOMPARE(registry.ReadInteger("Maximum Users"), -7);
  }

  // Types 1, 3 and 4 are the numbers expected in the type column for text, binary and integer.
  // Type 5 exists only in this table, to choose the boolean calls.
  void roundTrips_data() {
    QTest::addColumn<int>("type");
    QTest::addColumn<QByteArray>("value");
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("storedHex");  // the data column as stored
    QTest::newRow("text") << 1 << QByteArray("Welcome\r\nto here") << "Welcome Message"
                          << "57656C636F6D650D0A746F2068657265";
    QTest::newRow("empty text") << 1 << QByteArray() << "Log File"
                                << "";
    // Pasted into the SQL text, this name would end the string literal and start a new statement.
    // It has to come back as plain data.
    QTest::newRow("quotes in the name") << 1 << QByteArray("v") << "it's \"x\"; DROP TABLE keys; --"
                                        << "76";
    // Integers are stored as four bytes, lowest first: 511 is 0x000001FF, so FF 01 00 00.
    QTest::newRow("integer") << 4 << QByteArray::number(511) << "Log Options"
                             << "FF010000";
    // Two's complement: -2 is 0xFFFFFFFE, stored as FE FF FF FF.
    QTest::newRow("negative integer") << 4 << QByteArray::number(-2) << "n"
                                      << "FEFFFFFF";
    QTest::newRow("smallest integer") << 4 << QByteArray::number(INT32_MIN) << "n"
                                      << "00000080";
    // A boolean has no type of its own and is stored as the integer 1 or 0.
    QTest::newRow("true") << 5 << QByteArray("1") << "Enable Security"
                          << "01000000";
    QTest::newRow("false") << 5 << QByteArray("0") << "Log Append"
                           << "00000000";
    // The explicit length is needed because the data begins with a zero byte, where a plain C
    // string would end.
    QTest::newRow("binary") << 3 << QByteArray("\x00\x01\xff\x00", 4) << "anonymous"
                            << "0001FF00";
    QTest::newRow("empty binary") << 3 << QByteArray() << "b"
                                  << "";
  }
  void roundTrips() {
    QFETCH(int, type);
    QFETCH(QByteArray, value);
    QFETCH(QString, name);
    QFETCH(QString, storedHex);
    const std::string n = name.toStdString();
    auto registry = OpenAt("\\Software\\Tollerwyn\\Kelvadon");
    switch (type) {
      case 1:
        registry->WriteString(n, value.toStdString());
        QCOMPARE(registry->ReadString(n), value.toStdString());
        // The size counts the text's bytes alone, with no terminator: 16 for the first row, 0 for
        // the empty text.
        QCOMPARE(registry->GetDataSize(n), int(value.size()));
        break;
      case 3: {
        registry->WriteBinaryData(n, value.constData(), int(value.size()));
        // The buffer is larger than any binary row, so the returned count must be the size of the
        // value and not of the buffer.
        QByteArray back(16, '\x55');
        QCOMPARE(registry->ReadBinaryData(n, back.data(), int(back.size())), int(value.size()));
        QCOMPARE(back.left(value.size()), value);
        break;
      }
      case 4:
        registry->WriteInteger(n, value.toInt());
        QCOMPARE(registry->ReadInteger(n), value.toInt());
        break;
      case 5:
        registry->WriteBool(n, value == "1");
        QCOMPARE(registry->ReadBool(n), value == "1");
        // From here on the checks look at the stored type, which for a boolean is that of an
        // integer.
        type = 4;
        break;
    }
    QCOMPARE(int(registry->GetDataType(n)), type);
    QVERIFY(registry->ValueExists(n));
    RawDatabase raw(file_);
    // The query has no WHERE clause, which works because init() left an empty file and this run
    // wrote a single value.
    QCOMPARE(raw.Query("SELECT type || ':' || hex(data) || ':' || key FROM \"values\""),
             QString("%1:%2:Software\\Tollerwyn\\Kelvadon").arg(type).arg(storedHex).toStdString());
  }

  // What an operator's script may store, and older writers did.
  void readsScriptedForms() {
    auto registry = OpenAt("\\Software\\Tollerwyn\\Kelvadon");
    {
      RawDatabase raw(file_);
      // The key is in small letters and the data carries a trailing zero byte. The value must
      // still be found, and the zero must not become part of the string.
      raw.PutValue("software\\tollerwyn\\kelvadon", "Terminated", 1, QByteArray("abc\0", 4));
      // Type 2 reads as text too, and %HOME% comes back as it stands, without expansion.
      raw.PutValue("Software\\Tollerwyn\\Kelvadon", "Expandable", 2, QByteArray("%HOME%"));
      // The data here is a bare SQL number instead of the four-byte blob that WriteInteger()
      // stores.
      raw.Exec("INSERT INTO \"values\" VALUES ('Software\\Tollerwyn\\Kelvadon', 'Sql', 4, 42)");
    }
    QCOMPARE(registry->ReadString("Terminated"), std::string("abc"));
    QCOMPARE(registry->ReadString("Expandable"), std::string("%HOME%"));
    QCOMPARE(registry->ReadInteger("Sql"), 42);
  }

  void namesAndKeysCompareWithoutCase() {
    auto registry = OpenAt("\\Software\\Tollerwyn\\Kelvadon");
    registry->WriteInteger("Maximum Users", 3);
    QVERIFY(registry->OpenKey("\\SOFTWARE\\tollerwyn\\KELVADON", false));
    // The path is reported in the spelling stored when the key was created, not the one just asked
    // for.
    QCOMPARE(registry->CurrentPath(), std::string("Software\\Tollerwyn\\Kelvadon"));
    QCOMPARE(registry->ReadInteger("maximum USERS"), 3);
    registry->WriteInteger("MAXIMUM USERS", 4);  // replaces, keeping the first spelling
    QCOMPARE(registry->GetValueNames(), std::vector<std::string>{"Maximum Users"});
    QCOMPARE(registry->ReadInteger("Maximum Users"), 4);
    QVERIFY(registry->OpenKey("\\software\\TOLLERWYN\\kelvadon\\Users", true));
    RawDatabase raw(file_);
    // Software, Tollerwyn, Kelvadon and Users make four rows. A fifth would mean that a parent in
    // other letter case had been added again.
    QCOMPARE(raw.Query("SELECT count(*) FROM keys"), std::string("4"));
  }

  // A value name's letters beyond ASCII compare without case too, in every read, write
  // and deletion; the stored spelling stays. Bytes that are not UTF-8 compare by their
  // ASCII letters only.
  void valueNamesCompareWithoutCaseForEveryLetter_data() {
    QTest::addColumn<QByteArray>("stored");
    QTest::addColumn<QByteArray>("asked");
    QTest::addColumn<bool>("same");
    QTest::newRow("umlaut in capitals")
        << QByteArray("j\xc3\xb6rg") << QByteArray("J\xc3\x96RG") << true;
    QTest::newRow("umlaut in small letters")
        << QByteArray("J\xc3\x96RG") << QByteArray("j\xc3\xb6rg") << true;
    // Capital sigma is CE A3 and small sigma CF 83, so even the lead byte changes. Clearing one
    // bit per byte, as works for ASCII, cannot match them.
    QTest::newRow("Greek") << QByteArray("\xce\xa3\xce\x9f\xce\xa6\xce\x99\xce\x91")
                           << QByteArray("\xcf\x83\xce\xbf\xcf\x86\xce\xb9\xce\xb1") << true;
    // The Kelvin sign takes three bytes and K takes one, so equal names may differ in length and a
    // length check up front would be wrong. The literal is split because the e of "elvin" would
    // otherwise be read as part of the hex escape.
    QTest::newRow("Kelvin sign for an ASCII k") << QByteArray(
                                                       "\xe2\x84\xaa"
                                                       "elvin")
                                                << QByteArray("KELVIN") << true;
    QTest::newRow("another letter") << QByteArray("j\xc3\xb6rg") << QByteArray("jorg") << false;
    // A lone F6 or D6 byte is not valid UTF-8, so the two are not treated as one letter in two
    // cases and must match exactly.
    QTest::newRow("not UTF-8, other case beyond ASCII")
        << QByteArray("j\xf6rg") << QByteArray("J\xd6RG") << false;
    QTest::newRow("not UTF-8, ASCII letters")
        << QByteArray("j\xf6rg") << QByteArray("J\xf6RG") << true;
  }
  void valueNamesCompareWithoutCaseForEveryLetter() {
    QFETCH(QByteArray, stored);
    QFETCH(QByteArray, asked);
    QFETCH(bool, same);
    const std::string storedName = stored.toStdString(), askedName = asked.toStdString();
    // Asked in both orders, since the answer must not depend on which name is the stored one.
    QCOMPARE(platform::SameValueName(storedName, askedName), same);
    QCOMPARE(platform::SameValueName(askedName, storedName), same);
    auto registry = OpenAt("\\Software\\Tollerwyn\\Kelvadon\\Users");
    // A neighbour in the same key, which shows at the end that the deletion took only the matching
    // name.
    registry->WriteString("bob", "b");
    registry->WriteBinaryData(storedName, "1234", 4);
    char buffer[4] = {};
    QCOMPARE(registry->ValueExists(askedName), same);
    QCOMPARE(registry->ReadBinaryOfSize(askedName, buffer, 4), same);
    QCOMPARE(registry->ReadBinaryData(askedName, buffer, 4), same ? 4 : 0);
    // Under an equal name this replaces the first value, otherwise it adds a third one. The list
    // of names below tells the two apart.
    registry->WriteBinaryData(askedName, "5678", 4);
    const std::vector<std::string> names = registry->GetValueNames();
    if (!same) {
      // Names come in the order they were written here. The extra parentheses keep the macro from
      // splitting its arguments at the commas inside the braces.
      QCOMPARE(names, (std::vector<std::string>{"bob", storedName, askedName}));
      return;
    }
    QCOMPARE(names, (std::vector<std::string>{"bob", storedName}));
    QVERIFY(registry->ReadBinaryOfSize(storedName, buffer, 4));
    QCOMPARE(QByteArray(buffer, 4), QByteArray("5678"));
    // Deletes through the other spelling and then looks for the stored one, so a deletion that
    // compared bytes would be noticed.
    QVERIFY(registry->DeleteValue(askedName));
    QVERIFY(!registry->ValueExists(storedName));
    QCOMPARE(registry->GetValueNames(), std::vector<std::string>{"bob"});
  }

  void keyPaths() {
    Registry registry(file_);
    QCOMPARE(registry.CurrentPath(), std::string());
    // Without the create flag a missing key gives false, not an exception, and the KeyExists()
    // check after it shows that no parent was made.
    QVERIFY(!registry.OpenKey("\\Software\\Tollerwyn", false));
    QVERIFY(!registry.KeyExists("\\Software"));
    QVERIFY(registry.OpenKey("\\Software\\Tollerwyn", true));  // parents made too
    QVERIFY(registry.KeyExists("\\Software"));
    QVERIFY(registry.OpenKey("Kelvadon\\Users", true));  // relative to the current key
    QCOMPARE(registry.CurrentPath(), std::string("Software\\Tollerwyn\\Kelvadon\\Users"));
    QVERIFY(registry.KeyExists("\\Software\\Tollerwyn\\Kelvadon"));
    // A failed open leaves the current key as it was.
    QVERIFY(!registry.OpenKey("\\Nowhere", false));
    QCOMPARE(registry.CurrentPath(), std::string("Software\\Tollerwyn\\Kelvadon\\Users"));
    // A lone backslash leads to the root, which opens without the create flag although it has no
    // row in keys.
    QVERIFY(registry.OpenKey("\\", false));
    QCOMPARE(registry.CurrentPath(), std::string());
    RawDatabase raw(file_);
    QCOMPARE(raw.Query("SELECT group_concat(path, '|') FROM (SELECT path FROM keys ORDER BY path)"),
             std::string("Software|Software\\Tollerwyn|Software\\Tollerwyn\\Kelvadon|"
                         "Software\\Tollerwyn\\Kelvadon\\Users"));
  }

  void missingValues() {
    auto registry = OpenAt("\\Software");
    // Missing text reads as empty and missing binary as 0 bytes, so only ValueExists() tells them
    // from stored empty values. The integer, boolean, type and size calls throw instead.
    QCOMPARE(registry->ReadString("none"), std::string());
    char buffer[4] = {};
    QCOMPARE(registry->ReadBinaryData("none", buffer, 4), 0);
    QVERIFY(!registry->ValueExists("none"));
    QVERIFY_THROWS_EXCEPTION(RegistryError, registry->ReadInteger("none"));
    QVERIFY_THROWS_EXCEPTION(RegistryError, registry->ReadBool("none"));
    QVERIFY_THROWS_EXCEPTION(RegistryError, registry->GetDataType("none"));
    QVERIFY_THROWS_EXCEPTION(RegistryError, registry->GetDataSize("none"));
  }

  // Each row stores data that the named read must refuse, either for its type or for its length.
  void wrongTypeReadsThrow_data() {
    QTest::addColumn<int>("storedType");
    QTest::addColumn<QByteArray>("data");
    QTest::addColumn<QString>("read");
    QTest::newRow("integer as text") << 4 << QByteArray(4, '\0') << "string";
    QTest::newRow("binary as text") << 3 << QByteArray("ab") << "string";
    QTest::newRow("text as integer") << 1 << QByteArray("2") << "integer";
    QTest::newRow("text as boolean") << 1 << QByteArray("1") << "bool";
    QTest::newRow("binary as integer") << 3 << QByteArray(4, '\1') << "integer";
    // An integer must be exactly four bytes long: three are not padded, and the eight of the next
    // row are not cut.
    QTest::newRow("short integer") << 4 << QByteArray(3, '\1') << "integer";
    QTest::newRow("long integer") << 4 << QByteArray(8, '\1') << "bool";
    QTest::newRow("text as binary") << 1 << QByteArray("ab") << "binary";
    QTest::newRow("integer as binary") << 4 << QByteArray(4, '\0') << "binary";
    // Nine bytes for the eight-byte buffer of the test: the read must throw rather than return a
    // shortened value.
    QTest::newRow("binary too large") << 3 << QByteArray(9, 'x') << "binary";
  }
  void wrongTypeReadsThrow() {
    QFETCH(int, storedType);
    QFETCH(QByteArray, data);
    QFETCH(QString, read);
    auto registry = OpenAt("\\Software");
    // The temporary connection closes at the end of this statement, before the registry reads the
    // value.
    RawDatabase(file_).PutValue("Software", "v", storedType, data);
    char buffer[8];
    try {
      if (read == "string") registry->ReadString("v");
      if (read == "integer") registry->ReadInteger("v");
      if (read == "bool") registry->ReadBool("v");
      if (read == "binary") registry->ReadBinaryData("v", buffer, sizeof buffer);
      // Reached only if the chosen read returned. QFAIL records the failure and leaves the
      // function, so the handler below does not run.
      QFAIL("the read did not throw");
    } catch (const RegistryError& error) {
      // The message has to name both the file and the quoted value, so an operator can find the
      // faulty entry.
      QVERIFY2(QString(error.what()).contains(QString::fromStdString(file_)), error.what());
      QVERIFY2(QString(error.what()).contains("\"v\""), error.what());
    }
  }

  void binaryThatFitsExactly() {
    auto registry = OpenAt("\\Software");
    registry->WriteBinaryData("v", "12345678", 8);
    char buffer[8];
    // The boundary next to the "binary too large" row: eight bytes in a buffer of eight are
    // accepted.
    QCOMPARE(registry->ReadBinaryData("v", buffer, 8), 8);
    QCOMPARE(QByteArray(buffer, 8), QByteArray("12345678"));
  }

  void listAndDelete() {
    auto registry = OpenAt("\\Software\\Tollerwyn\\Kelvadon\\Users");
    registry->WriteString("anonymous", "a");
    registry->WriteString("bob", "b");
    registry->WriteString("Carol", "c");
    registry->OpenKey("\\Software\\Tollerwyn\\Kelvadon", false);
    registry->WriteString("Welcome Message", "w");  // another key's value is not listed
    // Relative to the Kelvadon key opened just above, so this returns to the key holding the three
    // names.
    registry->OpenKey("Users", false);
    QCOMPARE(registry->GetValueNames(), (std::vector<std::string>{"anonymous", "bob", "Carol"}));
    QVERIFY(registry->DeleteValue("BOB"));
    // The first call already removed the value, and deleting a missing one reports false without
    // throwing.
    QVERIFY(!registry->DeleteValue("bob"));
    QVERIFY(!registry->ValueExists("bob"));
    QCOMPARE(registry->GetValueNames(), (std::vector<std::string>{"anonymous", "Carol"}));
    registry->OpenKey("\\Software\\Tollerwyn\\Kelvadon", false);
    QCOMPARE(registry->ReadString("Welcome Message"), std::string("w"));
  }

  // The kind selects how the file is prepared, and the cause is a piece of text the error message
  // must contain.
  void refusedAtOpenAndLeftUntouched_data() {
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QString>("cause");
    QTest::newRow("garbage") << "garbage"
                             << "not a registry database";
    QTest::newRow("another schema") << "schema"
                                    << "not a registry database";
    QTest::newRow("one table missing") << "half"
                                       << "not a registry database";
    QTest::newRow("another column") << "columns"
                                    << "not a registry database";
    QTest::newRow("read-only") << "readonly"
                               << "read-only";
    QTest::newRow("locked") << "locked"
                            << "locked";
    QTest::newRow("being written") << "writing"
                                   << "locked";
  }
  void refusedAtOpenAndLeftUntouched() {
    QFETCH(QString, kind);
    QFETCH(QString, cause);
    std::unique_ptr<RawDatabase> holder;
    if (kind == "garbage") {
      QFile f(QString::fromStdString(file_));
      QVERIFY(f.open(QIODevice::WriteOnly));
      // A SQLite file starts with a fixed header text, so 3000 equal bytes cannot pass for a
      // database.
      f.write(QByteArray(3000, '\x5a'));
    } else {
      // This connection closes at the end of the block, so the file is complete and unlocked
      // before the steps below change its mode or take a lock.
      RawDatabase raw(file_);
      if (kind == "schema")
        raw.Exec("CREATE TABLE accounts (name TEXT, data BLOB); CREATE TABLE keys (path TEXT);");
      if (kind == "half") raw.Exec("CREATE TABLE keys (path TEXT PRIMARY KEY COLLATE NOCASE);");
      // Both table names are right here but the columns of the values table are not, so checking
      // for the tables alone would not be enough.
      if (kind == "columns")
        raw.Exec("CREATE TABLE keys (path TEXT); CREATE TABLE \"values\" (k, n, t, d);");
      if (kind == "readonly" || kind == "locked" || kind == "writing") raw.Exec(Schema);
      raw.Exec("INSERT INTO keys (path) VALUES ('Software') ");
    }
    if (kind == "readonly") QVERIFY(::chmod(file_.c_str(), 0400) == 0);
    if (kind == "locked") {
      // The holder outlives the block, which keeps its transaction open while the registry tries
      // to open the file.
      holder = std::make_unique<RawDatabase>(file_);
      holder->Exec("BEGIN EXCLUSIVE; INSERT INTO keys (path) VALUES ('Other');");
    }
    if (kind == "writing") {
      holder = std::make_unique<RawDatabase>(file_);
      // An immediate transaction bars other writers but, unlike the exclusive one above, still
      // lets them read at this stage. Opening must be refused all the same.
      holder->Exec("BEGIN IMMEDIATE; INSERT INTO keys (path) VALUES ('Other');");
    }
    // Taken once all preparation is done, so the comparison covers nothing but the attempt to
    // open.
    const QByteArray before = FileBytes(file_);
    try {
      Registry registry(file_);
      QFAIL("the file was opened");
    } catch (const RegistryError& error) {
      QVERIFY2(QString(error.what()).contains(QString::fromStdString(file_)), error.what());
      QVERIFY2(QString(error.what()).contains(cause), error.what());
    }
    QCOMPARE(FileBytes(file_), before);
    // Comes after the byte comparison, since ending the transaction is the holder's own work on
    // the file.
    if (holder) holder->Exec("ROLLBACK");
    ::chmod(file_.c_str(), 0600);
  }

  // A file of zero bytes counts as a new database and not as garbage, so it is filled in and can
  // be written at once.
  void existingEmptyFileGetsTheSchema() {
    QFile f(QString::fromStdString(file_));
    QVERIFY(f.open(QIODevice::WriteOnly));
    f.close();
    Registry registry(file_);
    registry.WriteInteger("x", 1);
    QCOMPARE(registry.ReadInteger("x"), 1);
  }

  void writeRefusedByAnotherProgramsLock() {
    auto registry = OpenAt("\\Software");
    registry->WriteString("kept", "old");
    RawDatabase other(file_);
    // Takes the write lock after the registry has opened the file, so here the refusal comes from
    // the single write and not from the constructor.
    other.Exec("BEGIN IMMEDIATE; INSERT INTO keys (path) VALUES ('Other');");
    QVERIFY_THROWS_EXCEPTION(RegistryError, registry->WriteString("kept", "new"));
    // Creating a key needs the write lock as well, and must throw rather than return false as for
    // a missing key.
    QVERIFY_THROWS_EXCEPTION(RegistryError, registry->OpenKey("\\New", true));
    QCOMPARE(registry->ReadString("kept"), std::string("old"));  // reading goes on
    other.Exec("ROLLBACK");
    // The same object writes again once the lock is gone, so a refused write must not leave it
    // unusable.
    registry->WriteString("kept", "new");
    QCOMPARE(registry->ReadString("kept"), std::string("new"));
  }

  void defaultFile() {
    // The variables belong to the whole process, so their values are kept here and put back at the
    // end for the tests that follow.
    const QByteArray config = qgetenv("XDG_CONFIG_HOME");
    const QByteArray home = qgetenv("HOME");
    qputenv("XDG_CONFIG_HOME", "/srv/conf");
    QCOMPARE(Registry::DefaultFile(), std::string("/srv/conf/kelvadon/registry.sqlite"));
    // With this variable unset, the path is built from HOME and .config instead.
    qunsetenv("XDG_CONFIG_HOME");
    qputenv("HOME", "/home/op");
    QCOMPARE(Registry::DefaultFile(), std::string("/home/op/.config/kelvadon/registry.sqlite"));
    // A null array means the variable was not set at all, which differs from set but empty, so it
    // is removed again rather than set to nothing.
    if (config.isNull())
      qunsetenv("XDG_CONFIG_HOME");
    else
      qputenv("XDG_CONFIG_HOME", config);
    qputenv("HOME", home);
  }
};

// Runs the tests with a core application only, so no display is needed.
QTEST_GUILESS_MAIN(TestRegistry)
#include "tst_registry.moc"
