/*
 * Wires the main window and its dialogs to one simulation, handing the dialogs the same record so
 * that parameters stored by SetupBox are the ones ValueBox reads.
 */
#include "Windows.h"

#include "Data.h"
#include "Kvor.h"
#include "Setup.h"
#include "Simulation.h"
#include "Value.h"
#include "WindowPlacement.h"

std::unique_ptr<TMain> CreateWindows(AppContext &ctx, Simulation &simulation)
{
    NetworkRecord &record = simulation.Record();
    auto main = std::make_unique<TMain>(ctx, simulation);
    // A plain pointer: ownership leaves with the returned unique_ptr.
    ctx.Main = main.get();
    ctx.SetupBox = new TSetupBox(ctx, record, main.get());
    ctx.ValueBox = new TValueBox(record, main.get());
    ctx.nnData = new TnnData(ctx, record, main.get());
    QWidget *const windows[] = {main.get(), ctx.SetupBox, ctx.ValueBox, ctx.nnData};
    for (QWidget *window : windows)
        HoldFixedSize(*window);
    return main;
}
