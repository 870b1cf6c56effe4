// Opens a URL (a web page, a "mailto:" link) with the desktop's default handler.
#pragma once

#include <string>

#include "common/result.hpp"

namespace platform {

class UrlOpener {
  public:
    virtual ~UrlOpener() = default;
    // Hands the URL to the handler and returns without waiting for it; the error text when that fails.
    virtual velnor::Status open(const std::string& url) = 0;
};

}  // namespace platform
