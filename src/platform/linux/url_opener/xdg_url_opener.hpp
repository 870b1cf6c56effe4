// The URL opener of the Linux desktop: xdg-open, started without a shell and not waited for.
#pragma once

#include <string>

#include "platform/url_opener.hpp"

namespace platform {

class XdgUrlOpener final : public UrlOpener {
  public:
    explicit XdgUrlOpener(std::string program = "xdg-open") : program_(std::move(program)) {}
    velnor::Status open(const std::string& url) override;

  private:
    std::string program_;
};

}  // namespace platform
