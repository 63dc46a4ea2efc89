// The configuration tab against a scripted device: refresh, the rows, Set with validation,
// flashing, clearing, and tasks that outlive the table they started on.

#include "gui/common_dialogs.h"
#include "gui/config_tab.h"
#include "support/clock.h"
#include "support/config_fake_device.h"
#include "support/scripted_responder.h"
#include "support/test_clocks.h"

#include <QComboBox>
#include <QDate>
#include <QDir>
#include <QFileInfo>
#include <QLineEdit>
#include <QPushButton>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QTableWidget>
#include <QTemporaryDir>
#include <QtTest>

namespace {

// Checks the configuration tab against an in-process fake device whose settings, connection state,
// answers and delays a test can change at will. The tests build their own tab and device, refresh
// to fill the table, act on a row's widgets, and then compare the emitted signals and cells with
// the commands the fake recorded. With no delay set, a Set runs to its end inside click(), so
// results can be checked on the next line; tests that set delay_ms leave the tab's coroutines
// suspended and wait on signals instead. A virtual clock is installed around each test.
const StatEntries MODE_MEMBERS{{"OFF", 0}, {"PERIODIC", 1}, {"MOTION", 2}};

// Values follow the order of the add() calls in standard_device().
enum Row { TIMEOUT = 0, LABEL = 1, MODE = 2, LEVEL = 3 };

// Covers an integer, a string, an enum and a setting whose type is undefined. The 8 given for
// device_label is its length limit: "Truck 7" fits with 7 characters, and the 9 characters of
// "123456789" are refused in set_refuses_bad_input.
std::shared_ptr<FakeConfigDevice> standard_device() {
    auto device = std::make_shared<FakeConfigDevice>();
    device->add("gps_fix_timeout", 1, "uint16_t", 2, "120");
    device->add("device_label", 2, "string", 8, "Truck 7");
    device->add("tracking_mode", 3, "mode_t", 1, "PERIODIC", MODE_MEMBERS);
    device->add("alert_level", 4, "level_t", 1, "HIGH");  // the device lacks level_t's definition
    return device;
}

// The tab on a fresh standard device, refreshed; the device for the test's own look.
std::shared_ptr<FakeConfigDevice> refreshed_on_standard_device(ConfigTab& tab) {
    auto device = standard_device();
    tab.set_config_device(device);
    QCoro::waitFor(tab.refresh_config());
    return device;
}

// Column 1 holds the current value. The placeholder text keeps a missing item from crashing the
// test.
QString cell(const ConfigTab& tab, int row) {
    const QTableWidgetItem* item = tab.table->item(row, 1);
    return item ? item->text() : QStringLiteral("<none>");
}

// Dereferences the item directly, so the row must exist and be filled.
QBrush background(const ConfigTab& tab, int row) { return tab.table->item(row, 1)->background(); }

// Null when the row's editor is a combo box, and combo() is null in the opposite case. The tests
// use this to choose how to enter a value, so callers with a fixed row must pick the matching
// helper.
QLineEdit* line_edit(const ConfigTab& tab, int row) { return qobject_cast<QLineEdit*>(tab.table->cellWidget(row, 2)); }
QComboBox* combo(const ConfigTab& tab, int row) { return qobject_cast<QComboBox*>(tab.table->cellWidget(row, 2)); }
QPushButton* set_button(const ConfigTab& tab, int row) {
    return qobject_cast<QPushButton*>(tab.table->cellWidget(row, 3));
}

}  // namespace

class TestConfigTab : public QObject {
    Q_OBJECT

    tw::VirtualClock clock;

private slots:
    // Runs before each test function and each data row, so clock state does not leak from one case
    // into the next.
    void init() {
        clock.clear();
        tw::set_clock(&clock);
    }
    // The installed pointer refers to a member of this object, so it is withdrawn before the
    // object can go away.
    void cleanup() { tw::set_clock(nullptr); }

    void refresh_fills_the_table() {
        ConfigTab tab;
        auto device = standard_device();
        tab.set_config_device(device);
        // Connected before the refresh starts, because with an undelayed device the signals may be
        // emitted before control returns to the test.
        QSignalSpy progress(&tab, &ConfigTab::config_progress);
        QSignalSpy read(&tab, &ConfigTab::config_value_read);
        QSignalSpy info(&tab, &ConfigTab::info_message);
        QSignalSpy complete(&tab, &ConfigTab::config_complete);
        QCoro::waitFor(tab.refresh_config());

        QCOMPARE(progress.value(0).value(0).toString(), "Reading configuration");
        QCOMPARE(tab.table->rowCount(), 4);
        QCOMPARE(tab.table->item(TIMEOUT, 0)->text(), "Gps Fix Timeout");
        QCOMPARE(cell(tab, TIMEOUT), "120");
        QCOMPARE(cell(tab, LABEL), "Truck 7");
        QCOMPARE(cell(tab, MODE), "PERIODIC");
        // Three values for four rows: the setting with the undefined type is never read, so it
        // emits no value signal.
        QCOMPARE(read.size(), 3);
        QCOMPARE(read.value(1), QVariantList({"Device Label", "Truck 7"}));
        // config_fields() runs parallel to the table, so a row number indexes both.
        QCOMPARE(tab.config_fields().value(MODE).value, "PERIODIC");

        // The setting without a type definition: red, explained, and not editable.
        const QTableWidgetItem* unavailable = tab.table->item(LEVEL, 1);
        QCOMPARE(unavailable->text(), "Unavailable");
        QCOMPARE(unavailable->foreground().color(), QColor("red"));
        QVERIFY(unavailable->toolTip().startsWith("Firmware missing type definition 'level_t' ("));
        QVERIFY(!line_edit(tab, LEVEL)->isEnabled());
        QCOMPARE(line_edit(tab, LEVEL)->placeholderText(), "Unavailable");
        QVERIFY(!set_button(tab, LEVEL)->isEnabled());
        QVERIFY(!device->commands.contains("cfg alert_level"));
        QCOMPARE(info.size(), 1);
        QCOMPARE(info.value(0).value(0).toString(),
                 "Some configuration items are unavailable due to missing firmware type definitions and have been "
                 "skipped: Alert Level");

        // The three members follow a "Choose one" entry at index 0. That shifts list positions by
        // one against the device's numbers: MOTION is item 3 but is sent as 2.
        QCOMPARE(combo(tab, MODE)->count(), 4);
        QCOMPARE(combo(tab, MODE)->itemText(0), "Choose one");
        QCOMPARE(combo(tab, MODE)->itemText(3), "MOTION");
        QVERIFY(line_edit(tab, TIMEOUT)->isEnabled());
        QCOMPARE(complete.value(0).value(0).toString(), "Completed reading current configuration");
        QVERIFY(tab.btn_export->isEnabled());
    }

    void refresh_stops_early_data() {
        QTest::addColumn<bool>("has_device");
        QTest::addColumn<bool>("connected");
        QTest::addColumn<bool>("enabled");
        QTest::addColumn<QString>("message");
        // An empty message means that the refresh ends without telling the user.
        QTest::newRow("no device manager") << false << true << true << "";
        QTest::newRow("not connected") << true << false << true
                                       << "Device not connected. Please connect to a device first";
        QTest::newRow("no configuration") << true << true << false
                                          << "The current firmware version does not support configuration. Update "
                                             "the device firmware, then try again.";
    }
    void refresh_stops_early() {
        QFETCH(bool, has_device);
        QFETCH(bool, connected);
        QFETCH(bool, enabled);
        QFETCH(QString, message);
        ConfigTab tab;
        auto device = refreshed_on_standard_device(tab);  // loaded first, so the clearing shows
        QTemporaryDir dir;
        const QString path = dir.filePath("a.conf");
        // Creates an empty file, so that the path in the line edit names one that exists.
        QFile(path).open(QIODevice::WriteOnly);
        tab.conf_file_line_edit->setText(path);
        // Checked while the tab is loaded; otherwise the disabled state further down would prove
        // nothing about the clearing.
        QVERIFY(tab.btn_program_conf->isEnabled());

        device->connected = connected;
        device->enabled = enabled;
        // Forgets the commands of the first refresh, so the final check covers the second one
        // alone.
        device->commands.clear();
        // The local shared pointer keeps the fake alive after the tab lets go of it, so its
        // command list can still be inspected.
        if (!has_device) tab.set_config_device(nullptr);
        QSignalSpy info(&tab, &ConfigTab::info_message);
        QSignalSpy progress(&tab, &ConfigTab::config_progress);
        QCoro::waitFor(tab.refresh_config());
        QCOMPARE(info.size(), message.isEmpty() ? 0 : 1);
        if (!message.isEmpty()) QCOMPARE(info.value(0).value(0).toString(), message);
        // The refresh gives up before it announces any reading.
        QCOMPARE(progress.size(), 0);
        QCOMPARE(tab.table->rowCount(), 0);
        QVERIFY(tab.config_fields().isEmpty());
        QCOMPARE(tab.conf_file_line_edit->text(), "");
        QVERIFY(!tab.btn_program_conf->isEnabled());
        QVERIFY(!tab.btn_export->isEnabled());
        QVERIFY(device->commands.isEmpty());
    }

    void unreadable_value_shows_error_and_the_refresh_goes_on() {
        ConfigTab tab;
        auto device = standard_device();
        // Makes this setting answer with nothing for the whole test, including when the tab asks
        // again.
        device->settings["gps_fix_timeout"].empty_answers = -1;
        tab.set_config_device(device);
        QSignalSpy failed(&tab, &ConfigTab::config_failed);
        QSignalSpy incomplete(&tab, &ConfigTab::config_read_incomplete);
        QSignalSpy complete(&tab, &ConfigTab::config_complete);
        QCoro::waitFor(tab.refresh_config());
        QCOMPARE(cell(tab, TIMEOUT), "Error");
        // "Error" is display text only. The field behind it stays empty, so the word cannot be
        // mistaken for a value read from the device.
        QCOMPARE(tab.config_fields().value(TIMEOUT).value, "");
        QCOMPARE(cell(tab, LABEL), "Truck 7");
        // One report at the end, not one per setting, and no "Completed" after it.
        QCOMPARE(failed.size(), 0);
        QCOMPARE(complete.size(), 0);
        QCOMPARE(incomplete.size(), 1);
        const QVariantList report = incomplete.first();
        // The report carries the number read, the number readable, the names that failed and a
        // cause for each.
        QCOMPARE(report.value(0).toInt(), 2);  // of the three readable: alert_level's type is unknown
        QCOMPARE(report.value(1).toInt(), 3);
        QCOMPARE(report.value(2).toStringList(), QStringList{"Gps Fix Timeout"});
        const QStringList causes = report.value(3).toStringList();
        QCOMPARE(causes.size(), 1);
        QVERIFY2(causes.first().startsWith("Gps Fix Timeout: "), qPrintable(causes.first()));
    }

    // After a failed definition read nothing on screen may stand for a setting it no longer
    // matches: the tab is emptied, so no row's Set can reach another setting.
    void failed_definition_read_empties_the_tab() {
        ConfigTab tab;
        auto device = refreshed_on_standard_device(tab);
        QCOMPARE(tab.table->rowCount(), 4);
        // Takes away one group that the definition read needs. The table still shows rows from the
        // first refresh at this point, which is the state that must not survive the failure.
        device->groups.remove("qvl_cfg_itm_2_len");
        QSignalSpy error(&tab, &ConfigTab::error_with_cause);
        QCoro::waitFor(tab.refresh_config());
        QCOMPARE(error.size(), 1);
        QCOMPARE(error.value(0).value(0).toString(), "Something went wrong, please try again");
        // The cause rides along for the box's details.
        QVERIFY2(error.value(0).value(1).toString().startsWith("Failed to populate config definitions: "),
                 qPrintable(error.value(0).value(1).toString()));
        QCOMPARE(tab.table->rowCount(), 0);
        QVERIFY(tab.config_fields().isEmpty());
        QVERIFY(!tab.btn_export->isEnabled());
    }

    void set_writes_and_shows_the_read_back_data() {
        QTest::addColumn<int>("row");
        QTest::addColumn<QString>("input");  // line edit text, or the combo item to choose
        QTest::addColumn<QString>("command");
        QTest::addColumn<QString>("shown");
        // The spaces around 300 are trimmed before the command is built.
        QTest::newRow("integer") << int(TIMEOUT) << " 300 "
                                 << "cfg gps_fix_timeout 300"
                                 << "300";
        QTest::newRow("string") << int(LABEL) << "Van 12"
                                << "cfg device_label Van 12"
                                << "Van 12";
        QTest::newRow("enum") << int(MODE) << "MOTION"
                              << "cfg tracking_mode 2"
                              << "MOTION";
    }
    void set_writes_and_shows_the_read_back() {
        QFETCH(int, row);
        QFETCH(QString, input);
        QFETCH(QString, command);
        QFETCH(QString, shown);
        ConfigTab tab;
        auto device = refreshed_on_standard_device(tab);
        // Remembers the brush from before the flash, which the cell must return to at the end.
        const QBrush before = background(tab, row);
        if (QComboBox* box = combo(tab, row)) box->setCurrentText(input);
        else line_edit(tab, row)->setText(input);
        // Drops the commands of the refresh, so index 0 is the write made by this Set.
        device->commands.clear();
        QSignalSpy updated(&tab, &ConfigTab::config_updated);
        QSignalSpy progress(&tab, &ConfigTab::config_progress);
        set_button(tab, row)->click();

        QCOMPARE(device->commands.value(0), command);
        // Reading is the same command without a value: "cfg device_label Van 12" cut to its first
        // two words gives "cfg device_label".
        QCOMPARE(device->commands.value(1), command.section(' ', 0, 1));  // the read-back
        QCOMPARE(progress.value(0).value(0).toString(), "Updating config: " + tab.table->item(row, 0)->text());
        QCOMPARE(updated.size(), 1);
        QCOMPARE(updated.value(0).value(1).toString(), shown);
        QCOMPARE(cell(tab, row), shown);
        QCOMPARE(tab.config_fields().value(row).value, shown);
        QCOMPARE(background(tab, row).color(), QColor("green"));
        // A successful Set clears the input, with the combo going back to "Choose one".
        if (QComboBox* box = combo(tab, row)) QCOMPARE(box->currentIndex(), 0);
        else QCOMPARE(line_edit(tab, row)->text(), "");
        QVERIFY(set_button(tab, row)->isEnabled());
        // The flash ends on a timer, so this has to wait while the checks above did not.
        QTRY_COMPARE_WITH_TIMEOUT(background(tab, row), before, 5000);
    }

    // Enter in a New Value field is the row's Set; a disabled row's field does nothing.
    void enter_in_a_new_value_field_sets_the_row() {
        ConfigTab tab;
        auto device = refreshed_on_standard_device(tab);
        device->commands.clear();
        QSignalSpy updated(&tab, &ConfigTab::config_updated);
        line_edit(tab, LABEL)->setText("Van 12");
        QTest::keyClick(line_edit(tab, LABEL), Qt::Key_Return);
        QCOMPARE(device->commands.value(0), QString("cfg device_label Van 12"));
        QCOMPARE(updated.size(), 1);
        QCOMPARE(cell(tab, LABEL), QString("Van 12"));
        QTest::keyClick(line_edit(tab, TIMEOUT), Qt::Key_Enter);  // empty: refused as Set refuses it
        QTest::keyClick(line_edit(tab, LEVEL), Qt::Key_Return);   // no type definition: disabled
        // The two commands are the write and the read-back for the label. The other two key
        // presses added none.
        QCOMPARE(device->commands.size(), 2);
    }

    // One name per tracker and day, in the folder of the last export (the documents folder first).
    void export_proposes_a_name_per_tracker_and_day() {
        QStandardPaths::setTestModeEnabled(true);
        const QString documents = QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation);
        QTemporaryDir dir;
        ConfigTab tab;
        refreshed_on_standard_device(tab);
        const QDate day(2026, 3, 9);
        QCOMPARE(tab.proposed_export_path(day), QDir(documents).filePath("trailwren-20260309.conf"));
        // The space and the slash are dropped, so "TW 00/17" becomes TW0017 in the name.
        tab.set_device_serial_number("TW 00/17");  // what a file name cannot carry is left out
        QCOMPARE(tab.proposed_export_path(day), QDir(documents).filePath("trailwren-TW0017-20260309.conf"));

        QStringList proposed;
        // Stands in for the save dialog: it notes the path offered and answers with a file in the
        // temporary folder, which the second export should then propose as its starting folder.
        tab.set_file_choosers(
            [&](QWidget*, const QString&, const QString& path, const QString&) {
                proposed << path;
                return dir.filePath("sub.conf");
            },
            {});
        // Has to outlive both clicks, since an export reports its result in a message box.
        ScriptedResponder responder;
        tab.btn_export->click();
        tab.btn_export->click();
        const QString today = QDate::currentDate().toString("yyyyMMdd");
        QCOMPARE(proposed.size(), 2);
        // Nothing was exported before the first click, so the proposal starts from the documents
        // folder.
        QCOMPARE(QFileInfo(proposed[0]).absolutePath(), QDir(documents).absolutePath());
        QVERIFY2(proposed[1].startsWith(QDir(dir.path()).filePath("trailwren-TW0017-")), qPrintable(proposed[1]));
        QCOMPARE(QFileInfo(proposed[1]).fileName(), "trailwren-TW0017-" + today + ".conf");
    }

    // The bounds are missed by one: 65536 against a largest uint16_t of 65535, and 9 characters
    // against a length of 8. A newline is refused because it would end the shell command and let
    // the rest run as a second one. Two spaces count as empty, not as a malformed number.
    void set_refuses_bad_input_data() {
        QTest::addColumn<int>("row");
        QTest::addColumn<QString>("input");
        QTest::addColumn<QString>("message");
        QTest::newRow("letters for an integer") << int(TIMEOUT) << "abc"
                                                << "Invalid value for type uint16_t";
        QTest::newRow("out of range") << int(TIMEOUT) << "65536"
                                      << "Invalid value for type uint16_t";
        QTest::newRow("string too long") << int(LABEL) << "123456789"
                                         << "Invalid value for type string";
        QTest::newRow("second command in a string") << int(LABEL) << "a\nreboot"
                                                    << "Invalid value for type string";
        QTest::newRow("empty line edit") << int(TIMEOUT) << "  "
                                         << "Empty value";
        QTest::newRow("Choose one") << int(MODE) << ""
                                    << "Empty value";
    }
    void set_refuses_bad_input() {
        QFETCH(int, row);
        QFETCH(QString, input);
        QFETCH(QString, message);
        ConfigTab tab;
        auto device = refreshed_on_standard_device(tab);
        // The enum row has no line edit, so its combo stays on "Choose one" and the input column
        // goes unused.
        if (QLineEdit* edit = line_edit(tab, row)) edit->setText(input);
        device->commands.clear();
        QSignalSpy failed(&tab, &ConfigTab::config_failed);
        set_button(tab, row)->click();
        QCOMPARE(failed.size(), 1);
        QCOMPARE(failed.value(0).value(1).toString(), message);
        QVERIFY(device->commands.isEmpty());
        // Refused text stays in the field, so the user can correct it instead of typing it again.
        if (QLineEdit* edit = line_edit(tab, row)) QCOMPARE(edit->text(), input);
    }

    void set_while_disconnected_warns_and_sends_nothing() {
        ConfigTab tab;
        auto device = refreshed_on_standard_device(tab);
        // The connection drops after the refresh, so the row and its button are still there and
        // the check has to happen in the Set itself.
        device->connected = false;
        device->commands.clear();
        line_edit(tab, TIMEOUT)->setText("5");
        ScriptedResponder responder;
        set_button(tab, TIMEOUT)->click();
        QCOMPARE(responder.boxes.size(), 1);
        QCOMPARE(responder.boxes[0].title, "Device not ready");
        QCOMPARE(responder.boxes[0].text, "Connect to a device first");
        QCOMPARE(responder.boxes[0].icon, QMessageBox::Warning);
        QVERIFY(device->commands.isEmpty());
    }

    void set_without_read_back_fails_red() {
        ConfigTab tab;
        auto device = refreshed_on_standard_device(tab);
        // Changed after the refresh, so the row already holds 120 and the test can show that a
        // failed Set leaves it standing.
        device->settings["gps_fix_timeout"].empty_answers = -1;
        device->commands.clear();
        line_edit(tab, TIMEOUT)->setText("5");
        QSignalSpy failed(&tab, &ConfigTab::config_failed);
        QSignalSpy updated(&tab, &ConfigTab::config_updated);
        set_button(tab, TIMEOUT)->click();
        // The empty answer is asked for again, up to three reads, but the write is not repeated.
        QCOMPARE(device->commands.size(), 4);  // the write and three reads
        QCOMPARE(failed.value(0), QVariantList({"Gps Fix Timeout", "Failed to set value, please try again"}));
        QCOMPARE(updated.size(), 0);
        QCOMPARE(cell(tab, TIMEOUT), "120");
        QCOMPARE(background(tab, TIMEOUT).color(), QColor("red"));
        // Unlike input refused by validation, the text is cleared here, because it has already
        // been sent.
        QCOMPARE(line_edit(tab, TIMEOUT)->text(), "");
        QVERIFY(line_edit(tab, TIMEOUT)->isEnabled());
    }

    // A Set accepts whatever the device prints afterwards and shows that text, here "0300" for an
    // entered 300. Programming from a file is stricter and counts such a difference as a failed
    // verification.
    void read_back_that_differs_is_still_an_update() {
        ConfigTab tab;
        auto device = refreshed_on_standard_device(tab);
        device->settings["gps_fix_timeout"].readback = "0300";
        line_edit(tab, TIMEOUT)->setText("300");
        QSignalSpy updated(&tab, &ConfigTab::config_updated);
        set_button(tab, TIMEOUT)->click();
        QCOMPARE(updated.value(0), QVariantList({"Gps Fix Timeout", "0300"}));
        QCOMPARE(cell(tab, TIMEOUT), "0300");
    }

    // A flash whose table was cleared and rebuilt does nothing to the new cell; the flash of
    // another row started later shows when the first timer has fired.
    void flash_timer_after_the_table_changed_does_nothing() {
        ConfigTab tab;
        auto device = refreshed_on_standard_device(tab);
        line_edit(tab, TIMEOUT)->setText("5");
        set_button(tab, TIMEOUT)->click();
        QCOMPARE(background(tab, TIMEOUT).color(), QColor("green"));

        // Empties the table while the timer of the green flash is still running.
        tab.on_device_disconnected();
        QCOMPARE(tab.table->rowCount(), 0);
        QCoro::waitFor(tab.refresh_config());
        // Blue marks the new cell at the old row. If the earlier timer touched it, the restored
        // background would replace the blue.
        tab.table->item(TIMEOUT, 1)->setBackground(QColor("blue"));
        line_edit(tab, LABEL)->setText("x");
        set_button(tab, LABEL)->click();
        // This flash began after the first one, so once it has ended the first timer has had its
        // turn as well and the blue can be checked.
        QTRY_COMPARE_WITH_TIMEOUT(background(tab, LABEL).style(), Qt::NoBrush, 5000);
        QCOMPARE(background(tab, TIMEOUT).color(), QColor("blue"));
    }

    void repeated_flash_restores_the_first_background() {
        ConfigTab tab;
        auto device = refreshed_on_standard_device(tab);
        // Two invalid lines for one setting: the second flash starts over the first.
        QTemporaryDir dir;
        const QString path = dir.filePath("twice.conf");
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly));
        // Neither x nor y is a uint16_t, so both lines flash the same cell red, one straight after
        // the other.
        file.write("gps_fix_timeout=x\ngps_fix_timeout=y\n");
        file.close();
        tab.conf_file_line_edit->setText(path);
        QCoro::waitFor(tab.program_from_file());
        QCOMPARE(background(tab, TIMEOUT).color(), QColor("red"));
        // If the second flash had saved the background it found, it would have saved red and put
        // red back for good. Ending with no brush shows that the one from before the first flash
        // was kept.
        QTRY_COMPARE_WITH_TIMEOUT(background(tab, TIMEOUT).style(), Qt::NoBrush, 5000);
    }

    // A Set still waiting for the device when the tab is cleared reports its outcome but leaves
    // the new table alone; a tab destroyed meanwhile is simply never resumed.
    void set_outliving_its_table() {
        ConfigTab tab;
        auto device = refreshed_on_standard_device(tab);
        // With a delay the Set suspends after sending, so click() returns before there is a
        // result.
        device->delay_ms = 20;
        line_edit(tab, TIMEOUT)->setText("5");
        QSignalSpy updated(&tab, &ConfigTab::config_updated);
        set_button(tab, TIMEOUT)->click();
        QCOMPARE(updated.size(), 0);  // still waiting
        tab.on_device_disconnected();
        // Lets the new refresh run without delay, so that it fills the table while the Set is
        // still waiting for its answer.
        device->delay_ms = 0;
        QCoro::waitFor(tab.refresh_config());
        // A text no device would send, so a late write by the old Set into this row would show.
        tab.table->item(TIMEOUT, 1)->setText("as read");
        // Restores the delay for what the Set still has to exchange, so it goes on finishing
        // through the event loop.
        device->delay_ms = 20;
        QTRY_VERIFY_WITH_TIMEOUT(!updated.isEmpty(), 5000);
        // The device did take the value, so the signal is still emitted even though the row it
        // started on is gone.
        QCOMPARE(updated.value(0).value(1).toString(), "5");
        QCOMPARE(cell(tab, TIMEOUT), "as read");
        QCOMPARE(background(tab, TIMEOUT).style(), Qt::NoBrush);

        auto* doomed = new ConfigTab;
        doomed->set_config_device(device);
        // The returned task is not awaited, so the coroutine is left suspended on a delayed answer
        // when the tab is deleted.
        doomed->refresh_config();
        delete doomed;
        // Keeps the test running until the late answers have arrived. A coroutine resumed then
        // would touch the deleted tab, so getting past this point is the actual check.
        QTRY_COMPARE(device->answers_pending, 0);  // the answers arrive with no tab to resume
    }

    void refresh_leaves_the_event_loop_running() {
        ConfigTab tab;
        auto device = std::make_shared<FakeConfigDevice>();
        for (int i = 1; i <= 50; ++i)
            device->add(QStringLiteral("setting_%1").arg(i), i, "uint32_t", 4, QString::number(i));
        // Delays each answer, so the refresh has to hand control back to the event loop between
        // requests.
        device->delay_ms = 2;
        tab.set_config_device(device);
        QSignalSpy complete(&tab, &ConfigTab::config_complete);
        int ticks = 0;
        QTimer ticker;
        connect(&ticker, &QTimer::timeout, [&] { ++ticks; });
        // An interval of 0 fires on each pass of the event loop, so ticks counts how often the
        // loop got to run.
        ticker.start(0);
        tab.refresh_config();
        QCOMPARE(complete.size(), 0);  // returned at once
        QTRY_VERIFY_WITH_TIMEOUT(!complete.isEmpty(), 20000);
        // More than 50 ticks for 50 settings means over one pass per setting on average; a refresh
        // that blocked would leave the count near zero.
        QVERIFY(ticks > 50);  // other events were handled between the exchanges
        // Rows count from 0, so row 49 holds setting_50, and the refresh reached the last one.
        QCOMPARE(cell(tab, 49), "50");
    }
};

QTEST_MAIN(TestConfigTab)
#include "test_config_tab.moc"
