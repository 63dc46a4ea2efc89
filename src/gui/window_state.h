#pragma once

// The window's state: every stateful control follows it (MainWindow::update_ui_state).
enum UIState : int { DISCONNECTED = 0, WORKING = 1, CONNECTED_IDLE = 2 };
