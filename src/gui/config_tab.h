#pragma once
// The "Configuration" page: the view of ConfigTabController. It builds the widgets, shows the
// controller's model and hands what the technician types, chooses and clicks to the controller;
// it decides nothing itself.

#include "gui/config_tab_controller.h"

#include <QCoro/QCoroTask>
#include <QList>
#include <QString>
#include <QWidget>

class DeviceManagerWorker;
class QComboBox;
class QLineEdit;
class QPushButton;
class QTableWidget;

class ConfigTab : public QWidget {
    Q_OBJECT
public:
    // Qt colour names of the two flashes, and of a value that is missing ("Unavailable", "Error").
    struct FlashColor {
        static inline const QString SUCCESS = QStringLiteral("green");
        static inline const QString FAILED = QStringLiteral("red");
    };
    static inline const QString PROBLEM_COLOR = QStringLiteral("red");

    explicit ConfigTab(QWidget* parent = nullptr);
    ~ConfigTab() override;

    ConfigTabController& controller() const { return *_controller; }

    // The window's calls, passed to the controller.
    void set_device_mgr_worker(DeviceManagerWorker* worker) { _controller->set_device_mgr_worker(worker); }
    DeviceManagerWorker* device_mgr_worker() const { return _controller->device_mgr_worker(); }
    void set_device_serial_number(const QString& serial) { _controller->set_device_serial_number(serial); }
    const QList<ConfigField>& config_fields() const { return _controller->config_fields(); }
    QCoro::Task<> refresh_config() { return _controller->refresh_config(); }
    void on_device_disconnected() { _controller->on_device_disconnected(); }

private:
    struct RowControls {
        QWidget* editor = nullptr;  // QLineEdit or QComboBox
        QPushButton* button = nullptr;
    };

    void _build_layout();
    void _bind_controller();
    void _show_rows();
    void _show_row(int row);
    void _show_controls();
    void _make_row_controls(int row, const ConfigRow& model_row);
    void _chain_row_controls();

    ConfigTabController* _controller = nullptr;  // a child
    QLineEdit* _conf_file_line_edit = nullptr;
    QPushButton* _btn_conf_file_search = nullptr;
    QPushButton* _btn_program_conf = nullptr;
    QTableWidget* _table = nullptr;
    QPushButton* _btn_export = nullptr;
    QPushButton* _btn_refresh = nullptr;
    QList<RowControls> _row_controls;
    bool _columns_final_shown = false;
};
