// The "new release" the restart probe installs: it says that it runs and with which arguments.
#include <cstdio>

int main(int argc, char** argv) {
    std::printf("new build running\n");
    for (int i = 0; i < argc; ++i) std::printf("%s\n", argv[i]);
    return 0;
}
