#pragma once

#include "AppContext.h"

#include <functional>
#include <string>

class QWidget;

inline constexpr const char *kProgramTitle = "Neural Network V2.0";
inline constexpr const char *kApplicationTitle = "Neural Network";

// The program's own box: title "Neural Network V2.0", one OK button.
void ShowMessage(AppContext &ctx, QWidget *parent, const std::string &text, MessageIcon icon);

// The general error report: error icon, title "Neural Network", and a full
// stop added when the message ends in a letter or digit.
void ShowErrorReport(AppContext &ctx, QWidget *parent, const std::string &message);

// Runs a handler's body; an exception that escapes it is caught here and shown
// in the general error report, so that nothing is thrown into Qt's event loop.
// What the body changed before the error stays changed.
void RunGuarded(AppContext &ctx, QWidget *parent, const std::function<void()> &body);
