/*
 * Builds the form onto the panel, which parents its child widgets.
 */
#include "firmware_input_panel.h"

#include "ui_firmware_input_panel.h"

FirmwareInputPanel::FirmwareInputPanel(QWidget* parent)
    : QWidget(parent), _ui(std::make_unique<Ui::FirmwareInputPanel>()) {
    _ui->setupUi(this);
}

// Here the form's type is complete, as unique_ptr's deleter requires.
FirmwareInputPanel::~FirmwareInputPanel() = default;
