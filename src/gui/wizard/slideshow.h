#pragma once

#include <QBasicTimer>
#include <QPixmap>
#include <QPoint>
#include <QPointer>
#include <QStringList>
#include <QVector>
#include <QWidget>

class QVariantAnimation;
class TestSlideShow;

namespace KZM {

/**
 * Shows slides (a picture with a one-line caption under it) one at a time, optionally advancing on a timer.
 * Every change of slide slides and fades the old one out and the new one in; a click (press and release
 * without a drag, outside a transition) emits clicked(). GUI thread only.
 */
class SlideShow : public QWidget
{
    Q_OBJECT
    Q_PROPERTY(int interval READ interval WRITE setInterval)
    Q_PROPERTY(int currentSlide READ currentSlide WRITE setCurrentSlide NOTIFY currentSlideChanged)
public:
    explicit SlideShow(QWidget *parent = nullptr);

    /** Appends a slide; slides are shown in the order they were added. */
    void addSlide(const QPixmap &pixmap, const QString &label);

    /** True while the show advances by itself. */
    bool isActive() const;

    /** Milliseconds between automatic changes; a running show restarts its timer with a new value. */
    int interval() const;
    void setInterval(int interval);

    int currentSlide() const;
    /** Moves to slide @p index with a transition; an index without slide shows an empty slide. */
    void setCurrentSlide(int index);

    QSize sizeHint() const override;

public Q_SLOTS:
    /** Starts (or restarts) advancing; a positive @p interval replaces the stored one first. */
    void startShow(int interval = 0);
    void stopShow();
    void nextSlide();
    void prevSlide();
    /** Stops the show and removes every slide; the current index stays. */
    void reset();

Q_SIGNALS:
    void clicked();
    void currentSlideChanged(int index);

protected:
    void timerEvent(QTimerEvent *event) override;
    void mousePressEvent(QMouseEvent *event) override;
    void mouseReleaseEvent(QMouseEvent *event) override;
    void paintEvent(QPaintEvent *event) override;

private:
    void drawSlide(QPainter *painter, int index) const;

    bool _reverse = false;
    int _interval = 3500;
    int _currentIndex = 0;
    QPoint _pressPoint;
    QBasicTimer _timer;
    QStringList _labels;
    QVector<QPixmap> _pixmaps;
    QPointer<QVariantAnimation> _animation;

    friend class ::TestSlideShow;
};

} // namespace KZM
