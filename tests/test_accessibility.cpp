// What a screen reader and a keyboard user meet: connected to the virtual tracker, with both
// firmware panels open, every interactive control on every tab has an accessible name, and Tab
// goes through each tab's controls in reading order.
#include "gui/config_tab.h"
#include "main_window_test_support.h"
#include "support/sim_process.h"
#include "support/window_test_main.h"
#include "ui_firmware_input_panel.h"

#include <QAccessible>
#include <QApplication>
#include <QSet>
#include <QTabBar>
#include <QTabWidget>
#include <QTableWidget>
#include <QtTest>

using namespace window_test;

namespace {

bool interactive(QAccessible::Role role) {
    switch (role) {
        case QAccessible::Button:
        case QAccessible::ButtonMenu:
        case QAccessible::ButtonDropDown:
        case QAccessible::CheckBox:
        case QAccessible::RadioButton:
        case QAccessible::ComboBox:
        case QAccessible::EditableText:
        case QAccessible::SpinBox:
        case QAccessible::Slider:
        case QAccessible::Table:
        case QAccessible::List:
        case QAccessible::Tree:
        case QAccessible::PageTab:
        case QAccessible::PageTabList:
            return true;
        default:
            return false;
    }
}

QString describe(QAccessibleInterface* iface) {
    QObject* object = iface->object();
    return QStringLiteral("%1 (role %2, object %3)")
        .arg(object ? QString::fromLatin1(object->metaObject()->className()) : QStringLiteral("-"))
        .arg(int(iface->role()))
        .arg(object ? object->objectName() : QString());
}

// What a screen reader calls a control. A combo box's name on Linux is its current text (Qt
// names it from a label there): what it is for is the name it has on the other systems.
QString name_of(QAccessibleInterface* iface) {
    if (iface->role() == QAccessible::ComboBox)
        if (auto* widget = qobject_cast<QWidget*>(iface->object())) return widget->accessibleName();
    return iface->text(QAccessible::Name).trimmed();
}

// The names of the visible interactive elements below `iface`, "" for each unnamed one.
void collect(QAccessibleInterface* iface, QSet<QString>& names, QStringList& unnamed, QSet<QObject*>& seen) {
    if (!iface || iface->state().invisible) return;
    if (QObject* object = iface->object()) seen.insert(object);
    if (interactive(iface->role())) {
        const QString name = name_of(iface);
        if (name.isEmpty()) unnamed << describe(iface);
        else names << name;
    }
    for (int i = 0; i < iface->childCount(); ++i) collect(iface->child(i), names, unnamed, seen);
}

// The names of the controls Tab stops at from the device selector, in order, once round.
QStringList tab_chain(MainWindow& window) {
    QStringList names;
    QWidget* start = widget<QComboBox>(window, "comboBoxPorts");
    QWidget* widget = start;
    do {
        // Tab passes over hidden widgets and those whose focus goes to another (a tab widget's
        // goes to its tab bar); disabled ones stay in the order, only skipped for now.
        if (widget->isVisible() && (widget->focusPolicy() & Qt::TabFocus) && !widget->focusProxy() &&
            widget->window() == &window)
            if (QAccessibleInterface* iface = QAccessible::queryAccessibleInterface(widget)) names << name_of(iface);
        widget = widget->nextInFocusChain();
    } while (widget != start);
    return names;
}

}  // namespace

class TestAccessibility : public QObject {
    Q_OBJECT

    WindowTestClock _clock;
    std::unique_ptr<ScriptedResponder> _responder;
    SimProcess _sim;
    std::unique_ptr<MainWindow> _window;

    QTabWidget* tabs() const { return widget<QTabWidget>(*_window, "tabWidgetLeft"); }
    void open_tab(const QString& title) {
        for (int i = 0; i < tabs()->count(); ++i)
            if (tabs()->tabText(i) == title) tabs()->setCurrentIndex(i);
        QCOMPARE(tabs()->tabText(tabs()->currentIndex()), title);
    }

private slots:
    void initTestCase() {
        tw::set_clock(&_clock);
        QAccessible::setActive(true);
        _responder = std::make_unique<ScriptedResponder>();
        QVERIFY2(_sim.start(), qPrintable(_sim.error()));
        _sim.export_ports_env();
        _window = std::make_unique<MainWindow>();
        _window->show();
        QVERIFY(QTest::qWaitForWindowExposed(_window.get()));
        connect_to_the_tracker(*_window);
        QVERIFY(!QTest::currentTestFailed());
        QVERIFY(config_tab(*_window)->config_fields().size() > 0);
        for (UpdateableFw fw : {UpdateableFw::UserFw, UpdateableFw::BleFw}) fw_panel(*_window, fw)->setChecked(true);
    }
    void cleanupTestCase() {
        _window.reset();
        _responder.reset();
        tw::set_clock(nullptr);
    }

    // Each tab's controls in reading order, as Tab should reach them.
    void every_tab_data() {
        QTest::addColumn<QString>("tab");
        QTest::addColumn<QStringList>("order");
        const QStringList top{"Tracker", "Disconnect from the tracker"};
        QTest::newRow("Network Info") << "Network Info"
                                      << top + QStringList{"Network info file", "Browse for network info file",
                                                           "Program network info", "Download latest network info"};
        QTest::newRow("Firmware Update") << "Firmware Update"
                                         << top + QStringList{"Device Firmware",
                                                              "Device firmware file",
                                                              "Browse for device firmware",
                                                              "BLE Firmware",
                                                              "BLE firmware file",
                                                              "Browse for BLE firmware",
                                                              "Program firmware",
                                                              "Download firmware from the web site"};
        QTest::newRow("Modem Update") << "Modem Update"
                                      << top + QStringList{"Modem firmware file", "Browse for modem firmware",
                                                           "Update modem firmware"};
        QTest::newRow("Configuration") << "Configuration"
                                       << top + QStringList{"Configuration file", "Browse for configuration file",
                                                            "Program configuration from the file",
                                                            "Configuration settings"};
    }
    void every_tab() {
        QFETCH(QString, tab);
        QFETCH(QStringList, order);
        open_tab(tab);
        if (tab == "Configuration") {
            QTableWidget* table = config_tab(*_window)->findChild<QTableWidget*>("configTable");
            for (int row = 0; row < table->rowCount(); ++row) {
                const QString setting = table->item(row, 0)->text();
                order << "New value for " + setting << "Set " + setting;
            }
            order << "Export configuration"
                  << "Refresh configuration";
        }

        QSet<QString> names;
        QStringList unnamed;
        QSet<QObject*> seen;
        collect(QAccessible::queryAccessibleInterface(_window.get()), names, unnamed, seen);
        // The configuration table's cells hold its rows' controls: reached through the tree.
        if (tab == "Configuration") {
            QTableWidget* table = config_tab(*_window)->findChild<QTableWidget*>("configTable");
            for (int row = 0; row < table->rowCount(); ++row)
                for (int column : {2, 3})
                    QVERIFY2(seen.contains(table->cellWidget(row, column)),
                             qPrintable(QStringLiteral("row %1, column %2").arg(row).arg(column)));
        }
        // Other widgets that Qt leaves out of the tree, asked for here.
        for (QWidget* widget : _window->findChildren<QWidget*>())
            if (!seen.contains(widget) && widget->isVisible())
                collect(QAccessible::queryAccessibleInterface(widget), names, unnamed, seen);
        QVERIFY2(unnamed.isEmpty(), qPrintable(unnamed.join(QLatin1Char('\n'))));
        for (const QString& name : std::as_const(order) + QStringList{tab})
            QVERIFY2(names.contains(name), qPrintable(name));

        // Between the connection row and the page: the tab bar (named by its open tab), where the
        // arrow keys change tabs.
        order.insert(2, tab);
        const QStringList chain = tab_chain(*_window);
        QStringList reached;
        for (const QString& name : chain)
            if (order.contains(name)) reached << name;
        QCOMPARE(reached, order);
        QVERIFY2(!chain.contains(QString()), qPrintable(chain.join(", ")));  // no stop without a name
    }

    // The names that tell alike controls apart, and the visible texts they stand beside.
    void names_say_what_they_are_for() {
        QCOMPARE(widget<QLabel>(*_window, "labelStatus")->accessibleName(), QString("Connection status: Connected"));
        QCOMPARE(widget<QLabel>(*_window, "labelStatus")->text(), QString("Connected"));
        QCOMPARE(widget<QLabel>(*_window, "labelDeviceIdentity")->accessibleName(),
                 "Connected tracker: Serial number " + _sim.serial() + ", port " + _sim.port());
        QCOMPARE(widget<QPushButton>(*_window, "browseModemFirmwareButton")->text(), QString("..."));
        QCOMPARE(fw_panel(*_window, UpdateableFw::BleFw)->ui()->btnBrowseFwFile->text(), QString("..."));
    }
};

int main(int argc, char** argv) { return run_window_test<TestAccessibility>(argc, argv); }

#include "test_accessibility.moc"
