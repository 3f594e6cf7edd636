#include "BackdropLabel.h"

#include <QEvent>
#include <QPainter>

BackdropLabel::BackdropLabel(const QString &text, QWidget *parent)
    : QLabel(text, parent)
{
    setAttribute(Qt::WA_OpaquePaintEvent);
    watch_parent();
}

// A layout moves the label into the panel it fills, after it was made.
void BackdropLabel::watch_parent()
{
    if (watched_parent_ != nullptr)
        watched_parent_->removeEventFilter(this);
    watched_parent_ = parentWidget();
    if (watched_parent_ != nullptr)
        watched_parent_->installEventFilter(this);
}

void BackdropLabel::paintEvent(QPaintEvent *event)
{
    if (backdrop_.isNull())
        backdrop_ = parent_backdrop();
    {
        QPainter painter(this);
        painter.drawPixmap(0, 0, backdrop_);
    }
    QLabel::paintEvent(event);
}

// The parent's background and its own painting within the label's rectangle, as the
// screen shows them where the label is transparent.
QPixmap BackdropLabel::parent_backdrop() const
{
    const qreal ratio = devicePixelRatioF();
    QPixmap pixmap(size() * ratio);
    pixmap.setDevicePixelRatio(ratio);
    pixmap.fill(Qt::transparent);
    if (parentWidget() != nullptr)
        parentWidget()->render(&pixmap, QPoint(), QRegion(geometry()), QWidget::DrawWindowBackground);
    return pixmap;
}

void BackdropLabel::changeEvent(QEvent *event)
{
    switch (event->type()) {
    case QEvent::ParentChange:
        watch_parent();
        [[fallthrough]];
    case QEvent::PaletteChange:
    case QEvent::StyleChange:
    case QEvent::FontChange:
        backdrop_ = QPixmap();
        break;
    default:
        break;
    }
    QLabel::changeEvent(event);
}

void BackdropLabel::moveEvent(QMoveEvent *event)
{
    backdrop_ = QPixmap();
    QLabel::moveEvent(event);
}

void BackdropLabel::resizeEvent(QResizeEvent *event)
{
    backdrop_ = QPixmap();
    QLabel::resizeEvent(event);
}

// The parent's frame is drawn to its size, and its look may change apart from the label's.
bool BackdropLabel::eventFilter(QObject *watched, QEvent *event)
{
    if (watched == watched_parent_) {
        const QEvent::Type type = event->type();
        if (type == QEvent::Resize || type == QEvent::PaletteChange || type == QEvent::StyleChange)
            backdrop_ = QPixmap();
    }
    return QLabel::eventFilter(watched, event);
}
