#include "app/DropDownComboBox.h"

void DropDownComboBox::showPopup() {
    emit dropDown();
    QComboBox::showPopup();
}
