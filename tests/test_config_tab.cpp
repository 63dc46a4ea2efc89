// The configuration tab's controller against a scripted device, without a window: refresh, the
// rows, Set with validation, flashing, clearing, tasks that outlive the rows they started on, and
// the causes of values that could not be read. Then the view: what it shows of the model.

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

// Names with the numbers sent for them. Their order is also the order of the choices in the
// editor, so MOTION is choice 2 as well as value 2.
const StatEntries MODE_MEMBERS{{"OFF", 0}, {"PERIODIC", 1}, {"MOTION", 2}};

// Row numbers follow the order of the add() calls in standard_device. The enum is unscoped so that
// its names pass as plain int rows.
enum Row { TIMEOUT = 0, LABEL = 1, MODE = 2, LEVEL = 3 };

// One setting for each kind of editor: a number, a text limited to 8 characters, a choice, and one
// that cannot be edited. The second argument is the number in the names of the setting's groups,
// so device_label is described by "qvl_cfg_itm_2_len" and its like.
std::shared_ptr<FakeConfigDevice> standard_device() {
    auto device = std::make_shared<FakeConfigDevice>();
    device->add("gps_fix_timeout", 1, "uint16_t", 2, "120");
    device->add("device_label", 2, "string", 8, "Truck 7");
    device->add("tracking_mode", 3, "mode_t", 1, "PERIODIC", MODE_MEMBERS);
    device->add("alert_level", 4, "level_t", 1, "HIGH");  // the device lacks level_t's definition
    return device;
}

// The controller on a fresh standard device, refreshed; the device for the test's own look.
std::shared_ptr<FakeConfigDevice> refreshed_on_standard_device(ConfigTabController& tab) {
    // The device is shared with the controller, so a test can change its answers, its connection
    // or its delay after the refresh and the controller meets the change at its next command.
    auto device = standard_device();
    tab.set_config_device(device);
    QCoro::waitFor(tab.refresh_config());
    return device;
}

// Returns a reference into the model, valid until the rows are rebuilt. The row must exist.
const ConfigRow& row_of(const ConfigTabController& tab, int row) { return tab.model().rows.at(row); }
QString cell(const ConfigTabController& tab, int row) {
    return row < tab.model().rows.size() ? row_of(tab, row).current : QStringLiteral("<none>");
}
RowFlash flash(const ConfigTabController& tab, int row) { return row_of(tab, row).flash; }

// Types or chooses `input` in the row's editor, as the view hands it over.
void enter(ConfigTabController& tab, int row, const QString& input) {
    // An input that is not among the choices gives index -1, which means nothing chosen. The
    // "Choose one" case relies on this with its empty input.
    if (row_of(tab, row).editor == EditorKind::Choice)
        tab.set_choice(row, int(row_of(tab, row).choices.indexOf(input)));
    else tab.set_new_text(row, input);
}

}  // namespace

// Each test makes its own controller and device, so the tests do not depend on each other's order.
// What they share is the clock, which is set up anew around each of them.
class TestConfigTab : public QObject {
    Q_OBJECT

    tw::VirtualClock clock;

private slots:
    // Qt Test calls this before every test function and, for tests with data, before every data
    // row, so no row starts with clock state from the one before.
    void init() {
        clock.clear();
        tw::set_clock(&clock);
    }
    // The global pointer is taken back after each test, so it does not outlast the clock member.
    void cleanup() { tw::set_clock(nullptr); }

    void refresh_fills_the_rows() {
        ConfigTabController tab;
        auto device = standard_device();
        tab.set_config_device(device);
        QSignalSpy progress(&tab, &ConfigTabController::config_progress);
        QSignalSpy read(&tab, &ConfigTabController::config_value_read);
        QSignalSpy info(&tab, &ConfigTabController::info_message);
        QSignalSpy complete(&tab, &ConfigTabController::config_complete);
        QCoro::waitFor(tab.refresh_config());

        QCOMPARE(progress.value(0).value(0).toString(), "Reading configuration");
        QCOMPARE(tab.model().rows.size(), 4);
        QCOMPARE(row_of(tab, TIMEOUT).setting, "Gps Fix Timeout");
        QCOMPARE(cell(tab, TIMEOUT), "120");
        QCOMPARE(cell(tab, LABEL), "Truck 7");
        QCOMPARE(cell(tab, MODE), "PERIODIC");
        // Three values for four rows: the setting without a type definition is not read and sends
        // no such signal.
        QCOMPARE(read.size(), 3);
        QCOMPARE(read.value(1), QVariantList({"Device Label", "Truck 7"}));
        QCOMPARE(tab.config_fields().value(MODE).value, "PERIODIC");

        // What each editor takes, before anything is typed.
        QCOMPARE(row_of(tab, TIMEOUT).allowed, "0 to 65535");
        QCOMPARE(row_of(tab, LABEL).allowed, "up to 8 characters");
        QCOMPARE(row_of(tab, MODE).editor, EditorKind::Choice);
        QCOMPARE(row_of(tab, MODE).choices, QStringList({"OFF", "PERIODIC", "MOTION"}));
        // The current value PERIODIC is not preselected. With -1 the user has to choose, and a Set
        // without a choice is refused as empty.
        QCOMPARE(row_of(tab, MODE).choice, -1);

        // The setting without a type definition: a problem, explained, and not editable.
        const ConfigRow& unavailable = row_of(tab, LEVEL);
        QCOMPARE(unavailable.current, "Unavailable");
        QCOMPARE(unavailable.tone, CellTone::Problem);
        QVERIFY(unavailable.current_tooltip.startsWith("Firmware missing type definition 'level_t' ("));
        QCOMPARE(unavailable.editor, EditorKind::Unavailable);
        QVERIFY(!unavailable.enabled);
        // The same explanation serves both cells, so the user finds the reason at the value and at
        // the editor.
        QCOMPARE(unavailable.disabled_reason, unavailable.current_tooltip);
        QVERIFY(!device->commands.contains("cfg alert_level"));
        // The skipped settings are named together in one message, not in one message each.
        QCOMPARE(info.size(), 1);
        QCOMPARE(info.value(0).value(0).toString(),
                 "Some configuration items are unavailable due to missing firmware type definitions and have been "
                 "skipped: Alert Level");
        QVERIFY(row_of(tab, TIMEOUT).enabled);
        QCOMPARE(complete.value(0).value(0).toString(), "Completed reading current configuration");
        QVERIFY(tab.model().export_enabled);
    }

    // Which setting is read, and how many of how many: the descriptions first, then the values,
    // on one bar over both.
    void refresh_reports_each_setting_it_reads() {
        ConfigTabController tab;
        tab.set_config_device(standard_device());
        QSignalSpy progress(&tab, &ConfigTabController::config_read_progress);
        QCoro::waitFor(tab.refresh_config());
        // Four descriptions and four values make eight steps. The numbers after the text are the
        // lower end, the upper end and the position, which counts the steps already done: the
        // first report stands at 0 and the last at 7. Alert Level counts as a step in the second
        // half too, although no command is sent for it, so the bar stays even.
        QCOMPARE(progress.size(), 8);
        QCOMPARE(progress.value(0), QVariantList({"Reading the description of Gps Fix Timeout (1 of 4)", 0, 8, 0}));
        QCOMPARE(progress.value(3), QVariantList({"Reading the description of Alert Level (4 of 4)", 0, 8, 3}));
        QCOMPARE(progress.value(4), QVariantList({"Reading Gps Fix Timeout (1 of 4)", 0, 8, 4}));
        QCOMPARE(progress.value(7), QVariantList({"Reading Alert Level (4 of 4)", 0, 8, 7}));
    }

    // Each row breaks one precondition and leaves the other flags true, so the message can be tied
    // to that one cause. An empty message means that the refresh ends silently.
    void refresh_stops_early_data() {
        QTest::addColumn<bool>("has_device");
        QTest::addColumn<bool>("connected");
        QTest::addColumn<bool>("enabled");
        QTest::addColumn<QString>("message");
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
        ConfigTabController tab;
        auto device = refreshed_on_standard_device(tab);  // loaded first, so the clearing shows
        QTemporaryDir dir;
        const QString path = dir.filePath("a.conf");
        // Creates an empty file, so the path names something that exists and the Program button
        // has a reason to be enabled. The temporary QFile closes it at the end of the statement.
        QFile(path).open(QIODevice::WriteOnly);
        tab.set_file_path(path);
        QVERIFY(tab.model().program_enabled);

        device->connected = connected;
        device->enabled = enabled;
        // Drops the commands of the first refresh, so the check at the end sees what the second
        // one sends.
        device->commands.clear();
        if (!has_device) tab.set_config_device(nullptr);
        QSignalSpy info(&tab, &ConfigTabController::info_message);
        QSignalSpy progress(&tab, &ConfigTabController::config_progress);
        QCoro::waitFor(tab.refresh_config());
        QCOMPARE(info.size(), message.isEmpty() ? 0 : 1);
        if (!message.isEmpty()) QCOMPARE(info.value(0).value(0).toString(), message);
        // The refresh gives up before it announces that it is reading, so no progress message is
        // left standing.
        QCOMPARE(progress.size(), 0);
        // The early end still clears everything: rows, fields, file path and both buttons. Old
        // values must not look as if they belonged to the device asked now.
        QVERIFY(tab.model().rows.isEmpty());
        QVERIFY(tab.config_fields().isEmpty());
        QCOMPARE(tab.model().file_path, "");
        QVERIFY(!tab.model().program_enabled);
        QVERIFY(!tab.model().export_enabled);
        // The test holds the device itself, so it can be asked even after the controller was given
        // a null one.
        QVERIFY(device->commands.isEmpty());
    }

    // A value that cannot be read shows "Error" as a problem with its cause, and the one report
    // at the end names the cause and what to do. A firmware without a shell over SMP is asked
    // once: every other read would fail the same way.
    void unreadable_values_carry_their_cause_data() {
        // The counts are for the whole refresh. A silent or empty setting is tried three times and
        // the two other readable settings once each, so 3 + 2 = 5. Without a shell the first read
        // settles it for all of them, so there is 1. The setting without a type definition adds
        // nothing in either case.
        QTest::addColumn<QString>("fault");
        QTest::addColumn<int>("cfg_commands");
        QTest::addColumn<QString>("cause");
        QTest::addColumn<QString>("advice");
        QTest::newRow("silent setting") << "silent" << 3 + 2 << "No response from the device within 8 s (3 tries)"
                                        << "Check that the tracker is still attached, then click Refresh.";
        QTest::newRow("empty answers") << "empty" << 3 + 2 << "The device answered with an empty value (3 tries)"
                                       << "Click Refresh to try again";
        QTest::newRow("no shell over SMP") << "no shell" << 1 << "The device firmware has no shell over SMP"
                                           << "Refresh cannot help: update the device firmware";
    }
    void unreadable_values_carry_their_cause() {
        QFETCH(QString, fault);
        QFETCH(int, cfg_commands);
        QFETCH(QString, cause);
        QFETCH(QString, advice);
        ConfigTabController tab;
        auto device = standard_device();
        if (fault == "silent") device->settings["gps_fix_timeout"].silent = true;
        // With -1 the empty answers do not run out, so all three tries get one.
        if (fault == "empty") device->settings["gps_fix_timeout"].empty_answers = -1;
        if (fault == "no shell") device->no_shell = true;
        tab.set_config_device(device);
        QSignalSpy failed(&tab, &ConfigTabController::config_failed);
        QSignalSpy incomplete(&tab, &ConfigTabController::config_read_incomplete);
        QSignalSpy complete(&tab, &ConfigTabController::config_complete);
        QCoro::waitFor(tab.refresh_config());
        QCOMPARE(device->commands.size(), cfg_commands);
        QCOMPARE(cell(tab, TIMEOUT), "Error");
        QCOMPARE(row_of(tab, TIMEOUT).tone, CellTone::Problem);  // as "Unavailable"
        QCOMPARE(row_of(tab, TIMEOUT).current_tooltip, cause);
        // "Error" is a text for the table alone. The field behind it stays empty, so the word
        // cannot be taken for a value of the setting.
        QCOMPARE(tab.config_fields().value(TIMEOUT).value, "");
        // One report at the end, not one per setting, and no "Completed" after it.
        QCOMPARE(failed.size(), 0);
        QCOMPARE(complete.size(), 0);
        QCOMPARE(incomplete.size(), 1);
        const QVariantList report = incomplete.first();
        const bool all_fail = fault == "no shell";
        // The first number is how many values were read, the second how many could be. Alert Level
        // is in neither, since it has no readable type, so one bad setting gives 2 of 3.
        QCOMPARE(report.value(0).toInt(), all_fail ? 0 : 2);  // of the three readable
        QCOMPARE(report.value(1).toInt(), 3);
        const QString informative = report.value(2).toString();
        // Settings with the same cause share one line in the short text, with their names joined
        // by commas.
        const QString names = all_fail ? "Gps Fix Timeout, Device Label, Tracking Mode" : "Gps Fix Timeout";
        QVERIFY2(informative.startsWith(names + ": " + cause + ".\n" + advice), qPrintable(informative));
        const QString details = report.value(3).toString();
        QVERIFY2(details.startsWith("Gps Fix Timeout: " + cause), qPrintable(details));
        // The details have one line per failed setting with no newline at the end: three failures
        // give two newlines, a single one gives none.
        QCOMPARE(details.count('\n'), all_fail ? 2 : 0);
        if (!all_fail) QCOMPARE(cell(tab, LABEL), "Truck 7");
    }

    // After a failed definition read nothing on screen may stand for a setting it no longer
    // matches: the tab is emptied, so no row's Set can reach another setting.
    void failed_definition_read_empties_the_tab() {
        ConfigTabController tab;
        auto device = refreshed_on_standard_device(tab);
        QCOMPARE(tab.model().rows.size(), 4);
        // Takes away one part of the second setting's description. The first is still readable, so
        // the refresh fails halfway, and the table must come out empty, not half filled.
        device->groups.remove("qvl_cfg_itm_2_len");
        QSignalSpy error(&tab, &ConfigTabController::error_with_cause);
        QCoro::waitFor(tab.refresh_config());
        QCOMPARE(error.size(), 1);
        QCOMPARE(error.value(0).value(0).toString(), "Something went wrong, please try again");
        // The cause in plain sight, the full text for the details.
        const QString group_error = "SMP error response for stat group 'qvl_cfg_itm_2_len'";
        QVERIFY2(error.value(0).value(1).toString().startsWith("The settings' descriptions could not be read: " +
                                                               group_error),
                 qPrintable(error.value(0).value(1).toString()));
        QVERIFY2(error.value(0).value(2).toString().startsWith("Failed to populate config definitions: " + group_error),
                 qPrintable(error.value(0).value(2).toString()));
        QVERIFY(tab.model().rows.isEmpty());
        QVERIFY(tab.config_fields().isEmpty());
        QVERIFY(!tab.model().export_enabled);
    }

    // The blanks around " 300 " are trimmed before the check and the command. A text goes out
    // without quotes even with a blank in it, and a choice goes out as its number.
    void set_writes_and_shows_the_read_back_data() {
        QTest::addColumn<int>("row");
        QTest::addColumn<QString>("input");  // text, or the member to choose
        QTest::addColumn<QString>("command");
        QTest::addColumn<QString>("shown");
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
        ConfigTabController tab;
        auto device = refreshed_on_standard_device(tab);
        enter(tab, row, input);
        device->commands.clear();
        QSignalSpy updated(&tab, &ConfigTabController::config_updated);
        QSignalSpy progress(&tab, &ConfigTabController::config_progress);
        QCoro::waitFor(tab.set_config_value(row));

        QCOMPARE(device->commands.value(0), command);
        // The read-back is the write without its value: the first two words of "cfg device_label
        // Van 12" are "cfg device_label".
        QCOMPARE(device->commands.value(1), command.section(' ', 0, 1));  // the read-back
        QCOMPARE(progress.value(0).value(0).toString(), "Updating config: " + row_of(tab, row).setting);
        QCOMPARE(updated.size(), 1);
        QCOMPARE(updated.value(0).value(1).toString(), shown);
        QCOMPARE(cell(tab, row), shown);
        QCOMPARE(tab.config_fields().value(row).value, shown);
        QCOMPARE(flash(tab, row), RowFlash::Success);
        // A successful Set empties the editor and resets the choice, so the new value stands in
        // the column of current values alone.
        QCOMPARE(row_of(tab, row).new_text, "");
        QCOMPARE(row_of(tab, row).choice, -1);
        QVERIFY(row_of(tab, row).enabled);
        // The success flash is still on when the Set returns and has to go by itself, so the event
        // loop must run here.
        QTRY_COMPARE_WITH_TIMEOUT(flash(tab, row), RowFlash::None, 5000);
    }

    // One name per tracker and day, in the folder of the last export (the documents folder first).
    void export_proposes_a_name_per_tracker_and_day() {
        // Must come before the folder is asked for, so that the test and the controller get their
        // standard paths under the same mode.
        QStandardPaths::setTestModeEnabled(true);
        const QString documents = QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation);
        QTemporaryDir dir;
        ConfigTabController tab;
        refreshed_on_standard_device(tab);
        const QDate day(2026, 3, 9);
        // With no serial number the name has just two parts. The date is passed in, which makes
        // the expected name fixed: 9 March 2026 becomes 20260309.
        QCOMPARE(tab.proposed_export_path(day), QDir(documents).filePath("trailwren-20260309.conf"));
        tab.set_device_serial_number("TW 00/17");  // what a file name cannot carry is left out
        QCOMPARE(tab.proposed_export_path(day), QDir(documents).filePath("trailwren-TW0017-20260309.conf"));

        QStringList proposed;
        // Stands in for the file dialog: it notes the path offered to the user and then picks
        // another folder and name. The second export shows which of the two is remembered.
        tab.set_file_choosers(
            [&](QWidget*, const QString&, const QString& path, const QString&) {
                proposed << path;
                return dir.filePath("sub.conf");
            },
            {});
        ScriptedResponder responder;
        tab.export_config();
        tab.export_config();
        const QString today = QDate::currentDate().toString("yyyyMMdd");
        QCOMPARE(proposed.size(), 2);
        QCOMPARE(QFileInfo(proposed[0]).absolutePath(), QDir(documents).absolutePath());
        // The folder of the chosen file is kept but its name is not: the second proposal lies in
        // dir and is built from the serial number again, not from "sub.conf".
        QVERIFY2(proposed[1].startsWith(QDir(dir.path()).filePath("trailwren-TW0017-")), qPrintable(proposed[1]));
        QCOMPARE(QFileInfo(proposed[1]).fileName(), "trailwren-TW0017-" + today + ".conf");
    }

    // The refusal says what the setting takes.
    void set_refuses_bad_input_data() {
        QTest::addColumn<int>("row");
        QTest::addColumn<QString>("input");
        QTest::addColumn<QString>("message");
        QTest::addColumn<QString>("cause");
        QTest::newRow("letters for an integer") << int(TIMEOUT) << "abc"
                                                << "Invalid value for type uint16_t"
                                                << "Gps Fix Timeout takes 0 to 65535.";
        QTest::newRow("out of range") << int(TIMEOUT) << "65536"
                                      << "Invalid value for type uint16_t"
                                      << "Gps Fix Timeout takes 0 to 65535.";
        QTest::newRow("string too long") << int(LABEL) << "123456789"
                                         << "Invalid value for type string"
                                         << "Device Label takes up to 8 characters.";
        QTest::newRow("second command in a string") << int(LABEL) << "a\nreboot"
                                                    << "Invalid value for type string"
                                                    << "Device Label takes up to 8 characters.";
        QTest::newRow("empty line edit") << int(TIMEOUT) << "  "
                                         << "Empty value"
                                         << "Enter a value: 0 to 65535.";
        QTest::newRow("Choose one") << int(MODE) << ""
                                    << "Empty value"
                                    << "Choose one of: OFF, PERIODIC, MOTION.";
    }
    void set_refuses_bad_input() {
        QFETCH(int, row);
        QFETCH(QString, input);
        QFETCH(QString, message);
        QFETCH(QString, cause);
        ConfigTabController tab;
        auto device = refreshed_on_standard_device(tab);
        enter(tab, row, input);
        device->commands.clear();
        QSignalSpy failed(&tab, &ConfigTabController::config_failed);
        QCoro::waitFor(tab.set_config_value(row));
        QCOMPARE(failed.size(), 1);
        QCOMPARE(failed.value(0).value(1).toString(), message);
        QCOMPARE(failed.value(0).value(2).toString(), cause);
        QVERIFY(device->commands.isEmpty());
        // Refused text stays for correction. A choice has no text to keep, so it is left out of
        // this check.
        if (row_of(tab, row).editor == EditorKind::Text) QCOMPARE(row_of(tab, row).new_text, input);
    }

    void set_while_disconnected_warns_and_sends_nothing() {
        ConfigTabController tab;
        auto device = refreshed_on_standard_device(tab);
        // The connection goes after the rows were loaded. Without rows there would be nothing to
        // set, and the test would not reach the warning.
        device->connected = false;
        device->commands.clear();
        tab.set_new_text(TIMEOUT, "5");
        // The warning is a message box, which would wait for a click. The responder closes it and
        // records what it said.
        ScriptedResponder responder;
        QCoro::waitFor(tab.set_config_value(TIMEOUT));
        QCOMPARE(responder.boxes.size(), 1);
        QCOMPARE(responder.boxes[0].title, "Device not ready");
        QCOMPARE(responder.boxes[0].text, "Connect to a device first");
        QCOMPARE(responder.boxes[0].icon, QMessageBox::Warning);
        QVERIFY(device->commands.isEmpty());
    }

    void set_without_read_back_fails_red() {
        ConfigTabController tab;
        auto device = refreshed_on_standard_device(tab);
        // Silenced after the refresh, so the row already holds "120" and the missing answer hits
        // the read-back.
        device->settings["gps_fix_timeout"].silent = true;
        device->commands.clear();
        tab.set_new_text(TIMEOUT, "5");
        QSignalSpy failed(&tab, &ConfigTabController::config_failed);
        QSignalSpy updated(&tab, &ConfigTabController::config_updated);
        QCoro::waitFor(tab.set_config_value(TIMEOUT));
        QCOMPARE(device->commands.size(), 4);  // the write and three reads
        QCOMPARE(failed.value(0), QVariantList({"Gps Fix Timeout", "Failed to set value, please try again",
                                                "No response from the device within 8 s (3 tries).\nCheck that the "
                                                "tracker is still attached, then click Refresh."}));
        QCOMPARE(updated.size(), 0);
        // An unconfirmed value is not shown: the cell keeps what was last read from the device.
        QCOMPARE(cell(tab, TIMEOUT), "120");
        QCOMPARE(flash(tab, TIMEOUT), RowFlash::Failed);
        // The input was sent, so it is cleared even though the Set failed. This differs from a
        // refused input, which stays.
        QCOMPARE(row_of(tab, TIMEOUT).new_text, "");
        QVERIFY(row_of(tab, TIMEOUT).enabled);
    }

    void read_back_that_differs_is_still_an_update() {
        ConfigTabController tab;
        auto device = refreshed_on_standard_device(tab);
        // The device prints the number in its own way, "0300" for 300. A single Set does not
        // compare the two texts. It shows what was read back and counts as done, whereas
        // programming from a file treats such a difference as a failure.
        device->settings["gps_fix_timeout"].readback = "0300";
        tab.set_new_text(TIMEOUT, "300");
        QSignalSpy updated(&tab, &ConfigTabController::config_updated);
        QCoro::waitFor(tab.set_config_value(TIMEOUT));
        QCOMPARE(updated.value(0), QVariantList({"Gps Fix Timeout", "0300"}));
        QCOMPARE(cell(tab, TIMEOUT), "0300");
    }

    // A flash whose rows were cleared and rebuilt does nothing to the new rows; a later flash on
    // a row ends on its own timer, not an earlier one's.
    void flash_timer_after_the_rows_changed_does_nothing() {
        ConfigTabController tab;
        auto device = refreshed_on_standard_device(tab);
        tab.set_new_text(TIMEOUT, "5");
        // Starts the first flash timer, which is still running when the rows are cleared and
        // rebuilt below.
        QCoro::waitFor(tab.set_config_value(TIMEOUT));
        QCOMPARE(flash(tab, TIMEOUT), RowFlash::Success);

        tab.on_device_disconnected();
        QVERIFY(tab.model().rows.isEmpty());
        QCoro::waitFor(tab.refresh_config());
        QCOMPARE(flash(tab, TIMEOUT), RowFlash::None);
        // A Set makes two exchanges, the write and the read-back. At half a flash time each, they
        // take one whole flash time, enough for the older timer to run out before the new flash
        // begins.
        device->delay_ms = ConfigTabController::FLASH_TIME_MS / 2;
        tab.set_new_text(TIMEOUT, "6");
        QCoro::waitFor(tab.set_config_value(TIMEOUT));  // the first timer fires meanwhile
        // The new flash must be untouched by the older timer, and the wait below shows that its
        // own timer still ends it.
        QCOMPARE(flash(tab, TIMEOUT), RowFlash::Success);
        QTRY_COMPARE_WITH_TIMEOUT(flash(tab, TIMEOUT), RowFlash::None, 5000);
    }

    // A Set still waiting for the device when the tab is cleared reports its outcome but leaves
    // the new rows alone; a controller destroyed meanwhile is simply never resumed.
    void set_outliving_its_rows() {
        ConfigTabController tab;
        auto device = refreshed_on_standard_device(tab);
        device->delay_ms = 20;
        tab.set_new_text(TIMEOUT, "5");
        QSignalSpy updated(&tab, &ConfigTabController::config_updated);
        // Not awaited: the call runs up to its first wait for the device and returns, which leaves
        // the Set hanging while the test clears the rows under it.
        tab.set_config_value(TIMEOUT);
        QCOMPARE(updated.size(), 0);  // still waiting
        tab.on_device_disconnected();
        // Without a delay the refresh can overtake the waiting Set, so new rows are in place when
        // its answer arrives.
        device->delay_ms = 0;
        QCoro::waitFor(tab.refresh_config());
        // Created after the refresh, whose own changes to the rows must not be counted. Any change
        // seen from here on would come from the old Set.
        QSignalSpy row_changes(&tab, &ConfigTabController::row_changed);
        // This delay also holds for the refresh of the second controller below, so that its first
        // answer is still outstanding when the controller is deleted.
        device->delay_ms = 20;
        QTRY_VERIFY_WITH_TIMEOUT(!updated.isEmpty(), 5000);
        QCOMPARE(updated.value(0).value(1).toString(), "5");
        QCOMPARE(row_changes.size(), 0);
        QCOMPARE(flash(tab, TIMEOUT), RowFlash::None);

        // Made with new so that it can be destroyed at a chosen moment, in the middle of its
        // refresh. The device is held by the test and stays alive to deliver its answers.
        auto* doomed = new ConfigTabController;
        doomed->set_config_device(device);
        doomed->refresh_config();
        delete doomed;
        QTRY_COMPARE(device->answers_pending, 0);  // the answers arrive with nothing to resume
    }

    void refresh_leaves_the_event_loop_running() {
        ConfigTabController tab;
        auto device = std::make_shared<FakeConfigDevice>();
        // Numbered from 1, so row 49 belongs to setting_50 and must show "50".
        for (int i = 1; i <= 50; ++i)
            device->add(QStringLiteral("setting_%1").arg(i), i, "uint32_t", 4, QString::number(i));
        device->delay_ms = 2;
        tab.set_config_device(device);
        QSignalSpy complete(&tab, &ConfigTabController::config_complete);
        int ticks = 0;
        QTimer ticker;
        connect(&ticker, &QTimer::timeout, [&] { ++ticks; });
        // An interval of 0 makes the timer fire each time the event loop comes round, so the ticks
        // tell how often the loop got its turn.
        ticker.start(0);
        tab.refresh_config();
        QCOMPARE(complete.size(), 0);  // returned at once
        QTRY_VERIFY_WITH_TIMEOUT(!complete.isEmpty(), 20000);
        // A refresh that blocked until its last answer would leave hardly a tick. More than one
        // per setting shows that control returns to the loop while the values are read.
        QVERIFY(ticks > 50);  // other events were handled between the exchanges
        QCOMPARE(cell(tab, 49), "50");
    }

    // ---- The view ----

    // The table shows the model: values, problems in one colour, flashes, what each editor takes;
    // typing, choosing and Enter reach the controller.
    void view_binds_the_model() {
        ConfigTab view;
        auto device = standard_device();
        // Gives the table a row with "Error" besides the one with "Unavailable", so that both
        // kinds of problem can be checked for the same colour.
        device->settings["gps_fix_timeout"].empty_answers = -1;
        view.controller().set_config_device(device);
        // In place before the refresh, so that a message box opened by the view is answered and
        // does not hold up the test.
        ScriptedResponder responder;
        QCoro::waitFor(view.refresh_config());
        auto* table = view.findChild<QTableWidget*>("configTable");
        // findChild gives null when no widget has this object name, so this has to be checked
        // before the table is used.
        QVERIFY(table);
        QCOMPARE(table->rowCount(), 4);
        QCOMPARE(table->item(LABEL, 0)->text(), "Device Label");
        QCOMPARE(table->item(LABEL, 1)->text(), "Truck 7");
        for (int row : {TIMEOUT, LEVEL}) {
            QCOMPARE(table->item(row, 1)->foreground().color(), QColor(ConfigTab::PROBLEM_COLOR));
            QCOMPARE(table->item(row, 1)->toolTip(), row_of(view.controller(), row).current_tooltip);
        }
        QCOMPARE(table->item(TIMEOUT, 1)->text(), "Error");
        // Column 2 holds the editor and column 3 the Set button. A setting without a type
        // definition still gets a line edit, disabled, so that its row looks like the others.
        auto* unavailable = qobject_cast<QLineEdit*>(table->cellWidget(LEVEL, 2));
        QVERIFY(!unavailable->isEnabled());
        QCOMPARE(unavailable->placeholderText(), "Unavailable");
        QVERIFY(!table->cellWidget(LEVEL, 3)->isEnabled());
        // Two rows without a value do not stop the export, because the other two can still be
        // saved.
        QVERIFY(view.findChild<QPushButton*>("btnExport")->isEnabled());

        auto* label = qobject_cast<QLineEdit*>(table->cellWidget(LABEL, 2));
        QCOMPARE(label->placeholderText(), "up to 8 characters");
        auto* mode = qobject_cast<QComboBox*>(table->cellWidget(MODE, 2));
        // The combo box has one entry more than the model's choices, so its index is the choice
        // plus 1: MOTION is choice 2 and item 3, and "Choose one" at 0 stands for -1.
        QCOMPARE(mode->itemText(0), "Choose one");
        QCOMPARE(mode->itemText(3), "MOTION");
        QCOMPARE(mode->toolTip(), "One of: OFF, PERIODIC, MOTION");

        device->commands.clear();
        QSignalSpy updated(&view.controller(), &ConfigTabController::config_updated);
        label->setText("Van 12");
        // The fake device has no delay here, so the whole Set is finished when keyClick returns
        // and the checks can follow without a wait.
        QTest::keyClick(label, Qt::Key_Return);  // Enter sets the row, as its button does
        QCOMPARE(device->commands.value(0), "cfg device_label Van 12");
        QCOMPARE(updated.size(), 1);
        QCOMPARE(table->item(LABEL, 1)->text(), "Van 12");
        QCOMPARE(table->item(LABEL, 1)->background().color(), QColor(ConfigTab::FlashColor::SUCCESS));
        QCOMPARE(label->text(), "");
        // The brush is removed and not painted white, so the cell returns to the table's normal
        // background.
        QTRY_COMPARE_WITH_TIMEOUT(table->item(LABEL, 1)->background().style(), Qt::NoBrush, 5000);

        mode->setCurrentIndex(3);
        qobject_cast<QPushButton*>(table->cellWidget(MODE, 3))->click();
        // Entries 0 and 1 are the write and the read-back of the label, so the write of the mode
        // is entry 2 and its read-back brings the total to 4.
        QCOMPARE(device->commands.value(2), "cfg tracking_mode 2");
        // The model's choice is back at -1 after the Set, which the combo box shows as its first
        // entry.
        QCOMPARE(mode->currentIndex(), 0);
        QTest::keyClick(unavailable, Qt::Key_Return);  // no type definition: nothing happens
        // Still the four commands of the two Sets above.
        QCOMPARE(device->commands.size(), 4);

        // The file path and the Program button follow the model both ways.
        QTemporaryDir dir;
        const QString path = dir.filePath("a.conf");
        QFile(path).open(QIODevice::WriteOnly);
        // Typing in the line edit must reach the model, and the model in turn enables the button.
        view.findChild<QLineEdit*>("confFileLineEdit")->setText(path);
        QCOMPARE(view.controller().model().file_path, path);
        QVERIFY(view.findChild<QPushButton*>("btnProgramConf")->isEnabled());
        // Now the other way round: the model is cleared and the widgets have to follow, table,
        // path and button alike.
        view.on_device_disconnected();
        QCOMPARE(table->rowCount(), 0);
        QCOMPARE(view.findChild<QLineEdit*>("confFileLineEdit")->text(), "");
        QVERIFY(!view.findChild<QPushButton*>("btnProgramConf")->isEnabled());
    }
};

// Provides main() with an application object, which widgets and the event loop need. The moc file
// is included below because the Q_OBJECT class is declared in a .cpp file and not in a header.
QTEST_MAIN(TestConfigTab)
#include "test_config_tab.moc"
