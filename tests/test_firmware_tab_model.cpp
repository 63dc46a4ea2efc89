// The firmware tab's rules without a window: when "Program" may start and why not, and which
// chosen images are the device's own or older than it.
#include "gui/firmware_tab_model.h"

#include <QTest>

namespace {

using Choice = FirmwareTabModel::Choice;

Choice ticked_file(const QString& version, const QString& hash = QStringLiteral("ab")) {
    return {.ticked = true,
            .valid = true,
            .version = FirmwareVersion::parse(version),
            .hash = hash,
            .problem = {},
            .path = {}};
}

}  // namespace

Q_DECLARE_METATYPE(FirmwareTabModel::Choice)

class TestFirmwareTabModel : public QObject {
    Q_OBJECT
private slots:
    void why_program_is_blocked_data() {
        QTest::addColumn<int>("state");  // -1: not known yet
        QTest::addColumn<Choice>("user");
        QTest::addColumn<Choice>("ble");
        QTest::addColumn<QString>("why");
        const Choice none;
        const Choice checking{.ticked = true, .valid = false, .version = {}, .hash = {}, .problem = {}, .path = {}};
        const Choice bad{
            .ticked = true, .valid = false, .version = {}, .hash = {}, .problem = "Not an image", .path = {}};
        const int idle = int(UIState::ConnectedIdle);
        QTest::newRow("ready") << idle << ticked_file("1.3.0") << none << "";
        QTest::newRow("busy") << int(UIState::Working) << ticked_file("1.3.0") << none << "An operation is running";
        QTest::newRow("not connected") << int(UIState::Disconnected) << ticked_file("1.3.0") << none
                                       << "No tracker connected";
        QTest::newRow("nothing ticked") << idle << none << none << "No firmware chosen: tick a firmware panel";
        // An unticked panel's file does not count, whatever it is.
        Choice unticked_bad = bad;
        unticked_bad.ticked = false;
        QTest::newRow("unticked bad file") << idle << ticked_file("1.3.0") << unticked_bad << "";
        QTest::newRow("both files wrong, each said")
            << idle << checking << bad << "Device firmware: The file is being checked\nBLE firmware: Not an image";
    }
    void why_program_is_blocked() {
        QFETCH(int, state);
        QFETCH(Choice, user);
        QFETCH(Choice, ble);
        QFETCH(QString, why);
        FirmwareTabModel model;
        model.set_choice(UpdateableFw::UserFw, user);
        model.set_choice(UpdateableFw::BleFw, ble);
        const std::optional<UIState> ui_state = state < 0 ? std::nullopt : std::optional(UIState(state));
        QCOMPARE(model.why_program_blocked(ui_state), why);
    }

    // The device's versions against the files: the same image (version and hash), and older ones;
    // a device version with a build number reads as the file's ("1.2.3.45" is "1.2.3+45").
    void same_and_older_images() {
        FirmwareTabModel model;
        model.set_device_firmware(UpdateableFw::UserFw, {"1.2.3.45", "ab"});
        model.set_device_firmware(UpdateableFw::BleFw, {"2.0.1", "cd"});
        model.set_choice(UpdateableFw::UserFw, ticked_file("1.2.3+45", "ab"));
        model.set_choice(UpdateableFw::BleFw, ticked_file("1.1.0", "ee"));
        QCOMPARE(model.same_as_device(), QList<UpdateableFw>{UpdateableFw::UserFw});
        QCOMPARE(model.older_than_device(), QList<UpdateableFw>{UpdateableFw::BleFw});
        // Another hash is another image; an unticked panel is never asked about.
        model.set_choice(UpdateableFw::UserFw, ticked_file("1.2.3+45", "ff"));
        Choice unticked = ticked_file("1.1.0");
        unticked.ticked = false;
        model.set_choice(UpdateableFw::BleFw, unticked);
        QVERIFY(model.same_as_device().isEmpty());
        QVERIFY(model.older_than_device().isEmpty());
    }
};

QTEST_APPLESS_MAIN(TestFirmwareTabModel)
#include "test_firmware_tab_model.moc"
