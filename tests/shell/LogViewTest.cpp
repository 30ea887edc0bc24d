// The main window's log view on its own, offscreen: storage, following the end, selection and copy.
#include "LogView.h"
#include "StyleBook.h"

#include <QMainWindow>

#include <QClipboard>
#include <QGuiApplication>
#include <QScrollBar>
#include <QtTest>

using namespace ferrow;

namespace {

QStringList numbered(int from, int count, const QString& tail = QString()) {
    QStringList lines;
    for (int i = from; i < from + count; ++i)
        lines.append(QStringLiteral("%1 в базу данных пришла запись%2").arg(i).arg(tail));
    return lines;
}

// The viewport's y of the middle of a line on screen.
int yOf(const TLogView& view, qsizetype line) {
    const int height = view.fontMetrics().lineSpacing();
    return 4 + int(line - view.verticalScrollBar()->value()) * height + height / 2;
}

// Counts the paints a widget receives.
struct PaintCounter : QObject {
    int paints = 0;
    bool eventFilter(QObject*, QEvent* event) override {
        if (event->type() == QEvent::Paint)
            ++paints;
        return false;
    }
};

} // namespace

class LogViewTest : public QObject {
    Q_OBJECT
private slots:
    void storesLinesAsAppended_data();
    void storesLinesAsAppended();
    void followsTheEndOnlyWhileAtTheEnd();
    void floodOfLinesRepaintsOncePerInterval();
    void copiesTheSelectedLines();
    void wearsTheWindowsTheme();
};

void LogViewTest::storesLinesAsAppended_data() {
    QTest::addColumn<QList<QStringList>>("batches");
    QTest::addColumn<QStringList>("expected");
    QTest::newRow("nothing") << QList<QStringList>{} << QStringList();
    QTest::newRow("empty and non-Latin lines")
        << QList<QStringList>{{QStringLiteral("a"), QString(), QStringLiteral("ёж € 😀")}, {QStringLiteral("b")}}
        << QStringList{QStringLiteral("a"), QString(), QStringLiteral("ёж € 😀"), QStringLiteral("b")};
    QTest::newRow("a break inside a line stays one line")
        << QList<QStringList>{{QStringLiteral("x\ny\r\nz")}} << QStringList{QStringLiteral("x y  z")};
    // 3 MiB of lines: the storage's blocks fill and lines go on in the next ones.
    const QStringList many = numbered(0, 30000, QString(80, QLatin1Char('.')));
    QTest::newRow("across storage blocks") << QList<QStringList>{many.mid(0, 12345), many.mid(12345)} << many;
    const QString huge(1'500'000, QLatin1Char('h'));
    QTest::newRow("a line longer than a block")
        << QList<QStringList>{{QStringLiteral("before")}, {huge, QStringLiteral("after")}}
        << QStringList{QStringLiteral("before"), huge, QStringLiteral("after")};
}

void LogViewTest::storesLinesAsAppended() {
    QFETCH(QList<QStringList>, batches);
    QFETCH(QStringList, expected);
    TLogView view;
    for (const QStringList& batch : batches)
        view.appendLines(batch);
    QCOMPARE(view.lineCount(), expected.size());
    QCOMPARE(view.lines(), expected);
    for (qsizetype i = 0; i < expected.size(); ++i)
        QCOMPARE(view.line(i), expected[i]);
    QCOMPARE(view.line(expected.size()), QString());
    QCOMPARE(view.line(-1), QString());
    QCOMPARE(view.toPlainText(), expected.join(QLatin1Char('\n')));
    QVERIFY(view.isReadOnly());
}

void LogViewTest::followsTheEndOnlyWhileAtTheEnd() {
    TLogView view;
    view.resize(300, 200);
    view.show();
    QVERIFY(QTest::qWaitForWindowExposed(&view));
    QScrollBar* bar = view.verticalScrollBar();

    view.appendLines(numbered(0, 500));
    QVERIFY(bar->maximum() > 0);
    QCOMPARE(bar->value(), bar->maximum());
    QCOMPARE(bar->value() + bar->pageStep(), 500);

    // The operator scrolled up to read: new lines leave the view where it is.
    QTest::keyClick(&view, Qt::Key_Home);
    QCOMPARE(bar->value(), 0);
    view.appendLines(numbered(500, 100));
    QCOMPARE(bar->value(), 0);
    QTest::keyClick(&view, Qt::Key_PageDown);
    QCOMPARE(bar->value(), bar->pageStep());

    // Back at the end, it follows again.
    QTest::keyClick(&view, Qt::Key_End);
    QCOMPARE(bar->value(), bar->maximum());
    view.appendLines(numbered(600, 100));
    QTRY_COMPARE(bar->value() + bar->pageStep(), 700);
    QCOMPARE(bar->value(), bar->maximum());
}

void LogViewTest::floodOfLinesRepaintsOncePerInterval() {
    TLogView view;
    view.resize(300, 200);
    view.show();
    QVERIFY(QTest::qWaitForWindowExposed(&view));
    QScrollBar* bar = view.verticalScrollBar();
    PaintCounter counter;
    view.viewport()->installEventFilter(&counter);

    // After a quiet spell, lines show at once.
    view.appendLines(numbered(0, 100));
    QCOMPARE(bar->value() + bar->pageStep(), 100);
    QTRY_VERIFY(counter.paints > 0);

    // A flood: lines in every turn of the event loop, an interval that the turns never reach.
    // Every line is stored at once; the view does not repaint for any of them.
    view.setRefreshInterval(3'600'000);
    counter.paints = 0;
    for (int turn = 0; turn < 100; ++turn) {
        view.appendLines(numbered(100 + turn * 10, 10));
        QCoreApplication::processEvents();
    }
    QCOMPARE(view.lineCount(), 1100);
    QCOMPARE(view.line(1099), numbered(1099, 1).first());
    // One paint may still be left from showing the first lines (a scroll bar that appeared);
    // painting for the flood would be one a turn.
    QVERIFY2(counter.paints <= 1, qPrintable(QString::number(counter.paints)));
    QCOMPARE(bar->value() + bar->pageStep(), 100);

    // A key acts on every stored line, pending or not.
    QTest::keyClick(&view, Qt::Key_End);
    QCOMPARE(bar->value() + bar->pageStep(), 1100);
    QTRY_VERIFY(counter.paints > 0);

    // When the interval has passed, what arrived in it is shown, still following the end.
    view.appendLines(numbered(1100, 50));
    view.setRefreshInterval(10);
    QTRY_COMPARE(bar->value() + bar->pageStep(), 1150);
    QCOMPARE(bar->value(), bar->maximum());
}

void LogViewTest::copiesTheSelectedLines() {
    TLogView view;
    view.resize(400, 300);
    view.show();
    QVERIFY(QTest::qWaitForWindowExposed(&view));
    const QStringList lines = numbered(0, 8);
    view.appendLines(lines);
    QGuiApplication::clipboard()->setText(QStringLiteral("untouched"));

    // Nothing selected: Ctrl+C leaves the clipboard alone.
    QTest::keyClick(&view, Qt::Key_C, Qt::ControlModifier);
    QCOMPARE(QGuiApplication::clipboard()->text(), QStringLiteral("untouched"));

    // A click picks a line, a Shift+click stretches the pick to another, in either direction.
    QTest::mouseClick(view.viewport(), Qt::LeftButton, {}, QPoint(20, yOf(view, 5)));
    QTest::mouseClick(view.viewport(), Qt::LeftButton, Qt::ShiftModifier, QPoint(20, yOf(view, 2)));
    QCOMPARE(view.selectionFirst(), 2);
    QCOMPARE(view.selectionLast(), 5);
    QTest::keyClick(&view, Qt::Key_C, Qt::ControlModifier);
    QCOMPARE(QGuiApplication::clipboard()->text(), lines.mid(2, 4).join(QLatin1Char('\n')));

    // Shift with the arrow keys stretches it too; a click below the last line drops it.
    QTest::keyClick(&view, Qt::Key_Up, Qt::ShiftModifier);
    QTest::keyClick(&view, Qt::Key_C, Qt::ControlModifier);
    QCOMPARE(QGuiApplication::clipboard()->text(), lines.mid(1, 5).join(QLatin1Char('\n')));
    QTest::mouseClick(view.viewport(), Qt::LeftButton, {}, QPoint(20, yOf(view, 20)));
    QCOMPARE(view.selectionLast(), -1);

    QTest::keyClick(&view, Qt::Key_A, Qt::ControlModifier);
    QTest::keyClick(&view, Qt::Key_C, Qt::ControlModifier);
    QCOMPARE(QGuiApplication::clipboard()->text(), lines.join(QLatin1Char('\n')));
}

void LogViewTest::wearsTheWindowsTheme() {
    // As in the main window: the books belong to the window, and a theme is a sheet plus a palette.
    QMainWindow window;
    auto* light = new StyleBook(StyleBook::Look::Light, QStringLiteral("sbLight"), &window);
    auto* dark = new StyleBook(StyleBook::Look::Dark, QStringLiteral("sbDark"), &window);
    auto* view = new TLogView(&window);
    window.setCentralWidget(view);
    view->appendLines(numbered(0, 500));
    window.resize(300, 200);
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    QVERIFY(light->palette().color(QPalette::Base) != dark->palette().color(QPalette::Base));
    for (const StyleBook* book : {dark, light, dark}) {
        book->applyTo(&window);
        for (QWidget* part : QList<QWidget*>{view->viewport(), view->verticalScrollBar()})
            for (auto role : {QPalette::Base, QPalette::Text, QPalette::Window, QPalette::Highlight})
                QTRY_COMPARE(part->palette().color(role), book->palette().color(role));
    }
}

QTEST_MAIN(LogViewTest)
#include "LogViewTest.moc"
