#pragma once

#include <functional>
#include <string>

class TMain;
class TSetupBox;
class TValueBox;
class TnnData;

enum class MessageIcon { None, Information, Warning, Error };

// A message as shown to the user: its title, text and icon.
struct ShownMessage {
    std::string title;
    std::string text;
    MessageIcon icon = MessageIcon::None;
};

// The four windows, filled in as they are created (Main first, nnData last),
// handed by reference to every window that needs another.
struct AppContext {
    TMain *Main = nullptr;
    TSetupBox *SetupBox = nullptr;
    TValueBox *ValueBox = nullptr;
    TnnData *nnData = nullptr;

    // When set, messages are handed to it instead of being shown in a modal
    // box (tests record them this way).
    std::function<void(const ShownMessage &)> messageHook;
};
