#pragma once

// The window's state: every stateful control follows it (MainWindow::update_ui_state).
enum class UIState : int { Disconnected = 0, Working = 1, ConnectedIdle = 2 };
