#pragma once
// The "Configuration" page: the device's configuration settings in a table, one Set per row,
// and the configuration file controls (export, programming from a file). Every device exchange
// is a coroutine on the GUI thread awaiting the device manager, so the window stays responsive.
//
// The table and the list of settings always agree: a refresh reads the definitions into a new
// list and only then replaces the table, and a task that was waiting while the table changed
// (a disconnect, another refresh) no longer writes to it.

#include "device/config/config_field.h"
#include "device/config/config_reader.h"

#include <QCoro/QCoroTask>
#include <QPointer>
#include <QString>
#include <QWidget>
#include <functional>
#include <memory>
#include <optional>

class DeviceManagerWorker;
class QDate;
class QGroupBox;
class QHBoxLayout;
class QLineEdit;
class QPushButton;
class QTableWidget;

class ConfigTab : public QWidget {
    Q_OBJECT
public:
    // Qt colour names of the two flashes.
    struct FlashColor {
        static inline const QString SUCCESS = QStringLiteral("green");
        static inline const QString FAILED = QStringLiteral("red");
    };
    static constexpr int FLASH_TIME_MS = 900;

    explicit ConfigTab(QWidget* parent = nullptr);
    ~ConfigTab() override;

    // The window hands over its device manager (again after a restart of the worker).
    void set_device_mgr_worker(DeviceManagerWorker* worker);
    DeviceManagerWorker* device_mgr_worker() const;
    // Binds the tab to any device, e.g. a scripted one in tests; null unbinds.
    void set_config_device(std::shared_ptr<ConfigDevice> device);
    bool has_device() const { return _device != nullptr; }

    const QList<ConfigField>& config_fields() const { return _config_fields; }
    // The connected tracker's USB serial number, for the name Export proposes ("" when unknown).
    void set_device_serial_number(const QString& serial) { _device_serial_number = serial; }
    // Export's proposal: trailwren-SERIAL-YYYYMMDD.conf in the folder of the last export (the
    // user's documents folder at first).
    QString proposed_export_path(const QDate& today) const;

    // File dialogs, replaceable in tests: (parent, title, proposed path/folder, filter) -> path or "".
    using FileChooser = std::function<QString(QWidget*, const QString&, const QString&, const QString&)>;
    void set_file_choosers(FileChooser save, FileChooser open);

    // Widgets (children of the tab).
    QGroupBox* top_group = nullptr;
    QLineEdit* conf_file_line_edit = nullptr;
    QPushButton* btn_conf_file_search = nullptr;
    QPushButton* btn_program_conf = nullptr;
    QGroupBox* table_group = nullptr;
    QTableWidget* table = nullptr;
    QHBoxLayout* button_layout = nullptr;
    QPushButton* btn_export = nullptr;
    QPushButton* btn_refresh = nullptr;

    // Started from button clicks and the window's request; each runs to its end by itself.
    QCoro::Task<> refresh_config();
    QCoro::Task<> program_from_file();
    void on_device_disconnected();
    void export_config();
    void browse_conf_file();

signals:
    void config_progress(const QString& message);
    void config_value_read(const QString& ui_name, const QString& value);
    void config_updated(const QString& ui_name, const QString& value);
    void config_failed(const QString& ui_name, const QString& message);
    void config_complete(const QString& message);
    // A read or refresh that could not read every value: one report at its end, in place of
    // config_complete. `failures` holds "{ui_name}: {cause}" for each setting whose row shows "Error".
    void config_read_incomplete(int read, int total, const QStringList& failed_names, const QStringList& failures);
    void info_message(const QString& message);
    void error_message(const QString& message);
    // error_message with what caused it, for the box's details.
    void error_with_cause(const QString& message, const QString& cause);
    void program_file_progress(int minimum, int maximum, int current);
    // Programming a configuration file begins, and ends (`problem`: why the file could not be
    // used; "" when its lines were sent, `failed` of them refused).
    void import_started(const QString& path);
    void import_ended(int succeeded, int failed, const QString& problem);

private:
    friend class TestConfigTab;

    struct RowControls {
        QWidget* editor = nullptr;  // QLineEdit or QComboBox
        QPushButton* button = nullptr;
    };

    void _build_layout();

    // Device reads.
    QCoro::Task<ConfigDefinitions> _populate_config_definitions();
    QCoro::Task<QList<ConfigField>> _get_config_ids_and_names();
    QCoro::Task<QString> _get_config_value(QString name);

    // Table.
    void _populate_table();
    void _create_widget_for_config_field(int row, const ConfigField& field);
    void _chain_row_controls();
    QString _get_new_value(int row) const;
    void _clear_selection(int row);
    void _enable_selection(int row, bool enabled);
    void _set_current_value(int row, const QString& text);
    void _flash_row(int row, const QString& color);
    void _clear_table_and_data();
    void _finish_table_layout();

    QCoro::Task<> _set_config_definitions(int row);
    void _validate_conf_file(const QString& text);

    // The path a Set and a file line share: write the value, read it back and, while the table
    // still shows the setting, show what was read and flash the row, green when something was
    // read (and it is `expected`, when given), red otherwise.
    struct WriteOutcome {
        std::optional<QString> read_back;  // trimmed
        QString failure;                   // why nothing was read
    };
    QCoro::Task<WriteOutcome> _write_and_read_back(std::shared_ptr<ConfigDevice> device, qsizetype index, QString value,
                                                   std::optional<QString> expected);
    // Programming from a file: the file's lines, or none after reporting why; one line's
    // setting, with "" on success or the line of the summary's details.
    std::optional<QStringList> _read_conf_file_lines(const QString& path);
    QCoro::Task<QString> _program_entry(std::shared_ptr<ConfigDevice> device, QString key, QString target_val);

    QPointer<QObject> _device_mgr_worker;  // a DeviceManagerWorker
    std::shared_ptr<ConfigDevice> _device;
    QList<ConfigField> _config_fields;
    KnownConfigTypes _known_types;
    QList<RowControls> _row_controls;
    // Changes whenever the table is rebuilt or cleared; a task compares it after each wait.
    quint64 _table_generation = 0;
    quint64 _next_flash_token = 0;
    QString _device_serial_number;
    QString _last_export_folder;
    FileChooser _choose_save_path;
    FileChooser _choose_open_path;
};
