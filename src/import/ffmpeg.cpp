/*
 * Opens the three FFmpeg shared libraries and fills a table with every entry point of the list,
 * once per process. load() builds a Loaded value and stops at the first library or symbol it
 * cannot find, keeping the reason in its error. load_ffmpeg keeps that result in a function-local
 * static. Every caller therefore gets the same table or the same error, and a failed load is never
 * retried.
 */
#include "import/ffmpeg.hpp"

#include <dlfcn.h>

#include <string>

namespace importer {

namespace {

// The libraries of the major versions the import was built against, as the loader names them.
#define VELNOR_SONAME(library, major) "lib" #library ".so." AV_STRINGIFY(major)
// The name is "lib", then the library, then ".so.", then the major number taken from the headers.
// The loader then takes only a library of the major version the structures were compiled against.
constexpr const char* kAvutil = VELNOR_SONAME(avutil, LIBAVUTIL_VERSION_MAJOR);
constexpr const char* kAvcodec = VELNOR_SONAME(avcodec, LIBAVCODEC_VERSION_MAJOR);
constexpr const char* kAvformat = VELNOR_SONAME(avformat, LIBAVFORMAT_VERSION_MAJOR);
#undef VELNOR_SONAME

struct Loaded {
    Ffmpeg table;
    std::string error;
};

Loaded load() {
    Loaded out;
    struct Library {
        const char* name;
        void* handle;
    };
    Library avutil{kAvutil, nullptr}, avcodec{kAvcodec, nullptr}, avformat{kAvformat, nullptr};
    // A failure returns at once and leaves the libraries opened before it open.
    for (Library* library : {&avutil, &avcodec, &avformat}) {
        // Never closed: decoders hold the library's code for as long as the process runs.
        library->handle = dlopen(library->name, RTLD_NOW | RTLD_LOCAL);
        if (!library->handle) {
            const char* why = dlerror();
            // dlerror may give no text, and the library's name then stands in the message.
            out.error = "cannot load FFmpeg: " + std::string(why ? why : library->name);
            return out;
        }
    }
// The dlsym result is cast to the exact type of the header's declaration, so every call through
// the table keeps the declared signature. A missing symbol ends the load with the table partly
// filled and the error set.
#define VELNOR_FFMPEG_RESOLVE(lib, fn)                                                         \
    out.table.fn = reinterpret_cast<decltype(&::fn)>(dlsym(lib.handle, #fn));                  \
    if (!out.table.fn) {                                                                       \
        out.error = "cannot load FFmpeg: " + std::string(lib.name) + " has no " #fn;           \
        return out;                                                                            \
    }
    VELNOR_FFMPEG_ENTRY_POINTS(VELNOR_FFMPEG_RESOLVE)
#undef VELNOR_FFMPEG_RESOLVE
    return out;
}

}  // namespace

velnor::Result<const Ffmpeg*> load_ffmpeg() {
    // Initialising a function-local static is thread-safe and runs once, so concurrent first calls
    // share one load.
    static const Loaded loaded = load();
    if (!loaded.error.empty()) return velnor::error(loaded.error);
    // The table lives in static storage, so the pointer stays valid for the life of the process.
    return &loaded.table;
}

}  // namespace importer
