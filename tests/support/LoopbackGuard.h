#pragma once

#include <QLineEdit>
#include <QPushButton>

#include <cstdio>
#include <cstdlib>
#include <optional>

#include "app/MainU.h"
#include "device/DeviceClient.h"

namespace keldora::test {

// Tests reach devices on 127.0.0.0/8 only, and the window opens with the device's factory
// address. Pressing a button that talks to the device (Connect and the send buttons) while the
// address field names any other endpoint ends the test program before the exchange starts (a
// button emits pressed() before clicked(), to which the window's handlers are connected). Text
// that gives no endpoint at all, as the tests of a wrong address type, is let through.
inline void keepDeviceOnLoopback(TMainFrm& frm) {
    const QLineEdit* address = frm.findChild<QLineEdit*>(QStringLiteral("IpEdt"));
    for (const char* name :
         {"ConBtn", "ASCIIBtn", "HexBtn", "DecimalBtn", "CRBtn", "LFBtn", "CRLFBtn"}) {
        auto* button = frm.findChild<QPushButton*>(QString::fromLatin1(name));
        if (address == nullptr || button == nullptr) {
            std::fprintf(stderr, "keepDeviceOnLoopback: the window has no %s\n", name);
            std::abort();
        }
        QObject::connect(button, &QPushButton::pressed, &frm, [address, name] {
            const std::optional<Ipv4Address> device =
                resolveDeviceAddress(address->text().toStdString());
            if (!device || device->isLoopback())
                return;
            std::fprintf(stderr,
                         "%s pressed with the device at \"%s\": tests reach 127.0.0.0/8 only\n",
                         name, address->text().toLocal8Bit().constData());
            std::abort();
        });
    }
}

} // namespace keldora::test
