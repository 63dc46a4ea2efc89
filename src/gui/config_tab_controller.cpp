// ConfigTabController: refresh, the rows, Set, flashing and clearing. The configuration file
// members are in config_tab_controller_file.cpp.
#include "gui/config_tab_controller.h"

#include "device/config/worker_config_device.h"
#include "device/workers/device_mgr_worker.h"
#include "gui/common_dialogs.h"
#include "support/logging.h"

#include <QFileDialog>
#include <QTimer>

namespace {

const tw::Logger logger(QStringLiteral("ConfigTab"));

// The default choosers, used until set_file_choosers() replaces them. Both return an empty string
// when the dialog is cancelled.
QString open_dialog(QWidget* parent, const QString& title, const QString& start, const QString& filter) {
    return QFileDialog::getOpenFileName(parent, title, start, filter);
}

QString save_dialog(QWidget* parent, const QString& title, const QString& proposed, const QString& filter) {
    return QFileDialog::getSaveFileName(parent, title, proposed, filter);
}

// Keeps the kind when the exception is a ConfigError and files everything else under Other. The
// kind matters later: it selects the advice shown and decides whether refresh_config() goes on
// asking the device.
ConfigFailure failure_of(const std::exception& e) {
    if (const auto* config = dynamic_cast<const ConfigError*>(&e))
        return {.kind = config->kind(), .text = QString::fromUtf8(e.what())};
    return {.kind = ConfigFailureKind::Other, .text = QString::fromUtf8(e.what())};
}

}  // namespace

ConfigTabController::ConfigTabController(QObject* parent)
    : QObject(parent), _choose_save_path(save_dialog), _choose_open_path(open_dialog) {}

ConfigTabController::~ConfigTabController() = default;

// A null worker also drops the device, after which refresh_config() clears the table and
// set_config_value() does nothing but log. Operations already running hold their own reference to
// the earlier device.
void ConfigTabController::set_device_mgr_worker(DeviceManagerWorker* worker) {
    _device_mgr_worker = worker;
    set_config_device(worker ? std::make_shared<WorkerConfigDevice>(worker) : nullptr);
}

DeviceManagerWorker* ConfigTabController::device_mgr_worker() const {
    return static_cast<DeviceManagerWorker*>(_device_mgr_worker.data());
}

void ConfigTabController::set_config_device(std::shared_ptr<ConfigDevice> device) { _device = std::move(device); }

void ConfigTabController::set_file_choosers(FileChooser save, FileChooser open) {
    _choose_save_path = std::move(save);
    _choose_open_path = std::move(open);
}

// ---- What the technician typed -----------------------------------------------------------------

void ConfigTabController::set_new_text(int row, const QString& text) {
    // Unchanged text is dropped before row_changed is emitted, so a listener that writes the same
    // text back does not start another round.
    if (!_has_row(row) || _model.rows.at(row).new_text == text) return;
    _change_row(row, [&](ConfigRow& r) { r.new_text = text; });
}

void ConfigTabController::set_choice(int row, int choice) {
    if (!_has_row(row) || _model.rows.at(row).choice == choice) return;
    // -1 stands for no choice. With three choices the valid indexes are 0 to 2, so 3 is stored as
    // -1 and _get_new_value() can index the list without a further check.
    if (choice < -1 || choice >= _model.rows.at(row).choices.size()) choice = -1;
    _change_row(row, [&](ConfigRow& r) { r.choice = choice; });
}

// ---- Device reads ------------------------------------------------------------------------------

QCoro::Task<ConfigDefinitions> ConfigTabController::_populate_config_definitions() {
    co_return co_await read_config_definitions(this, _device, [this](int done, int total, const QString& name) {
        // `done` counts from zero and names the item about to be read: with 8 settings the first
        // call shows "1 of 8" while the bar is still at 0.
        _read_progress(QStringLiteral("Reading the description of %1 (%2 of %3)").arg(name).arg(done + 1).arg(total),
                       done, total);
    });
}

// The bar covers both passes: the descriptions first, then the values.
void ConfigTabController::_read_progress(const QString& label, int current, int total) {
    // `total` is the size of one pass. With 8 settings the range is 0 to 16: the descriptions
    // report 0 to 7, and the value of row 0 starts at 8 + 0 = 8. The last value reports 15, since
    // the position is sent before the read.
    emit config_read_progress(label, 0, 2 * total, current);
}

// ---- Refresh -----------------------------------------------------------------------------------

QCoro::Task<> ConfigTabController::refresh_config() {
    // Keeps the device alive across the waits below, even if set_config_device() replaces it
    // meanwhile.
    const std::shared_ptr<ConfigDevice> device = _device;
    if (!device) {
        logger.error(QStringLiteral("device_mgr_worker not set"));
        _clear_table_and_data();
        co_return;
    }
    // Each early exit empties the table first, so values of an earlier read do not stay on screen
    // beside the message.
    if (!device->device_connected()) {
        _clear_table_and_data();
        emit info_message(QStringLiteral("Device not connected. Please connect to a device first"));
        co_return;
    }
    if (!device->configuration_enabled()) {
        _clear_table_and_data();
        emit info_message(
            QStringLiteral("The current firmware version does not support configuration. Update the "
                           "device firmware, then try again."));
        co_return;
    }
    emit config_progress(QStringLiteral("Reading configuration"));

    // Stays empty when the read throws; that, not the text of the failure, is what marks the
    // failure below.
    std::optional<ConfigDefinitions> definitions;
    QString definitions_failure;
    try {
        definitions = co_await _populate_config_definitions();
    } catch (const std::exception& e) {
        logger.exception(QStringLiteral("Failed to populate config definitions"), e);
        definitions_failure = QString::fromUtf8(e.what());
    }
    if (!definitions) {
        // The rows on screen may no longer match the device; nothing half-read is kept.
        _clear_table_and_data();
        emit error_with_cause(QStringLiteral("Something went wrong, please try again"),
                              QStringLiteral("The settings' descriptions could not be read: %1\n%2")
                                  .arg(definitions_failure, config_failure_advice(ConfigFailureKind::Other)),
                              QStringLiteral("Failed to populate config definitions: ") + definitions_failure);
        co_return;
    }
    _config_fields = std::move(definitions->fields);
    _known_types = std::move(definitions->known_types);
    _populate_rows();

    // Must be taken after _populate_rows(), which raises the counter itself. Taken earlier, the
    // first check would already see a change and stop the read.
    const quint64 generation = _table_generation;
    // To be asked after each wait and after signals whose slots may clear or rebuild the table.
    // Once it returns true, `row` may point to another setting or to none, so the read ends
    // without a completion signal.
    const auto table_changed = [this, generation] {
        if (generation == _table_generation) return false;
        logger.info(QStringLiteral("Configuration table changed during the read; stopping it"));
        return true;
    };
    const int total = int(_config_fields.size());
    QStringList unavailable;
    QList<ConfigReadFailure> failures;
    std::optional<ConfigFailure> hopeless;  // a failure that every further read would meet too
    int attempted = 0;
    for (int row = 0; row < total; ++row) {
        const ConfigField field = _config_fields.at(row);  // a copy: the list may change while waiting
        _read_progress(QStringLiteral("Reading %1 (%2 of %3)").arg(field.ui_name).arg(row + 1).arg(total), total + row,
                       total);
        // A setting without a usable description is shown as unavailable and not asked for. It is
        // not counted in `attempted`, so it does not count as a failed read either.
        if (field.error) {
            logger.warning(QStringLiteral("Skipping value read for %1: %2").arg(field.ui_name, *field.error));
            _set_current_value(row, QStringLiteral("Unavailable"), CellTone::Problem, *field.error);
            unavailable << field.ui_name;
            continue;
        }
        std::optional<QString> value;
        ConfigFailure failure;
        // Rows passed over because of `hopeless` count as attempted and failed. With 8 readable
        // settings and such a failure on the third, rows three to eight all show "Error" and the
        // report says 2 of 8 were read.
        ++attempted;
        if (hopeless) {
            failure = *hopeless;
        } else {
            try {
                value = (co_await read_config_value(this, device, field.name)).trimmed();
            } catch (const std::exception& e) {
                failure = failure_of(e);
            }
            // Placed after the handler so that it covers a failed read as well as a successful
            // one, before `row` is used as an index again.
            if (table_changed()) co_return;
        }
        // Tests whether a read succeeded, not whether it returned text: an empty value from the
        // device is a valid result.
        if (value) {
            _config_fields[row].value = *value;
            _config_fields[row].value_read = true;
            _set_current_value(row, *value);
            emit config_value_read(field.ui_name, *value);
        } else {
            logger.error(QStringLiteral("Failed to read config value %1: %2").arg(field.ui_name, failure.text));
            _set_current_value(row, QStringLiteral("Error"), CellTone::Problem, failure.text);
            failures << ConfigReadFailure{field.ui_name, failure};
            if (!worth_retrying(failure.kind)) hopeless = failure;
        }
        // The signals emitted for this row run their slots at once, and one of them may have
        // changed the table.
        if (table_changed()) co_return;
    }
    if (!unavailable.isEmpty()) {
        emit info_message(QStringLiteral("Some configuration items are unavailable due to missing firmware type "
                                         "definitions and have been skipped: ") +
                          unavailable.join(QStringLiteral(", ")));
        if (table_changed()) co_return;
    }
    // Set after the last row even when some reads failed, so a partly read configuration can still
    // be exported.
    _model.columns_final = true;
    _model.export_enabled = true;
    emit controls_changed();
    // One report for the whole read: a box per failed setting would be one box per row.
    if (failures.isEmpty()) {
        emit config_complete(QStringLiteral("Completed reading current configuration"));
    } else {
        const ConfigFailureText text = config_read_failure_text(failures);
        emit config_read_incomplete(attempted - int(failures.size()), attempted, text.informative, text.details);
    }
}

void ConfigTabController::on_device_disconnected() {
    logger.info(QStringLiteral("Handling device disconnect in Config Tab"));
    // Raises the table generation, which makes a value read in progress stop at its next check and
    // a running Set report its outcome without touching rows.
    _clear_table_and_data();
}

// ---- Rows --------------------------------------------------------------------------------------

ConfigRow ConfigTabController::_row_for(const ConfigField& field) const {
    ConfigRow row;
    row.setting = field.ui_name;
    row.allowed = field.allowed_values();
    // An error takes precedence over an enumeration, so a setting that cannot be interpreted gets
    // no choice list. A row with neither keeps the editor kind that ConfigRow starts with.
    if (field.error) {
        row.editor = EditorKind::Unavailable;
        row.enabled = false;
        row.disabled_reason = *field.error;
    } else if (field.enumeration) {
        row.editor = EditorKind::Choice;
        for (const ConfigEnumMember& member : field.enumeration->members()) row.choices << member.name;
    }
    return row;
}

// Rebuilds the rows from _config_fields. Fields, model rows and flash tokens are parallel lists,
// all indexed by table row, so they must be changed together. The signal comes last, when all
// three agree again.
void ConfigTabController::_populate_rows() {
    ++_table_generation;
    _model.rows.clear();
    _flash_tokens.clear();
    for (int row = 0; row < _config_fields.size(); ++row) {
        ConfigField& field = _config_fields[row];
        field.table_index = row;
        _model.rows << _row_for(field);
        _flash_tokens << 0;
    }
    _model.columns_final = false;
    emit rows_reset();
}

// Edits to a single row go through here, so that each one is followed by row_changed. A row that
// no longer exists is ignored, and the signal is sent even if `change` leaves the row as it was.
void ConfigTabController::_change_row(int row, const std::function<void(ConfigRow&)>& change) {
    if (!_has_row(row)) return;
    change(_model.rows[row]);
    emit row_changed(row);
}

// Returns the text to send to the device, or an empty string if nothing was entered. Typed text is
// trimmed, so " 42 " becomes "42" and blanks alone count as empty. A choice is translated from its
// name to its number: a member with value 3 gives "3".
QString ConfigTabController::_get_new_value(int row) const {
    if (!_has_row(row)) return {};
    const ConfigRow& r = _model.rows.at(row);
    if (r.editor != EditorKind::Choice) return r.new_text.trimmed();
    if (r.choice < 0) return {};  // "Choose one"
    const ConfigField& field = _config_fields.at(row);
    const ConfigEnumMember* member =
        field.enumeration ? field.enumeration->find_by_name(r.choices.at(r.choice)) : nullptr;
    return member ? QString::number(member->value) : QString();
}

void ConfigTabController::_clear_selection(int row) {
    _change_row(row, [](ConfigRow& r) {
        r.new_text.clear();
        r.choice = -1;
    });
}

// Also serves as the lock against a second Set of the same row, since set_config_value() returns
// at once for a disabled one.
void ConfigTabController::_enable_selection(int row, bool enabled) {
    _change_row(row, [enabled](ConfigRow& r) { r.enabled = enabled; });
}

void ConfigTabController::_set_current_value(int row, const QString& text, CellTone tone, const QString& tooltip) {
    // All three are written together, so a new value does not keep the tone or tooltip of the one
    // it replaces.
    _change_row(row, [&](ConfigRow& r) {
        r.current = text;
        r.tone = tone;
        r.current_tooltip = tooltip;
    });
}

void ConfigTabController::_flash_row(int row, RowFlash flash) {
    if (!_has_row(row)) return;
    // Each flash gets a fresh token, and its timer acts only if the row still carries it. If token
    // 5 is followed by token 6 before the time is up, the timer of 5 does nothing and the second
    // flash lasts its full time. 0 means that no flash is pending.
    const quint64 token = ++_next_flash_token;
    _flash_tokens[row] = token;
    _change_row(row, [flash](ConfigRow& r) { r.flash = flash; });
    const quint64 generation = _table_generation;
    // `this` as the context object cancels the call if the controller is destroyed first. The
    // generation is compared because row numbers are reused after a rebuild.
    QTimer::singleShot(FLASH_TIME_MS, this, [this, row, token, generation] {
        // Only the flash shown last on the rows it began on.
        if (generation != _table_generation || !_has_row(row) || _flash_tokens.at(row) != token) return;
        _flash_tokens[row] = 0;
        _change_row(row, [](ConfigRow& r) { r.flash = RowFlash::None; });
    });
}

// Returns to the empty state but keeps the device, so a later refresh can fill the table again.
// Raising the generation tells suspended reads, Sets and flash timers that their rows are gone.
// The data is cleared before the signals, so their slots see the final state.
void ConfigTabController::_clear_table_and_data() {
    ++_table_generation;
    _config_fields.clear();
    _known_types.reset();
    _model = ConfigTabModel{};
    _flash_tokens.clear();
    emit rows_reset();
    emit controls_changed();
}

// ---- Set one value -----------------------------------------------------------------------------

QCoro::Task<> ConfigTabController::set_config_value(int row) {
    const std::shared_ptr<ConfigDevice> device = _device;
    if (!device) {
        logger.error(QStringLiteral("device_mgr_worker not set"));
        co_return;
    }
    if (!device->device_connected()) {
        display_message(_dialog_parent, QMessageBox::Warning, QStringLiteral("Device not ready"),
                        QStringLiteral("Connect to a device first"));
        co_return;
    }
    qsizetype index = -1;
    // Finds the field by the row it was given in _populate_rows(). The extra _has_row() test
    // guards the uses of _model.rows.at(row) that follow.
    for (qsizetype i = 0; i < _config_fields.size(); ++i)
        if (_config_fields.at(i).table_index == row && _has_row(row)) index = i;
    if (index < 0) {
        logger.error(QStringLiteral("Unknown configuration in row %1").arg(row));
        co_return;
    }
    // A copy, because the list may be cleared or replaced during the write while the name is still
    // needed for the report.
    const ConfigField field = _config_fields.at(index);
    if (!_model.rows.at(row).enabled) co_return;  // no type definition, or a Set of it still runs
    const QString new_value = _get_new_value(row);
    if (new_value.isEmpty()) {
        emit config_failed(field.ui_name, QStringLiteral("Empty value"),
                           field.enumeration ? QStringLiteral("Choose one of: %1.").arg(field.allowed_values())
                                             : QStringLiteral("Enter a value: %1.").arg(field.allowed_values()));
        co_return;
    }
    // For an enumeration this checks the member's number, since _get_new_value() has already
    // replaced the name.
    if (!field.validate(new_value)) {
        emit config_failed(field.ui_name, QStringLiteral("Invalid value for type %1").arg(field.type),
                           QStringLiteral("%1 takes %2.").arg(field.ui_name, field.allowed_values()));
        co_return;
    }
    const quint64 generation = _table_generation;
    // Must precede the wait: a second click during the write then finds the row disabled and
    // returns.
    _enable_selection(row, false);
    emit config_progress(QStringLiteral("Updating config: %1").arg(field.ui_name));

    // After a disconnect or another refresh the row shows something else: report only.
    const WriteOutcome outcome = co_await _write_and_read_back(device, index, new_value, std::nullopt);
    if (outcome.read_back) {
        emit config_updated(field.ui_name, *outcome.read_back);
    } else {
        const ConfigFailure failure = outcome.failure.value_or(ConfigFailure{});
        logger.error(QStringLiteral("Failed to set config value %1: %2").arg(field.ui_name, failure.text));
        emit config_failed(field.ui_name, QStringLiteral("Failed to set value, please try again"),
                           QStringLiteral("%1.\n%2").arg(failure.text, config_failure_advice(failure.kind)));
    }
    // Rows built in the meantime have their own input and enabled state, which must not be
    // overwritten. On unchanged rows the input is cleared after a failure too, so the value has to
    // be entered again.
    if (generation == _table_generation) {
        _clear_selection(row);
        _enable_selection(row, true);
    }
}

// Parameters are taken by value because a coroutine outlives the full expression that calls it,
// and references could dangle during a wait. `index` must be a valid field index on entry.
// Exceptions from the device calls are turned into the outcome's failure.
QCoro::Task<ConfigTabController::WriteOutcome> ConfigTabController::_write_and_read_back(
    std::shared_ptr<ConfigDevice> device, qsizetype index, QString value, std::optional<QString> expected) {
    const ConfigField field = _config_fields.at(index);
    const quint64 generation = _table_generation;
    WriteOutcome outcome;
    // One handler covers both steps: if the write throws, the read is skipped and read_back stays
    // empty.
    try {
        co_await write_config_value(this, device, field.name, value);
        outcome.read_back = (co_await read_config_value(this, device, field.name)).trimmed();
    } catch (const std::exception& e) {
        outcome.failure = failure_of(e);
    }
    // Rows flash and take values only while they still show this setting.
    if (generation != _table_generation) co_return outcome;
    // Without a read-back the device may hold the old value or the new one: neither was read.
    _config_fields[index].value_read = outcome.read_back.has_value();
    // After a failure the cell keeps its old text; value_read being false is what marks it as
    // unconfirmed.
    if (outcome.read_back) {
        _config_fields[index].value = *outcome.read_back;
        _set_current_value(field.table_index, *outcome.read_back);
    }
    // The comparison is on exact text: if "5" is expected and the device returns "05", the row
    // shows "05" but flashes as failed. Without an expected value, a successful read-back is
    // enough.
    const bool verified = outcome.read_back && (!expected || *outcome.read_back == *expected);
    _flash_row(field.table_index, verified ? RowFlash::Success : RowFlash::Failed);
    co_return outcome;
}
