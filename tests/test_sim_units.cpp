// The virtual tracker's parts on their own: MCUboot slot rules, the ports file shared by
// several simulators, integer limits of configuration values, the console, scenario errors.

#include "image_slots.h"
#include "ports_registry.h"
#include "scenario.h"
#include "text_shell.h"
#include "tracker_app.h"

#include <QCborMap>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>
#include <QtTest>

namespace {

QByteArray fixture(const char* name) {
    QFile f(QStringLiteral(TW_FIXTURES_DIR "/images/") + name);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

sim::ImageEntry slot(const sim::ImageSlots& bank, int n) {
    for (const auto& e : bank.images())
        if (e.slot == n) return e;
    return {};
}

void upload_whole(sim::ImageSlots& bank, const QByteArray& image) {
    const auto a = bank.upload(QCborMap{{QLatin1String("off"), 0},
                                        {QLatin1String("len"), image.size()},
                                        {QLatin1String("image"), 0},
                                        {QLatin1String("data"), image}});
    QCOMPARE(a.rc, 0);
    QCOMPARE(a.off, image.size());
}

QJsonArray entries(const QString& path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? QJsonDocument::fromJson(f.readAll()).array() : QJsonArray();
}

}  // namespace

class TestSimUnits : public QObject {
    Q_OBJECT

private slots:
    void test_image_reverts_unless_confirmed();
    void ports_file_shared_by_two_simulators();
    void integer_limits_data();
    void integer_limits();
    void console_lines();
    void shipped_scenarios_load();
    void scenario_errors_name_the_key_data();
    void scenario_errors_name_the_key();
};

void TestSimUnits::test_image_reverts_unless_confirmed() {
    for (const bool confirm_after_boot : {false, true}) {
        sim::ControllerScenario c;
        c.images = sim::Scenario::defaults().user.images;
        sim::ImageSlots bank(c);
        const QByteArray image = fixture("app_1.3.0.bin");
        upload_whole(bank, image);
        const QByteArray hash = slot(bank, 1).hash;
        QCOMPARE(bank.write_state(hash, false), 0);  // test: for one boot
        bank.boot();
        QCOMPARE(slot(bank, 0).version, QString("1.3.0"));
        QVERIFY(!slot(bank, 0).confirmed);
        if (confirm_after_boot) QCOMPARE(bank.write_state(std::nullopt, true), 0);
        bank.boot();
        QCOMPARE(slot(bank, 0).hash == hash, confirm_after_boot);
    }
}

void TestSimUnits::ports_file_shared_by_two_simulators() {
    QTemporaryDir dir;
    const QString path = dir.filePath("ports.json");
    {
        QFile half(path);  // a writer that died half-way
        QVERIFY(half.open(QIODevice::WriteOnly));
        half.write("[{\"port\": \"/dev/pts/9\", \"ser");
    }
    sim::PortsRegistry a(path), b(path);
    QVERIFY(a.publish("TW000001", "/dev/pts/1", "/tmp/a.ctl"));
    QVERIFY(b.publish("TW000002", "/dev/pts/2", {}));
    QVERIFY(a.publish("TW000001", "/dev/pts/3", "/tmp/a.ctl"));  // after a re-enumeration
    QJsonArray list = entries(path);
    QCOMPARE(list.size(), 2);
    for (const auto& v : list) {
        const QJsonObject e = v.toObject();
        QCOMPARE(e["vid"].toInt(), 1027);
        QCOMPARE(e["pid"].toInt(), 24597);
        if (e["serial"] == "TW000001") {
            QCOMPARE(e["port"].toString(), QString("/dev/pts/3"));
            QCOMPARE(e["control"].toString(), QString("/tmp/a.ctl"));
        } else {
            QCOMPARE(e["port"].toString(), QString("/dev/pts/2"));
            QVERIFY(!e.contains("control"));
        }
    }
    QVERIFY(a.withdraw("TW000001"));
    list = entries(path);
    QCOMPARE(list.size(), 1);
    QCOMPARE(list[0].toObject()["serial"].toString(), QString("TW000002"));
}

void TestSimUnits::integer_limits_data() {
    QTest::addColumn<QString>("type");
    QTest::addColumn<QString>("text");
    QTest::addColumn<bool>("valid");
    QTest::newRow("uint8 max") << "uint8_t"
                               << "255" << true;
    QTest::newRow("uint8 over") << "uint8_t"
                                << "256" << false;
    QTest::newRow("uint8 negative") << "uint8_t"
                                    << "-1" << false;
    QTest::newRow("uint8 minus zero") << "uint8_t"
                                      << "-0" << true;
    QTest::newRow("int8 min") << "int8_t"
                              << "-128" << true;
    QTest::newRow("int8 over") << "int8_t"
                               << "128" << false;
    QTest::newRow("int64 min") << "int64_t"
                               << "-9223372036854775808" << true;
    QTest::newRow("int64 under") << "int64_t"
                                 << "-9223372036854775809" << false;
    QTest::newRow("uint64 max") << "uint64_t"
                                << "18446744073709551615" << true;
    QTest::newRow("uint64 over") << "uint64_t"
                                 << "18446744073709551616" << false;
    QTest::newRow("long leading zeros") << "uint8_t"
                                        << "000000000000000000000007" << true;
    QTest::newRow("plus sign") << "int16_t"
                               << "+5" << true;
    QTest::newRow("hex") << "uint16_t"
                         << "0x10" << false;
    QTest::newRow("empty") << "uint16_t"
                           << "" << false;
    QTest::newRow("not an integer type") << "string"
                                         << "5" << false;
}

void TestSimUnits::integer_limits() {
    QFETCH(QString, type);
    QFETCH(QString, text);
    QFETCH(bool, valid);
    QCOMPARE(sim::integer_in_range(type, text), valid);
}

void TestSimUnits::console_lines() {
    QStringList seen;
    sim::TextShell shell("$ ", [&](const QString& line) -> std::optional<sim::ShellAnswer> {
        seen << line;
        if (line == "hang") return std::nullopt;
        return sim::ShellAnswer{"out\r\n", 0};
    });
    QCOMPARE(shell.feed("ab\bc\r\n"), QByteArray("ac\r\nout\r\n$ "));  // CR LF is one line end
    QCOMPARE(shell.feed("\n"), QByteArray("\r\n$ "));                  // an empty line: prompt only
    QCOMPARE(shell.feed("hal"), QByteArray());                         // split across reads
    QCOMPARE(shell.feed("f\rhang\n"), QByteArray("half\r\nout\r\n$ hang\r\n"));
    QCOMPARE(seen, QStringList({"ac", "half", "hang"}));
}

void TestSimUnits::shipped_scenarios_load() {
    const QDir dir(QStringLiteral(TW_FIXTURES_DIR "/../../tools/simulator/scenarios"));
    const QStringList files = dir.entryList({"*.json"}, QDir::Files);
    QVERIFY(!files.isEmpty());
    for (const QString& f : files) {
        try {
            const sim::Scenario s = sim::Scenario::from_file(dir.filePath(f));
            QVERIFY(!s.user.images.isEmpty());
        } catch (const sim::ScenarioError& e) {
            QFAIL(qPrintable(f + ": " + e.what()));
        }
    }
    // What the old-firmware example promises
    const sim::Scenario old = sim::Scenario::from_file(dir.filePath("old_firmware.json"));
    QVERIFY(!old.capabilities && !old.smp_shell && !old.network_info);
    QCOMPARE(old.user.images.first().version, QString("0.9.0"));
    QCOMPARE(old.effective_success_text(), QString("Programmed succesfully"));
}

void TestSimUnits::scenario_errors_name_the_key_data() {
    QTest::addColumn<QByteArray>("json");
    QTest::addColumn<QString>("message_has");
    QTest::newRow("number as text") << QByteArray(R"({"buf_size": "big"})") << "\"buf_size\"";
    QTest::newRow("fault flag") << QByteArray(R"({"faults": {"silent": 1}})") << "\"silent\"";
    QTest::newRow("stat pairs") << QByteArray(R"({"user": {"stats": {"g": [["a"]]}}})") << "\"g\"";
    QTest::newRow("missing image") << QByteArray(R"({"ble": {"image_file": "/nonexistent.bin"}})")
                                   << "/nonexistent.bin";
    QTest::newRow("setting without name")
        << QByteArray(R"({"config": {"settings": [{"type": "uint8_t"}]}})") << "\"name\"";
}

void TestSimUnits::scenario_errors_name_the_key() {
    QFETCH(QByteArray, json);
    QFETCH(QString, message_has);
    try {
        sim::Scenario::from_json(QJsonDocument::fromJson(json).object());
        QFAIL("accepted");
    } catch (const sim::ScenarioError& e) {
        QVERIFY2(QString::fromUtf8(e.what()).contains(message_has), e.what());
    }
}

QTEST_GUILESS_MAIN(TestSimUnits)
#include "test_sim_units.moc"
