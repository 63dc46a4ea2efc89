// Text from outside (a tracker, a file, a package, the network info tool) is shown as written:
// markup in it is never drawn as a heading, a link or a picture. Each path that brings such text
// to the window is fed markup here, and what the user reads is compared with what came in.
#include "gui/common_dialogs.h"
#include "gui/config_tab.h"
#include "gui/main_window.h"
#include "gui/plain_text.h"
#include "gui/progress_dialog.h"
#include "main_window_test_support.h"
#include "support/scripted_responder.h"
#include "support/shown_text.h"
#include "support/sim_process.h"
#include "support/window_test_main.h"
#include "ui_progress_dialog.h"

#include <QHelpEvent>
#include <QLabel>
#include <QPushButton>
#include <QTableWidget>
#include <QTextEdit>
#include <QToolTip>
#include <QtTest>
#include <functional>

using namespace window_test;

namespace {

// Markup of several kinds: tags with style and links, a picture from disk, entities that rich
// text would decode, Qt's own marker, a document, and spacing that rich text would fold.
const QStringList HOSTILE = {
    QStringLiteral("<h1 style='color:red'>PWNED</h1><a href='http://x'>click</a>"),
    QStringLiteral("<img src=\"file:///etc/hostname\" width=900>"),
    QStringLiteral("&lt;b&gt; &amp; &#x41; &nbsp;done"),
    QStringLiteral("<qt>Update complete</qt>"),
    QStringLiteral("<!DOCTYPE html><html><body><p>fake</p></body></html>"),
    QStringLiteral("<b>first</b> line\n  second   line"),
};

// What a tooltip event on `widget` at `pos` shows, as the user reads it; "" when none is shown.
QString shown_tooltip(QWidget* widget, QPoint pos = {2, 2}) {
    QToolTip::hideText();
    QHelpEvent event(QEvent::ToolTip, pos, widget->mapToGlobal(pos));
    QApplication::sendEvent(widget, &event);
    return QToolTip::isVisible() ? shown_text(QToolTip::text()) : QString();
}

// Every label of `root` that would guess its format, by object name. Qt's tooltip label is
// left out: it shows the escaped rich form of a tooltip.
QStringList guessing_labels(const QWidget* root) {
    QStringList names;
    for (const QLabel* label : root->findChildren<QLabel*>())
        if (label->textFormat() != Qt::PlainText && label->objectName() != QLatin1String("qtooltip_label"))
            names << label->objectName();
    return names;
}

// Looks at the real box when it is shown: its texts' formats and what each part shows.
class BoxInspector : public ScriptedResponder {
public:
    struct Seen {
        Qt::TextFormat format = Qt::AutoText;
        QString text, informative, details;
    };
    QList<Seen> seen;
    QAbstractButton* answer(QMessageBox& box) override {
        Seen s{.format = box.textFormat(), .text = {}, .informative = {}, .details = {}};
        if (auto* label = box.findChild<QLabel*>(QStringLiteral("qt_msgbox_label"))) s.text = shown_text(label);
        if (auto* label = box.findChild<QLabel*>(QStringLiteral("qt_msgbox_informativelabel")))
            s.informative = shown_text(label);
        if (auto* details = box.findChild<QTextEdit*>()) s.details = details->toPlainText();
        seen.append(s);
        return ScriptedResponder::answer(box);
    }
};

// One path by which outside text reaches the window: feeds `text`, returns what is shown and
// what the user should read.
struct Path {
    const char* name;
    std::function<std::pair<QString, QString>(MainWindow&, BoxInspector&, const QString&)> feed;
};

QString last_box_text(const BoxInspector& boxes) { return boxes.boxes.isEmpty() ? QString() : boxes.boxes.last().text; }

const QList<Path> PATHS = {
    {"failure box: reason, line and details",
     [](MainWindow& window, BoxInspector& boxes, const QString& text) {
         emit config_tab(window)->controller().error_with_cause(text, text, text);
         const auto& box = boxes.boxes.last();
         return std::pair{box.text + "|" + box.informative + "|" + box.details, text + "|" + text + "|" + text};
     }},
    {"configuration failure box",
     [](MainWindow& window, BoxInspector& boxes, const QString& text) {
         emit config_tab(window)->controller().config_failed(text, text, {});
         return std::pair{last_box_text(boxes), text + " config update failed: " + text};
     }},
    {"configuration read box: names and reasons",
     [](MainWindow& window, BoxInspector& boxes, const QString& text) {
         emit config_tab(window)->controller().config_read_incomplete(0, 1, text, text);
         const auto& box = boxes.boxes.last();
         return std::pair{box.informative + "|" + box.details, text + "|" + text};
     }},
    {"information box",
     [](MainWindow& window, BoxInspector& boxes, const QString& text) {
         emit config_tab(window)->controller().info_message(text);
         return std::pair{last_box_text(boxes), text};
     }},
    {"question and choice boxes, with the options' buttons",
     [](MainWindow& window, BoxInspector& boxes, const QString& text) {
         display_ok_cancel(&window, text);
         const QString question = last_box_text(boxes);
         boxes.push_answer(text + " & more");
         const std::optional<QString> chosen = display_choice(&window, text, {text + " & more", "other"});
         return std::pair{question + "|" + last_box_text(boxes) + "|" + boxes.boxes.last().buttons.join("|") + "|" +
                              chosen.value_or("none"),
                          text + "|" + text + "|" + text + " & more|other|Cancel|" + text + " & more"};
     }},
    {"progress window: text and wait line",
     [](MainWindow& window, BoxInspector& boxes, const QString& text) {
         show_progress(window, text);
         const QString at_show = boxes.progress_labels.last();
         emit MainWindowProbe::device_mgr(window)->progress_msg("Now " + text);
         ProgressDialog* progress = MainWindowProbe::progress(window);
         progress->show_wait(text, std::chrono::seconds(5));  // the window's waits name only their own words
         const QString shown = at_show + "|" + shown_text(progress->ui()->label) + "|" +
                               shown_text(progress->findChild<QLabel*>(QStringLiteral("labelWait")));
         close_progress(window);
         return std::pair{shown, text + "|Now " + text + "|Waiting for " + text + ": 0:05 left"};
     }},
    {"firmware panel versions and the window's version labels",
     [](MainWindow& window, BoxInspector&, const QString& text) {
         FirmwareInputPanel* panel = fw_panel(window, UpdateableFw::UserFw);
         panel->setVersionCurrent(text);
         panel->setHashCurrent(text);
         panel->setVersionNew(text);
         for (QLabel* label : std::initializer_list<QLabel*>{
                  widget<QLabel>(window, "labelSummaryVerUserFw"), widget<QLabel>(window, "currentModemVer"),
                  widget<QLabel>(window, "currentNetworkInfoVer"), widget<QLabel>(window, "currentNetworkInfoSHAhash"),
                  widget<QLabel>(window, "labelModemUpdateDetected")})
             label->setText(text);
         QStringList shown;
         for (const char* name : {"labelCurrentFwVersion", "labelCurrentFwSHA", "labelNewFwVersion"})
             shown << shown_text(panel->findChild<QLabel*>(QLatin1String(name)));
         for (const QLabel* label : std::initializer_list<const QLabel*>{
                  widget<QLabel>(window, "labelSummaryVerUserFw"), widget<QLabel>(window, "currentModemVer"),
                  widget<QLabel>(window, "currentNetworkInfoVer"), widget<QLabel>(window, "currentNetworkInfoSHAhash"),
                  widget<QLabel>(window, "labelModemUpdateDetected")})
             shown << shown_text(label);
         return std::pair{shown.join("|"), QStringList(8, text).join("|")};
     }},
    {"a disabled button's reason in its tooltip",
     [](MainWindow& window, BoxInspector&, const QString& text) {
         QPushButton* button = widget<QPushButton>(window, "btnProgram");
         enable_with_reason(button, text);
         return std::pair{shown_tooltip(button), text};
     }},
    {"an unusable modem firmware file names its path",
     [](MainWindow& window, BoxInspector& boxes, const QString& text) {
         static QTemporaryDir dir;
         QString name = text;
         name.replace('/', '_').replace('\n', ' ');
         const QString path = dir.filePath(name + ".zip");
         QFile file(path);
         if (file.open(QIODevice::WriteOnly)) file.write("not a zip");
         file.close();
         const qsizetype before = boxes.boxes.size();
         widget<QLineEdit>(window, "lineEditModemFirmware")->setText(path);
         if (!QTest::qWaitFor([&] { return boxes.boxes.size() > before; }, 10000))
             return std::pair{QString("no box"), path};
         return std::pair{last_box_text(boxes).contains(path) ? path : last_box_text(boxes), path};
     }},
};

}  // namespace

class TestPlainText : public QObject {
    Q_OBJECT

    std::unique_ptr<BoxInspector> _boxes;
    WindowTestClock _clock;  // the device manager's fixed waits pass in virtual time

private slots:
    void initTestCase() { tw::set_clock(&_clock); }
    void cleanupTestCase() { tw::set_clock(nullptr); }
    void init() { _boxes = std::make_unique<BoxInspector>(); }
    void cleanup() { _boxes.reset(); }

    // The escaping behind tooltips and the like: it reads as the very text, whatever it holds.
    void rich_form_reads_as_the_text() {
        for (const QString& text : HOSTILE + QStringList{"tab\tand\nbreak", " lead and trail ", "\nfirst break"}) {
            const QString rich = plain_as_rich(text);
            QVERIFY2(Qt::mightBeRichText(rich), qPrintable(rich));  // so Qt decodes the escapes
            QCOMPARE(shown_text(rich), text);
        }
        QCOMPARE(plain_mnemonic_text("Tom & Jerry && co"), "Tom && Jerry &&&& co");
    }

    void outside_text_is_shown_as_written_data() {
        QTest::addColumn<int>("path");
        QTest::addColumn<QString>("text");
        for (int p = 0; p < PATHS.size(); ++p)
            for (int h = 0; h < HOSTILE.size(); ++h) QTest::addRow("%s #%d", PATHS[p].name, h) << p << HOSTILE[h];
    }
    void outside_text_is_shown_as_written() {
        QFETCH(int, path);
        QFETCH(QString, text);
        MainWindow window;
        window.show();
        const auto [shown, expected] = PATHS[path].feed(window, *_boxes, text);
        QCOMPARE(shown, expected);
        for (const BoxInspector::Seen& box : _boxes->seen) QCOMPARE(box.format, Qt::PlainText);
    }

    // A real box: the text, the line under it and the details each show the text as written.
    void a_box_shows_each_part_as_written() {
        for (const QString& text : HOSTILE) {
            _boxes->seen.clear();
            display_error(nullptr, text, {.informative = text, .details = text});
            QCOMPARE(_boxes->seen.size(), 1);
            const BoxInspector::Seen& box = _boxes->seen.first();
            QCOMPARE(box.format, Qt::PlainText);
            QCOMPARE(box.text, text);
            QCOMPARE(box.informative, text);
            QCOMPARE(box.details, text);
        }
    }

    // A hostile tracker: its versions, hash, serial number and configuration, read by the real
    // device manager, and every label of the window and its progress window.
    void a_hostile_tracker_is_shown_as_written() {
        const QString user_version = HOSTILE[0];
        const QString ble_version = HOSTILE[1];
        const QString modem_version = QStringLiteral("nrf9151<h1>ntn</h1>_1.0.0 &amp;");
        const QString network_info = HOSTILE[3];
        const QString serial = QStringLiteral("<b>TW&amp;1<br>");  // no slash: it names a file of the simulator
        const QString setting_value = HOSTILE[2];
        const QString missing_type = QStringLiteral("<i>power_t</i>");
        SimProcess sim;
        QVERIFY2(
            sim.start(QJsonObject{
                {"serial", serial},
                {"user", QJsonObject{{"version", user_version}}},
                {"ble", QJsonObject{{"version", ble_version}}},
                {"modem", QJsonObject{{"version", modem_version}}},
                {"network_info", network_info},
                {"config",
                 QJsonObject{{"settings",
                              QJsonArray{QJsonObject{{"name", "label"}, {"type", "string"}, {"value", setting_value}},
                                         QJsonObject{{"name", "power"}, {"type", missing_type}, {"value", "1"}}}}}}}),
            qPrintable(sim.error()));
        sim.export_ports_env();
        MainWindow window;
        window.show();
        QVERIFY(guessing_labels(&window).isEmpty());
        connect_to_the_tracker(window);
        if (QTest::currentTestFailed()) return;

        const FirmwareInputPanel* user = fw_panel(window, UpdateableFw::UserFw);
        const FirmwareInputPanel* ble = fw_panel(window, UpdateableFw::BleFw);
        QCOMPARE(user->versionCurrent(), user_version);
        QCOMPARE(ble->versionCurrent(), ble_version);
        QCOMPARE(widget<QLabel>(window, "currentModemVer")->text(), modem_version);
        QCOMPARE(widget<QLabel>(window, "currentNetworkInfoVer")->text(), network_info);
        QCOMPARE(shown_text(widget<QLabel>(window, "labelDeviceIdentity")),
                 QStringLiteral("S/N %1 on %2").arg(serial, sim.port()));
        QCOMPARE(
            shown_tooltip(widget<QLabel>(window, "labelDeviceIdentity")).remove(QChar(0x2060)),  // the port's joiners
            QStringLiteral("Serial number %1, port %2").arg(serial, sim.port()));
        QStringList guessing = guessing_labels(&window);
        QVERIFY2(guessing.isEmpty(), qPrintable(guessing.join(", ")));

        // The configuration table: the value as read, and the unusable setting's reason, which
        // quotes the device's type name, in its tooltips.
        QTableWidget* table = config_tab(window)->findChild<QTableWidget*>("configTable");
        QCOMPARE(table->rowCount(), 2);
        QCOMPARE(table->item(0, 1)->text(), setting_value);
        QTableWidgetItem* unavailable = table->item(1, 1);
        QVERIFY2(unavailable->toolTip().contains(missing_type), qPrintable(unavailable->toolTip()));
        widget<QTabWidget>(window, "tabWidgetLeft")->setCurrentWidget(config_tab(window));
        const QPoint cell = table->visualItemRect(unavailable).center();
        QCOMPARE(shown_tooltip(table->viewport(), cell), unavailable->toolTip());
        QWidget* editor = table->cellWidget(1, 2);
        QCOMPARE(shown_tooltip(editor), unavailable->toolTip());

        // A progress window made now has no guessing label either.
        show_progress(window, user_version);
        guessing = guessing_labels(MainWindowProbe::progress(window));
        QVERIFY2(guessing.isEmpty(), qPrintable(guessing.join(", ")));
        close_progress(window);
    }
};

// Private settings and an empty ports file: no other tracker shows up.
int main(int argc, char** argv) {
    return run_window_test<TestPlainText>(argc, argv, {.private_tmp = false, .no_virtual_ports = true});
}

#include "test_plain_text.moc"
