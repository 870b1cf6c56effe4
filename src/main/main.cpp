// Process entry. The desktop start-up takes over here as it lands.
#include <cstdio>
#include <string_view>

#include "deployment.hpp"

int main(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        if (std::string_view(argv[i]) == "--version") {
            std::printf("velnor %s\n", velnor::deployment::kVersion);
            return 0;
        }
    }
    std::printf("velnor %s\n", velnor::deployment::kVersion);
    return 0;
}
