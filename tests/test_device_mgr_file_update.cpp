// Modem firmware and network info updates on the fake tracker (virtual time): the file goes to
// the device's flash, the tracker applies it on a shell command, and the version is read back.
// The modem images come from the release package fixture, unpacked as the window does.

#include "device/files/modem_fw_package.h"
#include "device/operations/modem_fw_update.h"
#include "device/workers/device_mgr_worker.h"
#include "support/fake_device_mgr.h"

#include <QCoroFuture>
#include <QCoroTask>
#include <QCryptographicHash>
#include <QSignalSpy>
#include <QtTest>

using namespace modem_fw_package;

namespace {

// Compared as a whole journal entry, since count() on a string list matches complete strings. The
// tests count these entries to learn how many resets the tracker answered, so the text must equal
// the logged line exactly.
const QString RESET_RESPONSE = QStringLiteral("DEBUG:OrvinthUpdateHelper:Received response: {}");

// The tracker runs modem firmware 1.0.0; an applied modem update makes it 1.0.1 (the package's
// version) unless the version stays; an applied network info blob reports its hash, version 2.
void updatable(FakeTracker& t, bool modem_version_stays = false) {
    // The reply keeps the line breaks around the version. Tests that read the version through
    // command() compare it raw, "\r\n" on both sides included.
    t.shell["modem version"] = "\r\nnrf9151-ntn_1.0.0\r\n";
    // The handler is stored in the tracker it refers to, so capturing t by reference lasts as long
    // as the handler does. The flag is copied because the parameter is gone by the time a command
    // arrives.
    t.on_shell_command = [&t, modem_version_stays](const QString& cmd) {
        // Read on each command, not once at setup. With one failure requested, the first update
        // command leaves 1.0.0 in place and the second moves it to 1.0.1; with five, all five
        // attempts leave 1.0.0.
        const bool applied = t.failing_update_commands == 0;  // this command succeeds
        if (applied && !modem_version_stays &&
            (cmd == "modem update /ext/mfw.cbor" || cmd == "modem delta /ext/delta.bin"))
            t.shell["modem version"] = "\r\nnrf9151-ntn_1.0.1\r\n";
        // The hash is taken from the bytes the tracker holds in its flash, so a matching hash in
        // the version reply shows that the upload arrived complete.
        if (applied && cmd == "network info /ext/ni.bin")
            t.shell["network version"] =
                "\r\n" +
                QString::fromLatin1(
                    QCryptographicHash::hash(t.files().value("/ext/ni.bin"), QCryptographicHash::Sha256).toHex()) +
                ",2\r\n";
    };
}

// Only the two arguments vary between tests. Keep "modem_version" first: the serial shell test
// overwrites element 0 to switch that capability off.
UserFwFeatures::CapabilityFields capabilities(int modem_delta, int network_info) {
    return {{"modem_version", 1},       {"modem_delta_update", modem_delta}, {"program_network_info", network_info},
            {"configuration", 1},       {"modem_firmware_major", 1},         {"modem_firmware_minor", 0},
            {"modem_firmware_patch", 1}};
}

// The fixed waits asked for, leaving out the serial shell's short pauses.
QList<double> fixed_waits(const tw::VirtualClock& clock) {
    // Order and duplicates are kept, so a list such as 20, 1, 20, 1 shows two rounds of reset and
    // settle. The 0.1 s pauses between upload attempts fall under the limit too; the upload test
    // counts them from the clock directly.
    QList<double> out;
    for (double s : clock.sleeps())
        if (s >= 0.5) out << s;
    return out;
}

}  // namespace

// Most tests here follow one path: connected_to() prepares a fake tracker and starts a worker on
// it, an update helper runs the update and returns its end as "complete: ..." or "failed: ...",
// and the journal is then compared with the expected progress, commands, waits and log lines. The
// virtual clock records the waits, so 20-second delays can be checked by value. The last test
// drives a TrackerSession directly, without worker or journal.
class TestDeviceMgrFileUpdate : public QObject {
    Q_OBJECT
    tw::VirtualClock _clock;
    // Filled once in initTestCase() and shared by the tests. package_file() dereferences it
    // without a check, so it may be called only between initTestCase() and cleanupTestCase().
    std::optional<ModemFwZipContents> _package;
    // Owns the fake tracker and the worker for one test row; connected_to() makes a new one each
    // time, so no tracker state carries over.
    std::unique_ptr<FakeDeviceMgr<>> _mgr;
    // Borrowed from _mgr, so it is valid only from connected_to() until cleanup().
    DeviceManagerWorker* _worker = nullptr;
    // Built on the worker that _mgr owns, so it has to be destroyed before _mgr.
    std::unique_ptr<DeviceMgrJournal> _journal;

    // Returns the first candidate of the kind, or an empty path if the package has none.
    // initTestCase() checks both kinds used here, so the tests need not check again.
    QString package_file(ModemFwKind kind) const {
        for (const ModemFwCandidate& c : _package->candidates)
            if (c.type == kind) return c.path;
        return {};
    }

    // A worker on a fake tracker that `setup` prepares, connected unless said otherwise; the
    // journal and the waits start after connect.
    bool connected_to(const std::function<void(FakeTracker&)>& setup = {}, bool connect = true) {
        _mgr = std::make_unique<FakeDeviceMgr<>>();
        // The tracker must be set up before the connect, which already reads versions and
        // capabilities from it.
        if (setup) setup(_mgr->tracker);
        _mgr->start();
        _worker = _mgr->worker.get();
        // A failed connect returns before a journal exists. Callers wrap the call in QVERIFY,
        // which ends the test there instead of letting it go on to a null _journal.
        if (connect && !_mgr->connect()) return false;
        _mgr->journal.reset();
        start_journal();
        return true;
    }
    void start_journal() {
        // Drops the old journal before the new one is built. Assigning the new pointer alone would
        // construct the second journal while the first still exists.
        _journal.reset();
        _journal = std::make_unique<DeviceMgrJournal>(*_worker);
        // Forgets the sleeps recorded during connect, so that fixed_waits() sees those of the
        // update alone.
        _clock.clear();
    }
    QString command(const QString& cmd) { return run_command(*_worker, cmd); }
    // update_end() runs the lambda to start the update and returns the text of its end. The lambda
    // holds references to the parameters, so it must not be kept beyond this call.
    QString modem_update(const QString& path, ModemFwKind kind, const std::optional<QString>& expected) {
        return update_end(*_worker, [&] { _worker->modem_fw_update(path, kind, expected); });
    }
    QString network_info_update(const QString& path) {
        return update_end(*_worker, [&] { _worker->network_info_update(path); });
    }

private slots:
    // A failed check in this function makes Qt Test skip the test functions, so a package without
    // one of the images is reported once here and not as a series of odd update failures.
    void initTestCase() {
        tw::logging::setup();
        tw::set_clock(&_clock);
        _package.emplace(inspect_zip(QStringLiteral(TW_FIXTURES_DIR "/modem/mfw_nrf9151-ntn_1.0.1.zip")));
        QVERIFY(!package_file(ModemFwKind::Full).isEmpty());
        QVERIFY(!package_file(ModemFwKind::Delta).isEmpty());
    }
    // Runs after each data row, also after a failed one. The journal goes first because it refers
    // to the worker inside _mgr.
    void cleanup() {
        _journal.reset();
        _mgr.reset();
    }
    void cleanupTestCase() {
        // The installed clock is a member of this object, so the global pointer is cleared before
        // the object goes away.
        tw::set_clock(nullptr);
        _package.reset();
    }

    // A version that differs from the expected one does not fail the update: it still ends as
    // complete, and the text asks the user to verify.
    void full_update_data() {
        QTest::addColumn<bool>("version_stays");
        QTest::addColumn<QString>("completion");
        QTest::addColumn<QString>("modem_json");
        QTest::newRow("device reports the expected version") << false << "Modem firmware update complete"
                                                             << "modem {\"version\": \"nrf9151-ntn_1.0.1\"}";
        QTest::newRow("device keeps the old version")
            << true
            << QStringLiteral(
                   "Modem firmware update complete (expected v1.0.1, device reports nrf9151-ntn_1.0.0 "
                   "\u2014 please verify)")
            << "modem {\"version\": \"nrf9151-ntn_1.0.0\"}";
    }
    void full_update() {
        QFETCH(bool, version_stays);
        QFETCH(QString, completion);
        QFETCH(QString, modem_json);
        QVERIFY(connected_to([&](FakeTracker& t) { updatable(t, version_stays); }));
        // The expected version is given without the modem's prefix: "1.0.1" has to match a
        // reported "nrf9151-ntn_1.0.1", while "nrf9151-ntn_1.0.0" counts as a mismatch.
        QCOMPARE(modem_update(package_file(ModemFwKind::Full), ModemFwKind::Full, QStringLiteral("1.0.1")),
                 "complete: " + completion);

        QCOMPARE(
            _journal->starting("progress: "),
            (QStringList{"progress: Modem firmware - Preparing update", "progress: Modem firmware - Uploading file...",
                         "progress: Modem firmware - Updating device... this may take a minute",
                         "progress: Modem firmware - Resetting device... this may take a minute",
                         "progress: Modem firmware - " + completion}));
        // A file left from an earlier update is removed before the upload, and the version is read
        // last, after the reset, so that it describes the modem as updated.
        QCOMPARE(_journal->shell_commands(),
                 (QStringList{"fs rm /ext/mfw.cbor", "modem update /ext/mfw.cbor", "modem version"}));
        QCOMPARE(_journal->starting("modem "), QStringList{modem_json});
        // Upload, apply, then the reset and version read: three steps for the progress window.
        QCOMPARE(_journal->starting("step: "), (QStringList{"step: 1/3", "step: 2/3", "step: 3/3"}));
        // The third step may begin only once the update command has been announced; otherwise the
        // progress window would count the apply step as done too early.
        QVERIFY(_journal->index_of("step: 3/3") >
                _journal->index_of("progress: Modem firmware - Updating device... this may take a minute"));
        // Each announced wait is closed by its own "over". This tracker prints no banner, so the
        // first wait runs to its 20 s bound, and the port then gets 1 s to settle.
        QCOMPARE(_journal->starting("wait: "),
                 (QStringList{"wait: tracker boot banner 20", "wait: over", "wait: port settle 1", "wait: over"}));
        // The package's 23-byte image, acknowledged in one chunk, then busy.
        QCOMPARE(_journal->starting("bytes "), (QStringList{"bytes 0 23 23", "bytes 0 0 0"}));
        QCOMPARE(_journal->all().count(RESET_RESPONSE), 1);
        QCOMPARE(fixed_waits(_clock), (QList<double>{20, 1}));
        QVERIFY(_journal->has("INFO:DeviceManagerWorker:Starting modem firmware update: type='full' path='" +
                              package_file(ModemFwKind::Full) + "' expected_version='1.0.1'"));
        // section('"', 3, 3) takes the fourth piece between quotes: in modem {"version":
        // "nrf9151-ntn_1.0.1"} the pieces are the opening, version, the colon, and then
        // nrf9151-ntn_1.0.1.
        QVERIFY(_journal->has(
            "DEBUG:DeviceManagerWorker:Modem firmware: post-update version check, expected='1.0.1' actual='" +
            modem_json.section('"', 3, 3) + "'"));
        QCOMPARE(_journal
                     ->matching("^WARNING:DeviceManagerWorker:Modem firmware: reported version 'nrf9151-ntn_1.0.0' "
                                "does not match expected version '1.0.1'$")
                     .size(),
                 version_stays ? 1 : 0);
        // The connection is usable afterwards.
        QCOMPARE(command("modem version"), "\r\n" + modem_json.section('"', 3, 3) + "\r\n");
    }

    // The reset counts include the one after a successful update. One failure gives a reset before
    // the retry and one after the success, 2 in all. Five failures give a reset between each pair
    // of attempts and none at the end, so 4.
    void command_attempts_data() {
        QTest::addColumn<int>("failures");
        QTest::addColumn<double>("banner_after");  // 0: the tracker prints no banner
        QTest::addColumn<QString>("end");
        QTest::addColumn<int>("resets");
        QTest::addColumn<QList<double>>("waits");
        QTest::addColumn<QStringList>("causes");
        QTest::newRow("second attempt succeeds") << 1 << 0.0 << "complete: Modem firmware update complete" << 2
                                                 << QList<double>{20, 1, 20, 1} << QStringList{};
        QTest::newRow("every attempt fails")
            << 5 << 0.0 << "failed: Modem firmware update failed\nPlease try again" << 4
            << QList<double>{20, 1, 20, 1, 20, 1, 20, 1}
            << QStringList{
                   "cause: The device did not answer \"Programmed successfully\" to \"modem update "
                   "/ext/mfw.cbor\" after 5 attempts"};
        // The retry delay and the wait after the reset are bounds: the banner ends them.
        QTest::newRow("second attempt succeeds, banner after 2 s")
            << 1 << 2.0 << "complete: Modem firmware update complete" << 2 << QList<double>{2, 2} << QStringList{};
    }
    void command_attempts() {
        QFETCH(int, failures);
        QFETCH(double, banner_after);
        QFETCH(QString, end);
        QFETCH(int, resets);
        QFETCH(QList<double>, waits);
        QFETCH(QStringList, causes);
        QVERIFY(connected_to([&](FakeTracker& t) {
            updatable(t);
            t.failing_update_commands = failures;
            // A value of 0 must leave the banner unset instead of asking for one after 0 s. With a
            // banner after 2 s, each round is a single 2 s wait: the 20 s bound is not used up and
            // no settle second follows.
            if (banner_after > 0) t.print_banner_after(banner_after);
        }));
        QCOMPARE(modem_update(package_file(ModemFwKind::Full), ModemFwKind::Full, QStringLiteral("1.0.1")), end);
        // Between attempts: one reset and one 20-s reconnect; the file is not sent again.
        QCOMPARE(_journal->all().count(RESET_RESPONSE), resets);
        QCOMPARE(fixed_waits(_clock), waits);
        QCOMPARE(_journal->starting("cause: "), causes);
        // One full acknowledgement of the 23 bytes in the whole run: retries repeat the command on
        // the file already in flash.
        QCOMPARE(_journal->starting("bytes 0 23 23").size(), 1);
        // The attempt that succeeds counts as well: 1 failure makes 2 attempts, while 5 failures
        // stop at the limit of 5.
        const int attempts = qMin(failures + 1, 5);
        QCOMPARE(_journal->shell_commands().count("modem update /ext/mfw.cbor"), attempts);
        QCOMPARE(_journal->matching("^INFO:DeviceManagerWorker:Sending update command \\(attempt \\d/5\\)$").size(),
                 attempts);
        // Holds in each row, since each has at least one failure.
        QVERIFY(_journal->has("WARNING:DeviceManagerWorker:Update attempt 1 failed, retrying in 20s"));
        // The fifth failure has no retry after it and so no retry warning: 5 failures log 4
        // warnings.
        QCOMPARE(_journal->matching("^WARNING:DeviceManagerWorker:Update attempt").size(), qMin(failures, 4));
        // The reset announcement belongs to the step after a successful command. With 5 failures
        // the tracker is still reset 4 times between attempts, but the text never appears.
        QCOMPARE(_journal->matching("Resetting device").size() > 0, failures < 5);
        // Still connected after the last failed attempt.
        QCOMPARE(command("modem version"),
                 QStringLiteral("\r\nnrf9151-ntn_1.0.") + (failures < 5 ? "1" : "0") + "\r\n");
    }

    // A delta update takes effect without a reset, so the version is read right after the command,
    // with no reset answer and no fixed wait in between.
    void delta_update_without_reset() {
        QVERIFY(connected_to([](FakeTracker& t) { updatable(t); }));
        QCOMPARE(modem_update(package_file(ModemFwKind::Delta), ModemFwKind::Delta, QStringLiteral("1.0.1")),
                 "complete: Modem firmware (delta) update complete");
        QCOMPARE(_journal->shell_commands(),
                 (QStringList{"fs rm /ext/delta.bin", "modem delta /ext/delta.bin", "modem version"}));
        QVERIFY(_journal->has("DEBUG:DeviceManagerWorker:Modem firmware update: using delta update path"));
        QVERIFY(
            _journal->has("DEBUG:DeviceManagerWorker:Modem firmware (delta): skipping device reset (not required for "
                          "this update type)"));
        QCOMPARE(_journal->all().count(RESET_RESPONSE), 0);
        // An empty list also proves that the reconnect waits were left out, not just the reset
        // itself.
        QCOMPARE(fixed_waits(_clock), QList<double>{});
        QCOMPARE(_journal->starting("modem "), QStringList{"modem {\"version\": \"nrf9151-ntn_1.0.1\"}"});
    }

    void network_info_update_reads_the_new_version() {
        QVERIFY(connected_to([](FakeTracker& t) { updatable(t); }));
        QTemporaryDir dir;
        const QString blob = dir.filePath("TrailWrenNetworkInfo_test.bin");
        QFile f(blob);
        QVERIFY(f.open(QIODevice::WriteOnly));
        const QByteArray data(600, '\x5a');
        f.write(data);
        // QFile buffers its writes. Closing it puts the 600 bytes on disk before the worker reads
        // the path.
        f.close();

        QCOMPARE(network_info_update(blob), "complete: Network Info update complete");
        QCOMPARE(_journal->shell_commands(),
                 (QStringList{"fs rm /ext/ni.bin", "network info /ext/ni.bin", "network version"}));
        // Computed from the source data, independently of the tracker's copy. The tracker answers
        // with the hash, a comma and 2, and the worker must split that into a hash and the version
        // "2".
        const QString hash = QString::fromLatin1(QCryptographicHash::hash(data, QCryptographicHash::Sha256).toHex());
        QCOMPARE(_journal->starting("network "),
                 QStringList{QStringLiteral("network {\"version\": \"2\", \"hash\": \"%1\"}").arg(hash)});
        QCOMPARE(_journal->starting("progress: ").last(),
                 QStringLiteral("progress: Network Info - Network Info update complete"));
        QCOMPARE(_journal->starting("bytes ").last(), QStringLiteral("bytes 0 0 0"));
        // Only the last two byte reports are fixed, the complete 600 of 600 and the busy mark
        // after it, so the test does not depend on how many chunks the upload takes.
        QCOMPARE(_journal->starting("bytes ").at(_journal->starting("bytes ").size() - 2),
                 QStringLiteral("bytes 0 600 600"));
        // Unlike the delta update, network info needs the reset: one full banner wait and one
        // settle second.
        QCOMPARE(fixed_waits(_clock), (QList<double>{20, 1}));
    }

    // The limit is three attempts in all: two refusals still complete on the third, and three end
    // the update.
    void file_upload_attempts_data() {
        QTest::addColumn<int>("failures");
        QTest::addColumn<QString>("end");
        QTest::newRow("third attempt succeeds") << 2 << "complete: Network Info update complete";
        QTest::newRow("every attempt fails") << 3 << "failed: Network info update failed\nPlease try again";
    }
    void file_upload_attempts() {
        QFETCH(int, failures);
        QFETCH(QString, end);
        // The file system group's upload refused with rc 1 for the first `failures` uploads.
        QVERIFY(connected_to([&](FakeTracker& t) { t.failing_uploads = failures; }));
        QTemporaryDir dir;
        const QString blob = dir.filePath("ni.bin");
        QFile f(blob);
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write(QByteArray(600, '\x11'));
        f.close();
        QCOMPARE(network_info_update(blob), end);
        QStringList expected;
        // The number counts down with each refusal: two failures log 2 and 1 retries remaining,
        // and three failures log 2, 1 and 0. The offset stays 0 because the first chunk is the one
        // refused.
        for (int attempt = 1; attempt <= failures; ++attempt)
            expected << QStringLiteral(
                            "ERROR:DeviceManagerWorker:File upload chunk failed at offset 0/600 (path=/ext/ni.bin); "
                            "%1 retries remaining")
                            .arg(3 - attempt);
        QStringList logged;
        for (const QString& line : _journal->matching("^ERROR:DeviceManagerWorker:File upload chunk failed"))
            logged << line.section('\n', 0, 0);  // the trace follows on the next line
        QCOMPARE(logged, expected);
        // A 0.1 s pause separates two attempts, so none follows the last: 2 failures give 2
        // pauses, and 3 failures give 2 as well.
        QCOMPARE(_clock.sleeps().count(0.1), qMin(failures, 2));
        // The apply command may be sent only after a complete upload; otherwise the tracker would
        // be told to use a file it does not have.
        QCOMPARE(_journal->shell_commands().contains("network info /ext/ni.bin"), failures < 3);
    }

    // Each row switches off just the capability its update needs and leaves the other on, so the
    // refusal must come from the right one.
    void refused_before_touching_the_device_data() {
        QTest::addColumn<UserFwFeatures::CapabilityFields>("fields");
        QTest::addColumn<bool>("network");
        QTest::addColumn<QString>("end");
        QTest::newRow("delta without modem_delta")
            << capabilities(0, 1) << false
            << "failed: The modem delta update operation is not supported by this device firmware.\n"
               "Please try a full modem update or update to the latest device firmware";
        QTest::newRow("network info without program_network_info")
            << capabilities(1, 0) << true
            << "failed: The current firmware version does not support programming network info. Update the "
               "device firmware, then try again.";
    }
    void refused_before_touching_the_device() {
        QFETCH(UserFwFeatures::CapabilityFields, fields);
        QFETCH(bool, network);
        QFETCH(QString, end);
        QVERIFY(connected_to([&](FakeTracker& t) { t.capabilities = fields; }));
        // The network info row passes a modem image as its file. The contents do not matter there,
        // since the refusal comes before the upload.
        const QString path = package_file(network ? ModemFwKind::Full : ModemFwKind::Delta);
        QCOMPARE(network ? network_info_update(path) : modem_update(path, ModemFwKind::Delta, std::nullopt), end);
        // Shell commands over the serial shell and reset answers are logged under this name, so an
        // empty match shows that the update sent neither.
        QCOMPARE(_journal->matching("OrvinthUpdateHelper").size(), 0);
        QCOMPARE(_journal->starting("progress: ").size(), 0);
        QCOMPARE(_journal->starting("bytes ").size(), 0);
        QCOMPARE(_journal->matching("^WARNING:DeviceManagerWorker:Programming network info is not supported$").size(),
                 network ? 1 : 0);
        // The text says it all: no cause goes with it.
        QCOMPARE(_journal->starting("cause: "), QStringList{});
    }

    // Unlike a refusal for a missing capability, a missing connection gives the general text, and
    // the reason travels separately as the cause.
    void without_a_connection_data() {
        QTest::addColumn<bool>("network");
        QTest::addColumn<QString>("end");
        QTest::addColumn<QString>("logged");
        QTest::newRow("modem")
            << false << "failed: Modem firmware update failed\nPlease try again"
            << "ERROR:DeviceManagerWorker:Modem firmware update failed\nTraceback: Device not connected";
        QTest::newRow("network info")
            << true << "failed: Network info update failed\nPlease try again"
            << "ERROR:DeviceManagerWorker:Network info update failed\nTraceback: Device not connected";
    }
    void without_a_connection() {
        QFETCH(bool, network);
        QFETCH(QString, end);
        QFETCH(QString, logged);
        // The worker is started but never connected, so the update call is still taken up and has
        // to end with a failure.
        QVERIFY(connected_to({}, false));
        const QString path = package_file(ModemFwKind::Full);
        QCOMPARE(network ? network_info_update(path) : modem_update(path, ModemFwKind::Full, std::nullopt), end);
        // The trace is part of the same journal entry, so the expected text includes the line
        // break. If it is not found, the whole journal is printed.
        QVERIFY2(_journal->has(logged), qPrintable(_journal->all().join('\n')));
        QCOMPARE(_journal->starting("cause: "), QStringList{"cause: Device not connected"});
    }

    // Firmware without SMP shell: commands go over the console, and its modem update prints
    // "Programmed succesfully". On 1.1.0 the version table promises an SMP shell, and a
    // capability group always does; the refusal the connect met (the modem version read, or the
    // log switch when the firmware reads no versions by shell) has taught the session otherwise.
    void serial_shell_firmware_spells_success_its_own_way_data() {
        // The rows cover two ways to learn what the firmware offers, the version table and the
        // capability group, and must all end up on the serial shell.
        QTest::addColumn<QString>("version");
        QTest::addColumn<bool>("capability_group");
        QTest::addColumn<QString>("completion");
        const QString done = QStringLiteral("complete: Modem firmware update complete");
        QTest::newRow("1.0.5: no SMP shell by the table") << "1.0.5" << false << done;
        QTest::newRow("1.1.0: an SMP shell by the table") << "1.1.0" << false << done;
        // Without the modem version command the version afterwards is unknown.
        QTest::newRow("capabilities without shell reads")
            << "1.3.0" << true << done + " (expected v1.0.1, device reports N/A \u2014 please verify)";
    }
    void serial_shell_firmware_spells_success_its_own_way() {
        QFETCH(QString, version);
        QFETCH(bool, capability_group);
        QFETCH(QString, completion);
        QVERIFY(connected_to([&](FakeTracker& t) {
            updatable(t);
            t.images.first().version = version;
            // Without a capability group the features come from the firmware version set above;
            // the third row puts the group back.
            t.capabilities.reset();
            if (capability_group) {
                t.capabilities = capabilities(1, 0);
                (*t.capabilities)[0] = {"modem_version", 0};  // no "modem version" read at connect
            }
            t.smp_shell = false;
            t.shell["modem update /ext/mfw.cbor"] = "Programmed succesfully";
        }));
        QCOMPARE(modem_update(package_file(ModemFwKind::Full), ModemFwKind::Full, QStringLiteral("1.0.1")), completion);
        // A single match shows that the other spelling was accepted at the first attempt. Had it
        // been taken for a failure, the command would have been repeated.
        QCOMPARE(
            _journal
                ->matching(
                    "^DEBUG:OrvinthUpdateHelper:shell command over the serial shell: 'modem update /ext/mfw.cbor'$")
                .size(),
            1);
        // The journal starts after connect, so this shows that the update itself no longer tries
        // SMP: the lesson was learned earlier.
        QCOMPARE(_journal->matching("shell command over SMP").size(), 0);
    }

    // The session's features promise an SMP shell that the firmware lacks and no shell command
    // has told yet: the stale file's removal finds out, and the success text follows. Before, the
    // text had been chosen already: five attempts, four resets, and a failed update.
    void file_update_learns_of_the_missing_smp_shell_before_its_command() {
        // Keeps just the two ways an update can end; the cause passed with a failure is dropped.
        struct Ends final : QuietReports {
            QStringList ends;
            void update_complete(const QString& text) override { ends << "complete: " + text; }
            void update_failed(const QString& text, const QString&) override { ends << "failed: " + text; }
        };
        FakeTracker tracker;
        updatable(tracker);
        tracker.smp_shell = false;
        tracker.shell["modem update /ext/mfw.cbor"] = "Programmed succesfully";
        Ends reports;
        // The tracker and the reports are declared before the session and therefore outlive it.
        TrackerSession session(reports, {.make_link = tracker.link_factory()});
        // Set by hand in place of a connect, which would have discovered the missing SMP shell.
        // The session thus starts the update with a promise that is still untested.
        session.set_features(UserFwFeatures::from_capabilities(FakeTracker::default_capabilities()));
        session.open_link(FakeTracker::PORT);
        // The name must equal the path given to the update below, because the contents are
        // supplied from memory and not read from disk.
        session.set_file_contents("mfw.cbor", QByteArray(3000, 'm'));
        ModemFwUpdate(session).run({.path = "mfw.cbor", .kind = ModemFwKind::Full, .expected_version = "1.0.1"});
        QCOMPARE(reports.ends, QStringList{"complete: Modem firmware update complete"});
        // One command and one reset mean that the first answer was recognized; a success text
        // chosen too early would show up here as repeated commands.
        QCOMPARE(tracker.shell_commands().filter("modem update").size(), 1);
        QCOMPARE(tracker.resets(), 1);  // the one after the update
        // The session corrected its own feature flag during the run, so later commands go straight
        // to the serial shell.
        QVERIFY(!session.features().smp_shell);
    }
};

// Runs the tests with an event loop but without a GUI, so no display is needed.
QTEST_GUILESS_MAIN(TestDeviceMgrFileUpdate)
#include "test_device_mgr_file_update.moc"
