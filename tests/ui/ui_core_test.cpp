// The window's parts without Qt, as tables: the folder compare, the sort
// keys of the lists (natural order, case folded, long common prefixes) and
// the figures of a running transfer on a clock of the test's own.
#include <QTest>
#include <string>
#include <vector>

#include "client/ui/folder_compare.h"
#include "client/ui/sort_keys.h"
#include "client/ui/transfer_figures.h"

using wendmark::ui::CompareFile;
using wendmark::ui::CompareFolders;
using wendmark::ui::CompareMark;
using wendmark::ui::CompareResult;
using wendmark::ui::SortKeys;
using wendmark::ui::TransferFigures;

Q_DECLARE_METATYPE(std::vector<CompareFile>)
Q_DECLARE_METATYPE(std::vector<CompareMark>)

namespace {

QString MarkText(CompareMark mark) {
  switch (mark) {
    case CompareMark::None:
      return QStringLiteral("-");
    case CompareMark::RemoteOnly:
      return QStringLiteral("remote only");
    case CompareMark::LocalOnly:
      return QStringLiteral("local only");
    case CompareMark::SizeDiffers:
      return QStringLiteral("size");
  }
  return {};
}

QStringList Marks(const std::vector<CompareMark>& marks) {
  QStringList out;
  for (CompareMark m : marks) out << MarkText(m);
  return out;
}

// "kind name" per report line, in report order.
QStringList Lines(const CompareResult& result) {
  QStringList out;
  for (const auto& line : result.lines) out << MarkText(line.kind) + " " + QString::fromStdString(line.name);
  return out;
}

}  // namespace

class UiCoreTest : public QObject {
  Q_OBJECT

 private slots:
  void CompareMarksEachSide_data() {
    QTest::addColumn<std::vector<CompareFile>>("local");
    QTest::addColumn<std::vector<CompareFile>>("remote");
    QTest::addColumn<QStringList>("lines");
    QTest::addColumn<QStringList>("localMarks");
    QTest::addColumn<QStringList>("remoteMarks");
    using F = std::vector<CompareFile>;
    QTest::newRow("nothing") << F{} << F{} << QStringList{} << QStringList{} << QStringList{};
    QTest::newRow("the same") << F{{"a", 1}, {"b", 0}} << F{{"b", 0}, {"a", 1}} << QStringList{}
                              << QStringList{"-", "-"} << QStringList{"-", "-"};
    QTest::newRow("one side only") << F{{"here", 1}} << F{{"there", 2}}
                                   << QStringList{"remote only there", "local only here"}
                                   << QStringList{"local only"} << QStringList{"remote only"};
    QTest::newRow("size differs on both sides")
        << F{{"x", 2}, {"y", 5}} << F{{"x", 3}, {"y", 5}} << QStringList{"size x"} << QStringList{"size", "-"}
        << QStringList{"size", "-"};
    // The remote pass folds case, the local pass does not.
    QTest::newRow("case, same size") << F{{"a.txt", 3}} << F{{"A.TXT", 3}} << QStringList{"local only a.txt"}
                                     << QStringList{"local only"} << QStringList{"-"};
    QTest::newRow("case, other size")
        << F{{"a.txt", 3}} << F{{"A.TXT", 4}} << QStringList{"size A.TXT", "local only a.txt"}
        << QStringList{"local only"} << QStringList{"size"};
    // Sizes past 4 GiB and an empty file are sizes like any other.
    QTest::newRow("big and empty") << F{{"big", (int64_t{4} << 30) + 1}, {"zero", 0}}
                                   << F{{"big", int64_t{4} << 30}, {"zero", 0}} << QStringList{"size big"}
                                   << QStringList{"size", "-"} << QStringList{"size", "-"};
  }
  void CompareMarksEachSide() {
    QFETCH(std::vector<CompareFile>, local);
    QFETCH(std::vector<CompareFile>, remote);
    QFETCH(QStringList, lines);
    QFETCH(QStringList, localMarks);
    QFETCH(QStringList, remoteMarks);
    const CompareResult result = CompareFolders(local, remote);
    QCOMPARE(Lines(result), lines);
    QCOMPARE(result.differences, lines.size());
    QCOMPARE(Marks(result.localMarks), localMarks);
    QCOMPARE(Marks(result.remoteMarks), remoteMarks);
  }

  void NamesSortNaturallyWithoutCase_data() {
    QTest::addColumn<QStringList>("names");
    QTest::addColumn<QStringList>("sorted");
    QTest::newRow("numbers") << QStringList{"page-10", "page-2", "Page-1"}
                             << QStringList{"Page-1", "page-2", "page-10"};
    QTest::newRow("case ties by bytes") << QStringList{"b", "a", "A"} << QStringList{"A", "a", "b"};
    QTest::newRow("leading zeros") << QStringList{"file8", "file7", "file007"}
                                   << QStringList{"file007", "file7", "file8"};
    QTest::newRow("past 64 bits") << QStringList{"x18446744073709551616", "x9", "x18446744073709551615"}
                                  << QStringList{"x9", "x18446744073709551615", "x18446744073709551616"};
    QTest::newRow("long shared prefix")
        << QStringList{"a-long-common-prefix-of-names-10.log", "A-LONG-COMMON-PREFIX-of-names-9.log",
                       "a-long-common-prefix-of-names-9.txt"}
        << QStringList{"A-LONG-COMMON-PREFIX-of-names-9.log", "a-long-common-prefix-of-names-9.txt",
                       "a-long-common-prefix-of-names-10.log"};
    QTest::newRow("cyrillic capitals") << QStringList{"Б", "а", "А"} << QStringList{"А", "а", "Б"};
    QTest::newRow("a name and its prefix") << QStringList{"ab", "a", "a b"} << QStringList{"a", "a b", "ab"};
  }
  void NamesSortNaturallyWithoutCase() {
    QFETCH(QStringList, names);
    QFETCH(QStringList, sorted);
    SortKeys keys;
    for (const QString& name : names) {
      keys.Next();
      keys.AppendName(name.toStdString());
    }
    QStringList out;
    for (uint32_t row : keys.Sorted()) out << names[static_cast<qsizetype>(row)];
    QCOMPARE(out, sorted);
  }

  // Keys that go on after a name: the name decides first, then the rest.
  void ANameThenANumber() {
    SortKeys keys;
    const std::vector<std::pair<std::string, uint64_t>> rows{{"b", 1}, {"a", 2}, {"a", 1}, {"a10", 0}};
    for (const auto& [name, n] : rows) {
      keys.Next();
      keys.AppendNamePart(name);
      keys.AppendNumber(n);
    }
    QCOMPARE(keys.Sorted(), (std::vector<uint32_t>{2, 1, 3, 0}));
  }

  // Three files of 100, 200 (and more): the file's share, the whole
  // transfer's bytes, the speed over the last seconds, the time left.
  void FiguresOfAManyFileTransfer() {
    TransferFigures f;
    f.Begin(300, 0);
    f.Item("a", 1, 3, 100, 0);
    f.Progress(0, 100, 0);
    f.Progress(50, 100, 1000);
    TransferFigures::Shown s = f.Now();
    QCOMPARE(s.name, std::string("a"));
    QCOMPARE(s.percent, 50);
    QCOMPARE(s.allDone, int64_t{50});
    QCOMPARE(s.bytesPerSecond, int64_t{50});
    QCOMPARE(s.secondsLeft, int64_t{5});  // 250 bytes of all three at 50 B/s

    // The first file ended between two reports: its rest counts as moved.
    f.Item("b", 2, 3, 200, 2000);
    s = f.Now();
    QCOMPARE(s.index, 2);
    QCOMPARE(s.count, 3);
    QCOMPARE(s.done, int64_t{0});
    QCOMPARE(s.total, int64_t{200});
    QCOMPARE(s.allDone, int64_t{100});
    QCOMPARE(s.bytesPerSecond, int64_t{50});
    QCOMPARE(s.secondsLeft, int64_t{4});

    // Only the last three seconds make the speed.
    f.Progress(200, 200, 6000);
    s = f.Now();
    QCOMPARE(s.percent, 100);
    QCOMPARE(s.allDone, int64_t{300});
    QCOMPARE(s.bytesPerSecond, int64_t{50});
    QCOMPARE(s.secondsLeft, int64_t{0});
  }

  // A resumed file: the bytes already there did not move now, and without
  // the size of all files the time left is the file's.
  void FiguresOfAResumedFile() {
    TransferFigures f;
    f.Begin(-1, 0);
    f.Item("r", 1, 1, 1000, 0);
    f.Progress(600, 1000, 0);
    TransferFigures::Shown s = f.Now();
    QCOMPARE(s.percent, 60);
    QCOMPARE(s.bytesPerSecond, int64_t{-1});
    QCOMPARE(s.secondsLeft, int64_t{-1});
    f.Progress(700, 1000, 1000);
    s = f.Now();
    QCOMPARE(s.bytesPerSecond, int64_t{100});
    QCOMPARE(s.secondsLeft, int64_t{3});
    QCOMPARE(s.allTotal, int64_t{-1});
  }
};

QTEST_APPLESS_MAIN(UiCoreTest)
#include "ui_core_test.moc"
