// Firmware update on the fake tracker (in virtual time), which applies a confirmed upload at
// reset: both images through their own UARTs, step numbering and texts, the fixed waits,
// upload retries, and the checks that catch an update that did not take.

#include "device/operations/upload_progress.h"
#include "device/workers/device_mgr_worker.h"
#include "support/fake_device_mgr.h"

#include <QCoroFuture>
#include <QCoroTask>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSignalSpy>
#include <QtTest>

namespace {

// Ends in a slash because the tests append the bare file name.
const QString IMAGES = QStringLiteral(TW_FIXTURES_DIR "/images/");
const QString GENERIC_FAILURE = QStringLiteral("Something went wrong. Please try again\n");

// The image hash TLV of a fixture image, as the manifest lists it.
QString manifest_hash(const QString& file) {
    // Looks the file up by name in the manifest. An unreadable manifest and an unlisted file both
    // give an empty string, so a caller that depends on the hash should check it.
    QFile f(IMAGES + "manifest.json");
    if (!f.open(QIODevice::ReadOnly)) return {};
    for (const QJsonValue& v : QJsonDocument::fromJson(f.readAll()).object().value("images").toArray())
        if (v.toObject().value("file").toString() == file) return v.toObject().value("sha256_hash_tlv").toString();
    return {};
}

// Builds the journal's text for a firmware info signal, where 0 is the device firmware and 1 the
// BLE firmware. Version and hash are filled in by one call, so a percent sign in the version
// cannot be taken for a placeholder.
QString fw_info(int fw, const QString& version, const QString& hash) {
    return QStringLiteral("fw_info %1 {\"version\": \"%2\", \"hash\": \"%3\"}").arg(fw).arg(version, hash);
}

// The waits of a step as reported; the 5 s before the mark is a fixed wait only with fixed waits
// (otherwise it ends as the device lists the new image, which the fake tracker does at once).
const QList<double> REPORTED_WAITS = {5, 40, 1, 20, 1};
const QList<double> STEP_WAITS = {40, 1, 20, 1};

// What the fake tracker prints after a reset: (seconds after it, line).
using BootConsole = QList<std::pair<double, QString>>;

// The fixed waits asked for, leaving out the UART switch's short settle and poll pauses.
QList<double> fixed_waits(const tw::VirtualClock& clock) {
    // The 0.5 s limit also drops the 0.1-s pauses between upload attempts, which upload_attempts()
    // counts from the clock itself.
    QList<double> out;
    for (double s : clock.sleeps())
        if (s >= 0.5) out << s;
    return out;
}

}  // namespace

class TestDeviceMgrFwUpdate : public QObject {
    Q_OBJECT
    tw::VirtualClock _clock;
    // Holds the tracker and the worker; _worker and _journal both depend on it and are set anew by
    // connected_to().
    std::unique_ptr<FakeDeviceMgr<>> _mgr;
    DeviceManagerWorker* _worker = nullptr;
    std::unique_ptr<DeviceMgrJournal> _journal;

    // A connected worker on a fake tracker that `setup` prepares; the journal and the waits
    // start after connect.
    bool connected_to(const std::function<void(FakeTracker&)>& setup = {}) {
        _mgr = std::make_unique<FakeDeviceMgr<>>();
        // Runs before start() and connect(), so the worker does not see the tracker in its default
        // state first.
        if (setup) setup(_mgr->tracker);
        _mgr->start(true);
        _worker = _mgr->worker.get();
        if (!_mgr->connect()) return false;
        _mgr->journal.reset();
        // Started after connecting, so the first UART line in outline() comes from the update and
        // not from the connection.
        start_journal();
        return true;
    }
    void start_journal() {
        _journal.reset();
        _journal = std::make_unique<DeviceMgrJournal>(*_worker);
        _clock.clear();
    }
    QString image_hash(const QString& file) const { return manifest_hash(file); }
    QString command(const QString& cmd) { return run_command(*_worker, cmd); }
    // Runs the update; its end text prefixed "complete: " or "failed: ".
    QString update(const std::optional<QString>& user, const std::optional<QString>& ble) {
        // Either path may be absent or empty, which leaves that image out; the device firmware
        // comes first when both are given.
        return update_end(*_worker, [&] { _worker->firmware_update(user, ble); });
    }
    // The journal's signals and the UART selection lines, in order.
    QStringList outline() const {
        QStringList out;
        // Keeps the order of signals and UART changes while dropping steps, byte counts, waits and
        // other log lines, which the tests check on their own. The '<' test lets through markers
        // such as <refresh_ui>.
        for (const QString& e : _journal->all()) {
            if (e.startsWith("progress: ") || e.startsWith("fw_info") || e.startsWith("modem ") ||
                e.startsWith("network ") || e.startsWith('<') || e.startsWith("complete: ") ||
                e.startsWith("failed: ") || e.startsWith("DEBUG:DeviceManagerWorker:Set active UART") ||
                e.startsWith("DEBUG:DeviceManagerWorker:Already on") ||
                e.startsWith("DEBUG:FTDIUartHelper:Setting CBUS"))
                out << e;
        }
        return out;
    }

private slots:
    void initTestCase() {
        tw::logging::setup();
        // Set before the first worker exists, so the waits of an update, over a minute per image
        // without a banner, pass in virtual time.
        tw::set_clock(&_clock);
    }
    void cleanup() {
        // The journal was built on the worker inside _mgr, so it has to be released before it.
        _journal.reset();
        _mgr.reset();
    }
    void cleanupTestCase() { tw::set_clock(nullptr); }

    void both_images_each_through_its_own_uart() {
        QVERIFY(connected_to());
        const QString user_hash = manifest_hash("app_2.0.1.bin");
        const QString ble_hash = manifest_hash("app_1.1.0.bin");
        QVERIFY(!user_hash.isEmpty() && !ble_hash.isEmpty());

        QCOMPARE(update(IMAGES + "app_2.0.1.bin", IMAGES + "app_1.1.0.bin"), "complete: Firmware update complete");

        const auto step = [](const QString& head) {
            return QStringList{"progress: " + head + "Loading file",
                               "progress: Setting up device",
                               "progress: " + head + "Uploading firmware",
                               "progress: " + head + "Verifying firmware... this may take a minute",
                               "progress: " + head + "Rebooting device... this may take a minute",
                               "progress: " + head + "Final check... almost done!"};
        };
        QStringList expected;
        expected << "DEBUG:DeviceManagerWorker:Set active UART to 0 (9151)"
                 << "DEBUG:DeviceManagerWorker:Already on requested UART";
        expected << step("(1/2 - Device firmware) - ");
        // The new device firmware's features, then network info before the modem version.
        expected << fw_info(0, "2.0.1", user_hash)
                 << "progress: (1/2 - Device firmware) - Reading the versions and restarting once more"
                 << "network {\"version\": \"7\", \"hash\": \"0123abcd\"}"
                 << "modem {\"version\": \"nrf9151-ntn_1.0.1\"}";
        expected << "DEBUG:DeviceManagerWorker:Set active UART to 1 (BLE)"
                 << "DEBUG:FTDIUartHelper:Setting CBUS bitmode: 0x66 (option=1)";
        expected << step("(2/2 - BLE firmware) - ");
        expected << fw_info(1, "1.1.0", ble_hash) << "progress: (2/2 - BLE firmware) - Restarting once more";
        expected << "DEBUG:DeviceManagerWorker:Set active UART to 0 (9151)"
                 << "DEBUG:FTDIUartHelper:Setting CBUS bitmode: 0x60 (option=0)"
                 << "<refresh_ui>"
                 << "complete: Firmware update complete";
        QCOMPARE(outline(), expected);

        // Each step's own texts are logged with their prefix too.
        QVERIFY(_journal->has("INFO:DeviceManagerWorker:(2/2 - BLE firmware) - Uploading firmware"));
        QVERIFY(!_journal->has("INFO:DeviceManagerWorker:Setting up device"));
        QVERIFY(_journal->has("INFO:DeviceManagerWorker:Image 0, Slot 0 contains version: " +
                              fw_info(0, "2.0.1", user_hash).mid(10)));
        QCOMPARE(fixed_waits(_clock), STEP_WAITS + STEP_WAITS);
        // Three steps per image for the progress window, and every wait named and ended.
        QCOMPARE(_journal->starting("step: "),
                 (QStringList{"step: 1/6", "step: 2/6", "step: 3/6", "step: 4/6", "step: 5/6", "step: 6/6"}));
        const QStringList waits = _journal->starting("wait: ");
        QCOMPARE(waits.size(), 2 * REPORTED_WAITS.size() * 2);
        for (qsizetype i = 0; i < waits.size(); i += 2) {
            QVERIFY2(waits[i] != "wait: over" && waits[i + 1] == "wait: over", qPrintable(waits.join('|')));
            QCOMPARE(waits[i].section(' ', -1).toDouble(), REPORTED_WAITS[(i / 2) % REPORTED_WAITS.size()]);
        }
        QCOMPARE(waits.first(), QStringLiteral("wait: image verification 5"));
        QCOMPARE(waits.at(2), QStringLiteral("wait: tracker boot banner 40"));

        // Byte progress of the device firmware upload: rising to the file's size, then busy.
        const QString problem = upload_progress_problem(_journal->starting("bytes "), 21032);
        QVERIFY2(problem.isEmpty(), qPrintable(problem));

        // Back on the nRF9151 with a working connection.
        QCOMPARE(command("modem version"), QStringLiteral("\r\nnrf9151-ntn_1.0.1\r\n"));
    }

    void steps_follow_the_paths_given() {
        QVERIFY(connected_to());
        const UserFwFeatures features = _worker->user_fw_features();

        // Neither path: no step, still back on the nRF9151 and complete.
        QCOMPARE(update(std::nullopt, QString()), "complete: Firmware update complete");
        QCOMPARE(outline(), (QStringList{"DEBUG:DeviceManagerWorker:Set active UART to 0 (9151)",
                                         "DEBUG:DeviceManagerWorker:Already on requested UART", "<refresh_ui>",
                                         "complete: Firmware update complete"}));

        // The BLE image alone: one step, numbered 1/1, and the device firmware's features stay.
        start_journal();
        QCOMPARE(update(QString(), IMAGES + "app_1.1.0.bin"), "complete: Firmware update complete");
        QCOMPARE(_journal->starting("progress: (").first(),
                 QStringLiteral("progress: (1/1 - BLE firmware) - Loading file"));
        QCOMPARE(_journal->starting("progress: (").size(), 6);
        QCOMPARE(_journal->starting("fw_info"), QStringList{fw_info(1, "1.1.0", manifest_hash("app_1.1.0.bin"))});
        QCOMPARE(_journal->matching("qvl_capabilities").size(), 0);
        QCOMPARE(_journal->starting("modem ").size() + _journal->starting("network ").size(), 0);
        QVERIFY(_worker->user_fw_features() == features);
        QCOMPARE(fixed_waits(_clock), STEP_WAITS);
    }

    // After each reset the tracker is only listened to until its boot banner; the 40 s and 20 s
    // are bounds, or fixed waits again with the setting.
    void reset_waits_end_at_the_boot_banner_data() {
        QTest::addColumn<BootConsole>("console");
        QTest::addColumn<QString>("banner_setting");  // "": the default
        QTest::addColumn<bool>("fixed");
        QTest::addColumn<QList<double>>("waits");
        QTest::addColumn<QList<double>>("quiet");  // after each reset: how long nothing is sent
        const BootConsole banner_at_3{{3, FakeTracker::BANNER}};
        QTest::newRow("banner after 3 s")
            << banner_at_3 << QString() << false << QList<double>{3, 3} << QList<double>{3, 3};
        QTest::newRow("no banner") << BootConsole{} << QString() << false << STEP_WAITS << QList<double>{41, 21};
        QTest::newRow("fixed waits") << banner_at_3 << QString() << true << REPORTED_WAITS << QList<double>{41, 21};
        QTest::newRow("a banner text of our own")
            << BootConsole{{1, FakeTracker::BANNER}, {2, "TrailWren 2.0.1 ready"}} << "TrailWren" << false
            << QList<double>{1, 1, 1, 1} << QList<double>{2, 2};
    }
    void reset_waits_end_at_the_boot_banner() {
        QFETCH(BootConsole, console);
        QFETCH(QString, banner_setting);
        QFETCH(bool, fixed);
        QFETCH(QList<double>, waits);
        QFETCH(QList<double>, quiet);
        QVERIFY(connected_to([&](FakeTracker& t) { t.boot_console = console; }));
        _worker->set_fixed_reset_waits(fixed);
        if (!banner_setting.isEmpty()) _worker->set_boot_banner(banner_setting);

        QCOMPARE(update(IMAGES + "app_2.0.1.bin", std::nullopt), "complete: Firmware update complete");
        QVERIFY(_journal->has(fw_info(0, "2.0.1", manifest_hash("app_2.0.1.bin"))));
        QCOMPARE(fixed_waits(_clock), waits);

        // Nothing reaches the tracker from a reset until the banner (and the port's settle).
        const QStringList traffic = _mgr->tracker.traffic();
        const auto time_of = [](const QString& event) { return event.section(' ', 0, 0).mid(1).toDouble(); };
        QList<double> resets;
        for (const QString& event : traffic)
            if (event.endsWith(" reset")) resets << time_of(event);
        QCOMPARE(resets.size(), quiet.size());
        for (qsizetype i = 0; i < resets.size(); ++i)
            for (const QString& event : traffic)
                if (event.contains(" sent ") && time_of(event) > resets[i])
                    QVERIFY2(time_of(event) >= resets[i] + quiet[i] - 1e-6, qPrintable(event));
    }

    void upload_attempts_data() {
        QTest::addColumn<int>("failures");
        QTest::addColumn<QString>("end");
        // Twenty attempts are allowed, so these two rows sit on either side of the limit.
        QTest::newRow("19 failures, 20th attempt succeeds") << 19 << "complete: Firmware update complete";
        QTest::newRow("20 failures") << 20 << "failed: " + GENERIC_FAILURE;
    }
    void upload_attempts() {
        QFETCH(int, failures);
        QFETCH(QString, end);
        QVERIFY(connected_to([&](FakeTracker& t) { t.failing_uploads = failures; }));
        QCOMPARE(update(IMAGES + "app_2.0.1.bin", std::nullopt), end);
        // A 0.1-s pause before each new attempt, none after the last.
        QCOMPARE(_clock.sleeps().count(0.1), 19);
        if (failures >= 20) {
            // The refusals are retried silently at this level, so exactly one error line appears,
            // and it must carry the tracker's return code.
            const QStringList cause = _journal->matching("^ERROR:DeviceManagerWorker:Update fail: ");
            QCOMPARE(cause.size(), 1);
            QVERIFY2(cause.first().contains("rc=1"), qPrintable(cause.first()));
            // An image that was not fully uploaded must not be verified or booted, so the step
            // stops before that text.
            QCOMPARE(_journal->matching("^progress: .*Verifying firmware").size(), 0);
        } else {
            QVERIFY(_journal->has(fw_info(0, "2.0.1", manifest_hash("app_2.0.1.bin"))));
        }
    }

    // The hash proves the image; the device's version text may carry the header's build number.
    void update_of_an_image_with_a_build_number_data() {
        QTest::addColumn<bool>("always_report_build");
        QTest::addColumn<QString>("file");
        QTest::addColumn<QString>("reported");
        // The fake adds a build number other than 0 by itself; the second row switches on
        // reporting it in general, so that a build of 0 is written out too.
        QTest::newRow("1.2.3+45 reported as 1.2.3.45") << false << "app_1.2.3+45.bin"
                                                       << "1.2.3.45";
        QTest::newRow("build 0 written out") << true << "app_2.0.1.bin"
                                             << "2.0.1.0";
    }
    void update_of_an_image_with_a_build_number() {
        QFETCH(bool, always_report_build);
        QFETCH(QString, file);
        QFETCH(QString, reported);
        QVERIFY(connected_to([&](FakeTracker& t) { t.always_report_build = always_report_build; }));
        QCOMPARE(update(IMAGES + file, std::nullopt), "complete: Firmware update complete");
        // The signal shows the version just as the device wrote it, with the build, while the hash
        // must be the one the manifest lists for the file.
        QCOMPARE(_journal->starting("fw_info 0"), QStringList{fw_info(0, reported, manifest_hash(file))});
    }

    void update_that_did_not_take_data() {
        QTest::addColumn<bool>("swap_fails");
        QTest::addColumn<QString>("file");
        QTest::addColumn<QString>("cause");  // the start of the logged cause
        QTest::addColumn<bool>("uploaded");
        // The file has the version already running, so comparing versions would miss the failed
        // swap; the differing hash reveals it. The second value is the hash a fresh fake tracker
        // starts with.
        QTest::newRow("swap did not take, same version")
            << true << "app_1.0.0.bin"
            << QStringLiteral("Programming Failed. Expected SHA %1, but the device reports SHA %2")
                   .arg(manifest_hash("app_1.0.0.bin"), QString::fromLatin1(FakeTracker().images.first().hash.toHex()))
            << true;
        // Here the versions differ already, and the message names them instead of the hashes.
        QTest::newRow("swap did not take, another version")
            << true << "app_2.0.1.bin"
            << QStringLiteral("Programming Failed. Expected v2.0.1, but the device reports v1.0.0") << true;
        QTest::newRow("not an image") << false << "bad_magic.bin"
                                      << "" << false;
        QTest::newRow("no such file") << false << "no_such_file.bin"
                                      << "Cannot read " << false;
    }
    void update_that_did_not_take() {
        QFETCH(bool, swap_fails);
        QFETCH(QString, file);
        QFETCH(QString, cause);
        QFETCH(bool, uploaded);
        QVERIFY(connected_to([&](FakeTracker& t) { t.swap_fails = swap_fails; }));
        // The four rows fail for different reasons, yet the user sees the same general text; the
        // reason is in the log and in the cause.
        QCOMPARE(update(IMAGES + file, std::nullopt), "failed: " + GENERIC_FAILURE);
        const QStringList logged = _journal->matching("^ERROR:DeviceManagerWorker:Update fail: ");
        QCOMPARE(logged.size(), 1);
        // The size check makes sure that some reason follows the prefix, because the first
        // condition looks at the beginning alone.
        QVERIFY2(logged.first().startsWith("ERROR:DeviceManagerWorker:Update fail: " + cause) &&
                     logged.first().size() > QStringLiteral("ERROR:DeviceManagerWorker:Update fail: ").size(),
                 qPrintable(logged.first()));
        // The logged cause goes with the failure, for the window's box.
        const QString logged_cause =
            logged.first().mid(QStringLiteral("ERROR:DeviceManagerWorker:Update fail: ").size());
        QCOMPARE(_journal->starting("cause: "), QStringList{"cause: " + logged_cause});
        // The cause must come directly after the failure entry, so that it can be matched to it.
        QCOMPARE(_journal->index_of("cause: " + logged_cause), _journal->index_of("failed: " + GENERIC_FAILURE) + 1);
        // A file that cannot be read or is not an image has to stop the step before the upload; a
        // failed swap is noticed only after it.
        QCOMPARE(_journal->matching("^progress: .*Uploading firmware").size(), uploaded ? 1 : 0);
        // What the device reports is still shown, even when it is not what was sent.
        QCOMPARE(_journal->starting("fw_info 0").size(), uploaded ? 1 : 0);
        QCOMPARE(_journal->starting("complete: ").size(), 0);
    }

    void progress_thresholds_data() {
        QTest::addColumn<bool>("image_loop");
        QTest::addColumn<QList<qint64>>("acknowledged");
        QTest::addColumn<QList<qint64>>("reported");
        QList<qint64> by16;
        // Ten offsets, 16 to 160, as a device would acknowledge them in small chunks.
        for (qint64 off = 16; off <= 160; off += 16) by16 << off;
        // An offset is reported once it is more than 32 bytes past the last reported one: 16 and
        // 32 are not, 48 is, then 96 and 144. At 160 the distance is 16 again.
        QTest::newRow("image, 16-byte chunks") << true << by16 << QList<qint64>{48, 96, 144};
        // The file upload measures from the previous acknowledgement instead. Each chunk is 16
        // bytes, so the distance never passes 32 and nothing is reported.
        QTest::newRow("file, 16-byte chunks") << false << by16 << QList<qint64>{};
        QTest::newRow("image, 33-byte chunks") << true << QList<qint64>{33, 66, 99} << QList<qint64>{33, 66, 99};
        QTest::newRow("file, 33-byte chunks") << false << QList<qint64>{33, 66, 99} << QList<qint64>{33, 66, 99};
        // 32 is not enough, 72 - 32 = 40 is, and 104 - 72 = 32 is not: the limit itself does not
        // count as passed.
        QTest::newRow("file, 32 then 40") << false << QList<qint64>{32, 72, 104} << QList<qint64>{72};
    }
    void progress_thresholds() {
        QFETCH(bool, image_loop);
        QFETCH(QList<qint64>, acknowledged);
        QFETCH(QList<qint64>, reported);
        // The flag picks the baseline: image uploads measure from the last reported offset, file
        // uploads from the last acknowledged one.
        UploadProgressFilter filter(image_loop ? UploadProgressFilter::Baseline::LastReported
                                               : UploadProgressFilter::Baseline::LastAcknowledged);
        QList<qint64> out;
        // The filter remembers earlier offsets, so each is passed once and in rising order; asking
        // twice for the same offset could change the answer.
        for (qint64 off : acknowledged)
            if (filter.report(off)) out << off;
        QCOMPARE(out, reported);
    }
};

// A core application suffices, as the worker runs without windows. The moc include below supplies
// the code for the Q_OBJECT class defined in this source file.
QTEST_GUILESS_MAIN(TestDeviceMgrFwUpdate)
#include "test_device_mgr_fw_update.moc"
