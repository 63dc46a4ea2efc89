/*
 * Reads setting definitions and values from a tracker, and writes values, as coroutines that send
 * one request at a time. A definition read takes the names group first, then each setting's length
 * and type, and a type's own group only while that type is unknown. Values go through "cfg" shell
 * commands, with retries for reads only. The device is passed as a shared pointer so that it stays
 * alive across the waits.
 */
#include "device/config/config_reader.h"

#include "support/clock.h"
#include "support/logging.h"

namespace {
const tw::Logger logger(QStringLiteral("ConfigTab"));

// The name as a log line can hold it: control characters written as \xNN.
QString visible(const QString& text) {
    QString out;
    for (const QChar ch : text) {
        // Two hex digits are enough, since control characters end at 0x9f; a line feed becomes
        // \x0a.
        if (ch.category() == QChar::Other_Control)
            out += QStringLiteral("\\x%1").arg(ch.unicode(), 2, 16, QLatin1Char('0'));
        else out += ch;
    }
    return out;
}

}  // namespace

// The context must not be null, or the caller never resumes.
QCoro::Task<> pause_on(QObject* context, tw::Seconds wait) {
    const QPointer<QObject> alive(context);
    co_await tw::clock().async_sleep(wait);
    // The context was destroyed during the wait. Suspending for good, rather than returning or
    // throwing, keeps the caller's remaining code from running and touching it.
    if (!alive) co_await std::suspend_always{};
}

QCoro::Task<QList<ConfigField>> read_config_ids_and_names(QObject* context, std::shared_ptr<ConfigDevice> device) {
    StatEntries names = co_await await_on(context, device->get_stat_group_data(config_names_group()));
    // Filtered before the fields are built, so the counts and the progress total cover usable
    // settings only.
    names.removeIf([](const auto& entry) {
        if (is_usable_config_name(entry.first)) return false;
        logger.warning(QStringLiteral("Left out setting %1: a name with white space, a control character or a "
                                      "quote cannot be sent in a command")
                           .arg(tw::logging::repr(visible(entry.first))));
        return true;
    });
    QList<ConfigField> fields = config_fields_from_names(names);
    logger.info(QStringLiteral("Retrieved %1 config IDs and names").arg(fields.size()));
    co_return fields;
}

// A failure on the names, a length or a type group ends the whole read with an exception; a failed
// type definition costs only the setting that needed it.
QCoro::Task<ConfigDefinitions> read_config_definitions(QObject* context, std::shared_ptr<ConfigDevice> device,
                                                       DefinitionProgress progress) {
    logger.info(QStringLiteral("Populating config definitions"));
    ConfigDefinitions result;
    result.fields = co_await read_config_ids_and_names(context, device);
    const int total = int(result.fields.size());
    for (int index = 0; index < total; ++index) {
        // This reference is held across the waits below, so result.fields must not grow or shrink
        // inside the loop.
        ConfigField& field = result.fields[index];
        // Called before the setting is read, with an index from 0. The shown name is worked out
        // here because field.ui_name is still empty.
        if (progress) progress(index, total, config_ui_name(field.name));
        const QString length_group = config_length_group(field.id);
        logger.debug(QStringLiteral("Reading %1").arg(length_group));
        const auto length =
            config_length_from_group(co_await await_on(context, device->get_stat_group_data(length_group)));
        if (!length) throw ConfigError(QStringLiteral("Group %1 has no entry 'length'").arg(length_group));
        field.length = *length;

        const QString type_group = config_type_group(field.id);
        logger.debug(QStringLiteral("Reading %1").arg(type_group));
        field.type = config_type_from_group(co_await await_on(context, device->get_stat_group_data(type_group)));

        if (!result.known_types.contains(field.type)) {
            const QString definition_group = config_type_definition_group(field.type);
            logger.debug(QStringLiteral("Reading %1").arg(definition_group));
            // Stays absent only when the read failed. A group that was read but is empty still
            // becomes an enumeration, one without members that accepts no value.
            std::optional<StatEntries> members;
            QString failure;
            try {
                members = co_await await_on(context, device->get_stat_group_data(definition_group));
            } catch (const std::exception& e) {
                failure = QString::fromUtf8(e.what());
                logger.exception(QStringLiteral("Failed to fetch enum group %1").arg(definition_group), e);
            }
            if (!members) {
                // Not entered as known: a later setting of this type tries the read again.
                mark_missing_type(field, failure);
                continue;
            }
            field.enumeration = result.known_types.add_enum(field.type, *members);
        } else {
            field.enumeration = result.known_types.enumeration(field.type);
        }
        field.ui_name = config_ui_name(field.name);
        logger.debug(QStringLiteral("Config %1: id=%2 length=%3 type=%4")
                         .arg(field.name)
                         .arg(field.id)
                         .arg(field.length)
                         .arg(field.type));
    }
    logger.info(QStringLiteral("Finished populating %1 config definitions").arg(result.fields.size()));
    co_return result;
}

// The name is taken by value because the coroutine may still need it after the caller's string is
// gone. An exception from the awaited future is not caught, so it ends the read without another
// try.
QCoro::Task<QString> read_config_value(QObject* context, std::shared_ptr<ConfigDevice> device, QString name) {
    if (!device) throw ConfigError(QStringLiteral("Device manager worker is not set"));
    ConfigFailure last;
    for (int attempt = 1; attempt <= CONFIG_READ_ATTEMPTS; ++attempt) {
        const ConfigAnswer answer =
            co_await await_on(context, device->shell_command(config_read_command(name), CONFIG_COMMAND_TIMEOUT));
        if (!answer.failure && !is_empty_config_answer(answer.output)) co_return answer.output;
        // Kept beyond the loop, because the final error reports the last attempt's cause and kind.
        last = answer.failure.value_or(
            ConfigFailure{ConfigFailureKind::EmptyAnswer, QStringLiteral("The device answered with an empty value")});
        logger.debug(QStringLiteral("No value for %1 (attempt %2/%3): %4")
                         .arg(name)
                         .arg(attempt)
                         .arg(CONFIG_READ_ATTEMPTS)
                         .arg(last.text));
        if (!worth_retrying(last.kind)) throw ConfigError(last);
        // Also runs after the last attempt, so three timeouts take about 3 x (8 + 1) = 27 seconds
        // before the error.
        co_await pause_on(context, CONFIG_READ_RETRY_PAUSE);
    }
    throw ConfigError(QStringLiteral("%1 (%2 tries)").arg(last.text).arg(CONFIG_READ_ATTEMPTS), last.kind);
}

// Finishing normally does not mean the value was stored: a refusal or timeout that arrives as a
// ConfigAnswer ends here the same way. Name and value are sent unchecked, so the caller validates
// them first and reads the setting back afterwards.
QCoro::Task<> write_config_value(QObject* context, std::shared_ptr<ConfigDevice> device, QString name, QString value) {
    if (!device) throw ConfigError(QStringLiteral("Device manager worker is not set"));
    // The answer is not looked at: the read-back tells the outcome.
    co_await await_on(context, device->shell_command(config_write_command(name, value), CONFIG_COMMAND_TIMEOUT));
}
