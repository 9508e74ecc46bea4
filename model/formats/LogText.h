#pragma once

#include "NetworkRecord.h"

#include <string>

// The log file's text. Built here once so that the program and the batch
// driver write the same bytes.

inline constexpr int kLogNumberLimit = 10000;   // Kvor0000.out .. Kvor9999.out

std::string LogFileName(int number);            // "Kvor%04d.out"

// The thirteen header lines, each ending in a line feed.
void AppendLogHeader(std::string &text, const NetworkRecord &record);

// "R" and one ", %0.3f" item per request value, row by row, and a line feed.
void AppendRequestLine(std::string &text, const NetworkRecord &record);

// The head of an iteration line ("%d") and one of its items (", %0.3f").
void AppendIterationHead(std::string &text, int iteration);
void AppendLogItem(std::string &text, double value);
