#pragma once
// The desktop clipboard, written as plain text.

#include <string>

#include "common/result.hpp"

namespace platform {

class Clipboard {
  public:
    virtual ~Clipboard() = default;
    // Replaces the clipboard's content with `utf8`; fails with the clipboard layer's error text.
    virtual velnor::Result<void> set_text(std::string utf8) = 0;
};

}  // namespace platform
