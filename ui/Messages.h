#pragma once

#include "AppContext.h"

#include <string>

class QWidget;

inline constexpr const char *kProgramTitle = "Neural Network V2.0";
inline constexpr const char *kApplicationTitle = "Neural Network";

// The program's own box: title "Neural Network V2.0", one OK button.
void ShowMessage(AppContext &ctx, QWidget *parent, const std::string &text, MessageIcon icon);

// The general error report: error icon, title "Neural Network", and a full
// stop added when the message ends in a letter or digit.
void ShowErrorReport(AppContext &ctx, QWidget *parent, const std::string &message);
