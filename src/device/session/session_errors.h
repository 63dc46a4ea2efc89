#pragma once
// The failures of a session's own steps.

#include <stdexcept>

// Failures raised by the operations' own steps ("Device not connected", a wrong echo ...).
class DeviceManagerError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// An update that stopped at a safe point because a stop was requested.
class UpdateStopped : public DeviceManagerError {
public:
    using DeviceManagerError::DeviceManagerError;
};
