/*
 * Paints captioned pictures one at a time and animates the change between them. The timer,
 * nextSlide() and prevSlide() all go through setCurrentSlide(), which stores the new index at once
 * and starts an animation that requests repaints. While that animation exists, paintEvent() blends
 * the old and new slides; otherwise it draws the current one alone. The animation pointer thus
 * doubles as the "in transition" flag, which also suppresses clicks.
 */
#include "slideshow.h"

#include <QApplication>
#include <QLineF>
#include <QMouseEvent>
#include <QPainter>
#include <QStyle>
#include <QTimerEvent>
#include <QVariantAnimation>

namespace KZM {

namespace {
    const int transitionDuration = 1000;
    const int slideDistance = 400;
    const int captionSpacing = 6;
}

SlideShow::SlideShow(QWidget *parent)
    : QWidget(parent)
{
    setSizePolicy(QSizePolicy::Minimum, QSizePolicy::Minimum);
}

void SlideShow::addSlide(const QPixmap &pixmap, const QString &label)
{
    // Captions and pictures are parallel lists matched by index, so both must grow together.
    _labels += label;
    _pixmaps += pixmap;
    updateGeometry();
}

bool SlideShow::isActive() const
{
    return _timer.isActive();
}

int SlideShow::interval() const
{
    return _interval;
}

void SlideShow::setInterval(int interval)
{
    if (interval == _interval)
        return;
    _interval = interval;
    if (_timer.isActive())
        _timer.start(_interval, this);
}

int SlideShow::currentSlide() const
{
    return _currentIndex;
}

void SlideShow::setCurrentSlide(int index)
{
    if (index == _currentIndex)
        return;

    // A change during a transition reuses it: it keeps the slide it came from and its timing.
    if (!_animation) {
        _animation = new QVariantAnimation(this);
        _animation->setDuration(transitionDuration);
        _animation->setEasingCurve(QEasingCurve::OutCubic);
        // Taken before _currentIndex changes below, since this is the slide to fade out.
        _animation->setStartValue(static_cast<qreal>(_currentIndex));
        connect(_animation.data(), SIGNAL(valueChanged(QVariant)), this, SLOT(update()));
    }
    _animation->setEndValue(static_cast<qreal>(index));
    // Deletion on stop clears the QPointer, which ends the transition for painting and clicks. On
    // an animation already running, start() does nothing.
    _animation->start(QAbstractAnimation::DeleteWhenStopped);

    _reverse = index < _currentIndex;
    _currentIndex = index;

    // A change by hand postpones the next automatic one by a whole interval.
    if (_timer.isActive())
        _timer.start(_interval, this);
    update();
    emit currentSlideChanged(index);
}

QSize SlideShow::sizeHint() const
{
    const QFontMetrics metrics = fontMetrics();
    int labelWidth = 0;
    for (const QString &label : _labels)
        labelWidth = qMax(labelWidth, metrics.horizontalAdvance(label));
    int pixmapWidth = -1;
    int pixmapHeight = -1;
    for (const QPixmap &pixmap : _pixmaps) {
        pixmapWidth = qMax(pixmapWidth, pixmap.width());
        pixmapHeight = qMax(pixmapHeight, pixmap.height());
    }
    // A 300x200 picture over a narrower caption with a 16 pixel line gives 300 x (16 + 6 + 200) =
    // 300x222.
    return QSize(qMax(labelWidth, pixmapWidth), metrics.height() + captionSpacing + pixmapHeight);
}

void SlideShow::startShow(int interval)
{
    if (interval > 0)
        _interval = interval;
    _timer.start(_interval, this);
}

void SlideShow::stopShow()
{
    _timer.stop();
}

void SlideShow::nextSlide()
{
    // Without slides there is no next one (and no remainder by zero).
    if (_labels.isEmpty())
        return;
    // With three slides, index 2 leads to (2 + 1) % 3 = 0. A single slide leads to itself, so no
    // transition starts.
    setCurrentSlide((_currentIndex + 1) % _labels.size());
    // Set after the move, so that wrapping to the first slide still runs forward.
    _reverse = false;
}

void SlideShow::prevSlide()
{
    setCurrentSlide((_currentIndex > 0 ? _currentIndex : _labels.size()) - 1);
    // Wrapping from the first slide to the last raises the index, which setCurrentSlide() takes
    // for forward. Painting happens later, from the event loop, so it sees this value.
    _reverse = true;
}

void SlideShow::reset()
{
    _timer.stop();
    _labels.clear();
    _pixmaps.clear();
    updateGeometry();
    update();
}

void SlideShow::timerEvent(QTimerEvent *event)
{
    if (event->timerId() == _timer.timerId())
        nextSlide();
}

void SlideShow::mousePressEvent(QMouseEvent *event)
{
    _pressPoint = event->pos();
}

void SlideShow::mouseReleaseEvent(QMouseEvent *event)
{
    if (_animation)
        return;
    if (QLineF(_pressPoint, event->pos()).length() < QApplication::startDragDistance())
        emit clicked();
}

void SlideShow::paintEvent(QPaintEvent *)
{
    QPainter painter(this);

    if (!_animation) {
        drawSlide(&painter, _currentIndex);
        return;
    }

    const int from = _animation->startValue().toInt();
    const int to = _animation->endValue().toInt();
    // Progress comes from the elapsed time because the animated value runs between slide indexes,
    // not from 0 to 1.
    const qreal progress = _animation->easingCurve().valueForProgress(
        static_cast<qreal>(_animation->currentTime()) / _animation->duration());

    painter.save();
    painter.setOpacity(1 - progress);
    // At progress 0.25 going forward, the old slide sits at -100 with opacity 0.75 and the new one
    // at +300 with opacity 0.25.
    painter.translate(progress * (_reverse ? slideDistance : -slideDistance), 0);
    drawSlide(&painter, from);
    // Drops the old slide's shift, which the next translate() would otherwise add to.
    painter.restore();

    painter.setOpacity(progress);
    painter.translate((1 - progress) * (_reverse ? -slideDistance : slideDistance), 0);
    drawSlide(&painter, to);
}

void SlideShow::drawSlide(QPainter *painter, int index) const
{
    // value() yields an empty caption or null pixmap for an index outside the lists.
    const QString label = _labels.value(index);
    const QPixmap pixmap = _pixmaps.value(index);

    const QRect labelRect = style()->itemTextRect(fontMetrics(), rect(), Qt::AlignBottom | Qt::AlignHCenter,
        isEnabled(), label);
    style()->drawItemText(painter, labelRect, Qt::AlignCenter, palette(), isEnabled(), label, QPalette::WindowText);

    const QRect pixmapArea(rect().topLeft(), QSize(width(), labelRect.top() - captionSpacing));
    const QRect pixmapRect = style()->itemPixmapRect(pixmapArea, Qt::AlignCenter, pixmap);
    style()->drawItemPixmap(painter, pixmapRect, Qt::AlignCenter, pixmap);
}

} // namespace KZM
