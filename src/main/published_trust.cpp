// The program trusts only the compiled-in root list for the assistant service.
#include <string>

std::string assistant_extra_roots() {
    return {};
}
