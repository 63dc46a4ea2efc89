/*
 * A path edit or a click goes straight to a slot of the flow, and every page_changed from the flow
 * draws the whole page again.
 */
#include "gui/modem_fw_view.h"

#include "gui/common_dialogs.h"
#include "gui/modem_fw_flow.h"

#include <QLabel>
#include <QLineEdit>
#include <QPushButton>

ModemFwView::ModemFwView(Widgets widgets, ModemFwFlow& flow) : QObject(&flow), _widgets(widgets), _flow(flow) {
    connect(_widgets.path_edit, &QLineEdit::textChanged, &_flow, &ModemFwFlow::set_path);
    connect(_widgets.program_button, &QPushButton::clicked, &_flow, &ModemFwFlow::program_clicked);
    connect(&_flow, &ModemFwFlow::page_changed, this, &ModemFwView::_show_page);
    // The field may already hold text, for which no textChanged will come, so it is handed over
    // once. The _show_page after it draws the first page even if set_path emitted nothing.
    _flow.set_path(_widgets.path_edit->text());
    _show_page();
}

void ModemFwView::_show_page() {
    const ModemFwPage& page = _flow.page();
    // Only a change made by the flow itself: setting the same text would move the cursor.
    if (_widgets.path_edit->text() != page.path) _widgets.path_edit->setText(page.path);
    _widgets.path_edit->setEnabled(page.can_choose_file);
    _widgets.browse_button->setEnabled(page.can_choose_file);
    _widgets.detected_label->setText(page.detected);
    _widgets.current_version_label->setText(page.current_version);
    enable_with_reason(_widgets.program_button, page.why_no_update);
}
