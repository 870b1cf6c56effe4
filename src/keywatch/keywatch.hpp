#pragma once
// The modifier-key listener package: value types, the keyboard listener and the hotkey manager.

#include "keywatch/blocking_set.hpp"
#include "keywatch/error.hpp"
#include "keywatch/expected.hpp"
#include "keywatch/keycode.hpp"
#include "keywatch/listener.hpp"
#include "keywatch/listener_state.hpp"
#include "keywatch/manager.hpp"
#include "keywatch/types.hpp"
