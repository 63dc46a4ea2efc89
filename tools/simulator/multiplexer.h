#pragma once
// The switch in front of the two controllers: the FT-X's CBUS bit-mode value chooses which
// controller the one UART reaches (0x60 | uart * 6).

#include <QtGlobal>
#include <optional>

namespace sim {

enum class Controller { Nrf9151 = 0, Ble = 1 };

class Multiplexer {
public:
    static std::optional<Controller> controller_for_mask(quint8 mask) {
        if (mask == 0x60) return Controller::Nrf9151;
        if (mask == 0x66) return Controller::Ble;
        return std::nullopt;
    }
    Controller selected() const { return _selected; }
    void select(Controller c) { _selected = c; }

private:
    Controller _selected = Controller::Nrf9151;
};

}  // namespace sim
