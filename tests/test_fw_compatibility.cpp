// The modem image's target version against the running user firmware: the device's own ceiling
// first, then the table of minimum user firmware versions.

#include "device/files/modem_fw_package.h"
#include "support/log_capture.h"
#include "support/logging.h"

#include <QtTest>

using modem_fw_package::check_user_fw_compatibility;
using OptText = std::optional<QString>;
using OptTriple = std::optional<VersionTriple>;
// Declared so that addColumn and QFETCH can carry these types as table cells. The macro has to
// stand at global scope, so it cannot move into the anonymous namespace below.
Q_DECLARE_METATYPE(OptText)
Q_DECLARE_METATYPE(OptTriple)
Q_DECLARE_METATYPE(UserFwCompatibilityStatus)

namespace {
// Typed constants, because a row's << takes the cell type from its argument: a bare std::nullopt
// would not match an OptText or OptTriple column.
const OptText none = std::nullopt;
const OptTriple no_ceiling = std::nullopt;
// Closes the expected text of the Incompatible rows, from the ceiling and from the table alike.
// Messages are compared in full, so a change of wording here has to match the one in the checked
// code.
const QString UPDATE_FIRST = "Please update the device firmware first, then retry the modem firmware update.";
}  // namespace

class TestFwCompatibility : public QObject {
    Q_OBJECT
    LogCapture _log;

private slots:
    // QtTest runs init before every test function and every data row, so log lines from an earlier
    // case cannot satisfy a later check.
    void init() { _log.clear(); }

    // Rows follow the order of the decision: a target that does not parse, then a given ceiling,
    // then the table. Cells must be streamed in the order of the columns, since QtTest matches
    // them by position.
    void cases_data() {
        QTest::addColumn<OptText>("modem");
        QTest::addColumn<OptText>("user");
        QTest::addColumn<OptTriple>("ceiling");
        QTest::addColumn<UserFwCompatibilityStatus>("status");
        QTest::addColumn<QString>("message");
        QTest::addColumn<OptText>("minimum");
        using S = UserFwCompatibilityStatus;
        const OptTriple c101 = VersionTriple{1, 0, 1};

        // A ceiling is set here, yet the result is Unknown: without a parsed target there is
        // nothing to compare with it.
        QTest::newRow("target absent") << none << OptText("1.3.0") << c101 << S::Unknown << "" << none;
        QTest::newRow("target empty") << OptText("") << OptText("1.3.0") << no_ceiling << S::Unknown << "" << none;
        // A pre-release does not count as its release. Plain 1.0.1 would reach the table and pass
        // with user firmware 1.3.0, as a row below shows.
        QTest::newRow("target rc") << OptText("1.0.1-rc1") << OptText("1.3.0") << no_ceiling << S::Unknown << ""
                                   << none;

        // The ceiling is inclusive: 1.0.1 against 1.0.1 is Ok.
        QTest::newRow("ceiling equal") << OptText("1.0.1") << OptText("1.3.0") << c101 << S::Ok << "" << none;
        QTest::newRow("ceiling above") << OptText("1.0.0") << none << c101 << S::Ok << "" << none;
        // User firmware 1.0.0 is below the 1.3.0 that the table asks for 1.0.1, so without a
        // ceiling this pair would be Incompatible. A ceiling that admits the target settles the
        // matter.
        QTest::newRow("ceiling ignores table, old user fw")
            << OptText("1.0.1") << OptText("1.0.0") << c101 << S::Ok << "" << none;
        QTest::newRow("ceiling ignores table, no user fw") << OptText("1.0.1") << none << c101 << S::Ok << "" << none;
        QTest::newRow("ceiling ignores table, unlisted") << OptText("0.5.0") << none << c101 << S::Ok << "" << none;
        // Even user firmware 9.0.0 does not lift the ceiling. The minimum stays empty because the
        // refusal does not come from the table.
        QTest::newRow("above ceiling by patch")
            << OptText("1.0.2") << OptText("9.0.0") << c101 << S::Incompatible
            << "Modem firmware v1.0.2 is newer than what the connected TrailWren device firmware supports "
               "(v1.0.1 or earlier). " +
                   UPDATE_FIRST
            << none;
        // Compared as numbers, not text: 1.0.10 is above 1.0.9.
        QTest::newRow("above ceiling numerically")
            << OptText("1.0.10") << none << OptTriple(VersionTriple{1, 0, 9}) << S::Incompatible
            << "Modem firmware v1.0.10 is newer than what the connected TrailWren device firmware supports "
               "(v1.0.9 or earlier). " +
                   UPDATE_FIRST
            << none;
        // The prefix is skipped for the comparison, which sees 2.0.0, but the message puts its "v"
        // before the text as given, hence "vmfw_2.0.0".
        QTest::newRow("above ceiling by major, text as given")
            << OptText("mfw_2.0.0") << none << c101 << S::Incompatible
            << "Modem firmware vmfw_2.0.0 is newer than what the connected TrailWren device firmware supports "
               "(v1.0.1 or earlier). " +
                   UPDATE_FIRST
            << none;

        // A refusal by the table is the one outcome that also fills the minimum, here 1.3.0.
        QTest::newRow("table, user below minimum")
            << OptText("1.0.1") << OptText("1.2.9") << no_ceiling << S::Incompatible
            << "Modem firmware v1.0.1 requires TrailWren device firmware v1.3.0 or later. "
               "Current device firmware is v1.2.9. " +
                   UPDATE_FIRST
            << OptText("1.3.0");
        // Missing user firmware counts as too old once the table has a minimum for the target. The
        // message then says "unknown", without a "v".
        QTest::newRow("table, user absent")
            << OptText("1.0.1") << none << no_ceiling << S::Incompatible
            << "Modem firmware v1.0.1 requires TrailWren device firmware v1.3.0 or later. "
               "Current device firmware is unknown. " +
                   UPDATE_FIRST
            << OptText("1.3.0");
        // Text that does not parse is refused like a missing version, but is quoted as it stands
        // behind the "v".
        QTest::newRow("table, user unparsable")
            << OptText("1.0.1") << OptText("N/A build") << no_ceiling << S::Incompatible
            << "Modem firmware v1.0.1 requires TrailWren device firmware v1.3.0 or later. "
               "Current device firmware is vN/A build. " +
                   UPDATE_FIRST
            << OptText("1.3.0");
        QTest::newRow("table, user equal to minimum")
            << OptText("1.0.1") << OptText("1.3.0") << no_ceiling << S::Ok << "" << none;
        // Compared as text, "1.10.0" would sort before "1.3.0" and be refused; as numbers, minor
        // 10 is above 3.
        QTest::newRow("table, user above by minor")
            << OptText("1.0.1") << OptText("1.10.0") << no_ceiling << S::Ok << "" << none;
        QTest::newRow("table, user with v prefix")
            << OptText("1.0.1") << OptText("v1.3.0") << no_ceiling << S::Ok << "" << none;
        // The minimum belongs to the target: 1.0.0 asks for 1.0.0, while 1.0.1 asks for 1.3.0.
        QTest::newRow("table, first release")
            << OptText("1.0.0") << OptText("1.0.0") << no_ceiling << S::Ok << "" << none;
        QTest::newRow("table, first release, user older")
            << OptText("1.0.0") << OptText("0.9.9") << no_ceiling << S::Incompatible
            << "Modem firmware v1.0.0 requires TrailWren device firmware v1.0.0 or later. "
               "Current device firmware is v0.9.9. " +
                   UPDATE_FIRST
            << OptText("1.0.0");
        // A target without a table entry is neither passed nor refused: the message is a question,
        // and the user version, present or absent, does not change it.
        QTest::newRow("not in the table")
            << OptText("2.0.0") << OptText("1.3.0") << no_ceiling << S::Untested
            << "Modem firmware v2.0.0 has not been tested with this TrailWren application firmware. Continue anyway?"
            << none;
        QTest::newRow("not in the table, no user fw")
            << OptText("2.0.0") << none << no_ceiling << S::Untested
            << "Modem firmware v2.0.0 has not been tested with this TrailWren application firmware. Continue anyway?"
            << none;
    }
    void cases() {
        QFETCH(OptText, modem);
        QFETCH(OptText, user);
        QFETCH(OptTriple, ceiling);
        QFETCH(UserFwCompatibilityStatus, status);
        QFETCH(QString, message);
        QFETCH(OptText, minimum);
        const UserFwCompatibilityResult r = check_user_fw_compatibility(modem, user, ceiling);
        // Compared through to_string, so a failed row prints the status by name.
        QCOMPARE(to_string(r.status), to_string(status));
        QCOMPARE(r.message, message);
        QCOMPARE(r.min_required_version, minimum);
    }

    // The expected lines hold level, logger name and message. Calls with two arguments leave the
    // ceiling at its default and end up at the table, as the rows with no_ceiling do.
    void log_lines() {
        check_user_fw_compatibility(none, QString("1.0.0"));
        QCOMPARE(_log.lines().last(),
                 "DEBUG:modem_fw_package:Modem target version None could not be parsed as a release "
                 "version; skipping user firmware compatibility check");
        check_user_fw_compatibility(QString("1.0.2"), none, VersionTriple{1, 0, 1});
        QCOMPARE(_log.lines().last(),
                 "WARNING:modem_fw_package:Modem firmware v1.0.2 exceeds the max modem firmware v1.0.1 "
                 "supported by the connected device firmware");
        check_user_fw_compatibility(QString("2.0.0"), none);
        QCOMPARE(_log.lines().last(),
                 "WARNING:modem_fw_package:Modem firmware version '2.0.0' has no catalogued minimum "
                 "required device firmware version; treating as untested pairing");
        // Cleared so that the next check can compare the whole log: exactly two lines, the debug
        // line with both versions before the warning.
        _log.clear();
        check_user_fw_compatibility(QString("1.0.1"), QString("1.2.9"));
        QCOMPARE(_log.lines(),
                 QStringList({
                     "DEBUG:modem_fw_package:Checking modem firmware compatibility: modem_to_version='1.0.1' "
                     "requires device fw >= 1.3.0, current user_fw_version='1.2.9'",
                     "WARNING:modem_fw_package:User firmware '1.2.9' does not meet the minimum v1.3.0 "
                     "required for modem firmware v1.0.1",
                 }));
    }
};

QTEST_GUILESS_MAIN(TestFwCompatibility)
#include "test_fw_compatibility.moc"
