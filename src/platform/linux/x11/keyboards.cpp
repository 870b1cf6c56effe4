/*
 * Finds, through XInput 2, the slave keyboards attached to the first master keyboard listed. The
 * one whose name ends in " XTEST keyboard" is kept apart from the rest. A single device's pressed
 * keys are read through the XInput 1 device calls. core_keyboards gives empty results when the
 * display is lost or XInput 2 is absent. keys_held_by wraps the open and query in an ErrorTrap, so
 * a device that cannot be opened yields none.
 */
#include "platform/linux/x11/keyboards.hpp"

#include <X11/extensions/XInput.h>
#include <X11/extensions/XInput2.h>

#include <memory>
#include <string_view>

namespace platform::x11 {
namespace {

bool has_xinput2(const Display& display) {
    int opcode = 0, event = 0, error = 0;
    if (!XQueryExtension(display.get(), "XInputExtension", &opcode, &event, &error)) return false;
    // Asks for version 2.0; the server writes the version it supports back into major and minor.
    int major = 2, minor = 0;
    return XIQueryVersion(display.get(), &major, &minor) == Success && major >= 2;
}

// The server names every master's synthetic keyboard after it: "Virtual core XTEST keyboard".
bool is_xtest(std::string_view name) {
    constexpr std::string_view suffix = " XTEST keyboard";
    // A suffix match: "Virtual core XTEST keyboard" matches, and so does the suffix alone, but any
    // shorter name does not.
    return name.size() >= suffix.size() && name.substr(name.size() - suffix.size()) == suffix;
}

}  // namespace

CoreKeyboards core_keyboards(const Display& display) {
    CoreKeyboards found;
    if (display.lost() || !has_xinput2(display)) return found;
    int count = 0;
    // XIFreeDeviceInfo releases the device array when the pointer leaves scope, on every return
    // path.
    std::unique_ptr<XIDeviceInfo, decltype(&XIFreeDeviceInfo)> devices(
        XIQueryDevice(display.get(), XIAllDevices, &count), XIFreeDeviceInfo);
    if (!devices) return found;
    // The core keyboard is the first master keyboard, the one the server makes at its start.
    std::optional<int> core;
    for (int i = 0; i < count && !core; ++i) {
        if (devices.get()[i].use == XIMasterKeyboard) core = devices.get()[i].deviceid;
    }
    // Skipped when no master keyboard is listed; only slaves attached to that master are sorted.
    for (int i = 0; i < count && core; ++i) {
        const XIDeviceInfo& device = devices.get()[i];
        if (device.use != XISlaveKeyboard || device.attachment != *core) continue;
        // A device without a name counts as an empty name and goes into others.
        if (is_xtest(device.name ? device.name : "")) {
            found.xtest = device.deviceid;
        } else {
            found.others.push_back(device.deviceid);
        }
    }
    return found;
}

std::optional<KeyVector> keys_held_by(const Display& display, int device) {
    if (display.lost()) return std::nullopt;
    ErrorTrap trap(display);
    XDevice* opened = XOpenDevice(display.get(), static_cast<XID>(device));
    // A protocol error from XOpenDevice, or a null device, means the device cannot be asked.
    if (trap.sync() || !opened) return std::nullopt;
    std::optional<KeyVector> keys;
    if (XDeviceState* state = XQueryDeviceState(display.get(), opened)) {
        const XInputClass* item = state->data;
        for (int i = 0; i < state->num_classes && item; ++i) {
            if (item->c_class == KeyClass) {
                const auto* key_state = reinterpret_cast<const XKeyState*>(item);
                KeyVector held{};
                // Copies the 32 bytes of the key class's bit vector into the KeyVector layout.
                for (std::size_t b = 0; b < held.size(); ++b) held[b] = key_state->keys[b];
                keys = held;
            }
            // Class records vary in size; each record's length field gives the step to the next.
            item = reinterpret_cast<const XInputClass*>(reinterpret_cast<const char*>(item) + item->length);
        }
        XFreeDeviceState(state);
    }
    XCloseDevice(display.get(), opened);
    (void)trap.sync();
    // An error from XCloseDevice is caught by the last sync and leaves the result as it is. keys
    // stays none when no key class was reported.
    return keys;
}

}  // namespace platform::x11
