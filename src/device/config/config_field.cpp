/*
 * Checks values against a setting's type and turns statistics group entries into the parts of a
 * ConfigField. validate() and allowed_values() test the enumeration first, then the integer types,
 * then "string", so a change to one usually needs the same change in the other. Integers are read
 * as a sign and an unsigned magnitude before a range is applied, which lets one path serve 8 to 64
 * bits. Enumerations are held by shared pointers, so a field keeps its own after KnownConfigTypes
 * is reset.
 */
#include "device/config/config_field.h"

#include <QSet>
#include <limits>

namespace {

bool has_control_character(const QString& text) {
    for (const QChar ch : text)
        if (ch.category() == QChar::Other_Control) return true;
    return false;
}

// Narrower than QChar::isDigit(), which also accepts digits of other scripts; for those,
// subtracting '0' in parse_integer() would give a wrong number.
bool is_ascii_digit(QChar ch) { return ch >= '0' && ch <= '9'; }

// A decimal integer as a sign and a magnitude: blanks around it, an optional sign, digits with
// single underscores between them. The magnitude is read in full; absent when it needs more
// than 64 bits, which is out of range of every type anyway.
struct ParsedInteger {
    bool negative = false;
    std::optional<quint64> magnitude;
};

// Bad syntax returns nullopt, while well-formed digits that are too large return a result without
// a magnitude. " +1_000 " reads as 1000; "1__0" and "1_" are refused.
std::optional<ParsedInteger> parse_integer(const QString& raw) {
    const QString text = raw.trimmed();
    qsizetype i = 0;
    ParsedInteger result;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) result.negative = text[i++] == '-';
    // Refuses "", "-", "- 5" and "_5", and guarantees that the loop below starts on a digit.
    if (i >= text.size() || !is_ascii_digit(text[i])) return std::nullopt;
    quint64 value = 0;
    bool overflow = false;
    for (; i < text.size(); ++i) {
        QChar ch = text[i];
        if (ch == '_') {
            // Only between two digits (the one before is guaranteed by the loop).
            if (i + 1 >= text.size() || !is_ascii_digit(text[i + 1])) return std::nullopt;
            continue;
        }
        if (!is_ascii_digit(ch)) return std::nullopt;
        const quint64 digit = quint64(ch.unicode() - '0');
        // Tests before multiplying, because quint64 would wrap silently. With value
        // 1844674407370955161, digit 5 still fits (the result is the maximum) and digit 6 does
        // not. The flag stays set while the scan goes on, so a bad character further along still
        // makes the text malformed.
        if (value > (std::numeric_limits<quint64>::max() - digit) / 10) overflow = true;
        else value = value * 10 + digit;
    }
    if (!overflow) result.magnitude = value;
    return result;
}

bool within_limits(const ParsedInteger& number, const IntLimits& limits) {
    if (!number.magnitude) return false;
    const quint64 magnitude = *number.magnitude;
    if (magnitude == 0) return true;  // -0 is 0
    if (!limits.is_signed) {
        if (number.negative) return false;
        // 64 bits is a case of its own because shifting a 64-bit number by 64 is undefined. For 8
        // bits this gives 256 - 1 = 255.
        const quint64 max = limits.bits == 64 ? std::numeric_limits<quint64>::max() : (quint64(1) << limits.bits) - 1;
        return magnitude <= max;
    }
    // The negative side reaches one further than the positive: for 8 bits this is 128, so -128 and
    // 127 pass while 128 fails. For 64 bits it is 2^63, which only the unsigned type can hold.
    const quint64 min_magnitude = quint64(1) << (limits.bits - 1);
    return number.negative ? magnitude <= min_magnitude : magnitude <= min_magnitude - 1;
}

bool is_cased(char32_t ch) { return QChar::isLower(ch) || QChar::isUpper(ch) || QChar::isTitleCase(ch); }

}  // namespace

// An entry is dropped when either its value or its name is taken, and a dropped entry reserves
// nothing: A=0, B=0, B=1 leaves A=0 and B=1.
ConfigEnum::ConfigEnum(QString name, const StatEntries& entries) : _name(std::move(name)) {
    QSet<qint64> values;
    QSet<QString> names;
    for (const auto& [member, value] : entries) {
        if (values.contains(value) || names.contains(member)) continue;
        values.insert(value);
        names.insert(member);
        _members << ConfigEnumMember{member, value};
    }
}

// The pointer leads into this object's own list, so it must not outlive the ConfigEnum. Null means
// no such member.
const ConfigEnumMember* ConfigEnum::find_by_name(const QString& name) const {
    for (const auto& m : _members)
        if (m.name == name) return &m;
    return nullptr;
}

const ConfigEnumMember* ConfigEnum::find_by_value(qint64 value) const {
    for (const auto& m : _members)
        if (m.value == value) return &m;
    return nullptr;
}

// Built on the first call and never changed afterwards, so the pointers find_int_type() hands out
// stay valid.
const QList<IntLimits>& INT_LIMITS() {
    static const QList<IntLimits> limits = [] {
        QList<IntLimits> list;
        for (const int bits : BIT_WIDTHS) {
            list << IntLimits{QStringLiteral("uint%1_t").arg(bits), false, bits};
            list << IntLimits{QStringLiteral("int%1_t").arg(bits), true, bits};
        }
        return list;
    }();
    return limits;
}

const IntLimits* find_int_type(const QString& type) {
    for (const auto& limits : INT_LIMITS())
        if (limits.type == type) return &limits;
    return nullptr;
}

bool ConfigField::validate(const QString& candidate) const {
    if (has_control_character(candidate)) return false;
    if (enumeration) {
        // The candidate must be the exact decimal text of a member's value: for value 1, "1"
        // passes but "01", "+1" and " 1" do not, although the integer types accept those forms.
        for (const auto& member : enumeration->members())
            if (candidate == QString::number(member.value)) return true;
        return false;
    }
    if (const IntLimits* limits = find_int_type(type)) {
        const auto number = parse_integer(candidate);
        return number && within_limits(*number, *limits);
    }
    // Counts code points, not UTF-16 units, so a character stored as a surrogate pair counts once.
    // Empty text passes for any length that is not negative.
    if (type == QLatin1String(TYPE_STRING)) return qint64(candidate.toUcs4().size()) <= length;
    return false;
}

QString ConfigField::allowed_values() const {
    if (error) return {};
    if (enumeration) {
        QStringList names;
        for (const auto& member : enumeration->members()) names << member.name;
        return names.join(QStringLiteral(", "));
    }
    if (const IntLimits* limits = find_int_type(type)) {
        if (!limits->is_signed) {
            const quint64 max =
                limits->bits == 64 ? std::numeric_limits<quint64>::max() : (quint64(1) << limits->bits) - 1;
            return QStringLiteral("0 to %1").arg(max);
        }
        // Kept unsigned because 2^63 does not fit in qint64; the minus sign comes from the text. 8
        // bits gives "-128 to 127".
        const quint64 magnitude = quint64(1) << (limits->bits - 1);
        return QStringLiteral("-%1 to %2").arg(magnitude).arg(magnitude - 1);
    }
    if (type == QLatin1String(TYPE_STRING))
        return length == 1 ? QStringLiteral("up to 1 character") : QStringLiteral("up to %1 characters").arg(length);
    return {};
}

KnownConfigTypes::KnownConfigTypes() { reset(); }

void KnownConfigTypes::reset() {
    _types.clear();
    // A null pointer marks a type that is known but has no enumeration, so contains() is true for
    // it.
    for (const auto& limits : INT_LIMITS()) _types.insert(limits.type, nullptr);
    _types.insert(QString::fromLatin1(TYPE_STRING), nullptr);
}

bool KnownConfigTypes::contains(const QString& type) const { return _types.contains(type); }

// Null also comes back for an unknown type; only contains() tells the two apart.
std::shared_ptr<const ConfigEnum> KnownConfigTypes::enumeration(const QString& type) const {
    return _types.value(type);
}

std::shared_ptr<const ConfigEnum> KnownConfigTypes::add_enum(const QString& type, const StatEntries& entries) {
    auto enumeration = std::make_shared<const ConfigEnum>(type, entries);
    _types.insert(type, enumeration);
    return enumeration;
}

// A letter is raised when the character before it has no case, so digits start a new word as
// blanks do: "wifi2g_on" becomes "Wifi2G On".
QString config_ui_name(const QString& name) {
    QString spaced = name;
    spaced.replace('_', ' ');
    QList<char32_t> out;
    bool previous_cased = false;
    for (const char32_t ch : spaced.toUcs4()) {
        const bool cased = is_cased(ch);
        if (cased) out << (previous_cased ? QChar::toLower(ch) : QChar::toTitleCase(ch));
        else out << ch;
        previous_cased = cased;
    }
    return QString::fromUcs4(out.constData(), out.size());
}

QString config_names_group() { return QStringLiteral("qvl_cfg_names"); }
QString config_length_group(qint64 id) { return QStringLiteral("qvl_cfg_itm_%1_len").arg(id); }
QString config_type_group(qint64 id) { return QStringLiteral("qvl_cfg_itm_%1_type").arg(id); }
QString config_type_definition_group(const QString& type) { return QStringLiteral("qvl_cfg_type_") + type; }

bool is_usable_config_name(const QString& name) {
    if (name.isEmpty()) return false;
    for (const QChar ch : name)
        if (ch.isSpace() || ch.category() == QChar::Other_Control || ch == '"' || ch == '\'') return false;
    return true;
}

QList<ConfigField> config_fields_from_names(const StatEntries& names) {
    QList<ConfigField> fields;
    for (const auto& [name, id] : names) {
        ConfigField field;
        field.id = id;
        field.name = name;
        fields << field;
    }
    return fields;
}

std::optional<qint64> config_length_from_group(const StatEntries& entries) {
    for (const auto& [name, value] : entries)
        if (name == QLatin1String("length")) return value;
    return std::nullopt;
}

QString config_type_from_group(const StatEntries& entries) {
    for (const auto& [name, value] : entries)
        if (value == 0) return name;
    return {};
}

QString missing_type_error(const QString& type, const QString& failure_text) {
    return QStringLiteral("Firmware missing type definition '%1' (%2)").arg(type, failure_text);
}

// Needs field.type to be set already, since the message quotes it.
void mark_missing_type(ConfigField& field, const QString& failure_text) {
    field.error = missing_type_error(field.type, failure_text);
    field.enumeration = nullptr;
    field.ui_name = config_ui_name(field.name);
}

QString config_read_command(const QString& name) { return QStringLiteral("cfg ") + name; }
// Nothing is quoted or escaped, so the name must have passed is_usable_config_name() and the value
// validate() beforehand.
QString config_write_command(const QString& name, const QString& value) {
    return QStringLiteral("cfg ") + name + ' ' + value;
}

// An exact comparison: an answer of blanks or a lone "\n" counts as a value.
bool is_empty_config_answer(const QString& answer) { return answer.isEmpty() || answer == QLatin1String("\r\n"); }
