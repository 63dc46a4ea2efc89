#pragma once
// Help > Update history: the records of the update history, newest first, filtered by
// serial number, result and start date, with the connected tracker's serial proposed; "Export
// CSV" writes every record the filter finds. The records are read on the history's own thread.

#include "history/history_database.h"

#include <QDialog>
#include <QList>

class QCheckBox;
class QComboBox;
class QDateEdit;
class QLabel;
class QLineEdit;
class QPushButton;
class QTableWidget;
namespace history {
class RecorderThread;
struct Record;
}  // namespace history

class HistoryWindow : public QDialog {
    Q_OBJECT
public:
    // The table shows the newest this many records; the export takes all.
    static constexpr int SHOWN_LIMIT = 1000;

    HistoryWindow(history::RecorderThread& recorder, const QString& proposed_serial, QWidget* parent = nullptr);

    history::Filter filter() const;
    // Reads the records again with the filter shown.
    void refresh();
    // Writes every record the filter finds to `path` as CSV; the outcome shows in the status line.
    void export_csv_to(const QString& path);

    QTableWidget* table() const { return _table; }
    QLabel* status_label() const { return _status; }
    QLineEdit* serial_edit() const { return _serial; }
    QComboBox* result_combo() const { return _result; }

signals:
    void refreshed();  // the table shows the answer to the latest refresh()
    void exported(bool ok);

private:
    void _on_found(int request, const QList<history::Record>& records, const QString& error);
    void _fill(const QList<history::Record>& records);
    void _choose_export_file();

    history::RecorderThread& _recorder;
    QLineEdit* _serial = nullptr;
    QComboBox* _result = nullptr;
    QCheckBox* _since_on = nullptr;
    QDateEdit* _since = nullptr;
    QTableWidget* _table = nullptr;
    QLabel* _status = nullptr;
    QPushButton* _export = nullptr;
    // Request numbers are the process's: several windows may ask the one recorder at once.
    static int _next_request;
    int _shown_request = 0;   // the refresh whose answer the table waits for
    int _export_request = 0;  // the export waiting for its records
    QString _export_path;
};
