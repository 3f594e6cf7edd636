#ifndef VARELON_BACKDROPLABEL_H
#define VARELON_BACKDROPLABEL_H

#include <QLabel>
#include <QPixmap>
#include <QPointer>

// A label whose text changes while video runs, inside a styled panel. A plain label lets
// its parent paint the area beneath it first, so every new text repaints the panel's frame
// under the label too (with Fusion, a stretched nine-part pixmap drawn on Qt's thread
// pool). This label keeps what its parent paints beneath it, the parent drawn without its
// children, and paints that copy itself: a new text costs a copy of the label's own pixels
// and its text. The copy is taken again whenever the label or its parent changes size or
// place, or the look (palette, style, font) changes.
class BackdropLabel : public QLabel {
public:
    BackdropLabel(const QString &text, QWidget *parent);

protected:
    void paintEvent(QPaintEvent *event) override;
    void changeEvent(QEvent *event) override;
    void moveEvent(QMoveEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    void watch_parent();
    QPixmap parent_backdrop() const;

    QPixmap backdrop_;
    QPointer<QWidget> watched_parent_;
};

#endif // VARELON_BACKDROPLABEL_H
