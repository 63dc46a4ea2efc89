#pragma once
// The configuration tab's behaviour, without widgets: refresh, Set on a row, export, and
// programming from a file, each a coroutine on the GUI thread awaiting the device; the model of
// what the tab shows (ConfigTabModel); and the reports the window turns into boxes and progress.
// Tests drive it without a window; ConfigTab only binds widgets to it.
//
// The model and the list of settings always agree: a refresh reads the definitions into a new
// list and only then replaces the rows, and a task that was waiting while the rows changed (a
// disconnect, another refresh) no longer writes to them.

#include "device/config/config_field.h"
#include "device/config/config_reader.h"
#include "gui/config_tab_model.h"

#include <QCoro/QCoroTask>
#include <QObject>
#include <QPointer>
#include <QString>
#include <functional>
#include <memory>
#include <optional>

class DeviceManagerWorker;
class QDate;
class QWidget;

class ConfigTabController : public QObject {
    Q_OBJECT
public:
    static constexpr int FLASH_TIME_MS = 900;

    explicit ConfigTabController(QObject* parent = nullptr);
    ~ConfigTabController() override;

    // The window hands over its device manager (again after a restart of the worker).
    void set_device_mgr_worker(DeviceManagerWorker* worker);
    DeviceManagerWorker* device_mgr_worker() const;
    // Binds to any device, e.g. a scripted one in tests; null unbinds.
    void set_config_device(std::shared_ptr<ConfigDevice> device);

    const ConfigTabModel& model() const { return _model; }
    const QList<ConfigField>& config_fields() const { return _config_fields; }

    // The connected tracker's USB serial number, for the name Export proposes ("" when unknown).
    void set_device_serial_number(const QString& serial) { _device_serial_number = serial; }
    // Export's proposal: trailwren-SERIAL-YYYYMMDD.conf in the folder of the last export (the
    // user's documents folder at first).
    QString proposed_export_path(const QDate& today) const;

    // File dialogs, replaceable in tests: (parent, title, proposed path/folder, filter) -> path or "".
    using FileChooser = std::function<QString(QWidget*, const QString&, const QString&, const QString&)>;
    void set_file_choosers(FileChooser save, FileChooser open);
    // The parent of the tab's own boxes and dialogs (the view); none in tests.
    void set_dialog_parent(QWidget* parent) { _dialog_parent = parent; }

    // What the technician typed or chose.
    void set_new_text(int row, const QString& text);
    void set_choice(int row, int choice);  // -1: "Choose one"
    void set_file_path(const QString& text);

    // Started from the view's buttons and the window's request; each runs to its end by itself.
    QCoro::Task<> refresh_config();
    QCoro::Task<> set_config_value(int row);  // the row's Set
    QCoro::Task<> program_from_file();
    void export_config();
    void browse_conf_file();
    void on_device_disconnected();

signals:
    // Reports for the window.
    void config_progress(const QString& message);
    // A read advances: what is read now ("Reading Gps Fix Timeout (3 of 11)"), and the bar.
    void config_read_progress(const QString& label, int minimum, int maximum, int current);
    void config_value_read(const QString& ui_name, const QString& value);
    void config_updated(const QString& ui_name, const QString& value);
    // `cause`: what made it fail and what to do, for the box's informative line.
    void config_failed(const QString& ui_name, const QString& message, const QString& cause);
    void config_complete(const QString& message);
    // A read that could not read every value: one report at its end, in place of
    // config_complete, with the causes (config_read_failure_text).
    void config_read_incomplete(int read, int total, const QString& informative, const QString& details);
    void info_message(const QString& message);
    // A programming run that wrote no setting.
    void warning_message(const QString& message);
    void error_message(const QString& message);
    // error_message with what caused it: a short line and the full text.
    void error_with_cause(const QString& message, const QString& informative, const QString& details);
    void program_file_progress(int minimum, int maximum, int current);
    // Programming a configuration file begins, and ends (`problem`: why the file could not be
    // used; "" when its lines were sent, `failed` of them refused). A run cancelled at the
    // question before it sends nothing and reports neither.
    void import_started(const QString& path);
    void import_ended(int succeeded, int failed, const QString& problem);

    // For the view: the rows were rebuilt or cleared; one row changed; the file controls,
    // Export or the column layout changed.
    void rows_reset();
    void row_changed(int row);
    void controls_changed();

private:
    // Device reads.
    QCoro::Task<ConfigDefinitions> _populate_config_definitions();

    // Rows.
    void _populate_rows();
    ConfigRow _row_for(const ConfigField& field) const;
    QString _get_new_value(int row) const;
    void _clear_selection(int row);
    void _enable_selection(int row, bool enabled);
    void _set_current_value(int row, const QString& text, CellTone tone = CellTone::Plain, const QString& tooltip = {});
    void _flash_row(int row, RowFlash flash);
    void _clear_table_and_data();
    void _update_program_enabled();
    void _change_row(int row, const std::function<void(ConfigRow&)>& change);
    bool _has_row(int row) const { return row >= 0 && row < _model.rows.size(); }
    void _read_progress(const QString& label, int current, int total);

    // The path a Set and a file line share: write the value, read it back and, while the rows
    // still show the setting, show what was read and flash the row, green when something was
    // read (and it is `expected`, when given), red otherwise.
    struct WriteOutcome {
        std::optional<QString> read_back;  // trimmed
        std::optional<ConfigFailure> failure;
    };
    QCoro::Task<WriteOutcome> _write_and_read_back(std::shared_ptr<ConfigDevice> device, qsizetype index, QString value,
                                                   std::optional<QString> expected);

    // Programming from a file.
    struct PlannedLine {
        QString key;
        QString value;         // as the file gives it
        QString to_send;       // what goes to the device, when the line can be sent
        QString refusal;       // the summary's detail when it cannot
        qsizetype index = -1;  // the setting, when there is one
    };
    // The file's lines, or none with the error box's text in `problem`.
    std::optional<QStringList> _read_conf_file_lines(const QString& path, QString& problem);
    QList<PlannedLine> _plan_lines(const QStringList& lines) const;
    bool _confirm_plan(const QString& path, const QList<PlannedLine>& plan);
    QCoro::Task<QString> _program_line(std::shared_ptr<ConfigDevice> device, PlannedLine line);
    qsizetype _field_index(const QString& name) const;

    QPointer<QObject> _device_mgr_worker;  // a DeviceManagerWorker
    std::shared_ptr<ConfigDevice> _device;
    QList<ConfigField> _config_fields;
    KnownConfigTypes _known_types;
    ConfigTabModel _model;
    QList<quint64> _flash_tokens;  // per row: which flash owns it
    // Changes whenever the rows are rebuilt or cleared; a task compares it after each wait.
    quint64 _table_generation = 0;
    quint64 _next_flash_token = 0;
    QString _device_serial_number;
    QString _last_export_folder;
    FileChooser _choose_save_path;
    FileChooser _choose_open_path;
    QPointer<QWidget> _dialog_parent;
};
