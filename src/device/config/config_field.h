#pragma once
// One device configuration setting with the description the device gives, the type vocabulary
// with its validation rules, and the pure steps of reading the descriptions: each takes what a
// statistics group read or a shell command returned, so the asynchronous device reads stay thin.
//
// A definition read, per setting of config_fields_from_names(names group):
//   length = config_length_from_group(config_length_group(id) group)   absent: the read fails
//   type   = config_type_from_group(config_type_group(id) group)
//   type not known: read config_type_definition_group(type); on failure mark_missing_type(field, e)
//                   and go on with the next setting, else enumeration = known.add_enum(type, group)
//   type known: enumeration = known.enumeration(type)
//   ui_name = config_ui_name(name)

#include <QHash>
#include <QList>
#include <QPair>
#include <QString>
#include <QStringList>
#include <chrono>
#include <memory>
#include <optional>

// A statistics group's entries in the device's order: entry name -> value.
using StatEntries = QList<QPair<QString, qint64>>;

struct ConfigEnumMember {
    QString name;
    qint64 value = 0;
};

// A named enumerated type. A later entry with an already used value is an alias of the first:
// it is neither listed nor accepted.
class ConfigEnum {
public:
    ConfigEnum(QString name, const StatEntries& entries);

    const QString& name() const { return _name; }
    const QList<ConfigEnumMember>& members() const { return _members; }
    const ConfigEnumMember* find_by_name(const QString& name) const;
    const ConfigEnumMember* find_by_value(qint64 value) const;

private:
    QString _name;
    QList<ConfigEnumMember> _members;
};

inline constexpr int BIT_WIDTHS[] = {8, 16, 32, 64};
inline constexpr const char* TYPE_STRING = "string";

struct IntLimits {
    QString type;
    bool is_signed;
    int bits;
};
// "uint8_t", "int8_t", "uint16_t", ... "int64_t", in that order.
const QList<IntLimits>& INT_LIMITS();
const IntLimits* find_int_type(const QString& type);

struct ConfigField {
    qint64 id = 0;
    int table_index = 0;
    QString name;
    QString ui_name;
    qint64 length = 0;
    QString type;
    QString value;
    // Whether `value` is what the device last reported. False until a read succeeds, and again
    // after a write whose read-back failed (the device may then hold either value); an export
    // leaves such a setting out rather than write a value nobody read.
    bool value_read = false;
    std::shared_ptr<const ConfigEnum> enumeration;  // the setting's enumerated type, if any
    std::optional<QString> error;                   // set when the type definition is missing

    // Whether `value` may be sent as this setting's value. Text holding a control character is
    // never valid: it would break the device's one-line shell command.
    bool validate(const QString& value) const;
    // What validate() accepts, in the user's words: "0 to 255", "up to 8 characters", the
    // enumeration's member names ("OFF, PERIODIC, MOTION"); "" for a type without definition.
    QString allowed_values() const;
};

// The types known during a definition read: the integer types and "string" (no enumeration),
// then each enumerated type as it is read.
class KnownConfigTypes {
public:
    KnownConfigTypes();
    void reset();  // back to the integer types and "string"
    bool contains(const QString& type) const;
    // The enumerated type read for `type`, or null for the integer types and "string".
    std::shared_ptr<const ConfigEnum> enumeration(const QString& type) const;
    // Builds the enumerated type from its group's entries and records it.
    std::shared_ptr<const ConfigEnum> add_enum(const QString& type, const StatEntries& entries);

private:
    QHash<QString, std::shared_ptr<const ConfigEnum>> _types;
};

// The shown name: "_" to blanks, then title case (gps_fix_TIMEOUT -> Gps Fix Timeout).
QString config_ui_name(const QString& name);

// Group names.
QString config_names_group();                               // "qvl_cfg_names"
QString config_length_group(qint64 id);                     // "qvl_cfg_itm_{id}_len"
QString config_type_group(qint64 id);                       // "qvl_cfg_itm_{id}_type"
QString config_type_definition_group(const QString& type);  // "qvl_cfg_type_{type}"

// Whether a name the device lists can go into a "cfg" command line: not empty, and without
// white space, control characters or quotes (a CR or LF would start a second command).
bool is_usable_config_name(const QString& name);
// Bare fields from the names group, in its order.
QList<ConfigField> config_fields_from_names(const StatEntries& names);
// The length group's entry "length"; absent when the group lacks it (the read then fails).
std::optional<qint64> config_length_from_group(const StatEntries& entries);
// The name of the first entry whose value is 0; "" when none is.
QString config_type_from_group(const StatEntries& entries);
// Marks a setting whose type definition could not be read: sets `error` and `ui_name`.
void mark_missing_type(ConfigField& field, const QString& failure_text);
QString missing_type_error(const QString& type, const QString& failure_text);

// Shell commands and answers.
inline constexpr std::chrono::seconds CONFIG_COMMAND_TIMEOUT{8};
inline constexpr int CONFIG_READ_ATTEMPTS = 3;
inline constexpr std::chrono::seconds CONFIG_READ_RETRY_PAUSE{1};
QString config_read_command(const QString& name);                         // "cfg {name}"
QString config_write_command(const QString& name, const QString& value);  // "cfg {name} {value}"
// A read answer that carries no value ("" or "\r\n"): try again.
bool is_empty_config_answer(const QString& answer);
