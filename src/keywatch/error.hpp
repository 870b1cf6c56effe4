#pragma once
// The keyboard listener package's error: a kind plus, for some kinds, a text or an identifier.

#include <string>

#include "keywatch/types.hpp"

namespace keywatch {

enum class ErrorKind {
    Io,
    PermissionDenied,
    EventTapFailed,
    RunLoopSourceFailed,
    HotkeyNotFound,
    AlreadyRegistered,
    EventLoopNotRunning,
    Timeout,
    RecordingFailed,
    InvalidKey,
    EmptyHotkey,
    InvalidFormat,
    Platform,
    InvalidModifier,
    LockBroken,
};

class Error {
  public:
    Error(ErrorKind kind, std::string detail = {}) : kind_(kind), detail_(std::move(detail)) {}
    static Error hotkey_not_found(HotkeyId id) {
        Error error(ErrorKind::HotkeyNotFound);
        error.id_ = id;
        return error;
    }

    ErrorKind kind() const { return kind_; }
    // The text carried by the kinds that have one.
    const std::string& detail() const { return detail_; }
    HotkeyId id() const { return id_; }

    std::string text() const;

  private:
    ErrorKind kind_;
    std::string detail_;
    HotkeyId id_;
};

}  // namespace keywatch
