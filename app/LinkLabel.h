#pragma once

#include <QLabel>

// A label or picture that opens something: a click with the left button, or Enter, Return or
// Space once Tab has brought the focus to it, which a focus frame then shows.
class LinkLabel : public QLabel {
    Q_OBJECT

public:
    explicit LinkLabel(QWidget* parent = nullptr);

signals:
    void activated();

protected:
    void keyPressEvent(QKeyEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void paintEvent(QPaintEvent* event) override;
};
