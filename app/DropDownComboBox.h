#pragma once

#include <QComboBox>

// A drop-down list that tells when the user opens it, before the entries are shown.
class DropDownComboBox : public QComboBox {
    Q_OBJECT

public:
    using QComboBox::QComboBox;
    void showPopup() override;

signals:
    void dropDown();
};
