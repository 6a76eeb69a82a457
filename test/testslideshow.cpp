/*
 * Drives one SlideShow widget through its public calls, synthetic mouse events and a timer, and
 * checks the slide index, signals, transitions and size hint. Each test function, and each data
 * row, starts from a new widget made in init() and dropped in cleanup(). Transitions are seen from
 * outside as QVariantAnimation children of the widget, so tests jump them to a chosen time instead
 * of waiting. A test that needs the show at rest must call finishTransition() first, since a move
 * made meanwhile reuses the running animation.
 */
#include "wizard/kestrumsetuppage.h"
#include "wizard/slideshow.h"

#include <QApplication>
#include <QPainter>
#include <QSignalSpy>
#include <QTimerEvent>
#include <QVariantAnimation>
#include <QtTest>

#include <memory>

using namespace KZM;

// The slide show offscreen: slides, moves with their transitions and direction, the timer, clicks and size.
class TestSlideShow : public QObject
{
    Q_OBJECT

    std::unique_ptr<SlideShow> _show;

    static QPixmap picture(const QSize &size, Qt::GlobalColor color)
    {
        // A new pixmap has undefined content until it is filled.
        QPixmap pixmap(size);
        pixmap.fill(color);
        return pixmap;
    }

    // Every slide gets its own width, so three slides are 40, 50 and 60 wide, all 30 high.
    void addSlides(int count)
    {
        for (int i = 0; i < count; ++i)
            _show->addSlide(picture(QSize(40 + 10 * i, 30), Qt::red), QStringLiteral("Slide %1").arg(i));
    }

    // An empty list stands for a show at rest; this holds only while the animations are children
    // of the widget and go away when done.
    QList<QVariantAnimation *> transitions() const { return _show->findChildren<QVariantAnimation *>(); }
    bool reverse() const { return _show->_reverse; }

    // Lets the running transition run to its end.
    void finishTransition()
    {
        // Jumping to the full duration ends the animation without waiting for real time.
        for (QVariantAnimation *animation : transitions())
            animation->setCurrentTime(animation->duration());
        // Polls while events are processed, so the animation may also vanish later from the event
        // loop. A timeout fails the test but returns from this helper only; the caller's next
        // lines still run.
        QTRY_VERIFY(transitions().isEmpty());
    }

    void click(const QPoint &press, const QPoint &release)
    {
        QTest::mousePress(_show.get(), Qt::LeftButton, Qt::NoModifier, press);
        QTest::mouseRelease(_show.get(), Qt::LeftButton, Qt::NoModifier, release);
    }

private slots:
    // Runs before every data row too, so the rows of testMoves() cannot influence each other.
    void init()
    {
        _show = std::make_unique<SlideShow>();
        _show->resize(300, 200);
        _show->show();
    }

    // Also runs after a failed test, so a transition or timer left running ends with its widget.
    void cleanup() { _show.reset(); }

    void testMoves_data()
    {
        QTest::addColumn<int>("start");
        QTest::addColumn<bool>("forward");
        QTest::addColumn<int>("expected");
        QTest::addColumn<bool>("expectedReverse");

        QTest::newRow("next") << 0 << true << 1 << false;
        // The direction follows the move asked for, not the numbers: 2 to 0 counts as forward, 0
        // to 2 as reverse.
        QTest::newRow("next on the last slide wraps forward") << 2 << true << 0 << false;
        QTest::newRow("previous") << 2 << false << 1 << true;
        QTest::newRow("previous on the first slide wraps backward") << 0 << false << 2 << true;
    }

    void testMoves()
    {
        QFETCH(int, start);
        QFETCH(bool, forward);
        QFETCH(int, expected);
        QFETCH(bool, expectedReverse);

        addSlides(3);
        // A new show already stands at slide 0. For other starts the preparing transition must
        // end, or the tested move would reuse it and its start value would be 0 instead of start.
        if (start != 0) {
            _show->setCurrentSlide(start);
            finishTransition();
        }
        // Created after the preparing move, so that only the tested one is counted.
        QSignalSpy changed(_show.get(), &SlideShow::currentSlideChanged);
        if (forward)
            _show->nextSlide();
        else
            _show->prevSlide();

        // The index and the signal change at once, while the transition is still running.
        QCOMPARE(_show->currentSlide(), expected);
        QCOMPARE(changed.size(), 1);
        QCOMPARE(changed.first().first().toInt(), expected);
        QCOMPARE(reverse(), expectedReverse);
        QCOMPARE(transitions().size(), 1);
        QCOMPARE(transitions().first()->startValue().toInt(), start);
        QCOMPARE(transitions().first()->endValue().toInt(), expected);
        // Painting in the middle of the transition draws both slides without fault.
        transitions().first()->setCurrentTime(500);
        QVERIFY(!_show->grab().isNull());
    }

    void testSameSlideAndReusedTransition()
    {
        addSlides(3);
        QSignalSpy changed(_show.get(), &SlideShow::currentSlideChanged);
        _show->setCurrentSlide(0);
        QVERIFY(changed.isEmpty());
        QVERIFY(transitions().isEmpty());

        _show->setCurrentSlide(1);
        QVariantAnimation *running = transitions().first();
        // A time other than 0 tells a continued transition from a restarted one; no events are
        // processed before the check, so it still reads exactly 300.
        running->setCurrentTime(300);
        _show->setCurrentSlide(2);
        // The running transition goes on from where it came from, with its timing, to the new slide.
        QCOMPARE(transitions(), QList<QVariantAnimation *>({ running }));
        QCOMPARE(running->startValue().toInt(), 0);
        QCOMPARE(running->endValue().toInt(), 2);
        QCOMPARE(running->currentTime(), 300);
        // Both moves are signalled, to 1 and to 2, though they share one transition.
        QCOMPARE(changed.size(), 2);
        finishTransition();

        // No range check: a slide that does not exist is an empty one.
        _show->setCurrentSlide(7);
        finishTransition();
        QCOMPARE(_show->currentSlide(), 7);
        QVERIFY(!_show->grab().isNull());
    }

    void testTimer()
    {
        addSlides(2);
        QVERIFY(!_show->isActive());
        _show->setInterval(50);
        QVERIFY(!_show->isActive());
        QCOMPARE(_show->interval(), 50);

        // A negative interval keeps the one set before, here 50; the 20 below replaces it while
        // the show runs.
        _show->startShow(-1);
        QVERIFY(_show->isActive());
        QCOMPARE(_show->interval(), 50);
        _show->startShow(20);
        QCOMPARE(_show->interval(), 20);
        // No tick is missed, as timer events arrive only once QTRY_VERIFY processes events. Two
        // slides then give 1, and 0 after the wrap.
        QSignalSpy changed(_show.get(), &SlideShow::currentSlideChanged);
        QTRY_VERIFY(changed.size() >= 2);
        QCOMPARE(changed.at(0).first().toInt(), 1);
        QCOMPARE(changed.at(1).first().toInt(), 0);

        _show->stopShow();
        QVERIFY(!_show->isActive());
        // Timer events of other timers move nothing.
        const int before = _show->currentSlide();
        QTimerEvent foreign(123456);
        QCoreApplication::sendEvent(_show.get(), &foreign);
        QCOMPARE(_show->currentSlide(), before);

        // reset stops and empties, keeps the index; next without slides does nothing.
        _show->startShow();
        _show->reset();
        QVERIFY(!_show->isActive());
        QCOMPARE(_show->currentSlide(), before);
        changed.clear();
        _show->nextSlide();
        QCOMPARE(_show->currentSlide(), before);
        QVERIFY(changed.isEmpty());
    }

    void testClick()
    {
        addSlides(2);
        QSignalSpy clicked(_show.get(), &SlideShow::clicked);
        // Taken from the application, as it is a setting. With a distance of 10, a release 9
        // pixels away is a click and one 10 away is a drag.
        const int drag = QApplication::startDragDistance();

        click(QPoint(10, 10), QPoint(10, 10));
        QCOMPARE(clicked.size(), 1);
        click(QPoint(10, 10), QPoint(10 + drag - 1, 10));
        QCOMPARE(clicked.size(), 2);
        // A drag is no click.
        click(QPoint(10, 10), QPoint(10 + drag, 10));
        QCOMPARE(clicked.size(), 2);

        // Nor is anything during a transition.
        _show->nextSlide();
        click(QPoint(10, 10), QPoint(10, 10));
        QCOMPARE(clicked.size(), 2);
        finishTransition();
        click(QPoint(10, 10), QPoint(10, 10));
        QCOMPARE(clicked.size(), 3);
    }

    void testSizeHint()
    {
        const QFontMetrics metrics = _show->fontMetrics();
        // Without slides the hint is one line of text plus 5, and no width.
        QCOMPARE(_show->sizeHint(), QSize(0, metrics.height() + 5));

        _show->addSlide(picture(QSize(10, 80), Qt::blue), QStringLiteral("A caption wider than the picture"));
        _show->addSlide(picture(QSize(20, 50), Qt::green), QStringLiteral("x"));
        const int captionWidth = metrics.horizontalAdvance(QStringLiteral("A caption wider than the picture"));
        // Width and height are maxima over all slides: the widest of captions and pictures (10 and
        // 20), and the tallest picture, 80, above one caption line and 6 more.
        QCOMPARE(_show->sizeHint(), QSize(qMax(captionWidth, 20), metrics.height() + 6 + 80));
    }

    // The server address page holds one, hidden and empty.
    void testOnServerPage()
    {
        KestrumSetupPage page;
        auto *show = page.findChild<SlideShow *>(QStringLiteral("slideShow"));
        QVERIFY(show);
        // The page is never shown, so isVisible() would be false whatever the widget's own state;
        // isHidden() tells that state.
        QVERIFY(show->isHidden());
        QVERIFY(!show->isActive());
        QCOMPARE(show->sizeHint().width(), 0);
        QVERIFY(show->font().bold());
        QCOMPARE(show->font().pointSize(), 12);
    }
};

// Widgets and pixmaps need the QApplication this macro creates, unlike a test without a GUI.
QTEST_MAIN(TestSlideShow)
#include "testslideshow.moc"
