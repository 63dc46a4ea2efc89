// A window that fits its screen: at QT_SCALE_FACTOR=2 on a 1400x900 screen (700x450 units) the
// connected window with every tab and long texts from the device stays within the screen with
// all its controls on it; a stored geometry comes back in the same device pixels at another
// scale; a label that cannot show its whole text cuts it and tells it in its tooltip.
#include "gui/elided_label.h"
#include "gui/gui_defaults.h"
#include "gui/window_fit.h"
#include "main_window_test_support.h"
#include "support/shown_text.h"
#include "support/sim_process.h"
#include "support/test_clocks.h"
#include "support/window_test_main.h"

#include <QAbstractButton>
#include <QGuiApplication>
#include <QHelpEvent>
#include <QScreen>
#include <QScrollArea>
#include <QSettings>
#include <QStyle>
#include <QToolTip>
#include <cmath>

using namespace window_test;

namespace {

constexpr QSize SCREEN{1400, 900};
constexpr double SCALE = 2.0;

QSettings settings() { return QSettings(QSettings::NativeFormat, QSettings::UserScope, SETTINGS_ORG, SETTINGS_APP); }

QRect available() { return QGuiApplication::primaryScreen()->availableGeometry(); }

QString describe(const QRect& r) {
    return QStringLiteral("%1,%2 %3x%4").arg(r.x()).arg(r.y()).arg(r.width()).arg(r.height());
}

// The window's own rectangle on the screen, and each visible button of the open tab and the
// connection row, which must all be reachable: none may lie beyond the window or the screen.
void check_fits(MainWindow& window, const QString& when) {
    QCoreApplication::processEvents();  // the layouts' pending requests
    const QRect screen = available();
    const QRect frame(window.pos(), window.size());
    QVERIFY2(window.minimumSizeHint().width() <= screen.width(),
             qPrintable(when + ": the window needs " + QString::number(window.minimumSizeHint().width())));
    QVERIFY2(screen.contains(frame), qPrintable(when + ": " + describe(frame) + " on " + describe(screen)));
    for (QAbstractButton* button : window.findChildren<QAbstractButton*>()) {
        if (!button->isVisible() || button->window() != &window) continue;
        // Inside a scroll area a button may be scrolled away: that is what the area is for.
        bool scrolled = false;
        for (QWidget* up = button->parentWidget(); up && !scrolled; up = up->parentWidget())
            scrolled = qobject_cast<QScrollArea*>(up) || qobject_cast<QAbstractScrollArea*>(up);
        if (scrolled) continue;
        const QRect on_window(button->mapTo(&window, QPoint(0, 0)), button->size());
        QVERIFY2(window.rect().contains(on_window),
                 qPrintable(when + ": " + button->objectName() + " \"" + button->text() + "\" at " +
                            describe(on_window) + " outside " + describe(window.rect())));
    }
}

}  // namespace

class TestWindowFit : public QObject {
    Q_OBJECT

private slots:
    void init() { settings().clear(); }

    void screen_is_the_one_of_the_report() {
        QCOMPARE(QGuiApplication::primaryScreen()->devicePixelRatio(), SCALE);
        QCOMPARE(available().size(), SCREEN / SCALE);
    }

    // Connecting fills in the tracker's identity and versions; nothing of it may widen the
    // window past the screen, on any tab, also with texts far longer than a tracker's own.
    void connected_window_fits_the_screen_on_every_tab() {
        WindowTestClock clock;
        const tw::InstalledClock installed(clock);
        ScriptedResponder responder;
        SimProcess sim;
        QVERIFY2(sim.start(), qPrintable(sim.error()));
        sim.export_ports_env();
        MainWindow window;
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        check_fits(window, "before connecting");
        connect_to_the_tracker(window);
        QVERIFY(!QTest::currentTestFailed());
        QVERIFY(!widget<QLabel>(window, "labelDeviceIdentity")->text().isEmpty());

        QTabWidget* tabs = widget<QTabWidget>(window, "tabWidgetLeft");
        const QString long_text = QStringLiteral("a long text from the tracker ").repeated(8);
        for (const bool long_texts : {false, true}) {
            if (long_texts) {
                widget<QLabel>(window, "labelDeviceIdentity")->setText(QStringLiteral("S/N ") + long_text);
                widget<QLabel>(window, "currentNetworkInfoSHAhash")->setText(QStringLiteral("ab").repeated(150));
            }
            for (int i = 0; i < tabs->count(); ++i) {
                tabs->setCurrentIndex(i);
                check_fits(window, tabs->tabText(i) + (long_texts ? " with long texts" : ""));
                if (QTest::currentTestFailed()) return;
            }
        }
    }

    // Stored at scale 1 as 1240x820: the same device pixels at scale 2; stored again with the
    // scale it was measured at.
    void geometry_from_another_scale_keeps_its_device_pixels() {
        settings().setValue("size", QSize(1240, 820));
        settings().setValue("position", QPoint(40, 0));
        settings().setValue("geometry_scale", 1.0);
        ScriptedResponder responder;
        {
            MainWindow window;
            QCOMPARE(window.size(), QSize(620, 410));
            QCOMPARE(window.pos(), QPoint(20, 0));
            window.show();
            QVERIFY(QTest::qWaitForWindowExposed(&window));
            QVERIFY(window.close());
        }
        QCOMPARE(settings().value("size").toSize(), QSize(620, 410));
        QCOMPARE(settings().value("position").toPoint(), QPoint(20, 0));
        QCOMPARE(settings().value("geometry_scale").toDouble(), SCALE);

        // Settings from before the scale was stored: the numbers as they are, fitted in.
        settings().remove("geometry_scale");
        settings().setValue("size", QSize(1400, 840));
        MainWindow window;
        QCOMPARE(window.width(), available().width());
        QVERIFY(window.height() < available().height());
    }

    void geometry_at_scale_data() {
        QTest::addColumn<double>("stored_scale");
        QTest::addColumn<double>("scale");
        QTest::addColumn<QRect>("stored");
        QTest::addColumn<QRect>("restored");
        const QRect geometry(QPoint(100, 50), QSize(754, 431));
        QTest::newRow("same scale") << 2.0 << 2.0 << geometry << geometry;
        QTest::newRow("from 2 to 1") << 2.0 << 1.0 << geometry << QRect(QPoint(200, 100), QSize(1508, 862));
        QTest::newRow("from 1 to 2, rounded")
            << 1.0 << 2.0 << QRect(QPoint(-3, 51), QSize(1401, 899)) << QRect(QPoint(-2, 26), QSize(701, 450));
        QTest::newRow("fractional") << 1.25 << 1.5 << QRect(QPoint(0, 0), QSize(1200, 600))
                                    << QRect(QPoint(0, 0), QSize(1000, 500));
        QTest::newRow("no stored scale") << 0.0 << 2.0 << geometry << geometry;
        QTest::newRow("broken stored scale") << double(NAN) << 2.0 << geometry << geometry;
        QTest::newRow("negative stored scale") << -1.0 << 2.0 << geometry << geometry;
    }
    void geometry_at_scale() {
        QFETCH(double, stored_scale);
        QFETCH(double, scale);
        QFETCH(QRect, stored);
        QFETCH(QRect, restored);
        QCOMPARE(
            ::geometry_at_scale({.position = stored.topLeft(), .size = stored.size(), .scale = stored_scale}, scale),
            restored);
    }

    // A text wider than the label: cut with "…", whole in the tooltip unless the owner set one;
    // a text that fits is drawn whole. Its least width does not follow the text.
    void elided_label_cuts_and_tells() {
        QWidget holder;
        ElidedLabel label(&holder);
        const QString text = QStringLiteral("S/N TW000202 on /dev/serial/by-id/usb-FTDI_FT230X_Basic_UART_DK0ABC12");
        label.setText(text);
        QVERIFY(label.minimumSizeHint().width() <
                label.fontMetrics().horizontalAdvance(QStringLiteral("S/N TW000202")));
        QVERIFY(label.sizeHint().width() >= label.fontMetrics().horizontalAdvance(text));

        label.resize(label.sizeHint());
        QVERIFY(!label.isElided());
        QCOMPARE(label.shownText(), text);

        label.resize(label.sizeHint().width() / 2, label.sizeHint().height());
        QVERIFY(label.isElided());
        QVERIFY(label.shownText().startsWith(QStringLiteral("S/N TW")));
        QVERIFY(label.shownText().endsWith(QChar(0x2026)));
        QVERIFY(label.fontMetrics().horizontalAdvance(label.shownText()) <= label.contentsRect().width());

        holder.show();
        QVERIFY(QTest::qWaitForWindowExposed(&holder));
        // The tooltip shown, "" when the label lets the hover pass.
        const auto tooltip_on_hover = [&] {
            QHelpEvent help(QEvent::ToolTip, QPoint(2, 2), label.mapToGlobal(QPoint(2, 2)));
            QCoreApplication::sendEvent(&label, &help);
            return help.isAccepted() ? shown_text(QToolTip::text()) : QString();
        };
        QVERIFY(tooltip_on_hover().contains(QStringLiteral("usb-FTDI_FT230X_Basic_UART_DK0ABC12")));
        label.setToolTip(QStringLiteral("Serial number TW000202"));
        QCOMPARE(tooltip_on_hover(), QStringLiteral("Serial number TW000202"));
        label.setToolTip(QString());
        label.resize(label.sizeHint());
        QCOMPARE(tooltip_on_hover(), QString());  // nothing cut, nothing to tell
    }
};

// The screen of the report, at the scale of the report; settings in a private folder.
int main(int argc, char** argv) {
    QTemporaryDir dir;
    if (!dir.isValid()) return 1;
    QFile config(dir.filePath(QStringLiteral("screens.json")));
    if (!config.open(QIODevice::WriteOnly)) return 1;
    config.write(QStringLiteral(R"({"screens": [{"name": "report", "x": 0, "y": 0, "width": %1, "height": %2,)"
                                R"( "logicalDpi": 96, "dpr": 1}]})")
                     .arg(SCREEN.width())
                     .arg(SCREEN.height())
                     .toUtf8());
    config.close();
    qputenv("QT_QPA_PLATFORM", "offscreen:configfile=" + QFile::encodeName(config.fileName()));
    qputenv("QT_SCALE_FACTOR", QByteArray::number(SCALE));
    return run_window_test<TestWindowFit>(argc, argv);
}
#include "test_window_fit.moc"
