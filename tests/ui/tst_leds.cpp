// The LED digit: its pixels, its value rules, chains, counting with carry, and the two
// counters of the main window.
#include <QLabel>
#include <QSignalSpy>
#include <QtTest>
#include <algorithm>
#include <memory>
#include <tuple>
#include <utility>
#include <vector>

#include "core/state.h"
#include "support/loopback.h"
#include "support/paintcounter.h"
#include "support/serverfixture.h"
#include "ui/Leds.h"
#include "ui/main.h"

namespace {

// Render fills the image with this colour before the digit paints. No test expects it as a
// background, segment or ghost colour, so a pixel that the paint leaves out shows up in Difference
// as a mismatch instead of passing by chance.
const QColor kMagenta(255, 0, 255);  // what the control leaves unpainted

// The digit's own drawing, with nothing underneath.
QImage Render(TLEDDigit& digit) {
  // A QImage starts with a device pixel ratio of 1, so one image pixel stands for one widget
  // coordinate even on a scaled display, and the pixel pictures below can be indexed directly.
  QImage image(digit.size(), QImage::Format_RGB32);
  image.fill(kMagenta);
  // The empty RenderFlags leave out DrawWindowBackground and DrawChildren. With the background
  // flag Qt could fill the image itself and hide a pixel that the digit forgot. This also works on
  // a digit that was never shown, and it sends the digit a paint event of its own, which matters
  // to the tests that count paints.
  digit.render(&image, QPoint(), QRegion(), QWidget::RenderFlags());
  return image;
}

QString Hex(QRgb pixel) { return QColor(pixel).name(); }

// The first pixel that is not the colour `expected` (x, y) gives it, or empty.
QString Difference(const QImage& image, const std::function<QColor(int, int)>& expected) {
  // The scan goes row by row and stops at the first mismatch, so a failure names the topmost wrong
  // pixel, and the leftmost in that row. Both sides are opaque QRgb values: Format_RGB32 reads
  // back with full alpha and QColor::rgb() sets it, so comparing the whole number compares just
  // the colours.
  for (int y = 0; y < image.height(); ++y)
    for (int x = 0; x < image.width(); ++x) {
      const QRgb want = expected(x, y).rgb();
      if (image.pixel(x, y) != want)
        return QStringLiteral("pixel (%1, %2) is %3, expected %4")
            .arg(x)
            .arg(y)
            .arg(Hex(image.pixel(x, y)), Hex(want));
    }
  return {};
}

// A fresh digit of `size` with segment width `width` showing `shown` (a digit, or a
// blank for ' '), as the reference for what a digit must look like.
QImage Showing(char shown, QSize size = QSize(25, 37), int width = 2) {
  // The reference comes from the same control with its default colours, so comparing with it
  // proves that two digits look alike. That the look itself is right is proved by segmentPixels,
  // which compares with the drawn pictures.
  TLEDDigit digit;
  digit.resize(size);
  // The automatic width must be off before the width is set, or the drawing would replace `width`
  // with the one worked out from the size.
  digit.SetAutoSize(false);
  digit.SetSegmentWidth(static_cast<uint8_t>(width));
  // A fresh digit has Value 0, so BlankWhenZero alone is enough to blank it. Any other character
  // must be '0' to '9', because the subtraction turns it into the Value: '7' gives 7.
  if (shown == ' ')
    digit.SetBlankWhenZero(true);
  else
    digit.SetValue(shown - '0');
  return Render(digit);
}

// Each pixel of the seven segments, named a top, b upper right, c lower right, d bottom,
// e lower left, f upper left, g middle, worked out by hand from the line rules.
const QStringList kArt25x37 = {
    ".........................",  //
    ".........................",  //
    ".........................",  //
    "...aaaaaaaaaaaaaaaaaaa...",  // 3
    "....aaaaaaaaaaaaaaaaa....",  //
    "..f...................b..",  // 5
    "..ff.................bb..",  //
    "..ff.................bb..",  //
    "..ff.................bb..",  //
    "..ff.................bb..",  //
    "..ff.................bb..",  // 10
    "..ff.................bb..",  //
    "..ff.................bb..",  //
    "..ff.................bb..",  //
    "..ff.................bb..",  //
    "..ff.................bb..",  // 15
    "..ff.................bb..",  //
    "...f.................b...",  //
    "......ggggggggggggg......",  //
    "...e.ggggggggggggggg.c...",  //
    "..ee.................cc..",  // 20
    "..ee.................cc..",  //
    "..ee.................cc..",  //
    "..ee.................cc..",  //
    "..ee.................cc..",  //
    "..ee.................cc..",  // 25
    "..ee.................cc..",  //
    "..ee.................cc..",  //
    "..ee.................cc..",  //
    "..ee.................cc..",  //
    "..ee.................cc..",  // 30
    "..e...................c..",  //
    "....ddddddddddddddddd....",  //
    "...ddddddddddddddddddd...",  //
    ".........................",  //
    ".........................",  // 35
    ".........................",  //
};

// The same seven segments at 13 by 21, where the automatic segment width is 1. Rows are y and
// columns are x, so the picture needs exactly 21 strings of 13 characters; a missing one would
// make the lookup in segmentPixels run past the end.
const QStringList kArt13x21 = {
    ".............",  //
    ".............",  //
    ".............",  //
    "...aaaaaaa...",  // 3
    ".............",  //
    "..f.......b..",  // 5
    "..f.......b..",  //
    "..f.......b..",  //
    "..f.......b..",  //
    "..f.......b..",  //
    ".............",  // 10
    "..e.ggggg.c..",  //
    "..e.......c..",  //
    "..e.......c..",  //
    "..e.......c..",  //
    "..e.......c..",  // 15
    ".............",  //
    "...ddddddd...",  //
    ".............",  //
    ".............",  //
    ".............",  // 20
};

// The segments each character lights, in the letters of the pictures above.
const std::pair<char, const char*> kLitSegments[] = {
    {'0', "abcdef"}, {'1', "bc"},      {'2', "abdeg"}, {'3', "abcdg"},   {'4', "bcfg"},
    {'5', "acdfg"},  {'6', "acdefg"},  {'7', "abc"},   {'8', "abcdefg"}, {'9', "abcdfg"},
    {'A', "abcefg"}, {'B', "abcdefg"}, {'C', "adef"},  {'D', "abcdef"},  {'E', "adefg"},
    {'F', "aefg"},   {'G', "acdef"},   {'H', "bcefg"}, {'I', "bc"},      {'J', "bcde"},
    {'L', "def"},    {'O', "abcdef"},  {'P', "abefg"}, {'S', "acdfg"},   {'U', "bcdef"},
    {'b', "cdefg"},  {'c', "deg"},     {'d', "bcdeg"}, {'h', "cefg"},    {'i', "c"},
    {'l', "bc"},     {'n', "ceg"},     {'o', "cdeg"},  {'r', "eg"},      {'u', "cde"},
};

// Three digits, units on the right, each connected to its left neighbour.
struct Chain {
  // The links run from right to left: units to tens, tens to hundreds. The hundreds digit has no
  // neighbour, so a carry or a cascaded number ends there, and CascadeValue would have nothing to
  // act on.
  explicit Chain(bool cascade) {
    units.SetForwardConnect(&tens);
    tens.SetForwardConnect(&hundreds);
    units.SetCascadeValue(cascade);
    tens.SetCascadeValue(cascade);
  }
  // Places count from the left, 0 for hundreds to 2 for units, so that a place is also the index
  // into the three-character texts of the test rows.
  TLEDDigit* At(int place) { return place == 0 ? &hundreds : place == 1 ? &tens : &units; }
  // Gives the stored values and not what is displayed: a suppressed leading zero still reads as 0
  // here, so 47 reads "047" even where the hundreds digit looks blank.
  QString Values() {
    QString text;
    for (int place = 0; place < 3; ++place) text += QString::number(At(place)->Value());
    return text;
  }
  // Members are destroyed in reverse order, so units goes before tens and tens before hundreds. A
  // digit is therefore gone before the neighbour it points to.
  TLEDDigit hundreds, tens, units;
};

}  // namespace

// A slot whose name ends in _data fills a table, and Qt Test runs the slot of the same name once
// for each row. The tests build their digits as locals, so no digit carries state from one row to
// the next.
class TestLeds : public QObject {
  Q_OBJECT

 private slots:
  // Other tests build on these defaults. Showing needs the size of 25 by 37 and Value 0, the
  // pictures need the width of 2, and the expected colours of the rows without own colours are the
  // ones checked here.
  void startsAsTheDefaultDigit() {
    TLEDDigit digit;
    QCOMPARE(digit.size(), QSize(25, 37));
    QVERIFY(digit.AutoSize());
    QCOMPARE(digit.SegmentWidth(), uint8_t(2));
    QVERIFY(!digit.CascadeValue());
    QCOMPARE(digit.Value(), 0);
    QCOMPARE(digit.CharValue(), char(0));
    QCOMPARE(digit.MinValue(), uint8_t(0));
    QCOMPARE(digit.MaxValue(), uint8_t(9));
    QVERIFY(!digit.BlankWhenZero());
    QVERIFY(!digit.SuppressLeadingZeros());
    QCOMPARE(digit.BackColor(), QColor(0, 0, 0));
    QCOMPARE(digit.SegmentColor(), QColor(255, 255, 0));
    QCOMPARE(digit.GhostColor(), QColor(0, 128, 0));
    QCOMPARE(digit.LEDDisplayType(), dtDigit);
    QVERIFY(digit.ForwardConnect() == nullptr);
  }

  // Every pixel: the background, the lit segments and the ghosts where the line rules
  // put them, and nothing else.
  void segmentPixels_data() {
    QTest::addColumn<QSize>("size");
    QTest::addColumn<int>("type");
    QTest::addColumn<int>("value");  // Value for dtDigit, CharValue for dtChar
    QTest::addColumn<bool>("blankWhenZero");
    QTest::addColumn<bool>("ownColours");
    // `lit` holds the letters of the segments expected in SegmentColor. A segment not named in it
    // is expected in GhostColor, so an empty text means seven ghosts and not an empty picture.
    QTest::addColumn<QString>("lit");
    QTest::addColumn<int>("segmentWidth");  // after the drawing
    const QSize big(25, 37), small(13, 21);
    QTest::newRow("8") << big << int(dtDigit) << 8 << false << false << "abcdefg" << 2;
    QTest::newRow("8, own colours") << big << int(dtDigit) << 8 << false << true << "abcdefg" << 2;
    QTest::newRow("1") << big << int(dtDigit) << 1 << false << false << "bc" << 2;
    QTest::newRow("7, own colours") << big << int(dtDigit) << 7 << false << true << "abc" << 2;
    QTest::newRow("0") << big << int(dtDigit) << 0 << false << false << "abcdef" << 2;
    // With BlankWhenZero the zero lights nothing, but its ghosts stay: even the six segments that
    // a plain 0 lights must then have the ghost colour.
    QTest::newRow("0 blank") << big << int(dtDigit) << 0 << true << true << "" << 2;
    QTest::newRow("e shows E") << big << int(dtChar) << int('e') << false << false << "adefg" << 2;
    QTest::newRow("o") << big << int(dtChar) << int('o') << false << false << "cdeg" << 2;
    QTest::newRow("h stays small")
        << big << int(dtChar) << int('h') << false << false << "cefg" << 2;
    QTest::newRow("H") << big << int(dtChar) << int('H') << false << false << "bcefg" << 2;
    QTest::newRow("p shows P") << big << int(dtChar) << int('p') << false << false << "abefg" << 2;
    QTest::newRow("code 0") << big << int(dtChar) << 0 << false << false << "" << 2;
    QTest::newRow("x, no such character")
        << big << int(dtChar) << int('x') << false << false << "" << 2;
    QTest::newRow("8 at 13 x 21") << small << int(dtDigit) << 8 << false << false << "abcdefg" << 1;
    QTest::newRow("4 at 13 x 21") << small << int(dtDigit) << 4 << false << true << "bcfg" << 1;
    // Every character the digit lights segments for, as Value (the digits) and as
    // CharValue; the seven letters stored as capitals look like their capitals.
    for (const auto& [shown, segments] : kLitSegments) {
      // The characters '0' to '9' get two rows, one through Value and one through CharValue, since
      // the two ways in must light the same segments. The letters can come through CharValue
      // alone.
      if (shown >= '0' && shown <= '9')
        QTest::addRow("Value %c", shown)
            << big << int(dtDigit) << shown - '0' << false << false << segments << 2;
      QTest::addRow("CharValue '%c'", shown)
          << big << int(dtChar) << int(shown) << false << false << segments << 2;
    }
    // These five have no small form in kLitSegments, so the row borrows the segments of the
    // capital. The other two of the seven letters, e and p, have rows of their own above.
    for (const char lower : {'a', 'f', 'g', 'j', 's'}) {
      const char upper = static_cast<char>(lower - 'a' + 'A');
      // The result is used without a check against the end, which holds as long as A, F, G, J and
      // S stay in kLitSegments. Another letter in this loop needs its capital in the table too.
      const auto found = std::find_if(std::begin(kLitSegments), std::end(kLitSegments),
                                      [&](const auto& entry) { return entry.first == upper; });
      QTest::addRow("CharValue '%c' shows %c", lower, upper)
          << big << int(dtChar) << int(lower) << false << false << found->second << 2;
    }
    QTest::newRow("CharValue blank") << big << int(dtChar) << int(' ') << false << false << "" << 2;
  }
  void segmentPixels() {
    QFETCH(QSize, size);
    QFETCH(int, type);
    QFETCH(int, value);
    QFETCH(bool, blankWhenZero);
    QFETCH(bool, ownColours);
    QFETCH(QString, lit);
    QFETCH(int, segmentWidth);
    TLEDDigit digit;
    digit.resize(size);
    if (ownColours) {
      digit.SetBackColor(QColor(0, 0, 80));
      digit.SetSegmentColor(QColor(255, 40, 40));
      digit.SetGhostColor(QColor(60, 60, 60));
    }
    // One `value` column serves both types, so the type decides whether the number goes in as a
    // character code or as a figure.
    digit.SetLEDDisplayType(static_cast<TLEDDisplayType>(type));
    if (type == dtChar)
      digit.SetCharValue(static_cast<char>(value));
    else
      digit.SetValue(value);
    digit.SetBlankWhenZero(blankWhenZero);
    const QImage image = Render(digit);
    // The width is compared after Render because the table gives the width that holds once the
    // digit has been drawn, when the automatic width has been taken from the size.
    QCOMPARE(int(digit.SegmentWidth()), segmentWidth);
    // Any size but 25 by 37 falls to the small picture, so a row with a third size would need a
    // picture of its own and a choice here.
    const QStringList& art = size == QSize(25, 37) ? kArt25x37 : kArt13x21;
    const QString difference = Difference(image, [&](int x, int y) {
      // The row comes first, then the column. For the figure 1, whose lit segments are "bc", the
      // pixel (22, 5) is a 'b' and must be yellow, while (2, 5) is an 'f' and must be the green
      // ghost.
      const QChar at = art[y][x];
      if (at == '.') return digit.BackColor();
      return lit.contains(at) ? digit.SegmentColor() : digit.GhostColor();
    });
    QVERIFY2(difference.isEmpty(), qPrintable(difference));
  }

  // Rectangles are x, y, width, height. The stop keeps its lower edge when the segment width
  // grows: 32 + 2 and 31 + 3 both end at 34. The squares of the colon and the bars of the plus
  // keep their upper left corners and grow to the right and down.
  void symbolRectangles_data() {
    QTest::addColumn<int>("type");
    QTest::addColumn<int>("segmentWidth");  // 0: the automatic width of 25 x 37, 2
    QTest::addColumn<QList<QRect>>("rectangles");
    QTest::newRow("stop") << int(dtStop) << 0 << QList<QRect>{{11, 32, 2, 2}};
    QTest::newRow("colon") << int(dtColon) << 0 << QList<QRect>{{11, 11, 2, 2}, {11, 23, 2, 2}};
    QTest::newRow("plus") << int(dtPlus) << 0 << QList<QRect>{{3, 17, 18, 2}, {11, 9, 2, 18}};
    QTest::newRow("minus") << int(dtMinus) << 0 << QList<QRect>{{3, 17, 18, 2}};
    QTest::newRow("stop, width 3") << int(dtStop) << 3 << QList<QRect>{{11, 31, 3, 3}};
    QTest::newRow("colon, width 3")
        << int(dtColon) << 3 << QList<QRect>{{11, 11, 3, 3}, {11, 23, 3, 3}};
    QTest::newRow("plus, width 3")
        << int(dtPlus) << 3 << QList<QRect>{{3, 17, 18, 3}, {11, 9, 3, 18}};
  }
  void symbolRectangles() {
    QFETCH(int, type);
    QFETCH(int, segmentWidth);
    QFETCH(QList<QRect>, rectangles);
    TLEDDigit digit;
    // For width 3 AutoSize has to go first, since a 25 by 37 digit would otherwise fall back to 2
    // when it is drawn.
    if (segmentWidth != 0) {
      digit.SetAutoSize(false);
      digit.SetSegmentWidth(static_cast<uint8_t>(segmentWidth));
    }
    digit.SetValue(8);  // a symbol shows no segment, lit or ghost
    digit.SetLEDDisplayType(static_cast<TLEDDisplayType>(type));
    // A pixel inside any rectangle must be lit, so the crossing of the two bars of the plus counts
    // once, and everything outside must be plain background with no ghost.
    const QString difference = Difference(Render(digit), [&](int x, int y) {
      for (const QRect& rectangle : rectangles)
        if (rectangle.contains(x, y)) return digit.SegmentColor();
      return digit.BackColor();
    });
    QVERIFY2(difference.isEmpty(), qPrintable(difference));
  }

  // The expected automatic width is the smaller of width / 7 and height / 15 in whole numbers. For
  // 25 by 37 that is the smaller of 3 and 2, so 2; for 14 by 60 it is the smaller of 2 and 4,
  // again 2; for 6 by 37 it is 0, because 6 / 7 is 0.
  void autoSizeTakesTheSegmentWidthFromTheSize_data() {
    QTest::addColumn<QSize>("size");
    QTest::addColumn<bool>("autoSize");
    QTest::addColumn<int>("segmentWidth");
    QTest::newRow("25 x 37") << QSize(25, 37) << true << 2;
    QTest::newRow("13 x 21") << QSize(13, 21) << true << 1;
    QTest::newRow("narrow: width / 7") << QSize(14, 60) << true << 2;
    QTest::newRow("low: height / 15") << QSize(40, 31) << true << 2;
    QTest::newRow("too small for a segment") << QSize(6, 37) << true << 0;
    QTest::newRow("off keeps the set width") << QSize(13, 21) << false << 3;
  }
  void autoSizeTakesTheSegmentWidthFromTheSize() {
    QFETCH(QSize, size);
    QFETCH(bool, autoSize);
    QFETCH(int, segmentWidth);
    TLEDDigit digit;
    digit.resize(size);
    digit.SetAutoSize(autoSize);
    // The 3 is set in every row. With AutoSize on it must have given way to the automatic width
    // after the drawing; with AutoSize off it must survive, although 13 by 21 would give 1.
    digit.SetSegmentWidth(3);
    digit.SetValue(8);
    const QImage image = Render(digit);
    QCOMPARE(int(digit.SegmentWidth()), segmentWidth);
    // A width of 0 leaves no room for a segment, so an 8 must come out as bare background, without
    // lit segments or ghosts, and the drawing must still fill the whole digit.
    if (segmentWidth == 0) {
      const QString difference = Difference(image, [&](int, int) { return digit.BackColor(); });
      QVERIFY2(difference.isEmpty(), qPrintable(difference));
    }
  }

  void charValueCapitalisesSevenLetters() {
    TLEDDigit digit;
    digit.SetLEDDisplayType(dtChar);
    // The two strings run in parallel: the letter at an index of the first must come back as the
    // letter at the same index of the second.
    const std::string small = "aefgjps", capitals = "AEFGJPS";
    for (size_t i = 0; i < small.size(); ++i) {
      digit.SetCharValue(small[i]);
      QCOMPARE(digit.CharValue(), capitals[i]);
    }
    // Characters outside the seven are stored as given, including small letters with a shape of
    // their own, such as b and h, and characters that light nothing, such as z and '-'.
    for (char kept : std::string("bcdhilnoruzAE9-")) {
      digit.SetCharValue(kept);
      QCOMPARE(digit.CharValue(), kept);
    }
  }

  // A number given to the units digit of three; each digit must look like a lone
  // digit showing its place.
  void valueSpreadsOverTheChain_data() {
    QTest::addColumn<bool>("cascade");
    QTest::addColumn<QString>("suppress");  // S: SuppressLeadingZeros, left to right
    QTest::addColumn<QList<int>>("numbers");
    QTest::addColumn<QString>("shown");
    // Without CascadeValue the units digit takes the last place, 7, and the rest of the number is
    // dropped, so the other two keep their 0.
    QTest::newRow("47 without CascadeValue") << false << "---" << QList<int>{47} << "007";
    QTest::newRow("47") << true << "---" << QList<int>{47} << "047";
    QTest::newRow("47, leading zero suppressed") << true << "S--" << QList<int>{47} << " 47";
    // Suppression hides a zero only while no figure stands to its left. In 402 the tens digit has
    // it switched on, yet its 0 shows because the hundreds show 4; after the 5 of the next row
    // both are blank.
    QTest::newRow("402, inner zero shown") << true << "SS-" << QList<int>{402} << "402";
    QTest::newRow("402 then 5") << true << "SS-" << QList<int>{402, 5} << "  5";
    QTest::newRow("5 then 47") << true << "SS-" << QList<int>{5, 47} << " 47";
    QTest::newRow("12") << true << "---" << QList<int>{12} << "012";
    QTest::newRow("1000: the last three places") << true << "---" << QList<int>{1000} << "000";
    QTest::newRow("-3 leaves the units") << false << "---" << QList<int>{4, -3} << "004";
    // A negative place is refused and the digit keeps its figure. After 547, the number -47 leaves
    // 7 and 4 standing, while the hundreds go to 0. That fits division that rounds towards zero:
    // -47 / 10 is -4, and -4 / 10 is 0.
    QTest::newRow("-47 leaves the units and tens")
        << true << "---" << QList<int>{547, -47} << "047";
  }
  void valueSpreadsOverTheChain() {
    QFETCH(bool, cascade);
    QFETCH(QString, suppress);
    QFETCH(QList<int>, numbers);
    QFETCH(QString, shown);
    Chain chain(cascade);
    for (int place = 0; place < 3; ++place)
      chain.At(place)->SetSuppressLeadingZeros(suppress[place] == 'S');
    // Numbers go to the units digit alone and one after another, so the later ones also test what
    // the earlier ones left in the other digits.
    for (int number : numbers) chain.units.SetValue(number);
    for (int place = 0; place < 3; ++place) {
      // A blank in `shown` stands for a suppressed zero. Its picture is compared with a digit
      // blanked by BlankWhenZero, so the two kinds of blank must look the same, ghosts included.
      const char expected = shown[place].toLatin1();
      QCOMPARE(chain.At(place)->ShownText(), std::string(1, expected));
      QVERIFY2(Render(*chain.At(place)) == Showing(expected), qPrintable(shown));
    }
  }

  // A new number paints the digits of a chain whose figure it changes, and no other.
  void onlyTheDigitsThatChangePaint_data() {
    QTest::addColumn<int>("from");
    QTest::addColumn<int>("to");
    QTest::addColumn<QString>("painted");  // P: the place paints, left to right
    QTest::newRow("12 to 13") << 12 << 13 << "--P";
    QTest::newRow("19 to 20") << 19 << 20 << "-PP";
    // The tens digit holds 0 before and after, but goes from blank to a visible 0 once the
    // hundreds show 1. It must paint although its Value stays the same, while the units keep their
    // 5 and must not paint.
    QTest::newRow("5 to 105: a blank zero shows") << 5 << 105 << "PP-";
    QTest::newRow("105 to 5: a zero blanks") << 105 << 5 << "PP-";
    QTest::newRow("7 to 7") << 7 << 7 << "---";
  }
  void onlyTheDigitsThatChangePaint() {
    QFETCH(int, from);
    QFETCH(int, to);
    QFETCH(QString, painted);
    QWidget window;
    window.resize(120, 40);
    // The chain is declared after the window and so is destroyed before it. The digits then leave
    // their parent by themselves; in the other order the window would try to delete children that
    // were not made with new.
    Chain chain(true);
    chain.hundreds.SetSuppressLeadingZeros(true);
    chain.tens.SetSuppressLeadingZeros(true);
    auto* marker = new QWidget(&window);  // painted with every change, so the test can wait
    marker->setGeometry(90, 0, 20, 20);
    testing::PaintCounter counts[3], markerPaints;
    for (int place = 0; place < 3; ++place) {
      // The digits become children before window.show(), which then shows them along with the
      // window. Added later, they would stay hidden and never paint.
      chain.At(place)->setParent(&window);
      chain.At(place)->setGeometry(place * 30, 0, 25, 37);
      chain.At(place)->installEventFilter(&counts[place]);
    }
    marker->installEventFilter(&markerPaints);
    chain.units.SetValue(from);
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    // The first paint draws the starting number and must be over before the counters go back to 0,
    // or it would be counted as a result of the change.
    QTRY_VERIFY(markerPaints.count > 0);
    for (auto& count : counts) count.count = 0;
    markerPaints.count = 0;
    // The change and the marker's request come without a turn of the event loop between them, so
    // both fall into the same paint pass. In the row "7 to 7" no digit asks for a paint, and the
    // marker is the only thing that ends the wait.
    chain.units.SetValue(to);
    marker->update();
    // One paint pass draws every widget that asked: once the marker has painted, so has
    // every digit that asked.
    QTRY_VERIFY(markerPaints.count > 0);
    QString seen;
    for (auto& count : counts) seen += count.count > 0 ? 'P' : '-';
    QCOMPARE(seen, painted);
  }

  void boundsRefuseAndMoveTheDigit_data() {
    // A -1 in `min`, `max` or `then` skips that step of the test.
    const int none = -1;
    QTest::addColumn<int>("start");
    QTest::addColumn<int>("min");
    QTest::addColumn<int>("max");
    QTest::addColumn<int>("then");
    QTest::addColumn<int>("value");
    QTest::addColumn<int>("minValue");
    QTest::addColumn<int>("maxValue");
    QTest::newRow("MaxValue 5 refuses 7") << 3 << none << 5 << 7 << 3 << 0 << 5;
    QTest::newRow("lowering MaxValue moves the digit") << 8 << none << 5 << none << 5 << 0 << 5;
    QTest::newRow("MaxValue above the digit") << 3 << none << 5 << none << 3 << 0 << 5;
    QTest::newRow("MaxValue 10 is ignored") << 8 << none << 10 << 9 << 9 << 0 << 9;
    QTest::newRow("raising MinValue moves the digit") << 2 << 4 << none << none << 4 << 4 << 9;
    QTest::newRow("MinValue 10 is ignored") << 2 << 10 << none << 1 << 1 << 0 << 9;
    // A number is judged by its last place: 12 becomes 2, which lies below the minimum of 3, so
    // the digit keeps 5. In the next row 1235 becomes 5, which lies within 2 to 6 and is taken.
    QTest::newRow("MinValue 3 refuses 12") << 5 << 3 << none << 12 << 5 << 3 << 9;
    QTest::newRow("the last place within the bounds") << 4 << 2 << 6 << 1235 << 5 << 2 << 6;
  }
  void boundsRefuseAndMoveTheDigit() {
    QFETCH(int, start);
    QFETCH(int, min);
    QFETCH(int, max);
    QFETCH(int, then);
    QFETCH(int, value);
    QFETCH(int, minValue);
    QFETCH(int, maxValue);
    TLEDDigit digit;
    // The start value goes in before the bounds, so that a new bound finds a digit to move: 8
    // becomes 5 when MaxValue drops to 5, and 2 becomes 4 when MinValue rises to 4.
    digit.SetValue(start);
    if (min >= 0) digit.SetMinValue(static_cast<uint8_t>(min));
    if (max >= 0) digit.SetMaxValue(static_cast<uint8_t>(max));
    if (then >= 0) digit.SetValue(then);
    QCOMPARE(digit.Value(), value);
    QCOMPARE(int(digit.MinValue()), minValue);
    QCOMPARE(int(digit.MaxValue()), maxValue);
  }

  // Increment or Decrement on the units digit of three; each digit's wraps are counted.
  void countingCarriesThroughTheChain_data() {
    QTest::addColumn<QString>("start");
    QTest::addColumn<int>("step");
    QTest::addColumn<QString>("end");
    // One figure per digit, from hundreds to units. From 099 to 100 this is "011": the units and
    // the tens wrap from 9 to 0, while the hundreds merely step from 0 to 1.
    QTest::addColumn<QString>("forward");   // OnRollForward raised, per digit
    QTest::addColumn<QString>("backward");  // OnRollBackward raised, per digit
    QTest::addColumn<int>("unitsMin");
    QTest::addColumn<int>("unitsMax");
    QTest::newRow("up") << "043" << 1 << "044"
                        << "000"
                        << "000" << 0 << 9;
    QTest::newRow("up into the tens") << "049" << 1 << "050"
                                      << "001"
                                      << "000" << 0 << 9;
    QTest::newRow("up through two") << "099" << 1 << "100"
                                    << "011"
                                    << "000" << 0 << 9;
    QTest::newRow("up past the last digit") << "999" << 1 << "000"
                                            << "111"
                                            << "000" << 0 << 9;
    QTest::newRow("down") << "044" << -1 << "043"
                          << "000"
                          << "000" << 0 << 9;
    QTest::newRow("down from the tens") << "050" << -1 << "049"
                                        << "000"
                                        << "001" << 0 << 9;
    QTest::newRow("down past the last digit") << "000" << -1 << "999"
                                              << "000"
                                              << "111" << 0 << 9;
    // A digit wraps at its own bounds. Units of 2 to 5 standing at 5 go to 2 and carry, so 045
    // becomes 052; going down from 2 they return to 5 and borrow, so 042 becomes 035.
    QTest::newRow("units 2 to 5, up at 5") << "045" << 1 << "052"
                                           << "001"
                                           << "000" << 2 << 5;
    QTest::newRow("units 2 to 5, down at 2") << "042" << -1 << "035"
                                             << "000"
                                             << "001" << 2 << 5;
  }
  void countingCarriesThroughTheChain() {
    QFETCH(QString, start);
    QFETCH(int, step);
    QFETCH(QString, end);
    QFETCH(QString, forward);
    QFETCH(QString, backward);
    QFETCH(int, unitsMin);
    QFETCH(int, unitsMax);
    // CascadeValue stays off, which lets each digit be given its start figure without changing its
    // neighbours, and shows that carrying needs nothing but the connection.
    Chain chain(false);
    chain.units.SetMaxValue(static_cast<uint8_t>(unitsMax));
    chain.units.SetMinValue(static_cast<uint8_t>(unitsMin));
    std::vector<std::unique_ptr<QSignalSpy>> forwards, backwards;
    for (int place = 0; place < 3; ++place) {
      TLEDDigit* digit = chain.At(place);
      digit->SetValue(start[place].digitValue());
      // The spies start after the digit has its value, so they count what the one step below
      // raises. They are held by pointer because a QSignalSpy can be neither copied nor moved into
      // a vector.
      forwards.push_back(std::make_unique<QSignalSpy>(digit, &TLEDDigit::OnRollForward));
      backwards.push_back(std::make_unique<QSignalSpy>(digit, &TLEDDigit::OnRollBackward));
    }
    // Confirms that the bounds took every start figure, so that a refused value is not mistaken
    // for a counting error further down.
    QCOMPARE(chain.Values(), start);
    if (step > 0)
      chain.units.Increment();
    else
      chain.units.Decrement();
    QCOMPARE(chain.Values(), end);
    for (int place = 0; place < 3; ++place) {
      QCOMPARE(forwards[place]->count(), forward[place].digitValue());
      QCOMPARE(backwards[place]->count(), backward[place].digitValue());
      // The signal carries the digit that rolled. A carry through several digits must name each
      // one in its own signal, and not the units digit where the counting began.
      for (const auto* spy : {forwards[place].get(), backwards[place].get()})
        if (!spy->isEmpty()) QCOMPARE(spy->first().first().value<TLEDDigit*>(), chain.At(place));
    }
    QVERIFY(Render(chain.units) == Showing(end[2].toLatin1()));
  }

  // A chain that comes back to a digit it has passed ends there, once per digit.
  void chainsThatLoopStop_data() {
    QTest::addColumn<bool>("pair");
    QTest::newRow("a digit connected to itself") << false;
    QTest::newRow("two digits connected to each other") << true;
  }
  void chainsThatLoopStop() {
    QFETCH(bool, pair);
    TLEDDigit units, tens;
    // Without `pair` the units digit is its own neighbour, and the tens digit, though connected to
    // the units, is never reached and must stay at 0.
    TLEDDigit& next = pair ? tens : units;
    units.SetForwardConnect(&next);
    tens.SetForwardConnect(&units);
    units.SetCascadeValue(true);
    tens.SetCascadeValue(true);
    // The 4 left over from 47 goes to the tens digit or, in the loop of one, to nobody. If the
    // chain went round again, the units would lose their 7.
    units.SetValue(47);
    QCOMPARE(units.Value(), 7);
    QCOMPARE(tens.Value(), pair ? 4 : 0);

    units.SetValue(99);
    QSignalSpy unitsRolled(&units, &TLEDDigit::OnRollForward);
    QSignalSpy tensRolled(&tens, &TLEDDigit::OnRollForward);
    // From 99 both digits of the pair wrap once and the carry out of the tens is dropped. Carried
    // on to the units, it would leave them at 1 instead of 0.
    units.Increment();
    QCOMPARE(units.Value(), 0);
    QCOMPARE(unitsRolled.count(), 1);
    QCOMPARE(tens.Value(), 0);
    QCOMPARE(tensRolled.count(), pair ? 1 : 0);

    QSignalSpy unitsBack(&units, &TLEDDigit::OnRollBackward);
    // The same going down: the units go from 0 to 9 and borrow from the tens, which in the pair
    // also go from 0 to 9. A second round would take the units to 8.
    units.Decrement();
    QCOMPARE(units.Value(), 9);
    QCOMPARE(unitsBack.count(), 1);
    QCOMPARE(tens.Value(), pair ? 9 : 0);
  }

  void aDestroyedNeighbourEndsTheChain() {
    TLEDDigit units;
    auto tens = std::make_unique<TLEDDigit>();
    units.SetForwardConnect(tens.get());
    units.SetCascadeValue(true);
    // The connection is made and CascadeValue switched on before the neighbour goes, so both ways
    // of reaching it are tried afterwards: the rest of 47 and the carry when 9 wraps to 0.
    tens.reset();
    QVERIFY(units.ForwardConnect() == nullptr);
    units.SetValue(47);
    units.SetValue(9);
    units.Increment();
    QCOMPARE(units.Value(), 0);
  }

  // A change that shows at once asks for a paint of the widget, which shows it.
  void changesShowAtTheNextPaint_data() {
    QTest::addColumn<int>("change");
    // The order is that of the cases in changesShowAtTheNextPaint, which receives the index: entry
    // 6, BlankWhenZero, runs case 6. A new name needs a case with the same number.
    const char* names[] = {"Value",         "CharValue",
                           "SegmentWidth",  "BackColor",
                           "SegmentColor",  "LEDDisplayType",
                           "BlankWhenZero", "Increment",
                           "Decrement",     "MaxValue moving the digit"};
    for (int i = 0; i < int(std::size(names)); ++i) QTest::newRow(names[i]) << i;
  }
  void changesShowAtTheNextPaint() {
    QFETCH(int, change);
    QWidget window;
    window.resize(60, 60);
    auto* digit = new TLEDDigit(&window);
    digit->SetAutoSize(false);
    // BlankWhenZero changes the look of a zero only, so change 6 starts from 0. The others start
    // from 8, which can still be counted up or down and lies above the MaxValue of 5 that change 9
    // sets.
    digit->SetValue(change == 6 ? 0 : 8);
    // CharValue shows only on a digit of type dtChar; on a dtDigit the change would leave the
    // picture as it was.
    if (change == 1) digit->SetLEDDisplayType(dtChar);
    testing::PaintCounter paints;
    digit->installEventFilter(&paints);
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    QTRY_VERIFY(paints.count > 0);
    // Render paints the digit too, so the picture is taken and waiting events are run before the
    // counter goes to 0. What is counted from there on comes from the change.
    const QImage before = Render(*digit);
    QCoreApplication::processEvents();
    paints.count = 0;
    switch (change) {
      case 0:
        digit->SetValue(3);
        break;
      case 1:
        digit->SetCharValue('H');
        break;
      case 2:
        digit->SetSegmentWidth(3);
        break;
      case 3:
        digit->SetBackColor(Qt::blue);
        break;
      case 4:
        digit->SetSegmentColor(Qt::red);
        break;
      case 5:
        digit->SetLEDDisplayType(dtColon);
        break;
      case 6:
        digit->SetBlankWhenZero(true);
        break;
      case 7:
        digit->Increment();
        break;
      case 8:
        digit->Decrement();
        break;
      case 9:
        digit->SetMaxValue(5);
        break;
    }
    // This wait must come before the next Render, whose own paint event would otherwise satisfy it
    // even if the change had asked for none.
    QTRY_VERIFY(paints.count > 0);
    QVERIFY(Render(*digit) != before);
  }

  // Changes that come faster than the paints: each change after a paint asks for the
  // next one, and the paint shows the last change before it.
  void aChangeAfterAPaintAsksForTheNext() {
    QWidget window;
    window.resize(60, 60);
    auto* digit = new TLEDDigit(&window);
    digit->SetAutoSize(false);
    testing::PaintCounter paints;
    digit->installEventFilter(&paints);
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    QTRY_VERIFY(paints.count > 0);
    for (int round = 0; round < 3; ++round) {
      paints.count = 0;
      // The rounds set 1 to 3, 4 to 6 and 7 to 9 with no turn of the event loop between the three,
      // so their requests may merge into one paint. The next round starts after that paint, and
      // the last value is 9.
      for (int n = 1; n <= 3; ++n) digit->SetValue(round * 3 + n);
      QTRY_VERIFY2(paints.count > 0, qPrintable(QStringLiteral("round %1").arg(round)));
    }
    QCOMPARE(digit->ShownText(), std::string("9"));
    QVERIFY(Render(*digit) == Showing('9'));
  }

  // With twelve users on line the Users counter shows 0, 1, 2; the sockets counter shows
  // the last three places of its count.
  void mainWindowCountsTwelveUsers() {
    testing::ServerFixture server;
    QVERIFY(server.Start());
    // Set above twelve before the first client connects. `Server` is the program's shared state,
    // while `server` is the fixture of this test.
    Server.MaxUsers = 20;
    // The clients are kept so that their connections stay open until the counters have been read.
    // Declared after the fixture, they are destroyed before it.
    std::vector<std::unique_ptr<testing::FtpClient>> clients;
    for (int i = 0; i < 12; ++i) {
      clients.push_back(std::make_unique<testing::FtpClient>());
      QVERIFY(clients.back()->Connect(server.port));
      clients.back()->ReadReply();
    }
    // The count changes as the event loop handles the connections, so the test waits for it before
    // looking at the digits.
    QTRY_COMPARE(Server.UserCount, 12);
    TfrmMain& frame = *server.frame;
    const QList<TLEDDigit*> users = {frame.LEDDigit3, frame.LEDDigit4, frame.LEDUserCount};
    const QList<TLEDDigit*> sockets = {frame.LEDDigit1, frame.LEDDigit2, frame.LEDSocketCount};
    // Compares with digits of 13 by 21 and width 1 in the default colours, so it also checks the
    // size and the colours in the frame. Leading zeros are expected lit: twelve users show "012",
    // not a blank and "12".
    const auto shows = [](const QList<TLEDDigit*>& digits, const QString& text) {
      for (int place = 0; place < 3; ++place)
        if (Render(*digits[place]) != Showing(text[place].toLatin1(), QSize(13, 21), 1))
          return false;
      return true;
    };
    QVERIFY(shows(users, "012"));
    // The count is padded with zeros to three places, so 25 is compared as "025".
    QVERIFY(shows(sockets, QStringLiteral("%1").arg(Server.SocketCount, 3, 10, QChar('0'))));
    // Giving the number directly tests the overflow without opening a thousand sockets: the last
    // three places of 1000 are 000, and the leading 1 has no digit to show it.
    frame.ShowSocketCount(1000);
    QVERIFY(shows(sockets, "000"));

    // Both counters go through the same checks. Their digits must share one parent, because the
    // tool tip, the caption and the height are read from the parent of the first digit.
    for (const auto& [digits, caption, hint] :
         {std::tuple(users, "Users :", "Number of Users Connected"),
          std::tuple(sockets, "Sockets :", "Number of Sockets Used")}) {
      QWidget* panel = digits[0]->parentWidget();
      for (TLEDDigit* digit : digits) {
        QCOMPARE(digit->parentWidget(), panel);
        QCOMPARE(int(digit->SegmentWidth()), 1);
      }
      QCOMPARE(panel->toolTip(), QString(hint));
      QVERIFY(panel->findChild<QLabel*>()->text() == caption);
      QVERIFY(panel->sizeHint().height() <= 33);
      // Left to right: hundreds, tens, units.
      QVERIFY(digits[0]->x() < digits[1]->x() && digits[1]->x() < digits[2]->x());
    }
  }
};

// Creates the application object that widgets need before any test makes a digit. The class with
// Q_OBJECT stands in this .cpp, so the moc output has to be included after it.
QTEST_MAIN(TestLeds)
#include "tst_leds.moc"
