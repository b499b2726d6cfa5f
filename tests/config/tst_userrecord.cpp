// The 624-byte User record and the accounts stored under the users key.
#include <QTemporaryDir>
#include <QtTest>
#include <cstring>

#include "config/settings.h"
#include "config/userrecord.h"
#include "platform/password.h"
#include "platform/registry.h"
#include "support/rawdatabase.h"

namespace {

// Encodes the record and copies the result into a QByteArray, so the bytes outlive the local
// vector and can be sliced and compared by offset.
QByteArray Bytes(const TUser& user) {
  const std::vector<uint8_t> bytes = EncodeUserRecord(user);
  return QByteArray(reinterpret_cast<const char*>(bytes.data()), qsizetype(bytes.size()));
}

// The caller checks the size first, since no bound is tested here. AllZero(bytes, 9, 51) reads
// bytes 9 to 50.
bool AllZero(const QByteArray& bytes, int from, int to) {  // [from, to)
  for (int i = from; i < to; ++i)
    if (bytes[i] != 0) return false;
  return true;
}

}  // namespace

// Checks the record on three levels: the flag constants, the encoded bytes at fixed offsets, and
// the accounts kept in a registry file. The offsets tested are UserId at 0, Password at 51,
// HomeDir at 102, Flags at 616 and HomeDrive at 620. dir_ serves the whole run, while init() gives
// each test function, and each data row, an empty registry file.
class TestUserRecord : public QObject {
  Q_OBJECT

 private:
  QTemporaryDir dir_;
  std::unique_ptr<platform::Registry> registry_;

 private slots:
  void init() {
    QVERIFY(dir_.isValid());
    const QString file = dir_.filePath("registry.sqlite");
    QFile::remove(file);
    registry_ = std::make_unique<platform::Registry>(file.toStdString());
  }
  // Lets go of the registry before the next init() removes its file.
  void cleanup() { registry_.reset(); }

  void flagValues() {
    const uint32_t flags[] = {AllowAnyPass,  DisableUser,    HomeRoot,        ShowReadOnly,
                              ShowHidden,    ShowSystem,     ShowDirectories, AllowUpload,
                              AllowDownload, AllowFileMaint, AllowDirMaint,   AppendLog,
                              ManualAuth};
    // Stored records hold these bits as numbers, so a constant that moved would change what
    // existing accounts may do. The last one, ManualAuth, is bit 12 or 4096.
    for (int bit = 0; bit < 13; ++bit) QCOMPARE(flags[bit], 1u << bit);
    QCOMPARE(NewAccountFlags, ShowReadOnly | ShowHidden | ShowSystem | ShowDirectories |
                                  AllowUpload | AllowDownload | AllowFileMaint | AllowDirMaint);
    // The default account lists and downloads inside drive C's root, and nothing more.
    QCOMPARE(DefaultAccountFlags, AllowAnyPass | HomeRoot | ShowReadOnly | ShowHidden | ShowSystem |
                                      ShowDirectories | AllowDownload);
  }

  void defaultAccountBytes() {
    const QByteArray bytes = Bytes(DefaultAccountRecord());
    QCOMPARE(bytes.size(), 624);
    QCOMPARE(bytes.left(10), QByteArray("anonymous\0", 10));
    QVERIFY(AllZero(bytes, 9, 51));
    // The hash takes 48 of the field's 51 bytes, 51 to 98, which leaves bytes 99 to 101 as zeros.
    const std::string hash(bytes.constData() + 51, 48);
    QVERIFY(platform::IsPasswordHash(hash));
    QVERIFY(platform::VerifyPassword(DefaultAnonymousPassword, hash));
    QCOMPARE(std::strlen(DefaultAnonymousPassword), size_t(9));
    QVERIFY(AllZero(bytes, 99, 102));
    QCOMPARE(bytes[102], '\\');
    QVERIFY(AllZero(bytes, 103, 616));  // rest of HomeDir, empty LogFile, reserved
    // Flags are stored low byte first: 0x17d is 381, the sum 1 + 4 + 8 + 16 + 32 + 64 + 256 of the
    // seven default flags.
    QCOMPARE(bytes.mid(616, 4), QByteArray("\x7d\x01\x00\x00", 4));  // 381
    QCOMPARE(bytes[620], 'C');
    QVERIFY(AllZero(bytes, 621, 624));
  }

  void newAccountTemplate() {
    const TUser user = NewAccountRecord("Bob");
    QCOMPARE(FieldText(user.UserId), std::string("Bob"));
    QVERIFY(platform::IsPasswordHash(FieldText(user.Password)));
    QVERIFY(platform::VerifyPassword("Bob", FieldText(user.Password)));
    // Passwords are case-sensitive, although account names are looked up without regard to case.
    QVERIFY(!platform::VerifyPassword("bob", FieldText(user.Password)));
    QCOMPARE(FieldText(user.HomeDir), std::string("\\"));
    QCOMPARE(FieldText(user.LogFile), std::string());
    QCOMPARE(user.HomeDrive, 'C');
    // 2040 is bits 3 to 10 set, 8 + 16 + 32 + 64 + 128 + 256 + 512 + 1024, which is
    // NewAccountFlags.
    QCOMPARE(user.Flags, uint32_t(2040));
  }

  // Whatever the record holds in memory, the stored bytes have zeros after every
  // terminator and in the reserved bytes, and every text leaves room for its terminator.
  void encodingCleansAndCuts() {
    TUser user;
    std::memset(&user, 0x5a, sizeof user);  // junk everywhere
    std::memcpy(user.UserId, "joe\0junk", 8);
    std::memcpy(user.HomeDir, "\\ftp\\\0junk", 10);
    user.LogFile[0] = 0;
    // Password is full: 51 letters, no terminator.
    user.Flags = 0x01020304;
    user.HomeDrive = 'D';
    const QByteArray bytes = Bytes(user);
    QCOMPARE(bytes.size(), 624);
    QCOMPARE(bytes.left(3), QByteArray("joe"));
    QVERIFY(AllZero(bytes, 3, 51));
    // The 51 letters are cut to 50, in bytes 51 to 100, so that byte 101 can hold the terminator.
    QCOMPARE(bytes.mid(51, 50), QByteArray(50, 0x5a));
    QCOMPARE(bytes[101], '\0');
    QCOMPARE(bytes.mid(102, 5), QByteArray("\\ftp\\"));
    QVERIFY(AllZero(bytes, 107, 616));
    // Four different byte values make the order visible: 0x01020304 is stored as 04 03 02 01.
    QCOMPARE(bytes.mid(616, 4), QByteArray("\x04\x03\x02\x01", 4));
    QCOMPARE(bytes[620], 'D');
    QVERIFY(AllZero(bytes, 621, 624));
  }

  void setFieldTextCuts() {
    TUser user = EmptyUserRecord();
    SetFieldText(user.UserId, std::string(60, 'n'));
    SetFieldText(user.HomeDir, std::string(300, 'h'));
    QCOMPARE(FieldText(user.UserId), std::string(50, 'n'));
    QCOMPARE(FieldText(user.HomeDir), std::string(255, 'h'));
    QCOMPARE(user.UserId[50], '\0');
    // A new account's name is cut in the same way, so an overlong name loses its end without any
    // error.
    QCOMPARE(FieldText(NewAccountRecord(std::string(60, 'n')).UserId), std::string(50, 'n'));
  }

  void decodingIgnoresWhatFollowsTerminators() {
    QByteArray bytes = Bytes(NewAccountRecord("carol"));
    bytes.replace(6, 4, "junk");  // after "carol\0"
    bytes[614] = '\x7f';          // reserved
    TUser user = EmptyUserRecord();
    QVERIFY(DecodeUserRecord(reinterpret_cast<const uint8_t*>(bytes.constData()), 624, user));
    QCOMPARE(FieldText(user.UserId), std::string("carol"));
    QCOMPARE(user.Flags, uint32_t(2040));
    QCOMPARE(user.HomeDrive, 'C');
    QVERIFY(platform::VerifyPassword("carol", FieldText(user.Password)));
    // Decoding must clear the field behind the text as well; the planted "junk" may not reach the
    // record in memory.
    for (size_t i = 5; i < sizeof user.UserId; ++i) QCOMPARE(user.UserId[i], '\0');
    // One byte short of 624 is refused outright, with no attempt at a partial decode.
    QVERIFY(!DecodeUserRecord(reinterpret_cast<const uint8_t*>(bytes.constData()), 623, user));
  }

  void accountsInTheRegistry() {
    TUser user = EmptyUserRecord();
    QVERIFY(!LookUpUser(*registry_, "anonymous", user));
    QVERIFY(registry_->KeyExists(UsersKey));  // the look-up made the key
    WriteDefaultAccount(*registry_);
    CreateUser(*registry_, "Bob");
    // Plain byte order would put "Bob" before "anonymous", because capitals sort first.
    QCOMPARE(ListUsers(*registry_), (std::vector<std::string>{"anonymous", "Bob"}));

    QVERIFY(LookUpUser(*registry_, "ANONYMOUS", user));
    QCOMPARE(FieldText(user.UserId), std::string("anonymous"));
    QCOMPARE(user.Flags, DefaultAccountFlags);

    QVERIFY(LookUpUser(*registry_, "bob", user));
    QVERIFY(platform::VerifyPassword("Bob", FieldText(user.Password)));
    user.Flags = AllowDownload;
    SetFieldText(user.HomeDir, "\\pub\\");
    user.HomeDrive = 'D';
    UpdateUser(*registry_, "Bob", user);
    TUser back = EmptyUserRecord();
    QVERIFY(LookUpUser(*registry_, "Bob", back));
    // The encoded forms are compared, so leftovers behind a terminator in memory cannot make equal
    // accounts differ.
    QCOMPARE(Bytes(back), Bytes(user));

    // Writing the default account again resets it and leaves Bob alone.
    TUser anonymous = DefaultAccountRecord();
    anonymous.Flags = 0;
    UpdateUser(*registry_, "anonymous", anonymous);
    WriteDefaultAccount(*registry_);
    QVERIFY(LookUpUser(*registry_, "anonymous", back));
    QCOMPARE(back.Flags, DefaultAccountFlags);
    QVERIFY(LookUpUser(*registry_, "Bob", back));
    QCOMPARE(Bytes(back), Bytes(user));

    DeleteUser(*registry_, "BOB");
    QVERIFY(!LookUpUser(*registry_, "Bob", back));
    QCOMPARE(ListUsers(*registry_), std::vector<std::string>{"anonymous"});
  }

  void notAnAccount_data() {
    QTest::addColumn<int>("type");
    QTest::addColumn<int>("size");
    QTest::newRow("text") << 1 << 624;
    QTest::newRow("integer") << 4 << 4;
    QTest::newRow("binary, one byte short") << 3 << 623;
    QTest::newRow("binary, one byte long") << 3 << 625;
    QTest::newRow("empty binary") << 3 << 0;
  }
  void notAnAccount() {
    QFETCH(int, type);
    QFETCH(int, size);
    // Makes the users key first, so that the look-up below fails because of the value and not
    // because the key is missing.
    registry_->OpenKey(UsersKey, true);
    {
      // The block closes this second connection to the file before the registry reads it.
      RawDatabase raw(registry_->FileName());
      raw.PutValue("Software\\Tollerwyn\\Kelvadon\\Users", "mallory", type, QByteArray(size, 'm'));
    }
    TUser user = NewAccountRecord("unchanged");
    const QByteArray before = Bytes(user);
    QVERIFY(!LookUpUser(*registry_, "mallory", user));
    // A failed look-up must leave the caller's name alone; the comparison covers just the 51 bytes
    // of UserId.
    QCOMPARE(Bytes(user).mid(0, 51), before.mid(0, 51));
  }
};

QTEST_GUILESS_MAIN(TestUserRecord)
#include "tst_userrecord.moc"
