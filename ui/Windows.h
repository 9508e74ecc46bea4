#pragma once

#include "AppContext.h"

#include <memory>

class Simulation;

// Creates the four windows in the program's order, Main, SetupBox, ValueBox,
// nnData, around the one simulation, and enters them in ctx. The dialogs
// belong to Main and go with it, after its destructor has closed a log file
// that is still open; the simulation must outlive them all.
std::unique_ptr<TMain> CreateWindows(AppContext &ctx, Simulation &simulation);
