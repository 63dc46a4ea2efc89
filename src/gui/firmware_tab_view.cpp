/*
 * Carries state both ways between the firmware panels and the controller. A panel's report or a
 * click on the program button goes through _take_panel into the controller's model; the
 * controller's page_changed signal brings the resulting page back through _show_page.
 */
#include "gui/firmware_tab_view.h"

#include "gui/common_dialogs.h"
#include "gui/firmware_input_panel.h"
#include "gui/firmware_tab_controller.h"

#include <QPushButton>

FirmwareTabView::FirmwareTabView(Widgets widgets, FirmwareTabController& controller)
    : QObject(&controller), _widgets(widgets), _controller(controller) {
    for (UpdateableFw fw : FirmwareTabModel::images()) {
        connect(_panel(fw), &FirmwareInputPanel::fw_validated, this,
                [this, fw](bool valid) { _take_panel(fw, valid); });
        // Without a report the stored validity stays as it is, while the tick, path and other
        // fields start from what the panel shows.
        _take_panel(fw);
    }
    connect(_widgets.program_button, &QPushButton::clicked, this, [this] {
        // The file field may have changed since its last report: the path programmed is the one shown.
        for (UpdateableFw fw : FirmwareTabModel::images()) _take_panel(fw);
        _controller.program_clicked();
    });
    connect(_widgets.download_button, &QPushButton::clicked, &_controller,
            &FirmwareTabController::download_binaries_clicked);
    connect(&_controller, &FirmwareTabController::page_changed, this, &FirmwareTabView::_show_page);
    // A page_changed emitted while the panels were being read came before the connection above, so
    // the page is shown once by hand.
    _show_page();
}

FirmwareInputPanel* FirmwareTabView::_panel(UpdateableFw fw) const {
    // Whatever is not UserFw gets the BLE panel; a further image in images() would need its own
    // branch here.
    return fw == UpdateableFw::UserFw ? _widgets.user_fw_panel : _widgets.ble_panel;
}

void FirmwareTabView::_take_panel(UpdateableFw fw, std::optional<bool> valid) {
    const FirmwareInputPanel* panel = _panel(fw);
    // Starts from the stored choice because validity comes only with the panel's report. After a
    // report of true, the re-read on a program click passes no value: valid stays true and the
    // path is refreshed.
    FirmwareTabModel::Choice choice = _controller.model().choice(fw);
    choice.ticked = panel->isChecked();
    if (valid) choice.valid = *valid;
    choice.version = panel->imageVersionNew();
    choice.hash = panel->hashNew();
    choice.problem = panel->fileProblem();
    choice.path = panel->newFwPath();
    _controller.set_choice(fw, choice);
}

void FirmwareTabView::_show_page() {
    const FirmwareTabPage& page = _controller.page();
    for (UpdateableFw fw : FirmwareTabModel::images()) {
        FirmwareInputPanel* panel = _panel(fw);
        const FirmwareTabPage::Current current = page.current.value(fw);
        panel->setVersionCurrent(current.version);
        panel->setHashCurrent(current.hash);
        panel->setCanEditFile(page.can_edit_files);
    }
    enable_with_reason(_widgets.program_button, page.why_no_program);
}
