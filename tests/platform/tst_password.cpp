// Salted password hashes and the clear-text fallback of older records.
#include <QtTest>

#include "platform/password.h"

using platform::HashPassword;
using platform::IsPasswordHash;
using platform::VerifyPassword;

// Runs the hashing calls against hashes made on the spot, hashes with known salts and fields that
// are not hashes at all. Qt Test calls each private slot as a test, and a slot ending in _data
// fills the rows for the slot of the same name, which then runs once per row.
class TestPassword : public QObject {
  Q_OBJECT

 private slots:
  void hashForm() {
    const std::string hash = HashPassword("Secret!");
    // Three characters of prefix, 12 of salt, one separator and 32 of hash: 3 + 12 + 1 + 32 = 48.
    QCOMPARE(hash.size(), size_t(48));
    QCOMPARE(hash.substr(0, 3), std::string("$p$"));
    QCOMPARE(hash[15], '$');
    QVERIFY(QRegularExpression("^\\$p\\$[A-Za-z0-9+/]{12}\\$[A-Za-z0-9+/]{32}$")
                .match(QString::fromStdString(hash))
                .hasMatch());
    QVERIFY(IsPasswordHash(hash));
    QVERIFY(VerifyPassword("Secret!", hash));
    QVERIFY(!VerifyPassword("secret!", hash));
    QVERIFY(!VerifyPassword("", hash));
    // The stored text must not work as its own password, so a field of the hash form may never
    // reach the byte-for-byte comparison.
    QVERIFY(!VerifyPassword(hash, hash));
    // A fresh salt each time.
    const std::string again = HashPassword("Secret!");
    QVERIFY(again != hash);
    QVERIFY(again.substr(3, 12) != hash.substr(3, 12));
    QVERIFY(VerifyPassword("Secret!", again));
  }

  // Hashes made by another PBKDF2-HMAC-SHA256 (20000 iterations, 24 bytes) from known
  // salts: the construction, the alphabet and the iteration count all have to match.
  void knownHashes_data() {
    QTest::addColumn<QByteArray>("password");
    QTest::addColumn<QByteArray>("stored");
    QTest::newRow("salt 01..09") << QByteArray("Secret!")
                                 << QByteArray("$p$AQIDBAUGBwgJ$kRuGjSYd7Va0LfnRJZfMz85h0fD5YMIV");
    // At six bits a character, the 12 salt characters carry 9 bytes and the 32 hash characters
    // carry 24, so neither part needs padding.
    QTest::newRow("empty, + and / in the salt")
        << QByteArray("") << QByteArray("$p$+/+/+/+/+/+/$W5+BOETjvOxchaHb9ws0wp6l3yGd9Qoj");
  }
  void knownHashes() {
    QFETCH(QByteArray, password);
    QFETCH(QByteArray, stored);
    QVERIFY(IsPasswordHash(stored.toStdString()));
    QVERIFY(VerifyPassword(password.toStdString(), stored.toStdString()));
    QVERIFY(!VerifyPassword(password.toStdString() + "x", stored.toStdString()));
    QByteArray altered = stored;
    // Index 47 is the last hash character. The replacement stays inside the alphabet, so the field
    // keeps the hash form and is refused for its value, not its shape.
    altered[47] = altered[47] == 'A' ? 'B' : 'A';
    QVERIFY(!VerifyPassword(password.toStdString(), altered.toStdString()));
  }

  // A field not of the hash form is an older clear text, compared byte for byte.
  void clearTextFallback_data() {
    QTest::addColumn<QByteArray>("password");
    QTest::addColumn<QByteArray>("stored");
    QTest::addColumn<bool>("accepted");
    QTest::newRow("same") << QByteArray("guest") << QByteArray("guest") << true;
    QTest::newRow("case differs") << QByteArray("Guest") << QByteArray("guest") << false;
    QTest::newRow("prefix only") << QByteArray("gue") << QByteArray("guest") << false;
    QTest::newRow("both empty") << QByteArray("") << QByteArray("") << true;
    // At 47 characters the field is no hash, so the same text given as password is accepted.
    QTest::newRow("one character short of a hash")
        << QByteArray("$p$AQIDBAUGBwgJ$kRuGjSYd7Va0LfnRJZfMz85h0fD5YMI")
        << QByteArray("$p$AQIDBAUGBwgJ$kRuGjSYd7Va0LfnRJZfMz85h0fD5YMI") << true;
    QTest::newRow("outside the alphabet")
        << QByteArray("$p$AQIDBAUGBwg*$kRuGjSYd7Va0LfnRJZfMz85h0fD5YMIV")
        << QByteArray("$p$AQIDBAUGBwg*$kRuGjSYd7Va0LfnRJZfMz85h0fD5YMIV") << true;
    QTest::newRow("another prefix")
        << QByteArray("$q$AQIDBAUGBwgJ$kRuGjSYd7Va0LfnRJZfMz85h0fD5YMIV")
        << QByteArray("$q$AQIDBAUGBwgJ$kRuGjSYd7Va0LfnRJZfMz85h0fD5YMIV") << true;
  }
  void clearTextFallback() {
    QFETCH(QByteArray, password);
    QFETCH(QByteArray, stored);
    QFETCH(bool, accepted);
    QVERIFY(!IsPasswordHash(stored.toStdString()));
    QCOMPARE(VerifyPassword(password.toStdString(), stored.toStdString()), accepted);
  }
};

QTEST_GUILESS_MAIN(TestPassword)
#include "tst_password.moc"
