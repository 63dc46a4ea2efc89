/*
 * Checks how the set of features a firmware offers is worked out by two routes: from its version
 * text, and from capability fields given as pairs of name and number. Both table tests reduce the
 * result to a few letters through flags(), so a row names the expected set in one word. The
 * version route leaves the modem firmware version empty and throws on text it cannot read. The
 * capability route does not fail on missing fields: it leaves the feature off or the modem version
 * empty and logs a warning.
 */
#include "device/session/user_fw_features.h"
#include "support/log_capture.h"
#include "support/logging.h"

#include <QtTest>

namespace {
// Flags as a compact text so a table row reads at a glance: m=modem_version_command,
// d=modem_delta, s=smp_shell, n=program_network_info, c=configuration.
QString flags(const UserFwFeatures& f) {
    // Letters are added in this fixed order, so an expected text has to keep it: "msnc" matches,
    // "mscn" would not.
    QString out;
    if (f.modem_version_command) out += QLatin1Char('m');
    if (f.modem_delta) out += QLatin1Char('d');
    if (f.smp_shell) out += QLatin1Char('s');
    if (f.program_network_info) out += QLatin1Char('n');
    if (f.configuration) out += QLatin1Char('c');
    return out;
}
}  // namespace

class TestUserFwFeatures : public QObject {
    Q_OBJECT
private slots:
    void from_version_data() {
        QTest::addColumn<QString>("version");
        QTest::addColumn<QString>("expected");
        QTest::newRow("0.9.0 nothing") << "0.9.0"
                                       << "";
        QTest::newRow("1.0.0 modem command") << "1.0.0"
                                             << "m";
        QTest::newRow("1.0.9 modem command only") << "1.0.9"
                                                  << "m";
        // The missing third piece is not filled up with a zero: 1.1 stays below 1.1.0 and gets the
        // modem command alone.
        QTest::newRow("1.1 is below 1.1.0") << "1.1"
                                            << "m";
        QTest::newRow("1.1.0 shell, network, config") << "1.1.0"
                                                      << "msnc";
        QTest::newRow("1.2.3.4 four numbers") << "1.2.3.4"
                                              << "msnc";
        QTest::newRow("1.3.0 delta") << "1.3.0"
                                     << "mdsnc";
        QTest::newRow("v prefix") << "v1.3.0"
                                  << "mdsnc";
        QTest::newRow("several v") << "vv1.3.0"
                                   << "mdsnc";
        QTest::newRow("spaces around pieces") << " 1 . 3 . 0 "
                                              << "mdsnc";
        QTest::newRow("2.0.1") << "2.0.1"
                               << "mdsnc";
        // As text "1.10.0" would sort below "1.3.0" and lose the delta flag; as numbers 10 is
        // above 3.
        QTest::newRow("1.10.0 numeric not textual") << "1.10.0"
                                                    << "mdsnc";
    }
    void from_version() {
        QFETCH(QString, version);
        QFETCH(QString, expected);
        const UserFwFeatures f = UserFwFeatures::from_version(version);
        QCOMPARE(flags(f), expected);
        // A version text says nothing about the modem firmware, so that field stays empty on this
        // route.
        QVERIFY(!f.supported_modem_fw_version.has_value());
    }

    void parse_version_counts_pieces() {
        QCOMPARE(UserFwFeatures::parse_version("1.2.3.4"), (QList<qint64>{1, 2, 3, 4}));
        QCOMPARE(UserFwFeatures::parse_version("vv1.1"), (QList<qint64>{1, 1}));
    }

    void unparsable_versions_throw_data() {
        QTest::addColumn<QString>("version");
        QTest::newRow("rc suffix") << "1.2.3-rc1";
        // FirmwareVersion reads this form as a build number; here a piece has to be a plain
        // number, and "3+45" is not.
        QTest::newRow("build suffix") << "1.2.3+45";
        QTest::newRow("empty") << "";
        QTest::newRow("empty piece") << "1..3";
        // An ordinary integer conversion would take "-2", so the sign has to be turned down
        // separately.
        QTest::newRow("sign") << "1.-2.3";
        QTest::newRow("N/A") << "N/A";
    }
    void unparsable_versions_throw() {
        QFETCH(QString, version);
        QVERIFY_THROWS_EXCEPTION(VersionParseError, UserFwFeatures::from_version(version));
    }

    void from_capabilities_data() {
        QTest::addColumn<UserFwFeatures::CapabilityFields>("fields");
        QTest::addColumn<QString>("expected");
        QTest::addColumn<QString>("modem");  // "" for none
        QTest::addColumn<QStringList>("warnings");
        // The rows below change entries by position: 0 is modem_version, 1 modem_delta_update and
        // 5 modem_firmware_minor, so the order here must stay.
        const UserFwFeatures::CapabilityFields all = {
            {"modem_version", 1},        {"modem_delta_update", 1},   {"program_network_info", 1}, {"configuration", 1},
            {"modem_firmware_major", 2}, {"modem_firmware_minor", 3}, {"modem_firmware_patch", 4}};
        QTest::newRow("all present") << all << "mdsnc"
                                     << "2.3.4" << QStringList{};

        UserFwFeatures::CapabilityFields zeros = all;
        for (auto& [k, v] : zeros) v = 0;
        // No field stands for the shell, so it is set even for an empty map. Version 0.0.0 counts
        // as present, not as missing.
        QTest::newRow("all zero keeps smp_shell") << zeros << "s"
                                                  << "0.0.0" << QStringList{};

        UserFwFeatures::CapabilityFields nonzero = all;
        nonzero[0].second = 7;
        nonzero[1].second = 0;
        QTest::newRow("non-zero is true") << nonzero << "msnc"
                                          << "2.3.4" << QStringList{};

        UserFwFeatures::CapabilityFields no_minor = all;
        no_minor.removeAt(5);
        QTest::newRow("missing minor")
            << no_minor << "mdsnc"
            << ""
            << QStringList{
                   "WARNING:user_fw_features:Capabilities missing modem firmware version field 'modem_firmware_minor'"};

        // Only the first missing modem field is named.
        UserFwFeatures::CapabilityFields no_modem = all.mid(0, 4);
        QTest::newRow("missing all modem fields")
            << no_modem << "mdsnc"
            << ""
            << QStringList{
                   "WARNING:user_fw_features:Capabilities missing modem firmware version field 'modem_firmware_major'"};

        // The modem fields are checked ahead of the flags, and the warnings are expected in that
        // order: one for the first modem field, then one for each of the four flags, which stay
        // off.
        QTest::newRow("empty map")
            << UserFwFeatures::CapabilityFields{} << "s"
            << ""
            << QStringList{
                   "WARNING:user_fw_features:Capabilities missing modem firmware version field 'modem_firmware_major'",
                   "WARNING:user_fw_features:Capabilities missing expected field 'modem_version'",
                   "WARNING:user_fw_features:Capabilities missing expected field 'modem_delta_update'",
                   "WARNING:user_fw_features:Capabilities missing expected field 'program_network_info'",
                   "WARNING:user_fw_features:Capabilities missing expected field 'configuration'"};
    }
    void from_capabilities() {
        QFETCH(UserFwFeatures::CapabilityFields, fields);
        QFETCH(QString, expected);
        QFETCH(QString, modem);
        QFETCH(QStringList, warnings);
        // Must exist before the call, or the warnings it logs would be missed.
        LogCapture capture;
        const UserFwFeatures f = UserFwFeatures::from_capabilities(fields);
        QCOMPARE(flags(f), expected);
        if (modem.isEmpty()) {
            QVERIFY(!f.supported_modem_fw_version.has_value());
        } else {
            QVERIFY(f.supported_modem_fw_version.has_value());
            const auto& v = *f.supported_modem_fw_version;
            QCOMPARE(QStringLiteral("%1.%2.%3").arg(v[0]).arg(v[1]).arg(v[2]), modem);
        }
        // Compares the full list, so an extra, missing or reordered warning fails the row.
        QCOMPARE(capture.lines(), warnings);
    }
};

QTEST_GUILESS_MAIN(TestUserFwFeatures)
#include "test_user_fw_features.moc"
