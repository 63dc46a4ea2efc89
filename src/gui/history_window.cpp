/*
 * Shows the update history in a filterable table and exports it as CSV. Both questions go to the
 * recorder's find() with a number of their own, and the answers come back later through found() to
 * _on_found, which tells them apart by that number. The table is filled from the newest refresh
 * only, while an export asks again with the filter as it stands and leaves the table alone.
 */
#include "gui/history_window.h"

#include "history/history_recorder.h"
#include "history/history_table.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDateEdit>
#include <QDialogButtonBox>
#include <QFile>
#include <QFileDialog>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSaveFile>
#include <QStandardPaths>
#include <QTableWidget>
#include <QTimeZone>
#include <QVBoxLayout>

// Shared by all history windows, because they may listen to the same recorder and each sees the
// answers to the others' questions. Numbers start at 1, which leaves 0 free to mean that no export
// is pending.
int HistoryWindow::_next_request = 1;

// Keeps a reference to the recorder, which must therefore outlive the window. The widgets get
// their starting values before their signals are connected, so building the window asks the
// recorder only once, at the end.
HistoryWindow::HistoryWindow(history::RecorderThread& recorder, const QString& proposed_serial, QWidget* parent)
    : QDialog(parent), _recorder(recorder) {
    setWindowTitle(QStringLiteral("Update history"));
    setObjectName(QStringLiteral("historyWindow"));
    resize(1100, 560);

    _serial = new QLineEdit(proposed_serial, this);
    _serial->setObjectName(QStringLiteral("historySerial"));
    _serial->setPlaceholderText(QStringLiteral("any tracker"));
    _serial->setClearButtonEnabled(true);
    _result = new QComboBox(this);
    _result->setObjectName(QStringLiteral("historyResult"));
    _result->addItem(QStringLiteral("any result"), QString());
    // Each key must be one that result_from_key knows, as its answer is dereferenced unchecked.
    // The key travels as the item's data for filter() to read; the words are only for display.
    for (const QString& key : history::result_keys())
        _result->addItem(history::result_words(*history::result_from_key(key)), key);
    _result->addItem(QStringLiteral("not ended"), history::UNFINISHED);
    _since_on = new QCheckBox(QStringLiteral("Since"), this);
    // Proposes the last 30 days, but the date stays disabled and out of the filter until the box
    // is ticked.
    _since = new QDateEdit(QDate::currentDate().addDays(-30), this);
    _since->setObjectName(QStringLiteral("historySince"));
    _since->setCalendarPopup(true);
    _since->setDisplayFormat(QStringLiteral("yyyy-MM-dd"));
    _since->setEnabled(false);
    auto* refresh_button = new QPushButton(QStringLiteral("Refresh"), this);

    auto* filters = new QHBoxLayout;
    filters->addWidget(new QLabel(QStringLiteral("Serial"), this));
    filters->addWidget(_serial, 1);
    filters->addWidget(new QLabel(QStringLiteral("Result"), this));
    filters->addWidget(_result);
    filters->addWidget(_since_on);
    filters->addWidget(_since);
    filters->addWidget(refresh_button);

    _table = new QTableWidget(0, int(history::column_titles().size()), this);
    _table->setObjectName(QStringLiteral("historyTable"));
    _table->setHorizontalHeaderLabels(history::column_titles());
    _table->setEditTriggers(QAbstractItemView::NoEditTriggers);
    _table->setSelectionBehavior(QAbstractItemView::SelectRows);
    _table->verticalHeader()->setVisible(false);
    _table->horizontalHeader()->setStretchLastSection(true);

    _status = new QLabel(this);
    _status->setObjectName(QStringLiteral("historyStatus"));
    // Error texts and file paths end up here; plain text keeps QLabel from reading anything in
    // them as markup.
    _status->setTextFormat(Qt::PlainText);
    _export = new QPushButton(QStringLiteral("Export CSV"), this);
    _export->setObjectName(QStringLiteral("historyExport"));
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Close, this);
    buttons->addButton(_export, QDialogButtonBox::ActionRole);

    auto* layout = new QVBoxLayout(this);
    layout->addLayout(filters);
    layout->addWidget(_table, 1);
    layout->addWidget(_status);
    layout->addWidget(buttons);

    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    connect(_export, &QPushButton::clicked, this, &HistoryWindow::_choose_export_file);
    connect(refresh_button, &QPushButton::clicked, this, &HistoryWindow::refresh);
    // Asks when editing ends, by Return or by leaving the field, rather than at each keystroke.
    connect(_serial, &QLineEdit::editingFinished, this, &HistoryWindow::refresh);
    connect(_result, &QComboBox::currentIndexChanged, this, &HistoryWindow::refresh);
    connect(_since_on, &QCheckBox::toggled, this, [this](bool on) {
        _since->setEnabled(on);
        refresh();
    });
    connect(_since, &QDateEdit::dateChanged, this, &HistoryWindow::refresh);
    connect(&_recorder, &history::RecorderThread::found, this, &HistoryWindow::_on_found);
    // Comes after found() is connected, so the first answer has a receiver.
    refresh();
}

// Reads the widgets afresh at each call. The limit of 0 is a starting value: refresh() replaces it
// with SHOWN_LIMIT, while an export passes it on, so the table's limit does not apply to the file.
history::Filter HistoryWindow::filter() const {
    history::Filter f{.serial = _serial->text().trimmed(),
                      .since = std::nullopt,
                      .result = _result->currentData().toString(),
                      .limit = 0};
    // The day begins at midnight UTC, not local time: on a clock two hours ahead of UTC, the
    // records start at 02:00 of the chosen day.
    if (_since_on->isChecked()) f.since = QDateTime(_since->date(), QTime(0, 0), QTimeZone::utc());
    return f;
}

void HistoryWindow::refresh() {
    history::Filter f = filter();
    f.limit = SHOWN_LIMIT;
    // Taking a new number makes earlier answers stale: if refreshes 5 and 6 are both waiting, the
    // answer to 5 is dropped whenever it arrives.
    _shown_request = _next_request++;
    _status->setText(QStringLiteral("Reading the update history..."));
    _recorder.find(f, _shown_request);
}

// Returns at once; the file is written when the answer arrives, and exported() then tells how it
// went. The path is kept until then, and a second call before the answer replaces both path and
// number.
void HistoryWindow::export_csv_to(const QString& path) {
    _export_path = path;
    _export_request = _next_request++;
    _recorder.find(filter(), _export_request);
}

void HistoryWindow::_choose_export_file() {
    const QString folder = QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation);
    const QString path = QFileDialog::getSaveFileName(this, QStringLiteral("Export update history"),
                                                      folder + QStringLiteral("/update-history.csv"),
                                                      QStringLiteral("CSV (*.csv);;All Files (*.*)"));
    // A cancelled dialog gives an empty path, and nothing is asked.
    if (!path.isEmpty()) export_csv_to(path);
}

// Receives the answers to every window's questions. Exports are handled first and return early, so
// they neither touch the table nor emit refreshed().
void HistoryWindow::_on_found(int request, const QList<history::Record>& records, const QString& error) {
    if (request == _export_request) {
        _export_request = 0;
        if (!error.isEmpty()) {
            _status->setText(QStringLiteral("Cannot export the update history: ") + error);
            emit exported(false);
            return;
        }
        // QSaveFile writes to a temporary file and replaces the target only in commit(), so a
        // failed export leaves an existing file as it was.
        QSaveFile file(_export_path);
        const QByteArray csv = history::to_csv(records).toUtf8();
        // The steps stop at the first failure. Comparing the written size catches a short write,
        // and commit() must come last, since without it the data is discarded.
        const bool ok = file.open(QIODevice::WriteOnly) && file.write(csv) == csv.size() && file.commit();
        _status->setText(ok ? QStringLiteral("Exported %1 record(s) to %2").arg(records.size()).arg(_export_path)
                            : QStringLiteral("Cannot write %1: %2").arg(_export_path, file.errorString()));
        emit exported(ok);
        return;
    }
    if (request != _shown_request) return;  // an older refresh, or another window's question
    if (!error.isEmpty()) {
        // Emptied so that the records of an earlier filter do not stay above the error message.
        _table->setRowCount(0);
        _status->setText(QStringLiteral("Cannot read the update history: ") + error);
    } else {
        _fill(records);
        // An answer as long as the limit may have been cut short, so the hint to narrow the filter
        // appears from exactly SHOWN_LIMIT records on.
        _status->setText(
            records.size() >= SHOWN_LIMIT
                ? QStringLiteral("The newest %1 records; narrow the filter to see older ones").arg(SHOWN_LIMIT)
                : QStringLiteral("%1 record(s)").arg(records.size()));
    }
    emit refreshed();
}

// Replaces the table's content in place: surplus rows go with setRowCount, and setItem deletes the
// item it replaces and takes ownership of the new one. Painting is held back meanwhile and must be
// switched on again at the end.
void HistoryWindow::_fill(const QList<history::Record>& records) {
    _table->setUpdatesEnabled(false);
    _table->setRowCount(int(records.size()));
    for (int row = 0; row < records.size(); ++row) {
        // The cells have to come in the order of column_titles(), from which the table took its
        // columns.
        const QStringList cells = history::cells(records[row]);
        // QTableWidgetItem shows its text as plain text: a device's serial stays data.
        for (int column = 0; column < cells.size(); ++column)
            _table->setItem(row, column, new QTableWidgetItem(cells[column]));
    }
    _table->setUpdatesEnabled(true);
}
