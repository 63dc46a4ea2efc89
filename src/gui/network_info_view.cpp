/*
 * Edits and clicks change only the flow; its page_changed then redraws all the widgets from the
 * page, of which the view keeps no copy.
 */
#include "gui/network_info_view.h"

#include "gui/common_dialogs.h"
#include "gui/network_info_flow.h"

#include <QLabel>
#include <QLineEdit>
#include <QPushButton>

NetworkInfoView::NetworkInfoView(Widgets widgets, NetworkInfoFlow& flow)
    : QObject(&flow), _widgets(widgets), _flow(flow) {
    connect(_widgets.path_edit, &QLineEdit::textChanged, &_flow, &NetworkInfoFlow::set_path);
    connect(_widgets.program_button, &QPushButton::clicked, &_flow, &NetworkInfoFlow::program_clicked);
    connect(_widgets.download_button, &QPushButton::clicked, &_flow, &NetworkInfoFlow::download_clicked);
    connect(&_flow, &NetworkInfoFlow::page_changed, this, &NetworkInfoView::_show_page);
    _flow.set_path(_widgets.path_edit->text());
    // set_path emits page_changed only when the page differs from the last published one, which an
    // empty field may not cause.
    _show_page();
}

void NetworkInfoView::_show_page() {
    // This refers to the flow's live page: setText re-enters set_path through textChanged, and the
    // lines after it show the result.
    const NetworkInfoPage& page = _flow.page();
    // Only a change made by the flow itself: setting the same text would move the cursor.
    if (_widgets.path_edit->text() != page.path) _widgets.path_edit->setText(page.path);
    _widgets.current_version_label->setText(page.current_version);
    _widgets.current_hash_label->setText(page.current_hash);
    enable_with_reason(_widgets.program_button, page.why_no_program);
    enable_with_reason(_widgets.download_button, page.why_no_download);
}
