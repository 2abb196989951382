#pragma once
// How the item dialog tells the main window which of its buttons ended an edit.
#include <cstdint>
#include <functional>

enum TNotifyMode : std::uint8_t { mdOK, mdNext, mdCancel };
using TItemNotify = std::function<void(TNotifyMode md)>;
