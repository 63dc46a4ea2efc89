// The configuration tab with the real device manager against the virtual tracker: refresh,
// Set on each kind of setting, a refused input, and export then programming the file back (also
// from a tracker whose reads fail for a setting).

#include "device/config/config_file.h"
#include "device/config/worker_config_device.h"
#include "device/workers/device_mgr_worker.h"
#include "gui/common_dialogs.h"
#include "gui/config_tab_controller.h"
#include "support/clock.h"
#include "support/device_mgr_journal.h"
#include "support/logging.h"
#include "support/scripted_responder.h"
#include "support/sim_process.h"
#include "support/test_clocks.h"

#include <QCoroFuture>
#include <QJsonArray>
#include <QSignalSpy>
#include <QtTest>

namespace {

// Entries of extra go in last, and QJsonObject::insert replaces an existing key, so extra can add
// a field such as "length" and would also win over name, type or value.
QJsonObject setting(const QString& name, const QString& type, const QString& value, const QJsonObject& extra = {}) {
    QJsonObject s{{"name", name}, {"type", type}, {"value", value}};
    for (auto it = extra.begin(); it != extra.end(); ++it) s.insert(it.key(), it.value());
    return s;
}

// The order of the settings is the order of the table's rows, so Row below must change with it.
// Two entries are odd on purpose: ble_power names a type that "types" does not list, and interval
// holds "5" but reads back as "05", which separates showing the device's own text from showing a
// parsed number.
const QJsonObject SCENARIO{
    {"config",
     QJsonObject{{"settings", QJsonArray{setting("gps_fix_timeout", "uint16_t", "120"),
                                         setting("temperature_offset", "int8_t", "-2"),
                                         setting("odometer", "uint64_t", "123456789012"),
                                         setting("device_label", "string", "Truck 7", {{"length", 16}}),
                                         setting("tracking_mode", "tracking_mode_t", "PERIODIC"),
                                         setting("ble_power", "power_t", "LOW"),  // power_t is not defined
                                         setting("interval", "uint16_t", "5", {{"readback", "05"}})}},
                 {"types", QJsonObject{{"tracking_mode_t", QJsonArray{QJsonArray{"OFF", 0}, QJsonArray{"PERIODIC", 1},
                                                                      QJsonArray{"MOTION", 2}}}}}}}};

// Row numbers follow the settings array of SCENARIO. ROWS comes last and so equals their count, 7,
// which the refresh test compares with the size of the table.
enum Row { TIMEOUT = 0, OFFSET, ODOMETER, LABEL, MODE, POWER, INTERVAL, ROWS };

// A second virtual tracker with a device manager of its own. Its log lines reach the journal of
// the first, which records every line of the process.
struct OtherTracker {
    SimProcess sim;
    DeviceManagerWorker worker;  // destroyed first: it closes its port before the tracker goes
};

QString cell(const ConfigTabController& tab, int row) {
    return row < tab.model().rows.size() ? tab.model().rows.at(row).current : QStringLiteral("<none>");
}

// The text of the ConfigError the command fails with, if it is one of "not connected".
QCoro::Task<QString> failure_text(QFuture<ConfigAnswer> future) {
    // Stays as it is when the future yields an answer, so a test that expects a failure sees
    // "<answered>" in its message and not an empty string.
    QString text = QStringLiteral("<answered>");
    try {
        co_await future;
    } catch (const ConfigError& e) {
        // The kind is checked as well as the text: the same words under another kind come out as
        // "<other>". Exceptions other than ConfigError are not caught here and pass on to whoever
        // awaits the task.
        text = e.kind() == ConfigFailureKind::NotConnected ? QString::fromUtf8(e.what()) : QStringLiteral("<other>");
    }
    co_return text;
}

// Programs the tab's file, answering the question before it with OK; the summary.
QString program_file(ConfigTabController& tab) {
    // The responder and its answer must be ready before the programming starts, because the
    // question comes up while waitFor is still running and nobody is there to click.
    ScriptedResponder responder;
    responder.push_answer("OK");
    QSignalSpy info(&tab, &ConfigTabController::info_message);
    QSignalSpy warning(&tab, &ConfigTabController::warning_message);
    QCoro::waitFor(tab.program_from_file());
    // The summary can come as an information or as a warning, so both signals are watched. The
    // information is taken first, and "<no summary>" tells a missing report from an empty one.
    if (!info.isEmpty()) return info.value(0).value(0).toString();
    return warning.isEmpty() ? QStringLiteral("<no summary>") : warning.value(0).value(0).toString();
}

}  // namespace

// The tests share one tracker, worker and tab and build on each other: Qt Test runs the slots in
// the order of their declaration. The refresh fills the rows that Set changes, and the export then
// expects the label "Van 12" left by a Set. Moving or leaving out a slot changes what the later
// ones find.
class TestConfigSim : public QObject {
    Q_OBJECT

    tw::VirtualClock _clock;
    SimProcess _sim;
    std::unique_ptr<DeviceManagerWorker> _worker;
    std::unique_ptr<ConfigTabController> _tab;
    std::unique_ptr<DeviceMgrJournal> _journal;
    QTemporaryDir _dir;

    // The configuration commands sent to the device, in order.
    QStringList config_commands() const { return _journal->shell_commands().filter(QRegularExpression("^cfg ")); }

private slots:
    // Builds from the bottom up: clock, tracker, worker, journal, connection, tab. The journal is
    // attached before the worker starts, and the spy is created before connect_device, since a spy
    // misses signals emitted earlier. If a check here fails, Qt Test skips the tests but still
    // calls cleanupTestCase.
    void initTestCase() {
        tw::logging::setup();
        tw::set_clock(&_clock);
        QVERIFY2(_sim.start(SCENARIO), qPrintable(_sim.error()));
        _worker = std::make_unique<DeviceManagerWorker>();
        _worker->set_hide_ble_fw_update(true);  // no UART switching: test_device_mgr_uart covers it
        _journal = std::make_unique<DeviceMgrJournal>(*_worker);
        _worker->start();
        QSignalSpy connected(_worker.get(), &DeviceManagerWorker::connected);
        _worker->connect_device(_sim.port());
        // The worker may report before a wait() would start listening: wait on the count.
        QTRY_VERIFY_WITH_TIMEOUT(!connected.isEmpty(), 60000);
        _tab = std::make_unique<ConfigTabController>();
        _tab->set_device_mgr_worker(_worker.get());
        QCOMPARE(_tab->device_mgr_worker(), _worker.get());
    }

    // Takes things down in the reverse order of use: the tab and the journal both refer to the
    // worker, so they go before it. The clock is unset last, because the global pointer would
    // otherwise outlive the member it points to.
    void cleanupTestCase() {
        _tab.reset();
        // The worker is null when initTestCase stopped at the start of the tracker.
        if (_worker) _worker->shutdown();
        _journal.reset();
        _worker.reset();
        tw::set_clock(nullptr);
    }

    void refresh_fills_the_table() {
        QSignalSpy info(_tab.get(), &ConfigTabController::info_message);
        QSignalSpy failed(_tab.get(), &ConfigTabController::config_failed);
        QSignalSpy complete(_tab.get(), &ConfigTabController::config_complete);
        QCoro::waitFor(_tab->refresh_config());
        QCOMPARE(complete.size(), 1);
        QCOMPARE(failed.size(), 0);
        // The setting without a type definition keeps its row, so the count is 7 although six
        // values are read.
        QCOMPARE(_tab->model().rows.size(), int(ROWS));
        QCOMPARE(_tab->model().rows.at(OFFSET).setting, "Temperature Offset");
        QCOMPARE(cell(*_tab, TIMEOUT), "120");
        QCOMPARE(cell(*_tab, OFFSET), "-2");
        QCOMPARE(cell(*_tab, ODOMETER), "123456789012");
        QCOMPARE(cell(*_tab, LABEL), "Truck 7");
        QCOMPARE(cell(*_tab, MODE), "PERIODIC");
        // The text is the tracker's own: "05", not the "5" of the scenario and not a number
        // formatted anew.
        QCOMPARE(cell(*_tab, INTERVAL), "05");

        // The reference points into the model's rows and holds only while they are not rebuilt, so
        // no refresh may come between here and its last use.
        const ConfigRow& power = _tab->model().rows.at(POWER);
        QCOMPARE(power.current, "Unavailable");
        QCOMPARE(power.tone, CellTone::Problem);
        QVERIFY2(power.current_tooltip.startsWith("Firmware missing type definition 'power_t' (SMP error response for "
                                                  "stat group 'qvl_cfg_type_power_t'"),
                 qPrintable(power.current_tooltip));
        QCOMPARE(info.size(), 1);
        QVERIFY(info.value(0).value(0).toString().endsWith("have been skipped: Ble Power"));
        // Without a type the value could not be interpreted, so the controller must not even ask
        // for it.
        QVERIFY(!config_commands().contains("cfg ble_power"));
    }

    // Each row gives the table row, the input, the exact command expected on the wire and the text
    // shown after it. The integers sit at the limits: -128 is the lowest int8_t, and
    // 18446744073709551615 is 2^64 - 1, which a signed 64-bit number or a double could not carry
    // exactly. MOTION goes out as its number 2 but is shown by name.
    void set_updates_with_a_green_flash_data() {
        QTest::addColumn<int>("row");
        QTest::addColumn<QString>("input");
        QTest::addColumn<QString>("command");
        QTest::addColumn<QString>("shown");
        QTest::newRow("integer") << int(OFFSET) << "-128"
                                 << "cfg temperature_offset -128"
                                 << "-128";
        QTest::newRow("64-bit integer") << int(ODOMETER) << "18446744073709551615"
                                        << "cfg odometer 18446744073709551615"
                                        << "18446744073709551615";
        QTest::newRow("string") << int(LABEL) << "Van 12"
                                << "cfg device_label Van 12"
                                << "Van 12";
        QTest::newRow("enum") << int(MODE) << "MOTION"
                              << "cfg tracking_mode 2"
                              << "MOTION";
    }
    void set_updates_with_a_green_flash() {
        QFETCH(int, row);
        QFETCH(QString, input);
        QFETCH(QString, command);
        QFETCH(QString, shown);
        const ConfigRow& model_row = _tab->model().rows.at(row);
        // A choice is handed over as an index into choices, so the name is looked up first: for
        // MOTION in OFF, PERIODIC, MOTION that gives 2.
        if (model_row.editor == EditorKind::Choice) _tab->set_choice(row, int(model_row.choices.indexOf(input)));
        else _tab->set_new_text(row, input);
        QSignalSpy updated(_tab.get(), &ConfigTabController::config_updated);
        // The journal keeps growing through the whole run. Remembering the count lets mid(before)
        // pick out what this Set has sent, with the write as its first entry.
        const qsizetype before = config_commands().size();
        QCoro::waitFor(_tab->set_config_value(row));
        QCOMPARE(updated.size(), 1);
        QCOMPARE(updated.value(0).value(1).toString(), shown);
        QCOMPARE(config_commands().mid(before).value(0), command);
        QCOMPARE(cell(*_tab, row), shown);
        QCOMPARE(_tab->model().rows.at(row).flash, RowFlash::Success);
        // The flash ends on a timer, so the event loop has to run until it is gone.
        QTRY_COMPARE_WITH_TIMEOUT(_tab->model().rows.at(row).flash, RowFlash::None, 10000);
    }

    // 70000 is above 65535, the largest uint16_t, so the check before sending has to refuse it.
    // That nothing was sent is proved by the unchanged command list.
    void invalid_input_sends_nothing() {
        _tab->set_new_text(TIMEOUT, "70000");
        QSignalSpy failed(_tab.get(), &ConfigTabController::config_failed);
        const QStringList before = config_commands();
        QCoro::waitFor(_tab->set_config_value(TIMEOUT));
        QCOMPARE(failed.size(), 1);
        QCOMPARE(failed.value(0), QVariantList({"Gps Fix Timeout", "Invalid value for type uint16_t",
                                                "Gps Fix Timeout takes 0 to 65535."}));
        // The worker runs calls in order: once this one is answered, anything sent before it
        // has been logged.
        QCoro::waitFor([](DeviceManagerWorker* worker) -> QCoro::Task<> {
            // Whether this request succeeds does not matter, only that it has come to an end, so
            // every exception is swallowed.
            try {
                co_await worker->get_stat_group_data("qvl_capabilities");
            } catch (...) {}
        }(_worker.get()));
        QCOMPARE(config_commands(), before);
        // The refused text stays in the editor, where the user can correct it.
        QCOMPARE(_tab->model().rows.at(TIMEOUT).new_text, "70000");
    }

    void export_then_program_back_gives_only_successes() {
        const QString path = _dir.filePath("tracker.conf");
        _tab->set_file_choosers([&](QWidget*, const QString&, const QString&, const QString&) { return path; }, {});
        {
            // This responder lives in its own block so that it is gone before program_file creates
            // another one.
            ScriptedResponder responder;
            _tab->export_config();
            QCOMPARE(responder.boxes.value(0).title, "Success");
        }
        QFile file(path);
        QVERIFY(file.open(QIODevice::ReadOnly | QIODevice::Text));
        const QByteArray content = file.readAll();
        // The label is the one set earlier, written in quotes. The setting that has no readable
        // value must not appear in the file.
        QVERIFY2(content.contains("device_label=\"Van 12\"\n") && !content.contains("ble_power"), content.constData());
        file.close();

        _tab->set_file_path(path);
        QVERIFY(_tab->model().program_enabled);
        // Six of the seven settings are in the file. The interval passes too, because it was
        // exported as "05", the same text that the tracker prints when it is read back.
        QCOMPARE(program_file(*_tab), config_program_summary(6, 0, {}));
    }

    void value_printed_differently_fails_verification() {
        const QString path = _dir.filePath("interval.conf");
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly));
        // A hand-written file: a comment line, blanks around the equals sign and a value without
        // quotes. The tracker stores "5" but answers "05", and the comparison is by text, so
        // verification fails. The name "mode" is no setting of this tracker. The comment line
        // counts as neither success nor failure, which gives 0 and 2.
        file.write("# interval as the technician wrote it\ninterval = \"5\"\nmode=1\n");
        file.close();
        _tab->set_file_path(path);
        QCOMPARE(program_file(*_tab),
                 config_program_summary(0, 2, {"interval: Verification failed (Read '05')", "mode: Unknown setting"}));
    }

    // Without a connection, or once the worker is gone, a command fails as "Device not
    // connected", a failure no retry can mend.
    void commands_without_a_connection_fail_as_not_connected() {
        // The worker runs but is given no port, so the command reaches a live worker that has no
        // device.
        auto idle = std::make_unique<DeviceManagerWorker>();
        idle->start();
        WorkerConfigDevice device(idle.get());
        QCOMPARE(QCoro::waitFor(failure_text(device.shell_command("cfg level", std::chrono::seconds(1)))),
                 "Device not connected");
        // The device object outlives its worker from here on. It must notice this and answer as
        // disconnected, without touching the destroyed worker.
        idle->shutdown();
        idle.reset();
        QVERIFY(!device.device_connected());
        QCOMPARE(QCoro::waitFor(failure_text(device.shell_command("cfg level", std::chrono::seconds(1)))),
                 "Device not connected");
    }

    // A firmware that answers shell exec with "not supported": one read tells, the other
    // settings are not asked, and the report says that Refresh cannot help.
    void tracker_without_a_shell_over_smp_is_asked_once() {
        OtherTracker other;
        QVERIFY2(other.sim.start(QJsonObject{{"smp_shell", false}}), qPrintable(other.sim.error()));
        other.worker.set_hide_ble_fw_update(true);
        other.worker.start();
        QVERIFY(connect_worker(other.worker, other.sim.port()));
        ConfigTabController tab;
        tab.set_device_mgr_worker(&other.worker);
        QSignalSpy incomplete(&tab, &ConfigTabController::config_read_incomplete);
        // The count is taken from the first worker's journal, which sees this tracker's commands
        // too.
        const qsizetype before = config_commands().size();
        QCoro::waitFor(tab.refresh_config());
        QCOMPARE(config_commands().mid(before).size(), 1);
        QCOMPARE(incomplete.size(), 1);
        QCOMPARE(incomplete.value(0).value(0).toInt(), 0);
        const QString informative = incomplete.value(0).value(2).toString();
        QVERIFY2(informative.contains(": The device firmware has no shell over SMP.\nRefresh cannot help"),
                 qPrintable(informative));
        // Both texts are accepted, since a setting without a type definition is not read and keeps
        // "Unavailable" while the others show the failed read.
        for (const ConfigRow& row : tab.model().rows)
            if (row.current != "Unavailable") QCOMPARE(row.current, "Error");
    }

    // debug_level never answers "cfg debug_level": its value is not in the file, so programming
    // the file back (into this tracker or the next) never writes it.
    void export_leaves_out_a_value_that_failed_to_read() {
        OtherTracker other;
        QVERIFY2(other.sim.start_file(TW_FIXTURES_DIR "/../../tools/simulator/scenarios/configuration_faults.json"),
                 qPrintable(other.sim.error()));
        other.worker.set_hide_ble_fw_update(true);
        other.worker.start();
        QVERIFY(connect_worker(other.worker, other.sim.port()));
        ConfigTabController tab;
        tab.set_device_mgr_worker(&other.worker);
        QSignalSpy incomplete(&tab, &ConfigTabController::config_read_incomplete);
        QCoro::waitFor(tab.refresh_config());  // three unanswered reads of debug_level, 8 s each
        QCOMPARE(incomplete.size(), 1);
        // The cause, not just the name.
        QCOMPARE(incomplete.value(0).value(3).toString(),
                 "Debug Level: No response from the device within 8 s (3 tries)");

        const QString path = _dir.filePath("faults.conf");
        tab.set_file_choosers([&](QWidget*, const QString&, const QString&, const QString&) { return path; }, {});
        {
            ScriptedResponder responder;
            tab.export_config();
            QCOMPARE(responder.boxes.size(), 1);
            QCOMPARE(responder.boxes[0].title, "Success");
            QCOMPARE(responder.boxes[0].text,
                     "Data exported to:\n" + path +
                         "\n\nThe following items were skipped because their type definition is missing from the "
                         "device firmware:\n - Ble Tx Power"
                         "\n\nThe following items were not read from the device and were left out:\n - Debug Level");
        }
        QFile file(path);
        QVERIFY(file.open(QIODevice::ReadOnly | QIODevice::Text));
        // The lines keep the order of the device's settings, and the interval is saved in the form
        // in which it was read.
        QCOMPARE(file.readAll(), QByteArray("tracking_mode=\"PERIODIC\"\ngps_fix_timeout=\"120\"\n"
                                            "device_label=\"Truck 7\"\nreport_interval=\"05\"\n"));
        file.close();

        const qsizetype before = config_commands().size();
        tab.set_file_path(path);
        QCOMPARE(program_file(tab), config_program_summary(4, 0, {}));
        // The blank after the name marks a write: "cfg tracking_mode 1" matches, while the
        // read-back "cfg tracking_mode" does not.
        const QStringList writes = config_commands().mid(before).filter(QRegularExpression("^cfg \\S+ "));
        // The file holds the member's name PERIODIC, but the command carries its number 1, and the
        // quotes around the label are gone.
        QCOMPARE(writes, QStringList({"cfg tracking_mode 1", "cfg gps_fix_timeout 120", "cfg device_label Truck 7",
                                      "cfg report_interval 05"}));
    }
};

QTEST_MAIN(TestConfigSim)
#include "test_config_sim.moc"
