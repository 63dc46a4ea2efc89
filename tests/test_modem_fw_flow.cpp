// The modem firmware flow without a window: what a named package or image becomes (selection,
// page, boxes), the unpacked files' life, the checks and questions before an update starts, and
// the end of an update. The test plays the window (its state, the device's versions) and the
// device manager (the supported modem version, the requests it takes).
#include "device/workers/modem_fw_file_worker.h"
#include "gui/modem_fw_flow.h"
#include "support/log_capture.h"
#include "support/modem_fw_files.h"
#include "support/scripted_responder.h"
#include "support/window_test_main.h"

#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

using namespace modem_fw_files;

namespace {

// U+2192, the arrow that stands between the two versions in the delta texts. The expected texts
// put it in through %1, so the literals themselves stay plain ASCII.
const QString ARROW = QString(QChar(0x2192));
// Expected as the reason only once a tracker is connected and idle. While disconnected the page
// says "No tracker connected" instead, even if no file is chosen either.
const QString NO_FILE = QStringLiteral("No usable modem firmware file chosen");
// Stands in the page's detected text in place of the dropped selection; no box is expected for it.
const QString VERSION_CHANGED =
    QStringLiteral("Modem firmware version changed - please reselect the update file to confirm compatibility.");

// Compared word for word with the choice box, blank lines included, so a change of wording in the
// flow must be made here too.
const QString CHOICE_TEXT = QStringLiteral(
    "Both a full modem firmware image and a compatible delta update were found in the selected package.\n\n"
    "The delta update is much faster (a few minutes) than the full update (which can take upwards of 20 "
    "minutes).\n\nWhich would you like to use?");

// One request as start_update() received it. The tests compare it with the selection they copied
// before the click, so path, kind and expected version must all arrive unchanged.
struct UpdateRequest {
    QString path;
    ModemFwKind kind;
    // Has no value when the image's name gives no version, as with "modem.cbor".
    std::optional<QString> expected_version;
};

}  // namespace

// Qt Test calls init() and cleanup() around each test function and each of its data rows, so every
// row starts with a new flow and no selection. Only _files lasts for the whole run, which is why
// the tests put their files into subfolders of their own.
class TestModemFwFlow : public QObject {
    Q_OBJECT

    QTemporaryDir _files;  // packages and images the tests name
    // The flow reads this and the next two fields through callbacks at the moment it needs them.
    // Changing one shows on the page only after a refresh, which set_state() and
    // report_modem_version() bring.
    std::optional<UIState> _state;
    QString _user_fw_version;
    std::optional<VersionTriple> _supported;
    // False makes start_update() refuse, which plays a window without a device manager.
    bool _device_takes_requests = true;
    // Holds only the requests that were taken; a refused one is not recorded.
    QList<UpdateRequest> _requests;
    // Answers the message boxes from a queue filled beforehand and keeps what each box showed.
    // Without it a box would wait for a user.
    std::unique_ptr<ScriptedResponder> _boxes;
    std::unique_ptr<LogCapture> _log;
    std::unique_ptr<ModemFwFlow> _flow;

    ModemFwFlow& flow() { return *_flow; }
    const ModemFwPage& page() { return _flow->page(); }

    // The state must be set before the refresh, because refresh_display() fetches it through the
    // callback given in init().
    void set_state(UIState state) {
        _state = state;
        flow().refresh_display();
    }
    // Two calls, yet the flow may emit page_changed only once for both;
    // page_follows_state_and_modem_version() counts this.
    void report_modem_version(const QString& version) {
        flow().set_modem_fw_version(version);
        flow().refresh_display();
    }
    // Names the file and waits until the flow has taken the inspection's result.
    void name_file(const QString& text) {
        // Listens before the path is handed over, so the result cannot slip by before anyone waits
        // for it.
        InspectionLog results(flow().file_worker());
        // Emptying the field first makes the next text a change even if it names the file already
        // chosen. Tests that name the same file twice depend on this to get a new inspection.
        flow().set_path(QString());
        flow().set_path(text);
        // The result carries the path without the blanks around it, so the wait has to compare
        // with the trimmed text. The wait also runs the event loop, in which a box may open, so
        // answers must be queued before name_file() is called.
        QTRY_VERIFY_WITH_TIMEOUT(results.paths.contains(text.trimmed()), 10000);
    }
    QString path_of(const QString& name) const { return _files.filePath(name); }

private slots:
    void initTestCase() { QVERIFY(_files.isValid()); }

    void init() {
        // The tests compare exact numbers of unpacked folders. A folder left over from an earlier
        // test would make them fail for the wrong reason, so it is caught here.
        QVERIFY(unpacked_dirs().isEmpty());
        _state = UIState::Disconnected;
        _user_fw_version = QStringLiteral("N/A");
        _supported.reset();
        _device_takes_requests = true;
        _requests.clear();
        _log = std::make_unique<LogCapture>();
        _boxes = std::make_unique<ScriptedResponder>();
        // The callbacks return the fields as they are at the time of the call, so a test can
        // change the window's state or the device firmware version after the flow was built.
        _flow =
            std::make_unique<ModemFwFlow>(ModemFwFlow::Context{.dialog_parent = nullptr,
                                                               .state = [this] { return _state; },
                                                               .user_fw_version = [this] { return _user_fw_version; }});
        // The device side is handed over after construction, as a second step; the refresh below
        // then sees both sides in place.
        flow().set_device(ModemFwFlow::Device{
            .supported_modem_version = [this] { return _supported; },
            .start_update =
                [this](const QString& path, ModemFwKind kind, const std::optional<QString>& expected_version) {
                    // Refuses before recording, so an empty _requests means that nothing was
                    // taken, not that nothing was tried.
                    if (!_device_takes_requests) return false;
                    _requests.append({path, kind, expected_version});
                    return true;
                }});
        flow().refresh_display();
    }

    // Qt Test calls this after a failed test too, so one failure does not leave folders behind for
    // the next test.
    void cleanup() {
        _flow->shut_down();
        // The flow goes before the responder and the log: its boxes are answered by the one and
        // its messages caught by the other, so both must outlive it.
        _flow.reset();
        _boxes.reset();
        _log.reset();
        // Many tests end with a package still selected. For them this is the check that shutting
        // down and destroying the flow removes the unpacked files.
        QVERIFY(unpacked_dirs().isEmpty());
    }

    // Each row streams its values in the order of the columns, and the types must match: a string
    // literal becomes a QString, while asks needs a real bool. A row with members is written as a
    // zip archive under the name in file; a row without them gets a plain file with that name.
    void named_file_becomes_selection_data() {
        QTest::addColumn<QStringList>("members");  // empty: the file itself is named
        QTest::addColumn<QString>("file");
        QTest::addColumn<QString>("modem_version");  // "" : the device reported none
        QTest::addColumn<QString>("answer");         // the choice box's button, "" for Cancel
        QTest::addColumn<bool>("asks");
        QTest::addColumn<QString>("detected");
        QTest::addColumn<QString>("type");  // "" : no selection
        QTest::addColumn<QString>("expected_version");
        QTest::addColumn<QString>("error");        // the error box's text; %1 the path
        QTest::addColumn<QString>("informative");  // how the error box's second line begins; %1 the path

        // The README is neither image nor delta and must not disturb the choice. The delta fits
        // only a modem on 1.0.0, so the reported version decides whether this package leads to a
        // question, as with 1.0.0, or straight to the full image, as with 0.9.0.
        const QStringList full_and_delta{FULL_101, DELTA_100_101, "README.txt"};
        const QString delta_option = QStringLiteral("Delta update (1.0.0 %1 1.0.1) - faster").arg(ARROW);
        const QString delta_label = QStringLiteral("Detected: Delta update (1.0.0 %1 1.0.1)").arg(ARROW);

        // With no version reported, a full image is still usable because it does not depend on
        // what the modem runs. The selection then records no version, and a later report makes it
        // invalid.
        QTest::newRow("package with a full image only, no device") << QStringList{FULL_101, "notes.hex"} << "p.zip"
                                                                   << ""
                                                                   << "" << false << "Detected: Full update (v1.0.1)"
                                                                   << "full"
                                                                   << "1.0.1"
                                                                   << ""
                                                                   << "";
        // The modem is on 1.0.0 and the delta goes from 1.0.0 to 1.0.1, so both images are usable
        // and the user is asked. Either answer leads to 1.0.1; only the kind differs.
        QTest::newRow("full and matching delta: delta chosen")
            << full_and_delta << "p.zip"
            << "nrf9151-ntn_1.0.0" << delta_option << true << delta_label << "delta"
            << "1.0.1"
            << ""
            << "";
        QTest::newRow("full and matching delta: full chosen")
            << full_and_delta << "p.zip"
            << "nrf9151-ntn_1.0.0"
            << "Full update (v1.0.1)" << true << "Detected: Full update (v1.0.1)"
            << "full"
            << "1.0.1"
            << ""
            << "";
        // Cancelling is not an error: no second box, no detected text, no selection, and the
        // folder unpacked for the question is gone again.
        QTest::newRow("full and matching delta: cancelled") << full_and_delta << "p.zip"
                                                            << "nrf9151-ntn_1.0.0"
                                                            << "" << true << ""
                                                            << ""
                                                            << ""
                                                            << ""
                                                            << "";
        // Names are matched without regard to case and at any depth shown here. Both deltas start
        // at 1.0.0, but only the one ending in a plain x.y.z counts, so one candidate is left and
        // nothing is asked.
        QTest::newRow("upper-case delta in a subfolder; suffixed target ignored")
            << QStringList{"pkg/deltas/MFW_NRF9151-NTN_UPDATE_FROM_1.0.0_TO_1.0.1.BIN",
                           "pkg/mfw_nrf9151-ntn_update_from_1.0.0_to_1.0.2-TEST.bin"}
            << "p.zip"
            << "nrf9151-ntn_1.0.0"
            << "" << false << delta_label << "delta"
            << "1.0.1"
            << ""
            << "";
        // The delta needs 1.0.0 and the modem reports 0.9.0, so only the full image is left. It is
        // taken without a question, and the reason goes on the page instead of into a box.
        QTest::newRow("full and a delta from another version: note on a second line")
            << full_and_delta << "p.zip"
            << "nrf9151-ntn_0.9.0"
            << "" << false
            << "Detected: Full update (v1.0.1)\nNo delta update is compatible with the current modem firmware "
               "version (nrf9151-ntn_0.9.0); performing a full update instead."
            << "full"
            << "1.0.1"
            << ""
            << "";
        // The same mismatch without a full image to fall back on: this time it is an error box and
        // no selection.
        QTest::newRow("only deltas from another version")
            << QStringList{DELTA_100_101} << "p.zip"
            << "nrf9151-ntn_0.9.0"
            << "" << false << ""
            << ""
            << ""
            << "No delta update is compatible with the current modem firmware version, and no full firmware image "
               "was found in the selected package."
            << "";
        // The reason the archive could not be read is in plain sight, not only in the log.
        QTest::newRow("not a zip archive") << QStringList{} << "broken.ZIP"
                                           << ""
                                           << "" << false << ""
                                           << ""
                                           << ""
                                           << "Could not read the selected modem firmware file:\n%1"
                                           << "Cannot open %1 as a zip archive: ";
        // A full image is accepted by its .cbor extension alone. The label then leaves out the
        // version, and expected_version stays without a value, which the test reads as "".
        QTest::newRow("full image without a version") << QStringList{} << "modem.cbor"
                                                      << "nrf9151-ntn_1.0.0"
                                                      << "" << false << "Detected: Full update"
                                                      << "full"
                                                      << ""
                                                      << ""
                                                      << "";
        // A delta named directly needs a known starting version. No report counts as a mismatch,
        // and the text says "an unknown version" instead of leaving a gap.
        QTest::newRow("delta image while no device is connected")
            << QStringList{} << DELTA_100_101 << ""
            << "" << false << ""
            << ""
            << ""
            << "This delta update expects the device to currently be on modem firmware v1.0.0, but the device "
               "reports an unknown version.\n\nPlease select a compatible delta update, or use a full firmware "
               "image instead."
            << "";
        QTest::newRow("delta image from another version")
            << QStringList{} << DELTA_100_101 << "nrf9151-ntn_0.9.0"
            << "" << false << ""
            << ""
            << ""
            << "This delta update expects the device to currently be on modem firmware v1.0.0, but the device "
               "reports nrf9151-ntn_0.9.0.\n\nPlease select a compatible delta update, or use a full firmware "
               "image instead."
            << "";
        // The starting version 1.0.0 in the file name equals the x.y.z part of
        // "nrf9151-ntn_1.0.0"; the prefix of the report does not stand in the way.
        QTest::newRow("delta image from the device's version") << QStringList{} << DELTA_100_101 << "nrf9151-ntn_1.0.0"
                                                               << "" << false << delta_label << "delta"
                                                               << "1.0.1"
                                                               << ""
                                                               << "";
        // The versions of a delta come from its file name alone, so a .bin with any other name
        // cannot be checked against the modem and is refused.
        QTest::newRow(".bin not named like a delta")
            << QStringList{} << "firmware.bin"
            << ""
            << "" << false << ""
            << ""
            << ""
            << "The selected .bin file does not look like a supported modem delta update image.\nExpected a filename "
               "like 'mfw_..._update_from_<version>_to_<version>.bin'."
            << "";
        // An unknown extension is passed over in silence: no box, no text, no selection. A result
        // for the path still has to come, or name_file() would time out.
        QTest::newRow("other extension") << QStringList{} << "notes.txt"
                                         << ""
                                         << "" << false << ""
                                         << ""
                                         << ""
                                         << ""
                                         << "";
    }

    void named_file_becomes_selection() {
        QFETCH(QStringList, members);
        QFETCH(QString, file);
        QFETCH(QString, modem_version);
        QFETCH(QString, answer);
        QFETCH(bool, asks);
        QFETCH(QString, detected);
        QFETCH(QString, type);
        QFETCH(QString, expected_version);
        QFETCH(QString, error);
        QFETCH(QString, informative);

        // The row's name serves as a folder, so rows that use the same file name, such as "p.zip",
        // do not overwrite each other's files.
        const QString path = path_of(QTest::currentDataTag() + QStringLiteral("/") + file);
        if (members.isEmpty()) write_file(path, "not really an image");
        else write_zip(path, members);
        // Must come before the file is named: deltas are judged against the version known when the
        // result comes in, and a new version reported later drops the selection.
        if (!modem_version.isEmpty()) report_modem_version(modem_version);
        // Queued before name_file(), because the box opens and must be answered while that call is
        // still waiting for the result.
        if (asks) _boxes->push_answer(answer);

        name_file(QStringLiteral("  %1 ").arg(path));  // blanks around the path do not matter

        // A copy, so that the choice box can be taken off the front. What then remains must be
        // exactly the error box, or nothing.
        QList<ScriptedResponder::Box> shown = _boxes->boxes;
        if (asks) {
            QVERIFY(!shown.isEmpty());
            const ScriptedResponder::Box choice = shown.takeFirst();
            QCOMPARE(choice.title, QStringLiteral("Select Modem Update Type"));
            QCOMPARE(choice.text, CHOICE_TEXT);
            const QString delta_option = QStringLiteral("Delta update (1.0.0 %1 1.0.1) - faster").arg(ARROW);
            // The order of the buttons counts as well: the delta first, Cancel last.
            QCOMPARE(choice.buttons, (QStringList{delta_option, "Full update (v1.0.1)", "Cancel"}));
            QCOMPARE(choice.default_button, delta_option);  // Enter takes the quick way
        }
        if (error.isEmpty()) {
            QCOMPARE(shown.size(), 0);
        } else {
            QCOMPARE(shown.size(), 1);
            QCOMPARE(shown.first().icon, QMessageBox::Critical);
            // QString::arg() warns when the text has no place marker, so the path is filled in
            // only where the row has a %1.
            QCOMPARE(shown.first().text, error.contains("%1") ? error.arg(path) : error);
            const QString line = informative.contains("%1") ? informative.arg(path) : informative;
            // Only the beginning is compared, since the rest of the line is the reason given for
            // the failed opening. A row without a second line demands that there is none; a bare
            // startsWith("") would accept anything.
            QVERIFY2(line.isEmpty() ? shown.first().informative.isEmpty() : shown.first().informative.startsWith(line),
                     qPrintable(shown.first().informative));
        }

        QCOMPARE(page().detected, detected);
        const std::optional<ModemFwSelection>& selection = flow().selection();
        QCOMPARE(selection.has_value(), !type.isEmpty());
        // Only a selection from a package owns an unpacked folder. For a cancelled or refused
        // package the count must be 0 already at this point, not only after shutdown.
        const bool package_kept = selection && !members.isEmpty();
        QCOMPARE(unpacked_dirs().size(), package_kept ? 1 : 0);
        // Connected and idle is the only state in which it can be sent.
        QCOMPARE(page().why_no_update, QStringLiteral("No tracker connected"));
        if (!selection) return;
        QCOMPARE(to_string(selection->kind), type);
        // A missing version and an empty one compare equal here, so "" in a row stands for no
        // value.
        QCOMPARE(selection->expected_version.value_or(QString()), expected_version);
        QVERIFY2(QFileInfo(selection->path).isFile(), qPrintable(selection->path));
        // The slash keeps a folder that merely begins with the same name from passing, as "/tmp/a"
        // would for a file in "/tmp/ab".
        if (package_kept) QVERIFY(selection->path.startsWith(selection->tmpdir.path() + "/"));
        else QCOMPARE(selection->path, path);
        // Remembers the version the choice was made for. The flow must drop the selection once the
        // modem reports another one.
        QCOMPARE(selection->resolved_for_version.value_or(QString()), modem_version);
    }

    // Every keystroke reaches the flow; only a text naming a file is inspected, and blanks after
    // the same file keep its selection.
    void typing_inspects_only_a_complete_path() {
        const QString path = path_of("typed/package.zip");
        write_zip(path, {FULL_101});
        InspectionLog results(flow().file_worker());
        // Feeds the path as typing would, from one character up to the whole. Only the last text
        // names the zip; earlier ones name nothing or a folder. The loop never returns to the
        // event loop, so no result can be taken in between.
        for (qsizetype n = 1; n <= path.size(); ++n) flow().set_path(path.left(n));
        // Only the path is handed over: nothing is shown until the result is in.
        QVERIFY(!flow().selection());
        QVERIFY(page().detected.isEmpty());
        QTRY_VERIFY_WITH_TIMEOUT(results.paths.contains(path), 10000);
        // One log line for the whole typed path shows that none of the shorter texts was opened as
        // an archive.
        QCOMPARE(
            _log->lines().filter(QRegularExpression("^INFO:modem_fw_package:Inspecting modem firmware zip:")).size(),
            1);
        QCOMPARE(page().detected, QStringLiteral("Detected: Full update (v1.0.1)"));
        QCOMPARE(_boxes->boxes.size(), 0);

        // Trailing blanks leave the trimmed path the same, so selection and folder must survive,
        // without any wait for a new result.
        flow().set_path(path + " ");
        flow().set_path(path + "  ");
        QVERIFY(flow().selection());
        QCOMPARE(unpacked_dirs().size(), 1);
        flow().set_path(path);
        // One more character: the selection and its files go at once.
        flow().set_path(path + "x");
        QVERIFY(!flow().selection());
        QVERIFY(page().detected.isEmpty());
        QVERIFY(unpacked_dirs().isEmpty());
        // A result also comes for a text that names no file. Waiting for it makes sure that the
        // check below would see a selection wrongly brought back by it.
        QTRY_VERIFY_WITH_TIMEOUT(results.paths.contains(path + "x"), 10000);
        QVERIFY(!flow().selection());
    }

    // A result that comes after the field has moved on is dropped, with the files it unpacked.
    void result_for_another_path_is_dropped() {
        // Both packages hold the same image, so their detected texts are equal. Only the path of
        // the unpacked folder can tell whether the selection is still the second one.
        const QString first = path_of("stale/first.zip");
        const QString second = path_of("stale/second.zip");
        write_zip(first, {FULL_101});
        write_zip(second, {FULL_101});
        name_file(second);
        QVERIFY(flow().selection() && flow().selection()->tmpdir.is_valid());
        const QString kept = flow().selection()->tmpdir.path();

        // inspect() unpacks first.zip into a folder of its own, so for a moment there are two. The
        // result is sent by hand through the worker's signal, which makes the late arrival certain
        // instead of a matter of timing.
        emit flow().file_worker()->file_info(ModemFwFileInfo::inspect(first));  // late, for the old text

        // Back to one folder: the flow must not only ignore the late result but also let go of the
        // files that came with it.
        QCOMPARE(unpacked_dirs().size(), 1);
        QVERIFY(flow().selection());
        QCOMPARE(flow().selection()->tmpdir.path(), kept);
        QCOMPARE(page().detected, QStringLiteral("Detected: Full update (v1.0.1)"));
        QCOMPARE(_boxes->boxes.size(), 0);
    }

    void page_follows_state_and_modem_version() {
        const QString path = path_of("follow/package.zip");
        write_zip(path, {FULL_101});
        name_file(path);  // chosen while no device has reported a version
        QVERIFY(flow().selection());
        QCOMPARE(page().why_no_update, QStringLiteral("No tracker connected"));
        QVERIFY(page().can_choose_file);

        set_state(UIState::ConnectedIdle);
        // No reason is left although the device firmware version is still "N/A". The button is not
        // blocked for that; the firmware requirement is checked when it is clicked.
        QCOMPARE(page().why_no_update, QString());
        // A running operation locks both the update and the choice of a file, but it keeps the
        // selection: back in idle, the update is possible again without naming the file anew.
        set_state(UIState::Working);
        QCOMPARE(page().why_no_update, QStringLiteral("An operation is running"));
        QVERIFY(!page().can_choose_file);
        set_state(UIState::ConnectedIdle);
        QCOMPARE(page().why_no_update, QString());
        QVERIFY(page().can_choose_file);

        // The device now reports a version: the choice was made without it.
        QSignalSpy changed(&flow(), &ModemFwFlow::page_changed);
        report_modem_version("nrf9151-ntn_1.0.0");
        QCOMPARE(changed.size(), 1);
        QCOMPARE(page().current_version, QStringLiteral("nrf9151-ntn_1.0.0"));
        QVERIFY(!flow().selection());
        QCOMPARE(page().detected, VERSION_CHANGED);
        // The tracker is still connected and idle, so the missing file is now the reason that
        // shows.
        QCOMPARE(page().why_no_update, NO_FILE);
        QVERIFY(unpacked_dirs().isEmpty());

        // Chosen for this version, the selection survives the same report again.
        name_file(path);
        QVERIFY(flow().selection());
        changed.clear();
        report_modem_version("nrf9151-ntn_1.0.0");
        QCOMPARE(changed.size(), 0);  // nothing to show anew
        QVERIFY(flow().selection());

        // Disconnecting makes the version "N/A", which the selection was not made for.
        flow().forget_modem_fw_version();
        set_state(UIState::Disconnected);
        QCOMPARE(page().current_version, QStringLiteral("N/A"));
        QVERIFY(!flow().selection());
        QVERIFY(unpacked_dirs().isEmpty());
    }

    // Each row leads to at most one box: an error box that refuses, or an OK/Cancel question whose
    // default is Cancel. The rows cover the limits on both sides, so a changed comparison in the
    // flow should make one of them fail.
    void checks_and_questions_before_the_update_data() {
        QTest::addColumn<QString>("image");          // a .zip holds the full 1.0.1 image
        QTest::addColumn<QString>("user_fw");        // "" : none reported
        QTest::addColumn<QString>("modem_version");  // "" : none reported
        QTest::addColumn<QString>("supported");      // the device firmware's newest modem version, "" unknown
        QTest::addColumn<QString>("answer");         // for an OK/Cancel box; "" closes it
        QTest::addColumn<QString>("box_title");      // "" : nothing asked or refused
        QTest::addColumn<QString>("box_text");
        QTest::addColumn<QString>("box_default");  // the button Enter answers ("" for an error box)
        QTest::addColumn<bool>("starts");

        // The minimum is inclusive: image 1.0.1 needs device firmware 1.3.0, and exactly 1.3.0 is
        // enough.
        QTest::newRow("minimum met") << FULL_101 << "1.3.0"
                                     << ""
                                     << ""
                                     << ""
                                     << ""
                                     << ""
                                     << "" << true;
        QTest::newRow("below the minimum")
            << FULL_101 << "1.2.9"
            << ""
            << ""
            << ""
            << "Error"
            << "Modem firmware v1.0.1 requires TrailWren device firmware v1.3.0 or later. Current device firmware is "
               "v1.2.9. Please update the device firmware first, then retry the modem firmware update."
            << "" << false;
        // The version stays "N/A" from init(). Unknown counts as too old, because the requirement
        // cannot be shown to be met.
        QTest::newRow("device firmware unknown")
            << FULL_101 << ""
            << ""
            << ""
            << ""
            << "Error"
            << "Modem firmware v1.0.1 requires TrailWren device firmware v1.3.0 or later. Current device firmware is "
               "unknown. Please update the device firmware first, then retry the modem firmware update."
            << "" << false;
        // The minimum is met here, so the refusal comes from the other limit: the device supports
        // modem versions up to 1.0.0, and 1.0.1 is above that.
        QTest::newRow("newer than the device firmware supports")
            << FULL_101 << "1.3.0"
            << ""
            << "1.0.0"
            << ""
            << "Error"
            << "Modem firmware v1.0.1 is newer than what the connected TrailWren device firmware supports (v1.0.0 or "
               "earlier). Please update the device firmware first, then retry the modem firmware update."
            << "" << false;
        const QString untested =
            "Modem firmware v2.0.0 has not been tested with this TrailWren application firmware. Continue anyway?";
        // With the supported version unknown, 2.0.0 is not refused but left to the user, and the
        // question is the only thing between the click and the update.
        QTest::newRow("untested, declined") << "mfw_nrf9151-ntn_2.0.0.cbor"
                                            << "1.3.0"
                                            << ""
                                            << ""
                                            << "Cancel"
                                            << "Untested Modem Firmware" << untested << "Cancel" << false;
        QTest::newRow("untested, accepted") << "mfw_nrf9151-ntn_2.0.0.cbor"
                                            << "1.3.0"
                                            << ""
                                            << ""
                                            << "OK"
                                            << "Untested Modem Firmware" << untested << "Cancel" << true;
        // Without a version in the name there is nothing to compare, so neither the unknown device
        // firmware nor the modem's 1.0.1 leads to a box.
        QTest::newRow("no target version") << "modem.cbor"
                                           << ""
                                           << "nrf9151-ntn_1.0.1"
                                           << ""
                                           << ""
                                           << ""
                                           << ""
                                           << "" << true;
        // The same version by its x.y.z, however the modem words it; twenty minutes for nothing is
        // not what Enter should start.
        const QString same =
            "The binary provided for the modem (v1.0.1) matches the firmware the modem already runs. A full update "
            "can take upwards of 20 minutes. Do you want to continue?";
        QTest::newRow("same version, declined") << FULL_101 << "1.3.0"
                                                << "nrf9151-ntn_1.0.1"
                                                << ""
                                                << "Cancel"
                                                << "Confirm" << same << "Cancel" << false;
        // Closing the box must count as Cancel, not as consent.
        QTest::newRow("same version, box closed") << FULL_101 << "1.3.0"
                                                  << "nrf9151-ntn_1.0.1"
                                                  << ""
                                                  << ""
                                                  << "Confirm" << same << "Cancel" << false;
        QTest::newRow("same version, accepted") << FULL_101 << "1.3.0"
                                                << "nrf9151-ntn_1.0.1"
                                                << ""
                                                << "OK"
                                                << "Confirm" << same << "Cancel" << true;
        // The target version of a package comes from the image inside it, so the same question is
        // due although "package.zip" itself names no version.
        QTest::newRow("same version from a package, declined") << "package.zip"
                                                               << "1.3.0"
                                                               << "nrf9151-ntn_1.0.1"
                                                               << ""
                                                               << "Cancel"
                                                               << "Confirm" << same << "Cancel" << false;
        QTest::newRow("same version from a package, accepted") << "package.zip"
                                                               << "1.3.0"
                                                               << "nrf9151-ntn_1.0.1"
                                                               << ""
                                                               << "OK"
                                                               << "Confirm" << same << "Cancel" << true;
        // Going back is sometimes wanted, never by a slip.
        const QString older_full =
            "Install the older modem firmware v1.0.1 over nrf9151-ntn_1.1.0? A full update can take upwards of 20 "
            "minutes.";
        QTest::newRow("older full image, declined") << FULL_101 << "1.3.0"
                                                    << "nrf9151-ntn_1.1.0"
                                                    << ""
                                                    << "Cancel"
                                                    << "Older Modem Firmware" << older_full << "Cancel" << false;
        QTest::newRow("older full image, box closed") << FULL_101 << "1.3.0"
                                                      << "nrf9151-ntn_1.1.0"
                                                      << ""
                                                      << ""
                                                      << "Older Modem Firmware" << older_full << "Cancel" << false;
        QTest::newRow("older full image, accepted") << FULL_101 << "1.3.0"
                                                    << "nrf9151-ntn_1.1.0"
                                                    << ""
                                                    << "OK"
                                                    << "Older Modem Firmware" << older_full << "Cancel" << true;
        QTest::newRow("older image from a package, declined")
            << "package.zip"
            << "1.3.0"
            << "nrf9151-ntn_1.0.2"
            << ""
            << "Cancel"
            << "Older Modem Firmware"
            << "Install the older modem firmware v1.0.1 over nrf9151-ntn_1.0.2? A full update can take upwards of 20 "
               "minutes."
            << "Cancel" << false;
        // This delta starts at 1.0.2, which the modem runs, so it can be selected, but it leads
        // back to 1.0.1. The question leaves out the sentence about 20 minutes, which applies to
        // full images only.
        QTest::newRow("delta back to an older version, accepted")
            << "mfw_nrf9151-ntn_update_from_1.0.2_to_1.0.1.bin"
            << "1.3.0"
            << "nrf9151-ntn_1.0.2"
            << ""
            << "OK"
            << "Older Modem Firmware"
            << "Install the older modem firmware v1.0.1 over nrf9151-ntn_1.0.2?"
            << "Cancel" << true;
        // The supported limit is inclusive too: 1.0.1 passes when the device firmware supports up
        // to 1.0.1. Going up from 1.0.0 needs no question.
        QTest::newRow("newer version") << FULL_101 << "1.3.0"
                                       << "nrf9151-ntn_1.0.0"
                                       << "1.0.1"
                                       << ""
                                       << ""
                                       << ""
                                       << "" << true;
        // "custom" holds no x.y.z, so the image can be called neither the same nor older, and the
        // update starts without a question.
        QTest::newRow("modem runs no release version") << FULL_101 << "1.3.0"
                                                       << "nrf9151-ntn_custom"
                                                       << ""
                                                       << ""
                                                       << ""
                                                       << ""
                                                       << "" << true;
    }

    void checks_and_questions_before_the_update() {
        QFETCH(QString, image);
        QFETCH(QString, user_fw);
        QFETCH(QString, modem_version);
        QFETCH(QString, supported);
        QFETCH(QString, answer);
        QFETCH(QString, box_title);
        QFETCH(QString, box_text);
        QFETCH(QString, box_default);
        QFETCH(bool, starts);

        const QString path = path_of(QTest::currentDataTag() + QStringLiteral("/") + image);
        const bool package = image.endsWith(".zip");
        if (package) write_zip(path, {FULL_101});
        else write_file(path, "image");
        // An empty user_fw leaves the "N/A" from init() in place, which is how the flow sees an
        // unknown device firmware.
        if (!user_fw.isEmpty()) _user_fw_version = user_fw;
        if (!supported.isEmpty()) {
            // The row must give all three numbers: "1.0.0" becomes {1, 0, 0}, and a shorter text
            // would read past the end of the list.
            const QStringList parts = supported.split('.');
            _supported = VersionTriple{parts[0].toULongLong(), parts[1].toULongLong(), parts[2].toULongLong()};
        }
        // Reported before the file is named. The other way round, the new version would drop the
        // selection and there would be nothing to click for.
        if (!modem_version.isEmpty()) report_modem_version(modem_version);
        name_file(path);
        set_state(UIState::ConnectedIdle);
        QVERIFY(flow().selection());
        QCOMPARE(page().why_no_update, QString());
        // Kind, version and path are copied before the click, so that the request is compared with
        // what was selected then and not with whatever the flow holds afterwards.
        const ModemFwKind kind = flow().selection()->kind;
        const std::optional<QString> expected = flow().selection()->expected_version;
        const QString sent = flow().selection()->path;  // the unpacked image for a package
        // Error boxes get an entry as well; their rows give "", which just closes the box.
        if (!box_title.isEmpty()) _boxes->push_answer(answer);
        QSignalSpy starting(&flow(), &ModemFwFlow::update_starting);

        // The questions are answered inside this call, so everything below can be checked at once,
        // without waiting.
        flow().program_clicked();

        if (box_title.isEmpty()) {
            QCOMPARE(_boxes->boxes.size(), 0);
        } else {
            QCOMPARE(_boxes->boxes.size(), 1);
            QCOMPARE(_boxes->boxes.first().title, box_title);
            QCOMPARE(_boxes->boxes.first().text, box_text);
            QCOMPARE(_boxes->boxes.first().default_button, box_default);
        }
        // The signal may come only for an update that really starts; a refused or declined one
        // must not announce itself.
        QCOMPARE(starting.size(), starts ? 1 : 0);
        QCOMPARE(flow().update_in_progress(), starts);
        if (!starts) {
            QVERIFY(_requests.isEmpty());
            QVERIFY(flow().selection());  // kept for another try
            QCOMPARE(flow().selection()->path, sent);
            QCOMPARE(page().path, path);
            QCOMPARE(unpacked_dirs().size(), package ? 1 : 0);
            return;
        }
        QCOMPARE(_requests.size(), 1);
        QCOMPARE(_requests.first().path, sent);
        QCOMPARE(_requests.first().kind, kind);
        // The device side gets the target version along with the image, or no value when the name
        // gave none.
        QCOMPARE(_requests.first().expected_version, expected);
        // The log line must hold the same three values as the request, in their quoted form;
        // repr_or_none() covers an image without a version.
        QVERIFY(_log->contains(QStringLiteral("INFO:MainWindow:Starting modem firmware update: type=%1 path=%2 "
                                              "expected_version=%3")
                                   .arg(tw::logging::repr(to_string(kind)), tw::logging::repr(sent),
                                        tw::logging::repr_or_none(expected))));
    }

    // Chosen while connected, a file the device firmware cannot take says so at once.
    void incompatible_file_says_so_when_chosen_data() {
        QTest::addColumn<QString>("user_fw");
        QTest::addColumn<QString>("said");  // "" : nothing but what the file is
        QTest::newRow("below the minimum")
            << "1.2.9"
            << "Modem firmware v1.0.1 requires TrailWren device firmware v1.3.0 or later. Current device firmware is "
               "v1.2.9. Please update the device firmware first, then retry the modem firmware update.";
        QTest::newRow("minimum met") << "1.3.0"
                                     << "";
    }
    void incompatible_file_says_so_when_chosen() {
        QFETCH(QString, user_fw);
        QFETCH(QString, said);
        const QString path = path_of(QTest::currentDataTag() + QStringLiteral("/chosen/") + FULL_101);
        write_file(path, "image");
        // Set before set_state(), whose refresh lets the flow see it, and both before the file is
        // named: the hint is due only for a file chosen while connected.
        _user_fw_version = user_fw;
        set_state(UIState::ConnectedIdle);
        name_file(path);
        // The file is kept although it does not fit. The page only warns; the refusal belongs to
        // the click.
        QVERIFY(flow().selection());
        QCOMPARE(page().detected.contains(QStringLiteral("requires TrailWren device firmware")), !said.isEmpty());
        // endsWith() leaves room for the line that says what was detected, which must stay in
        // front of the warning.
        if (!said.isEmpty()) QVERIFY2(page().detected.endsWith(said), qPrintable(page().detected));
        QCOMPARE(_boxes->boxes.size(), 0);  // said on the page, not in a box
    }

    // A question's event loop lets reports in: an answer given after the selection went, or after
    // the connection ended, starts nothing.
    void answer_after_the_ground_moved_starts_nothing_data() {
        QTest::addColumn<bool>("disconnect");
        QTest::newRow("the modem reports another version") << false;
        QTest::newRow("the tracker is gone") << true;
    }
    void answer_after_the_ground_moved_starts_nothing() {
        QFETCH(bool, disconnect);
        const QString path = path_of("moved/" + FULL_101);
        write_file(path, "image");
        _user_fw_version = "1.3.0";
        // The same 1.0.1 as in the image, chosen so that the click is sure to open a question.
        report_modem_version("nrf9151-ntn_1.0.1");
        name_file(path);
        set_state(UIState::ConnectedIdle);
        _boxes->push_answer("OK");
        // Runs while the box is open, as a report from the device would. Another modem version
        // (1.0.1 becomes 1.0.2) takes the selection away; a disconnect takes the state. The flow
        // must therefore look at both again after the answer instead of trusting what it saw
        // before the question.
        _boxes->while_shown = [this, disconnect] {
            if (disconnect) set_state(UIState::Disconnected);
            else report_modem_version("nrf9151-ntn_1.0.2");
        };
        QSignalSpy starting(&flow(), &ModemFwFlow::update_starting);
        flow().program_clicked();
        QCOMPARE(_boxes->boxes.size(), 1);  // the same-version question, answered OK
        QCOMPARE(starting.size(), 0);
        QVERIFY(_requests.isEmpty());
        QVERIFY(!flow().update_in_progress());
    }

    void no_device_manager_starts_nothing() {
        const QString path = path_of("nodevice/" + FULL_101);
        write_file(path, "image");
        _user_fw_version = "1.3.0";
        name_file(path);
        set_state(UIState::ConnectedIdle);
        // The image passes every check without a box, so the refusal by start_update() is the only
        // thing that can stop the update.
        _device_takes_requests = false;
        QSignalSpy starting(&flow(), &ModemFwFlow::update_starting);
        flow().program_clicked();
        // The flow must ask the device side first and announce the start only after a yes;
        // otherwise the window would wait for the end of an update that never began.
        QCOMPARE(starting.size(), 0);
        QVERIFY(!flow().update_in_progress());
        // The selection stays, so the user can try again without naming the file anew.
        QVERIFY(flow().selection());
    }

    void end_of_update_data() {
        QTest::addColumn<bool>("modem_update");
        QTest::newRow("a modem update ends") << true;
        QTest::newRow("another update ends") << false;
    }
    void end_of_update() {
        QFETCH(bool, modem_update);
        const QString path = path_of("end/package.zip");
        // The delta needs 1.0.0 and the modem is on 0.9.0, so the full image is taken without a
        // choice box. As 1.0.1 is newer than 0.9.0, the click asks nothing either, and no answers
        // have to be queued.
        write_zip(path, {FULL_101, DELTA_100_101});
        _user_fw_version = "1.3.0";
        report_modem_version("nrf9151-ntn_0.9.0");
        name_file(path);
        set_state(UIState::ConnectedIdle);
        if (modem_update) {
            flow().program_clicked();
            QVERIFY(flow().update_in_progress());
        }
        // Plays the states of an operation from start to end. Returning to idle must not clear
        // anything by itself: in the row with another update, path, selection and folder are still
        // there afterwards.
        set_state(UIState::Working);
        set_state(UIState::ConnectedIdle);

        // Called in both rows, since the caller need not know whose update has ended. The flow
        // tells them apart by whether program_clicked() started one.
        flow().finish_update_if_active();

        if (!modem_update) {
            QCOMPARE(page().path, path);
            QVERIFY(flow().selection());
            QCOMPARE(unpacked_dirs().size(), 1);
            return;
        }
        // The user must choose a file again.
        QVERIFY(page().path.isEmpty());
        QVERIFY(page().detected.isEmpty());
        QCOMPARE(page().why_no_update, NO_FILE);
        QVERIFY(!flow().selection());
        QVERIFY(unpacked_dirs().isEmpty());
        QVERIFY(!flow().update_in_progress());
        // Once only: a later end of another update leaves a new selection alone.
        name_file(path);
        // The first call has ended the update, so this one finds none in progress and must do
        // nothing.
        flow().finish_update_if_active();
        QVERIFY(flow().selection());
    }

    void shutting_down_removes_unpacked_package() {
        const QString path = path_of("close/package.zip");
        write_zip(path, {FULL_101});
        name_file(path);
        QCOMPARE(unpacked_dirs().size(), 1);
        // Runs again in cleanup(), so a second shut_down() must do no harm.
        flow().shut_down();
        QVERIFY(unpacked_dirs().isEmpty());
        QVERIFY(!flow().selection());
    }
};

int main(int argc, char** argv) {
    // Every test counts unpacked folders exactly, so the run asks for a temporary folder of its
    // own, where the folders of other programs cannot be counted along.
    return run_window_test<TestModemFwFlow>(argc, argv, {.private_tmp = true, .no_virtual_ports = true});
}

#include "test_modem_fw_flow.moc"
