// Configuration settings: validation by type, shown names, and the pure steps of reading the
// definitions from statistics groups.

#include "device/config/config_field.h"

#include <QtTest>

namespace {

// A setting as it stands once its type is known, with no enumeration and no error. The length
// matters for strings; the integer tests leave it at 0 and still expect valid values to pass.
ConfigField field_of_type(const QString& type, qint64 length = 0) {
    ConfigField f;
    f.name = "setting";
    f.type = type;
    f.length = length;
    return f;
}

}  // namespace

// The tests need no device: statistics groups are given as lists of name and number, and the
// device's answers as plain strings. A slot ending in _data supplies the rows for the slot named
// like it.
class TestConfigField : public QObject {
    Q_OBJECT

private slots:
    void integer_validation_data() {
        QTest::addColumn<QString>("type");
        QTest::addColumn<QString>("text");
        QTest::addColumn<bool>("valid");
        // The row's title is made from type and text, with line feeds and tabs spelled out to keep
        // it on one line. The text column keeps the real characters.
        const auto row = [](const char* type, const QString& text, bool valid) {
            QTest::addRow("%s %s", type, qPrintable(QString(text).replace("\n", "\\n").replace("\t", "\\t")))
                << QString(type) << text << valid;
        };
        row("uint8_t", "255", true);
        // Blanks around the number are accepted, though not between the sign and the digits, as "+
        // 5" below shows.
        row("uint8_t", " 255 ", true);
        row("uint8_t", "256", false);
        row("uint8_t", "-1", false);
        // The sign alone does not rule out an unsigned type; the value does, and -0 is 0.
        row("uint8_t", "-0", true);
        row("uint8_t", "+7", true);
        row("uint8_t", "0xff", false);
        row("uint8_t", "", false);
        row("uint8_t", "   ", false);
        row("uint8_t", "1.0", false);
        row("uint8_t", "1e2", false);
        row("uint8_t", "abc", false);
        row("uint8_t", "+", false);
        row("uint8_t", "+ 5", false);
        // The limit is on the value, not on the number of digits, so leading zeros must not count
        // as overflow.
        row("uint8_t", "0000000000000000000000000255", true);
        row("int8_t", "-128", true);
        row("int8_t", "-129", false);
        row("int8_t", "127", true);
        row("int8_t", "128", false);
        row("uint16_t", "65535", true);
        row("uint16_t", "65536", false);
        row("int16_t", "-32768", true);
        row("int16_t", "32768", false);
        row("uint32_t", "4294967295", true);
        row("uint32_t", "4294967296", false);
        row("int32_t", "-2147483648", true);
        row("int32_t", "2147483648", false);
        row("uint64_t", "18446744073709551615", true);
        row("uint64_t", "18446744073709551616", false);
        // Far beyond 64 bits. A conversion that wrapped around could land inside the range and
        // accept it, so overflow has to be noticed while the digits are read.
        row("uint64_t", "99999999999999999999999999999", false);
        row("uint64_t", "-1", false);
        row("int64_t", "-9223372036854775808", true);
        row("int64_t", "-9223372036854775809", false);
        row("int64_t", "9223372036854775807", true);
        row("int64_t", "9223372036854775808", false);
        // Underscores: one at a time, only between digits.
        row("uint32_t", "1_000_000", true);
        row("uint32_t", "1__000", false);
        row("uint32_t", "_1000", false);
        row("uint32_t", "1000_", false);
        row("uint32_t", "-_1", false);
        row("uint64_t", "18_446_744_073_709_551_615", true);
        row("uint64_t", "18_446_744_073_709_551_616", false);
        // Digits of other scripts would reach the device as they are: not accepted.
        row("uint8_t", QString::fromUtf8("\xd9\xa1\xd9\xa2"), false);
        // A control character would end the device's shell command early.
        row("uint8_t", "5\n", false);
        // A tab is refused although the blanks in " 255 " are not, so trimming general white space
        // before the check would let this row through.
        row("uint8_t", "\t5", false);
    }
    void integer_validation() {
        QFETCH(QString, type);
        QFETCH(QString, text);
        QFETCH(bool, valid);
        QCOMPARE(field_of_type(type).validate(text), valid);
    }

    void string_validation_data() {
        QTest::addColumn<qint64>("length");
        QTest::addColumn<QString>("text");
        QTest::addColumn<bool>("valid");
        QTest::newRow("four characters") << qint64(4) << "ab d" << true;
        QTest::newRow("blanks count") << qint64(4) << "    " << true;
        QTest::newRow("five characters") << qint64(4) << "abcde" << false;
        QTest::newRow("empty") << qint64(4) << "" << true;
        QTest::newRow("empty, length 0") << qint64(0) << "" << true;
        // Code points, not bytes and not UTF-16 units.
        QTest::newRow("accents") << qint64(4) << QString::fromUtf8("\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9") << true;
        // Two code points, but four UTF-16 units and eight bytes. QString::size() would give 4 and
        // refuse a text that fits the length of 2.
        QTest::newRow("beyond the basic plane")
            << qint64(2) << QString::fromUtf8("\xf0\x9f\x98\x80\xf0\x9f\x98\x80") << true;
        QTest::newRow("three beyond the basic plane")
            << qint64(2) << QString::fromUtf8("\xf0\x9f\x98\x80\xf0\x9f\x98\x80\xf0\x9f\x98\x80") << false;
        // Three characters are well within the length of 10, so it is the line break that makes
        // this invalid.
        QTest::newRow("line break") << qint64(10) << "a\nb" << false;
        // The value is sent as part of a shell command line. The carriage return would end that
        // line, and the rest would be read as a command of its own.
        QTest::newRow("carriage return") << qint64(10) << "a\rcfg x 1" << false;
    }
    void string_validation() {
        QFETCH(qint64, length);
        QFETCH(QString, text);
        QFETCH(bool, valid);
        QCOMPARE(field_of_type(TYPE_STRING, length).validate(text), valid);
    }

    void enum_validation_data() {
        QTest::addColumn<QString>("text");
        QTest::addColumn<bool>("valid");
        QTest::newRow("member value") << "1" << true;
        QTest::newRow("other member") << "0" << true;
        QTest::newRow("negative member") << "-3" << true;
        // The device is given the number, so the text to validate is the member's value, not its
        // name.
        QTest::newRow("member name") << "ON" << false;
        // This and the next two rows would pass as integers. For an enumeration the text has to
        // match the plain decimal form of a member's value.
        QTest::newRow("leading zero") << "01" << false;
        QTest::newRow("leading blank") << " 1" << false;
        QTest::newRow("sign") << "+1" << false;
        QTest::newRow("alias value") << "7" << true;
        QTest::newRow("not a member") << "2" << false;
        QTest::newRow("empty") << "" << false;
    }
    void enum_validation() {
        QFETCH(QString, text);
        QFETCH(bool, valid);
        KnownConfigTypes types;
        ConfigField f = field_of_type("onoff_t");
        // The members come from the enumeration attached to the field, since "onoff_t" itself is
        // not a type that validation knows.
        f.enumeration = types.add_enum("onoff_t", {{"OFF", 0}, {"ON", 1}, {"NEG", -3}, {"AUTO", 7}});
        QCOMPARE(f.validate(text), valid);
    }

    void other_types_are_invalid() {
        ConfigField missing = field_of_type("mode_t");
        mark_missing_type(missing, "SMP error 8");
        QVERIFY(!missing.validate("1"));
        QVERIFY(!missing.validate(""));
        // An empty type is what a field has before its type group has been read.
        QVERIFY(!field_of_type("").validate("1"));
        // Type names are compared with their case.
        QVERIFY(!field_of_type("UINT8_T").validate("1"));
    }

    // What each type takes in the user's words; the limits agree with validation at both ends.
    void allowed_values_data() {
        QTest::addColumn<QString>("type");
        QTest::addColumn<qint64>("length");
        QTest::addColumn<QString>("allowed");
        QTest::newRow("uint8_t") << "uint8_t" << qint64(1) << "0 to 255";
        QTest::newRow("int8_t") << "int8_t" << qint64(1) << "-128 to 127";
        QTest::newRow("uint64_t") << "uint64_t" << qint64(8) << "0 to 18446744073709551615";
        QTest::newRow("int64_t") << "int64_t" << qint64(8) << "-9223372036854775808 to 9223372036854775807";
        QTest::newRow("string") << "string" << qint64(8) << "up to 8 characters";
        QTest::newRow("string of one") << "string" << qint64(1) << "up to 1 character";
        QTest::newRow("undefined type") << "level_t" << qint64(1) << "";
    }
    void allowed_values() {
        QFETCH(QString, type);
        QFETCH(qint64, length);
        QFETCH(QString, allowed);
        const ConfigField field = field_of_type(type, length);
        QCOMPARE(field.allowed_values(), allowed);
        // The guard keeps strings out: "up to 8 characters" also contains " to " and would be
        // split into "up" and "8 characters". For "int8_t" the ends are -128 and 127, and both
        // must validate.
        if (find_int_type(type)) {
            const QStringList ends = allowed.split(" to ");
            QVERIFY(field.validate(ends.first()));
            QVERIFY(field.validate(ends.last()));
        }
    }

    void enum_allowed_values_are_its_names() {
        ConfigField field = field_of_type("mode_t");
        field.enumeration = std::make_shared<const ConfigEnum>("mode_t", StatEntries{{"OFF", 0}, {"ON", 1}, {"AN", 1}});
        QCOMPARE(field.allowed_values(), "OFF, ON");  // an alias is no member
        // An error outweighs the enumeration: the members are still attached, yet no values are
        // offered.
        field.error = "Firmware missing type definition 'mode_t' ()";
        QCOMPARE(field.allowed_values(), "");
    }

    void ui_names_data() {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("ui_name");
        // A letter is made upper case when no letter stands before it and lower case otherwise,
        // and an underscore becomes a blank. Digits and apostrophes therefore start a new word
        // too, which gives "Ble2Dbm" and "It'S".
        QTest::newRow("mixed case") << "gps_fix_TIMEOUT"
                                    << "Gps Fix Timeout";
        QTest::newRow("digit inside") << "ble2dbm_level"
                                      << "Ble2Dbm Level";
        QTest::newRow("leading digit") << "2nd_try"
                                       << "2Nd Try";
        QTest::newRow("apostrophe") << "it's_on"
                                    << "It'S On";
        // Underscores are replaced one for one, so two of them leave two blanks.
        QTest::newRow("double underscore") << "a__b"
                                           << "A  B";
        // The first letter goes from U+00E9 to U+00C9, so the case change has to cover more than
        // ASCII.
        QTest::newRow("accented") << QString::fromUtf8("\xc3\xa9t\xc3\xa9_MODE")
                                  << QString::fromUtf8("\xc3\x89t\xc3\xa9 Mode");
        QTest::newRow("empty") << ""
                               << "";
    }
    void ui_names() {
        QFETCH(QString, name);
        QFETCH(QString, ui_name);
        QCOMPARE(config_ui_name(name), ui_name);
    }

    void names_group_gives_bare_fields_in_order() {
        // Each entry's name becomes the field's name and its number the id, which is later used to
        // build the names of the field's length and type groups.
        const QList<ConfigField> fields = config_fields_from_names({{"mode", 3}, {"label", 7}});
        QCOMPARE(fields.size(), 2);
        QCOMPARE(fields[0].name, "mode");
        QCOMPARE(fields[0].id, 3);
        QCOMPARE(fields[1].name, "label");
        QCOMPARE(fields[1].id, 7);
        // The names group says nothing about the rest, so it stays unset, ui_name included, until
        // the later steps fill it in.
        for (const ConfigField& f : fields) {
            QCOMPARE(f.table_index, 0);
            QCOMPARE(f.ui_name, "");
            QCOMPARE(f.length, 0);
            QCOMPARE(f.type, "");
            QCOMPARE(f.value, "");
            QVERIFY(!f.enumeration && !f.error);
        }
        QCOMPARE(config_length_group(3), "qvl_cfg_itm_3_len");
        QCOMPARE(config_type_group(7), "qvl_cfg_itm_7_type");
        QCOMPARE(config_names_group(), "qvl_cfg_names");
    }

    void length_and_type_groups() {
        QCOMPARE(config_length_from_group({{"length", 32}}), 32);
        QCOMPARE(config_length_from_group({{"len", 32}}), std::nullopt);
        QCOMPARE(config_length_from_group({}), std::nullopt);
        // The type is the name of the entry whose number is 0, wherever it stands. Here that is
        // the second one.
        QCOMPARE(config_type_from_group({{"uint16_t", 1}, {"string", 0}}), "string");
        // With two zeros the first entry wins.
        QCOMPARE(config_type_from_group({{"mode_t", 0}, {"string", 0}}), "mode_t");
        // Without a zero the type is empty, which is not an error at this step.
        QCOMPARE(config_type_from_group({{"uint16_t", 1}, {"string", 2}}), "");
        // An empty type names the bare prefix, which the device answers with an error.
        QCOMPARE(config_type_definition_group(""), "qvl_cfg_type_");
        QCOMPARE(config_type_definition_group("mode_t"), "qvl_cfg_type_mode_t");
    }

    void known_types() {
        KnownConfigTypes types;
        for (const char* t :
             {"uint8_t", "int8_t", "uint16_t", "int16_t", "uint32_t", "int32_t", "uint64_t", "int64_t", "string"}) {
            // The integer types and "string" are known from the start and need no definition from
            // the device, so they have no enumeration either.
            QVERIFY2(types.contains(t), t);
            QVERIFY(!types.enumeration(t));
        }
        QVERIFY(!types.contains("mode_t"));
        QVERIFY(!types.contains(""));

        // One read of a type serves every setting of it: the same members, shared.
        const auto mode = types.add_enum("mode_t", {{"IDLE", 0}, {"RUN", 1}, {"GO", 1}, {"STOP", 2}});
        QVERIFY(types.contains("mode_t"));
        QCOMPARE(types.enumeration("mode_t"), mode);
        QCOMPARE(mode->name(), "mode_t");
        QStringList names;
        for (const auto& m : mode->members()) names << QStringLiteral("%1=%2").arg(m.name).arg(m.value);
        QCOMPARE(names, QStringList({"IDLE=0", "RUN=1", "STOP=2"}));
        QVERIFY(mode->find_by_name("RUN"));
        QVERIFY(!mode->find_by_name("GO"));  // an alias is not accepted by name either
        QVERIFY(!mode->find_by_name("run"));
        QCOMPARE(mode->find_by_value(2)->name, "STOP");

        // Forgets the enumerations that were read but keeps the built-in types, so the definitions
        // have to be added again afterwards.
        types.reset();
        QVERIFY(!types.contains("mode_t"));
        QVERIFY(types.contains("uint8_t"));
    }

    void missing_type_marks_the_field() {
        ConfigField f = config_fields_from_names({{"gps_MODE", 4}}).first();
        f.type = "gps_mode_t";
        // Besides the error, this fills in ui_name, so a setting whose type could not be read
        // still has a name to show. The enumeration stays empty.
        mark_missing_type(f, "SMP error 2");
        QCOMPARE(f.error, QString("Firmware missing type definition 'gps_mode_t' (SMP error 2)"));
        QCOMPARE(f.ui_name, "Gps Mode");
        QVERIFY(!f.enumeration);
    }

    void shell_commands_and_answers() {
        QCOMPARE(config_read_command("gps_mode"), "cfg gps_mode");
        // The value follows the name after one blank, without quotes, so blanks inside it go out
        // as they are.
        QCOMPARE(config_write_command("label", "a b"), "cfg label a b");
        QVERIFY(is_empty_config_answer(""));
        QVERIFY(is_empty_config_answer("\r\n"));
        // Empty means no text at all or exactly one line break. A second line break or a single
        // blank already counts as an answer, so trimming before the comparison would be wrong.
        QVERIFY(!is_empty_config_answer("\r\n\r\n"));
        QVERIFY(!is_empty_config_answer("0\r\n"));
        QVERIFY(!is_empty_config_answer(" "));
    }
};

// A QCoreApplication is enough for these checks, so they run without a display.
QTEST_GUILESS_MAIN(TestConfigField)
#include "test_config_field.moc"
