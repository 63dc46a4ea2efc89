// The configuration file reader and the value validation against hostile .conf files:
// no value that validates holds a control character, no usable name or valid value can
// break the one-line "cfg" command, a key never holds an "=", and whatever export writes
// reads back exactly (and a value never read is never written).

#include "device/config/config_field.h"
#include "device/config/config_file.h"
#include "fuzz_support.h"

#include <QString>
#include <fuzzer/FuzzedDataProvider.h>
#include <memory>

namespace {

// True for any UTF-16 unit in U+0000 to U+001F or U+007F to U+009F, so tab, line feed and DEL
// count, while a space (0x20) does not.
bool has_control(const QString& text) {
    for (const QChar ch : text) {
        const char16_t u = ch.unicode();
        if (u < 0x20 || (u >= 0x7f && u <= 0x9f)) return true;
    }
    return false;
}

// Builds the list on the first call and reuses it for every later input. The placeholder names
// don't matter, since check_value takes the name to test separately.
const QList<ConfigField>& fields() {
    static const QList<ConfigField> all = [] {
        QList<ConfigField> out;
        auto add = [&](const QString& type, qint64 length) {
            ConfigField f;
            f.name = QStringLiteral("x");
            f.type = type;
            f.length = length;
            out << f;
        };
        // One string field with room for 1048576 and one with 8, so the same value meets both a
        // generous and a tight length limit.
        add(QStringLiteral("string"), 1 << 20);
        add(QStringLiteral("string"), 8);
        for (const auto& limits : INT_LIMITS()) add(limits.type, 8);
        ConfigField e;
        e.type = QStringLiteral("mode_t");
        e.enumeration = std::make_shared<const ConfigEnum>(
            e.type, StatEntries{{QStringLiteral("OFF"), 0}, {QStringLiteral("ON"), 1}, {QStringLiteral("LOW"), -7}});
        out << e;
        return out;
    }();
    return all;
}

// A value is held to the checks only for the field types that accept it; one that every field
// rejects passes through unchecked.
void check_value(const QString& name, const QString& value) {
    for (const ConfigField& field : fields()) {
        if (!field.validate(value)) continue;
        FUZZ_CHECK(!has_control(value));
        if (is_usable_config_name(name)) {
            const QString command = config_write_command(name, value);
            FUZZ_CHECK(!command.contains(QLatin1Char('\n')) && !command.contains(QLatin1Char('\r')));
            // Section 1 is the text between the first and second space, so a name holding a space
            // would come back cut: "a b" would give "a".
            FUZZ_CHECK(command.section(QLatin1Char(' '), 1, 1) == name);
        }
    }
}

void check_export(const QString& name, const QString& value) {
    ConfigField field;
    field.name = name;
    field.ui_name = QStringLiteral("item");
    field.value = value;
    FUZZ_CHECK(config_export({field}).unread == QStringList{field.ui_name});  // never read: never written
    field.value_read = true;
    const ConfigExport result = config_export({field});
    FUZZ_CHECK(result.skipped.isEmpty() && result.unread.isEmpty());
    if (!result.unwritable.isEmpty()) {
        FUZZ_CHECK(result.text.isEmpty());
        return;
    }
    const QStringList lines = split_config_lines(QString::fromUtf8(result.text));
    FUZZ_CHECK(lines.size() == 1);
    const auto entry = parse_config_line(lines.first());
    FUZZ_CHECK(entry && entry->problem.isEmpty());
    FUZZ_CHECK(entry->key == name && entry->value == value);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzedDataProvider fdp(data, size);
    // A name and a value as a device could report them, then the rest as a file.
    const QString name = QString::fromStdString(fdp.ConsumeRandomLengthString(40));
    const QString value = QString::fromStdString(fdp.ConsumeRandomLengthString(200));
    if (is_usable_config_name(name)) {
        for (const QChar ch : name) FUZZ_CHECK(!ch.isSpace() && ch != QLatin1Char('"') && ch != QLatin1Char('\''));
        FUZZ_CHECK(!has_control(name));
    }
    check_value(name, value);
    if (!name.isEmpty()) check_export(name, value);

    const std::string rest = fdp.ConsumeRemainingBytesAsString();
    const QString text = QString::fromUtf8(rest.data(), qsizetype(rest.size()));
    for (const QString& line : split_config_lines(text)) {
        FUZZ_CHECK(!line.contains(QLatin1Char('\n')) && !line.contains(QLatin1Char('\r')));
        const auto entry = parse_config_line(line);
        if (!entry) continue;
        // The key ends at the line's first "=": whatever follows belongs to the value.
        FUZZ_CHECK(!entry->key.contains(QLatin1Char('=')));
        FUZZ_CHECK(line.trimmed().startsWith(entry->key));
        if (entry->problem.isEmpty()) check_value(entry->key, entry->value);
    }
    return 0;
}
