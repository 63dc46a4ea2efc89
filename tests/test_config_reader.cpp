// The definition read and the value read against a scripted device: which groups are read in
// which order, what a missing type definition marks, and the value read's three attempts.

#include "device/config/config_reader.h"
#include "support/clock.h"
#include "support/config_fake_device.h"
#include "support/log_capture.h"
#include "support/test_clocks.h"
#include <QCborMap>

#include <QtTest>

namespace {

// Runs a read to its end; a failure comes back as its text (waitFor alone does not carry one).
template <class T>
struct Outcome {
    // After capture() exactly one of the two is set: value when the task returned, failure when it
    // threw.
    std::optional<T> value;
    std::optional<QString> failure;
};

// Awaiting the task rethrows its exception here, inside a coroutine, where it can be turned into
// text. The task is taken by value so that it lives in the coroutine's frame for as long as the
// read is suspended. Only exceptions derived from std::exception are turned into a failure.
template <class T>
QCoro::Task<Outcome<T>> capture(QCoro::Task<T> task) {
    Outcome<T> out;
    try {
        out.value = co_await std::move(task);
    } catch (const std::exception& e) {
        out.failure = QString::fromUtf8(e.what());
    }
    co_return out;
}

// For tests that expect a failure. Tests that expect a result call QCoro::waitFor directly.
template <class T>
Outcome<T> run(QCoro::Task<T> task) {
    return QCoro::waitFor(capture(std::move(task)));
}

}  // namespace

// Runs the two reads, definitions and single values, against a fake device that records the groups
// and commands asked for. Those records matter as much as the results: they show what was read
// once, what was asked again and where a read stopped. Pauses go to a virtual clock and are
// checked as numbers.
class TestConfigReader : public QObject {
    Q_OBJECT

    QObject context;
    // Records each requested pause, so the retry tests can check the waiting time without waiting.
    tw::VirtualClock clock;

private slots:
    // Cleared before each test, otherwise the pauses of an earlier one would be included in
    // sleeps() and total_slept().
    void init() {
        clock.clear();
        tw::set_clock(&clock);
    }
    void cleanup() { tw::set_clock(nullptr); }

    void fields_in_device_order_with_their_groups_read_in_turn() {
        auto device = std::make_shared<FakeConfigDevice>();
        device->add("mode", 3, "uint8_t", 1, "1");
        device->add("label", 7, "string", 12, "x");
        device->delay_ms = 1;  // answers from the event loop
        const ConfigDefinitions d = QCoro::waitFor(read_config_definitions(&context, device));
        QCOMPARE(d.fields.size(), 2);
        QCOMPARE(d.fields[0].id, 3);
        QCOMPARE(d.fields[0].name, "mode");
        QCOMPARE(d.fields[1].id, 7);
        QCOMPARE(d.fields[1].type, "string");
        QCOMPARE(d.fields[1].length, 12);
        QCOMPARE(d.fields[1].ui_name, "Label");
        // The names come first, then length and type of each setting before the next one is begun.
        // No definition group is asked for, since uint8_t and string need none.
        QCOMPARE(device->group_reads, QStringList({"qvl_cfg_names", "qvl_cfg_itm_3_len", "qvl_cfg_itm_3_type",
                                                   "qvl_cfg_itm_7_len", "qvl_cfg_itm_7_type"}));
    }

    void one_enum_read_shared_by_settings_of_that_type() {
        auto device = std::make_shared<FakeConfigDevice>();
        // Two names share the number 1, so the enum gets a member for each number, not for each
        // name: 3 entries, 2 members.
        const StatEntries members{{"OFF", 0}, {"ON", 1}, {"ENABLED", 1}};
        device->add("gps_power", 1, "switch_t", 1, "ON", members);
        device->add("ble_power", 2, "switch_t", 1, "OFF", members);
        const ConfigDefinitions d = QCoro::waitFor(read_config_definitions(&context, device));
        QCOMPARE(device->group_reads.count("qvl_cfg_type_switch_t"), 1);
        QVERIFY(d.fields[0].enumeration);
        // The same object, not an equal copy: the second setting reuses what was read for the
        // first.
        QCOMPARE(d.fields[0].enumeration.get(), d.fields[1].enumeration.get());
        QCOMPARE(d.fields[1].enumeration->members().size(), 2);  // the alias of 1 is not a member
        QVERIFY(d.known_types.contains("switch_t"));
    }

    void missing_type_definition_marks_only_its_settings_and_is_retried() {
        auto device = std::make_shared<FakeConfigDevice>();
        device->add("level", 1, "level_t", 1, "HIGH");  // no qvl_cfg_type_level_t group
        device->add("count", 2, "uint8_t", 1, "4");
        device->add("other_level", 3, "level_t", 1, "LOW");
        const ConfigDefinitions d = QCoro::waitFor(read_config_definitions(&context, device));
        QCOMPARE(d.fields.size(), 3);
        QVERIFY(d.fields[0].error);
        // The message names the missing type and, in brackets, keeps the cause reported for the
        // group.
        QCOMPARE(*d.fields[0].error,
                 "Firmware missing type definition 'level_t' (SMP error response for stat group "
                 "'qvl_cfg_type_level_t': type=ErrorResponse rc=2)");
        QCOMPARE(d.fields[0].ui_name, "Level");
        QVERIFY(!d.fields[1].error);
        QVERIFY(d.fields[2].error);
        // Two settings use level_t and each asks for it. A failed definition is not remembered,
        // unlike a found one, which is read once and shared.
        QCOMPARE(device->group_reads.count("qvl_cfg_type_level_t"), 2);
        QVERIFY(!d.known_types.contains("level_t"));
    }

    void names_a_command_cannot_carry_are_left_out_with_a_warning() {
        auto device = std::make_shared<FakeConfigDevice>();
        device->add("level", 1, "uint8_t", 1, "1");
        // A name goes into the command text as it is, so this line break would end the command and
        // leave "cfg reset" as one of its own.
        device->add("level\r\ncfg reset", 2, "uint8_t", 1, "1");
        device->add("two words", 3, "uint8_t", 1, "1");
        device->add("tab\tname", 4, "uint8_t", 1, "1");
        device->add("quo\"te", 5, "uint8_t", 1, "1");
        device->add("it's", 6, "uint8_t", 1, "1");
        device->add("", 7, "uint8_t", 1, "1");
        // U+00A0 counts as white space too, although it is not an ASCII blank.
        device->add("nbsp\u00a0name", 8, "uint8_t", 1, "1");
        device->add("gps_fix_timeout", 9, "uint8_t", 1, "1");
        LogCapture log;
        const ConfigDefinitions d = QCoro::waitFor(read_config_definitions(&context, device));
        QCOMPARE(d.fields.size(), 2);
        QCOMPARE(d.fields[0].name, "level");
        QCOMPARE(d.fields[1].name, "gps_fix_timeout");
        // Nothing is read for a name left out.
        QCOMPARE(device->group_reads, QStringList({"qvl_cfg_names", "qvl_cfg_itm_1_len", "qvl_cfg_itm_1_type",
                                                   "qvl_cfg_itm_9_len", "qvl_cfg_itm_9_type"}));
        const QStringList warnings = log.matching("WARNING", "ConfigTab");
        // Nine names were added, two are usable, and each of the other seven gets its own warning,
        // the empty name included.
        QCOMPARE(warnings.size(), 7);
        // Named on one log line, its control characters written out.
        QCOMPARE(warnings[0],
                 "WARNING:ConfigTab:Left out setting 'level\\x0d\\x0acfg reset': a name with white space, a "
                 "control character or a quote cannot be sent in a command");
        // The warnings follow the device's order, so index 3 is the fourth bad name.
        QVERIFY(warnings[3].contains("'quo\"te'"));
    }

    void type_group_without_a_zero_gives_the_empty_type() {
        auto device = std::make_shared<FakeConfigDevice>();
        device->add("odd", 1, "uint8_t", 1, "1");
        // The entry with the value 0 names the setting's type. With 1 and 2 there is none, so the
        // type is empty and the group asked for is the bare prefix "qvl_cfg_type_". That group
        // does not exist, which marks the setting but does not end the read.
        device->groups["qvl_cfg_itm_1_type"] = {{"uint8_t", 1}, {"string", 2}};
        const ConfigDefinitions d = QCoro::waitFor(read_config_definitions(&context, device));
        QCOMPARE(d.fields[0].type, "");
        QCOMPARE(device->group_reads.last(), "qvl_cfg_type_");
        QVERIFY(d.fields[0].error);
        QVERIFY(d.fields[0].error->startsWith("Firmware missing type definition '' ("));
    }

    void failures_outside_the_type_definition_end_the_read_data() {
        QTest::addColumn<QString>("broken_group");
        QTest::addColumn<bool>("drop_length_entry");
        QTest::newRow("names group") << "qvl_cfg_names" << false;
        QTest::newRow("length group") << "qvl_cfg_itm_2_len" << false;
        // The group is there but lacks the entry that holds the length, which must end the read
        // just like a missing group.
        QTest::newRow("length entry") << "qvl_cfg_itm_2_len" << true;
        QTest::newRow("type group") << "qvl_cfg_itm_2_type" << false;
    }
    void failures_outside_the_type_definition_end_the_read() {
        QFETCH(QString, broken_group);
        QFETCH(bool, drop_length_entry);
        auto device = std::make_shared<FakeConfigDevice>();
        device->add("a", 1, "uint8_t", 1, "1");
        // The fault sits in the middle setting, so the third can show whether the read went on.
        device->add("b", 2, "uint8_t", 1, "1");
        device->add("c", 3, "uint8_t", 1, "1");
        if (drop_length_entry) device->groups[broken_group] = {{"len", 1}};
        else device->groups.remove(broken_group);
        QVERIFY(run(read_config_definitions(&context, device)).failure);
        // Nothing of setting 3 was asked for, so the read stopped at the failure instead of
        // returning a partial list.
        QVERIFY(!device->group_reads.contains("qvl_cfg_itm_3_len"));
    }

    void value_read_retries_empty_answers() {
        auto device = std::make_shared<FakeConfigDevice>();
        device->add("mode", 1, "uint8_t", 1, "5");
        device->settings["mode"].empty_answers = 2;
        QCOMPARE(QCoro::waitFor(read_config_value(&context, device, "mode")), "5\r\n");  // untrimmed
        QCOMPARE(device->commands, QStringList({"cfg mode", "cfg mode", "cfg mode"}));
        // One second after each empty answer and none after the good one: three commands, two
        // pauses.
        QCOMPARE(clock.sleeps(), QList<double>({1.0, 1.0}));
    }

    void value_read_fails_after_three_empty_answers() {
        auto device = std::make_shared<FakeConfigDevice>();
        device->add("mode", 1, "uint8_t", 1, "5");
        device->settings["mode"].empty_answers = -1;
        const auto outcome = run(read_config_value(&context, device, "mode"));
        QCOMPARE(outcome.failure, QString("The device answered with an empty value (3 tries)"));
        QCOMPARE(device->commands.size(), 3);
        // Three pauses for three attempts: the last empty answer is followed by its second as well
        // before the read fails.
        QCOMPARE(clock.total_slept(), 3.0);
    }

    // Without a shell over SMP no attempt can bring a value: one command, no pause.
    void value_read_without_a_shell_fails_at_once() {
        auto device = std::make_shared<FakeConfigDevice>();
        device->add("mode", 1, "uint8_t", 1, "5");
        device->no_shell = true;
        QCOMPARE(run(read_config_value(&context, device, "mode")).failure,
                 QString("The device firmware has no shell over SMP"));
        QCOMPARE(device->commands.size(), 1);
        QCOMPARE(clock.total_slept(), 0.0);
    }

    // What a shell exec answer means for a configuration command.
    void shell_answers_data() {
        QTest::addColumn<QVariantMap>("map");
        QTest::addColumn<QString>("output");
        QTest::addColumn<int>("kind");  // -1: a value
        QTest::addColumn<QString>("text");
        // A value is passed on with its line breaks; trimming is left to the caller.
        QTest::newRow("value") << QVariantMap{{"o", "\r\n5\r\n"}, {"ret", 0}} << "\r\n5\r\n" << -1 << "";
        // Here the return code arrives as "rc" instead of "ret", and 0 must not be taken for an
        // error answer.
        QTest::newRow("older server: rc 0") << QVariantMap{{"o", "5"}, {"rc", 0}} << "5" << -1 << "";
        // An answer of line breaks alone counts as empty, and its output is dropped.
        QTest::newRow("empty") << QVariantMap{{"o", "\r\n"}, {"ret", 0}} << "" << int(ConfigFailureKind::EmptyAnswer)
                               << "The device answered with an empty value";
        // A return code other than 0 outweighs the output. The text the shell printed is trimmed
        // and moved into the failure's message, so it cannot be mistaken for a value.
        QTest::newRow("shell refused with output")
            << QVariantMap{{"o", "cfg: no such item\r\n"}, {"ret", -22}} << "" << int(ConfigFailureKind::ShellRefused)
            << "The device's shell refused the command (return code -22: cfg: no such item)";
        // The rc decides the kind: 8 is reported as a missing shell, other errors such as 3 with
        // their number. The difference matters because a missing shell ends the value read without
        // a retry.
        QTest::newRow("no shell group") << QVariantMap{{"rc", 8}} << "" << int(ConfigFailureKind::NoShell)
                                        << "The device firmware has no shell over SMP";
        QTest::newRow("other error") << QVariantMap{{"rc", 3}} << "" << int(ConfigFailureKind::ErrorAnswer)
                                     << "The device answered with an error (rc=3)";
    }
    void shell_answers() {
        QFETCH(QVariantMap, map);
        QFETCH(QString, output);
        QFETCH(int, kind);
        QFETCH(QString, text);
        smp::RawResponse raw;
        // The answer is built straight from the map, so this checks the interpretation alone, with
        // no device or retries involved.
        raw.map = QCborMap::fromVariantMap(map);
        const ConfigAnswer answer = config_answer_from(smp::Response<smp::ShellExecResponse>(raw));
        QCOMPARE(answer.output, output);
        QCOMPARE(answer.failure.has_value(), kind >= 0);
        if (answer.failure) {
            QCOMPARE(int(answer.failure->kind), kind);
            QCOMPARE(answer.failure->text, text);
        }
    }

    void command_that_ends_without_an_answer_fails() {
        auto device = std::make_shared<FakeConfigDevice>();
        device->add("mode", 1, "uint8_t", 1, "5");
        // The command ends without any answer. The waiting read has to end with a failure of its
        // own then, or it would stay suspended for good.
        device->abandon_commands = true;
        QCOMPARE(run(read_config_value(&context, device, "mode")).failure,
                 QString("Device manager stopped before answering"));
    }

    void value_read_without_a_device_fails() {
        // The missing device is reported through the task like other failures, so callers need
        // just one way of handling them.
        QCOMPARE(run(read_config_value(&context, nullptr, "mode")).failure,
                 QString("Device manager worker is not set"));
    }
};

// Only an event loop is needed here, so the test runs without a GUI application.
QTEST_GUILESS_MAIN(TestConfigReader)
#include "test_config_reader.moc"
