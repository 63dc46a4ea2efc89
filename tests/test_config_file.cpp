// Configuration files against a scripted device: the read form line by line, the summary,
// progress, the file check, and export then programming the same file back.

#include "device/config/config_file.h"
#include "gui/common_dialogs.h"
#include "gui/config_tab_controller.h"
#include "support/clock.h"
#include "support/config_fake_device.h"
#include "support/scripted_responder.h"
#include "support/test_clocks.h"

#include <QSignalSpy>
#include <QtTest>

namespace {

// Four settings that between them cover a bounded number, a text of at most 8 characters, an enum
// with its names, and a type the device cannot describe. They are added in this order, so the
// tab's row 0 is level and row 1 is label; cell() and flash() rely on that.
std::shared_ptr<FakeConfigDevice> standard_device() {
    auto device = std::make_shared<FakeConfigDevice>();
    device->add("level", 1, "uint8_t", 1, "3");
    device->add("label", 2, "string", 8, "Truck 7");
    device->add("mode", 3, "mode_t", 1, "OFF", {{"OFF", 0}, {"ON", 1}});
    device->add("alert", 4, "alert_t", 1, "HIGH");  // no definition of alert_t
    return device;
}

// Opened without QIODevice::Text, so the bytes reach the disk as given and a row can hold lone CR,
// CR LF or broken UTF-8. A file of the same name is truncated first. The data is flushed when the
// QFile goes out of scope, before the caller uses the path. If the file cannot be opened, the path
// comes back empty.
QString write_file(const QTemporaryDir& dir, const QByteArray& content, const QString& name = "in.conf") {
    const QString path = dir.filePath(name);
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly)) return {};
    file.write(content);
    return path;
}

}  // namespace

// Drives a real ConfigTabController against a fake device: files go in through set_file_path(),
// and the checks look at the commands the device received, the signals, the message boxes and the
// row model. Each test builds its own controller and device, while the folder and the virtual
// clock are shared by the whole run.
class TestConfigFile : public QObject {
    Q_OBJECT

    tw::VirtualClock clock;
    // Lives as long as the test object, so files of earlier tests stay in it. A test that needs a
    // missing file must use a name no other test writes, such as gone.conf or d.conf.
    QTemporaryDir dir;

    // The controller with the device it talks to. The device is kept as a shared pointer so a test
    // can change its answers, or pull its connection, after the controller has been given it.
    struct Loaded {
        std::unique_ptr<ConfigTabController> tab = std::make_unique<ConfigTabController>();
        std::shared_ptr<FakeConfigDevice> device = standard_device();
    };

    // Brings the tab to the state after a finished refresh: definitions and current values are
    // read. The command list is cleared only after that, so the reads of the refresh do not show
    // up when a test checks that nothing was sent.
    Loaded loaded() {
        Loaded l;
        l.tab->set_config_device(l.device);
        QCoro::waitFor(l.tab->refresh_config());
        l.device->commands.clear();
        return l;
    }

    // Programs `content` with the question before it answered OK; the summary, whichever box it goes to.
    QString program(Loaded& l, const QByteArray& content) {
        l.tab->set_file_path(write_file(dir, content));
        return program_file(l);
    }
    // Runs the path already set in the tab. The OK is queued before the run because the question
    // comes up in the middle of it; a file with nothing to send asks no question and leaves the
    // answer unused. When the run ends without either summary signal, the marker text "<no
    // summary>" comes back, which no real summary can be confused with.
    static QString program_file(Loaded& l) {
        ScriptedResponder responder;
        responder.push_answer("OK");
        QSignalSpy info(l.tab.get(), &ConfigTabController::info_message);
        QSignalSpy warning(l.tab.get(), &ConfigTabController::warning_message);
        QCoro::waitFor(l.tab->program_from_file());
        // The summary goes out as information or as a warning depending on the result, so both
        // signals are watched. Only the last message counts.
        if (!info.isEmpty()) return info.last().value(0).toString();
        return warning.isEmpty() ? QStringLiteral("<no summary>") : warning.last().value(0).toString();
    }
    // value(row) gives a default row when the index is out of range, so a missing row shows up as
    // a failed comparison and not as a crash.
    static QString cell(const Loaded& l, int row) { return l.tab->model().rows.value(row).current; }
    static RowFlash flash(const Loaded& l, int row) { return l.tab->model().rows.value(row).flash; }

    // The expected text comes from the same formatter the controller's summaries are compared
    // with. These tests therefore pin down the counts and the detail lines, not the wording around
    // them.
    static QString summary(int success, int fail, const QStringList& details = {}) {
        return config_program_summary(success, fail, details);
    }

private slots:
    // Qt Test calls this before each test function and each data row, so the pauses between
    // attempts run on virtual time and do not slow the tests.
    void init() { tw::set_clock(&clock); }
    // Takes the member clock out again, so the global setting does not keep pointing at it after
    // this object is gone.
    void cleanup() { tw::set_clock(nullptr); }

    // Each row gives the bytes of a file, the exact writes expected in order, and the summary. A
    // refused line shows as a failure in the summary with no entry in the writes.
    void read_form_data() {
        QTest::addColumn<QByteArray>("content");
        QTest::addColumn<QStringList>("writes");
        QTest::addColumn<QString>("expected");
        const auto one_ok = summary(1, 0);
        QTest::newRow("bare") << QByteArray("level=5") << QStringList{"cfg level 5"} << one_ok;
        QTest::newRow("double quotes") << QByteArray("level=\"5\"\n") << QStringList{"cfg level 5"} << one_ok;
        QTest::newRow("single quotes") << QByteArray("level='5'\n") << QStringList{"cfg level 5"} << one_ok;
        QTest::newRow("blanks around =") << QByteArray("  level = \"5\"  \r\n") << QStringList{"cfg level 5"} << one_ok;
        // The quotes protect the blanks, so the 7 characters are sent as they are, hence two
        // spaces after "label". The answer read back is compared without its outer blanks, so 'Van
        // 1' does not match and the line counts as failed although it was written.
        QTest::newRow("blanks inside quotes stay")
            << QByteArray("label=\" Van 1 \"") << QStringList{"cfg label  Van 1 "}
            << summary(0, 1, {"label: Verification failed (Read 'Van 1')"});
        // A "#" starts a remark only at the beginning of a line. Here the whole text "5 # five" is
        // the value, and it is refused before anything is sent.
        QTest::newRow("trailing remark is part of the value")
            << QByteArray("level=5 # five") << QStringList{}
            << summary(0, 1, {"level: Invalid value '5 # five' (allowed: 0 to 255)"});
        // A section header, an indented remark, an empty line and a line without "=" count neither
        // as success nor as failure. The remark is skipped even though it contains "level=9".
        QTest::newRow("skipped lines") << QByteArray("[device]\n   # level=9\n\nno equals sign\n") << QStringList{}
                                       << summary(0, 0);
        // Keys are matched exactly, so "Level" is not the setting "level", even though the tab
        // displays it as "Level".
        QTest::newRow("key case differs")
            << QByteArray("Level=5") << QStringList{} << summary(0, 1, {"Level: Unknown setting"});
        // The file holds the name, the command carries its number: ON becomes 1.
        QTest::newRow("enum by name") << QByteArray("mode=ON") << QStringList{"cfg mode 1"} << one_ok;
        // Only names are accepted for an enum; 1 is refused although it is the number behind ON.
        QTest::newRow("enum by number") << QByteArray("mode=1") << QStringList{}
                                        << summary(0, 1, {"mode: Invalid enum name '1' (valid names: OFF, ON)"});
        // Without a definition of alert_t no value can be checked, so the line is refused and the
        // message has no list of allowed values.
        QTest::newRow("missing type definition")
            << QByteArray("alert=1") << QStringList{} << summary(0, 1, {"alert: Invalid value '1'"});
        // Three characters fit the length of 8; it is the tab that makes the value invalid.
        QTest::newRow("control character")
            << QByteArray("label=a\tb") << QStringList{}
            << summary(0, 1, {"label: Invalid value 'a\tb' (allowed: up to 8 characters)"});
        QTest::newRow("lone CR ends lines")
            << QByteArray("level=4\rlabel=x\r") << QStringList{"cfg level 4", "cfg label x"} << summary(2, 0);
        // The three bytes decode to U+FEFF and become part of the first key, which then matches no
        // setting. The second line is not affected and is sent.
        QTest::newRow("byte-order mark stays in the first key")
            << QByteArray("\xEF\xBB\xBFlevel=5\nlevel=6") << QStringList{"cfg level 6"}
            << summary(1, 1, {QString(QChar(0xFEFF)) + "level: Unknown setting"});
        // A line break inside a quoted value ends the line: the cut value is an error, never sent.
        const QString not_closed = QStringLiteral("Quote not closed on its line (a value cannot span lines)");
        QTest::newRow("line break in a double-quoted value")
            << QByteArray("label=\"Van\n1\"\nlevel=5\n") << QStringList{"cfg level 5"}
            << summary(1, 1, {"label: " + not_closed});
        // The tail of the broken value happens to read as level=4'. Its closing quote has no
        // opening one, so it is refused too; otherwise a piece of the label's text would change
        // level.
        QTest::newRow("CR LF in a single-quoted value, the rest looks like a line")
            << QByteArray("label='a\r\nlevel=4'") << QStringList{}
            << summary(0, 2, {"label: " + not_closed, "level: " + not_closed});
        // One quote is both the first and the last character of the value, but it does not count
        // as a closed pair.
        QTest::newRow("lone quote") << QByteArray("label=\"") << QStringList{}
                                    << summary(0, 1, {"label: " + not_closed});
        // The first and the last character must be the same kind of quote.
        QTest::newRow("quotes of two kinds")
            << QByteArray("label=\"x'") << QStringList{} << summary(0, 1, {"label: " + not_closed});
        QTest::newRow("quotes inside the value stay")
            << QByteArray("label=\"a\"b\"") << QStringList{"cfg label a\"b"} << one_ok;
        // Once the outer quotes match, the whole run of quotes at each end goes, whatever their
        // kinds: ""'5'"" becomes 5. This is why export has to leave out values that themselves
        // begin or end with a quote.
        QTest::newRow("every quote at both ends removed")
            << QByteArray("level=\"\"'5'\"\"") << QStringList{"cfg level 5"} << one_ok;
        // The key ends at the first "=": every later one belongs to the value.
        QTest::newRow("= in a bare value") << QByteArray("label=a=b") << QStringList{"cfg label a=b"} << one_ok;
        QTest::newRow("= in a quoted value")
            << QByteArray("label = \"x = 1\"") << QStringList{"cfg label x = 1"} << one_ok;
        QTest::newRow("empty file") << QByteArray() << QStringList{} << summary(0, 0);
        // Repeated keys are not merged. Both lines are sent and counted, and the later one decides
        // what the device ends up with.
        QTest::newRow("key twice, in file order")
            << QByteArray("level=1\nlevel=2\n") << QStringList{"cfg level 1", "cfg level 2"} << summary(2, 0);
    }
    void read_form() {
        QFETCH(QByteArray, content);
        QFETCH(QStringList, writes);
        QFETCH(QString, expected);
        Loaded l = loaded();
        QCOMPARE(program(l, content), expected);
        QCOMPARE(l.device->writes(), writes);
    }

    // Before anything is sent: each setting with its value now and the file's, the lines that
    // will be refused in the details. Cancel sends nothing and opens no progress.
    void the_changes_are_shown_before_anything_is_sent() {
        Loaded l = loaded();
        // One line of each sort: a changed value, an unchanged one, an enum name that does not
        // exist and a key that does not exist.
        l.tab->set_file_path(write_file(dir, "level=5\nlabel=Truck 7\nmode=FAST\nspeed=1\n", "plan.conf"));
        ScriptedResponder responder;
        responder.push_answer("Cancel");
        QSignalSpy progress(l.tab.get(), &ConfigTabController::config_progress);
        QCoro::waitFor(l.tab->program_from_file());
        QCOMPARE(responder.boxes.size(), 1);
        const ScriptedResponder::Box box = responder.boxes.first();
        QCOMPARE(box.title, "Program Configuration");
        // The count covers every line that will be sent, so the unchanged label is included: level
        // and label make 2.
        QCOMPARE(box.text, "Program 2 settings from plan.conf?");
        // The list of changes uses the display names, Level and Label, while the details below
        // name the refused lines by their key in the file.
        QCOMPARE(box.informative,
                 "Setting: now -> from the file\nLevel: 3 -> 5\nLabel: Truck 7 (no change)\n\n"
                 "2 line(s) of the file will be refused; see the details.");
        QCOMPARE(box.details, "mode: Invalid enum name 'FAST' (valid names: OFF, ON)\nspeed: Unknown setting");
        QVERIFY2(box.buttons.contains("Cancel"), qPrintable(box.buttons.join(", ")));
        QCOMPARE(box.default_button, "OK");
        QVERIFY(l.device->commands.isEmpty());
        QCOMPARE(progress.size(), 0);

        // A file with nothing to send asks nothing; the run that wrote nothing ends in a warning.
        l.tab->set_file_path(write_file(dir, "mode=FAST\n", "refused.conf"));
        QSignalSpy warning(l.tab.get(), &ConfigTabController::warning_message);
        QSignalSpy info(l.tab.get(), &ConfigTabController::info_message);
        QCoro::waitFor(l.tab->program_from_file());
        // Still the one box from the cancelled run: a file whose every line is refused goes
        // straight to its summary.
        QCOMPARE(responder.boxes.size(), 1);
        QCOMPARE(warning.size(), 1);
        QCOMPARE(info.size(), 0);
        QCOMPARE(warning.value(0).value(0).toString(),
                 summary(0, 1, {"mode: Invalid enum name 'FAST' (valid names: OFF, ON)"}));
    }

    void verification_failure_keeps_the_value_read_back() {
        Loaded l = loaded();
        // The device accepts the write but reports "05" for a 5. The comparison is of text, so an
        // equal number written differently is a mismatch.
        l.device->settings["level"].readback = "05";
        QCOMPARE(program(l, "level=5\nlabel=ok\n"), summary(1, 1, {"level: Verification failed (Read '05')"}));
        // Row and field show what the device reported, not what the file asked for, so the tab
        // never displays an unconfirmed value as current.
        QCOMPARE(cell(l, 0), "05");
        QCOMPARE(l.tab->config_fields().value(0).value, "05");
        QCOMPARE(flash(l, 0), RowFlash::Failed);
        // The failed first line does not stop the run; the next setting is still written and
        // verified.
        QCOMPARE(flash(l, 1), RowFlash::Success);
    }

    void command_failure_is_a_detail() {
        Loaded l = loaded();
        // With -1 the setting never gives a value, so the attempts run out and the reason, with
        // its number of tries, ends up inside the detail line.
        l.device->settings["level"].empty_answers = -1;
        QCOMPARE(program(l, "level=5\n"),
                 summary(0, 1, {"level: Command failed (The device answered with an empty value (3 tries))"}));
        // Here the command itself fails, and the device's own reason appears in the detail without
        // a number of tries.
        l.device->command_failure = "Device not connected";
        QCOMPARE(program(l, "level=5\n"), summary(0, 1, {"level: Command failed (Device not connected)"}));
    }

    void progress_counts_every_line() {
        Loaded l = loaded();
        // Four lines: a remark, a setting, an empty line and another setting. The line break at
        // the end does not open a fifth.
        l.tab->set_file_path(write_file(dir, "# header\nlevel=1\n\nlabel=a\n"));
        QSignalSpy progress(l.tab.get(), &ConfigTabController::program_file_progress);
        QSignalSpy started(l.tab.get(), &ConfigTabController::config_progress);
        program_file(l);
        QCOMPARE(started.value(0).value(0).toString(), "Programming configuration file");
        QList<int> values;
        for (const auto& args : progress) {
            // The signal carries minimum, maximum and current value, which is what a progress bar
            // needs.
            QCOMPARE(args.value(0).toInt(), 0);
            QCOMPARE(args.value(1).toInt(), 4);
            values << args.value(2).toInt();
        }
        // One step of 0 at the start, then one after each line, skipped lines included, so the bar
        // reaches its maximum even when the file ends in remarks.
        QCOMPARE(values, QList<int>({0, 1, 2, 3, 4}));
    }

    void unreadable_files_end_the_run_data() {
        QTest::addColumn<QByteArray>("content");
        QTest::addColumn<bool>("exists");
        // The bytes 0xFF and 0xFE occur nowhere in UTF-8, so the file cannot be decoded and is
        // rejected as a whole, without a line of it being tried.
        QTest::newRow("not UTF-8") << QByteArray("level=\xff\xfe\n") << true;
        QTest::newRow("missing") << QByteArray() << false;
    }
    void unreadable_files_end_the_run() {
        QFETCH(QByteArray, content);
        QFETCH(bool, exists);
        Loaded l = loaded();
        const QString path = exists ? write_file(dir, content, "bad.conf") : dir.filePath("gone.conf");
        l.tab->set_file_path(path);
        QSignalSpy error(l.tab.get(), &ConfigTabController::error_message);
        // A file that cannot be read has no lines to count, so the run ends in one error message
        // and no summary.
        QCOMPARE(program_file(l), "<no summary>");
        QCOMPARE(error.size(), 1);
        QVERIFY(error.value(0).value(0).toString().startsWith("Programming failed "));
        QVERIFY(l.device->commands.isEmpty());
    }

    void programming_while_disconnected_warns() {
        Loaded l = loaded();
        l.tab->set_file_path(write_file(dir, "level=5"));
        // Cut off after the refresh, so the settings are known and the file is good; the missing
        // connection is the one thing that stops the run.
        l.device->connected = false;
        ScriptedResponder responder;
        QSignalSpy progress(l.tab.get(), &ConfigTabController::config_progress);
        QCoro::waitFor(l.tab->program_from_file());
        // No answer was queued: the box shown is the connection warning, not the question, and the
        // run ends with it.
        QCOMPARE(responder.boxes.size(), 1);
        QCOMPARE(responder.boxes[0].title, "Connection Error");
        QCOMPARE(responder.boxes[0].text, "Device is not connected.");
        QCOMPARE(progress.size(), 0);
        QVERIFY(l.device->commands.isEmpty());
    }

    void file_check_data() {
        QTest::addColumn<QString>("text");  // %1 stands for the folder
        QTest::addColumn<QString>("kind");  // what exists there: file, folder or nothing
        QTest::addColumn<bool>("connected");
        QTest::addColumn<bool>("ready");
        // Each row has a file name of its own, because the folder is shared and a file left by one
        // row would make the missing or folder rows meaningless.
        QTest::newRow("existing .conf") << "%1/a.conf"
                                        << "file" << true << true;
        QTest::newRow("upper-case extension, blanks around") << "  %1/b.CONF "
                                                             << "file" << true << true;
        QTest::newRow("other extension") << "%1/c.txt"
                                         << "file" << true << false;
        QTest::newRow("missing file") << "%1/d.conf"
                                      << "nothing" << true << false;
        // A folder with the right extension exists but cannot be programmed, so existing is not
        // enough: it must be a file.
        QTest::newRow("a folder") << "%1/e.conf"
                                  << "folder" << true << false;
        QTest::newRow("disconnected") << "%1/f.conf"
                                      << "file" << false << false;
    }
    void file_check() {
        QFETCH(QString, text);
        QFETCH(QString, kind);
        QFETCH(bool, connected);
        QFETCH(bool, ready);
        Loaded l = loaded();
        const QString path = text.arg(dir.path());
        // The blanks are removed only to create the file under its real name. The controller gets
        // the text with its blanks and has to trim it itself.
        const QString name = QFileInfo(path.trimmed()).fileName();
        if (kind == "file") write_file(dir, "level=1", name);
        if (kind == "folder") QDir(dir.path()).mkdir(name);
        // Set before the path, because set_file_path() makes the check that the model shows right
        // afterwards.
        l.device->connected = connected;
        l.tab->set_file_path(path);
        QCOMPARE(l.tab->model().program_enabled, ready);
    }

    void file_check_needs_settings() {
        ConfigTabController tab;
        // A connected device and an existing .conf file, but no refresh has been run. Without
        // settings there is nothing to match the lines against, so programming stays disabled.
        tab.set_config_device(standard_device());
        tab.set_file_path(write_file(dir, "level=1", "early.conf"));
        QVERIFY(!tab.model().program_enabled);
    }

    void export_then_program_back_gives_only_successes() {
        Loaded l = loaded();
        const QString path = dir.filePath("export.conf");
        QString proposed;
        QString filter;
        // The first function chooses where to save, the second which file to open. Both stand in
        // for the file dialogs; the second is left empty as this test never browses.
        l.tab->set_file_choosers(
            [&](QWidget*, const QString&, const QString& p, const QString& f) {
                proposed = p;
                filter = f;
                return path;
            },
            {});
        ScriptedResponder responder;
        QVERIFY(l.tab->model().export_enabled);
        l.tab->export_config();
        QVERIFY2(QFileInfo(proposed).fileName().startsWith("trailwren-"), qPrintable(proposed));
        QCOMPARE(filter, "Config Files(*.conf);;All Files (*)");
        QFile file(path);
        QVERIFY(file.open(QIODevice::ReadOnly | QIODevice::Text));
        // Every value is quoted and enums are written by name, the form programming accepts. Alert
        // is left out, since a value of unknown type would be refused on the way back.
        QCOMPARE(file.readAll(), QByteArray("level=\"3\"\nlabel=\"Truck 7\"\nmode=\"OFF\"\n"));
        file.close();
        QCOMPARE(responder.boxes.size(), 1);
        QCOMPARE(responder.boxes[0].title, "Success");
        QCOMPARE(responder.boxes[0].text,
                 "Data exported to:\n" + path +
                     "\n\nThe following items were skipped because their type definition is missing from the device "
                     "firmware:\n - Alert");

        l.tab->set_file_path(path);
        QVERIFY(l.tab->model().program_enabled);
        QCOMPARE(program_file(l), summary(3, 0));
        // All three are written although none differs from the device, and OFF turns back into its
        // number 0.
        QCOMPARE(l.device->writes(), QStringList({"cfg level 3", "cfg label Truck 7", "cfg mode 0"}));
    }

    // A value the device did not give is never written: neither one whose read failed, nor one
    // whose write went unconfirmed. A later successful read-back brings the setting back.
    void export_leaves_out_values_not_read() {
        auto device = standard_device();
        // The fault has to be in place before the refresh, so the tab is set up by hand here:
        // loaded() would already have read level.
        device->settings["level"].empty_answers = -1;
        Loaded l;
        l.device = device;
        l.tab->set_config_device(device);
        QCoro::waitFor(l.tab->refresh_config());
        const QString path = dir.filePath("unread.conf");
        l.tab->set_file_choosers([&](QWidget*, const QString&, const QString&, const QString&) { return path; }, {});
        // Exports to the same path each time and returns the file's text with the title and text
        // of the box. When no file can be opened the list has one entry, so it cannot equal the
        // three expected.
        const auto exported = [&] {
            ScriptedResponder responder;
            l.tab->export_config();
            QFile file(path);
            if (!file.open(QIODevice::ReadOnly | QIODevice::Text)) return QStringList{"<no file>"};
            return QStringList{QString::fromUtf8(file.readAll()), responder.boxes.value(0).title,
                               responder.boxes.value(0).text};
        };
        const QString skipped =
            "\n\nThe following items were skipped because their type definition is missing from the device "
            "firmware:\n - Alert";
        const QString not_read = "\n\nThe following items were not read from the device and were left out:\n - ";
        // Leaving items out does not make the export a failure: the title stays "Success", and
        // each reason has its own paragraph.
        QCOMPARE(exported(), QStringList({"label=\"Truck 7\"\nmode=\"OFF\"\n", "Success",
                                          "Data exported to:\n" + path + skipped + not_read + "Level"}));

        // The roles are swapped: level answers again, label goes silent.
        device->settings["level"].empty_answers = 0;
        device->settings["label"].empty_answers = -1;
        QCOMPARE(program(l, "level=4\nlabel=Van 1\n"),
                 summary(1, 1, {"label: Command failed (The device answered with an empty value (3 tries))"}));
        // Level is back through the read-back of its write. Label is gone although "Truck 7" was
        // read earlier, because after the unconfirmed write nobody knows which of the two values
        // the device holds.
        QCOMPARE(exported(), QStringList({"level=\"4\"\nmode=\"OFF\"\n", "Success",
                                          "Data exported to:\n" + path + skipped + not_read + "Label"}));
    }

    void export_leaves_out_values_a_file_cannot_hold() {
        auto device = std::make_shared<FakeConfigDevice>();
        device->add("level", 1, "uint8_t", 1, "3");
        device->add("greeting", 2, "string", 16, "say \"hi\"");  // would read back as: say "hi
        device->add("note", 3, "string", 16, "a\"b 'c' d");      // quotes inside survive
        device->add("memo", 4, "string", 16, "two\nlines");
        device->add("tag", 5, "string", 16, "'x'");  // would read back as: x
        device->add("pair", 6, "string", 16, "k=v");
        Loaded l;
        l.device = device;
        l.tab->set_config_device(device);
        QCoro::waitFor(l.tab->refresh_config());
        const QString path = dir.filePath("partial.conf");
        l.tab->set_file_choosers([&](QWidget*, const QString&, const QString&, const QString&) { return path; }, {});
        ScriptedResponder responder;
        l.tab->export_config();
        QFile file(path);
        QVERIFY(file.open(QIODevice::ReadOnly | QIODevice::Text));
        // Quotes within the text and an "=" are harmless, because only the ends are stripped and
        // the key stops at the first "=".
        QCOMPARE(file.readAll(), QByteArray("level=\"3\"\nnote=\"a\"b 'c' d\"\npair=\"k=v\"\n"));
        file.close();
        QCOMPARE(responder.boxes.size(), 1);
        QCOMPARE(responder.boxes[0].text, "Data exported to:\n" + path +
                                              "\n\nThe following items were skipped because a configuration file "
                                              "cannot hold their value (a line break, or a quote at its start or "
                                              "end):\n - Greeting\n - Memo\n - Tag");
        // What was written reads back exactly.
        device->commands.clear();
        l.tab->set_file_path(path);
        QCOMPARE(program_file(l), summary(3, 0));
        QCOMPARE(device->writes(), QStringList({"cfg level 3", "cfg note a\"b 'c' d", "cfg pair k=v"}));
    }

    void export_failure_and_cancel() {
        Loaded l = loaded();
        // The parent folders do not exist, and export does not create them, so opening the file
        // fails.
        QString chosen = dir.filePath("no/such/folder/x.conf");
        l.tab->set_file_choosers([&](QWidget*, const QString&, const QString&, const QString&) { return chosen; }, {});
        ScriptedResponder responder;
        l.tab->export_config();
        QCOMPARE(responder.boxes.size(), 1);
        QCOMPARE(responder.boxes[0].title, "Error");
        QCOMPARE(responder.boxes[0].icon, QMessageBox::Critical);
        QVERIFY(responder.boxes[0].text.startsWith("Could not save file: "));
        // The chooser holds this string by reference, so the same function now returns an empty
        // path, which means the dialog was cancelled. The count of boxes must stay at 1:
        // cancelling is not an error and needs no message.
        chosen.clear();  // cancelled
        l.tab->export_config();
        QCOMPARE(responder.boxes.size(), 1);
    }

    void browse_replaces_the_path_unless_cancelled() {
        ConfigTabController tab;
        QString answer = "/tmp/picked.conf";
        QString filter;
        tab.set_file_choosers({}, [&](QWidget*, const QString&, const QString&, const QString& f) {
            filter = f;
            return answer;
        });
        tab.browse_conf_file();
        QCOMPARE(tab.model().file_path, "/tmp/picked.conf");
        QCOMPARE(filter, "Config Files (*.conf);;All Files (*)");
        // An empty answer must not wipe the path picked before.
        answer.clear();
        tab.browse_conf_file();
        QCOMPARE(tab.model().file_path, "/tmp/picked.conf");
    }
};

// The class is declared in a .cpp file, so its generated meta-object code has to be included
// below, after the class is complete.
QTEST_MAIN(TestConfigFile)
#include "test_config_file.moc"
