// The configuration tab on a scripted device, filled and shown, for a screen reader's look
// through AT-SPI (walk_config_table.py). Runs until it is ended, at most a minute.
#include "gui/config_tab.h"
#include "support/config_fake_device.h"

#include <QApplication>
#include <QCoro/QCoroTask>
#include <QTableWidget>
#include <QTimer>
#include <cstdio>

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("atspi_config_table"));
    auto device = std::make_shared<FakeConfigDevice>();
    device->add(QStringLiteral("gps_fix_timeout"), 1, QStringLiteral("uint16_t"), 2, QStringLiteral("120"));
    device->add(QStringLiteral("tracking_mode"), 2, QStringLiteral("mode_t"), 1, QStringLiteral("OFF"),
                {{QStringLiteral("OFF"), 0}, {QStringLiteral("MOTION"), 1}});
    device->add(QStringLiteral("alert_level"), 3, QStringLiteral("level_t"), 1, QStringLiteral("HIGH"));  // no type
    ConfigTab tab;
    tab.controller().set_config_device(device);
    tab.resize(900, 600);
    tab.show();
    QCoro::waitFor(tab.refresh_config());
    std::printf("rows %d\n", tab.findChild<QTableWidget*>(QStringLiteral("configTable"))->rowCount());
    std::fflush(stdout);
    QTimer::singleShot(60000, &app, &QApplication::quit);
    return app.exec();
}
