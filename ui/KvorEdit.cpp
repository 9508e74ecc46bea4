// The main window's editing commands: one request value through the value
// dialog, the test triangle, and the setup dialog.

#include "Kvor.h"

#include "Data.h"
#include "Messages.h"
#include "Setup.h"
#include "Value.h"

void TMain::StateGridDblClick()
{
    RunAlone([&] {
        if (ShownPlane != 3) {
            ShowMessage(ctx, this, "Can only edit values in the request plane.", MessageIcon::Warning);
            return;
        }
        if (Sim.Iteration() != 0) {
            ShowMessage(ctx, this, "Cannot edit values during simulation run-time.", MessageIcon::Warning);
            return;
        }
        // The selection's top-left cell; grid row and column 0 are headers.
        const QRect selection = GridSelection();
        const int row = selection.top() - 1;
        const int col = selection.left() - 1;

        TValueBox &valueBox = *ctx.ValueBox;
        valueBox.Prime(Record());
        // Stored as chosen: neither rounded to a stage nor clamped to the
        // request range.
        if (valueBox.exec() == QDialog::Accepted)
            Sim.SetRequest(row, col, valueBox.ChosenValue);
        RedrawPlane();
    });
}

void TMain::LowerTriangClick()
{
    RunAlone([&] {
        SetStatusText(2, QStringLiteral("Creating lower triangular matrix..."));
        RepaintStatusBar();

        Sim.ApplyTestTriangle();

        RedrawPlane();
        ShowMessage(ctx, this, "Lower triangular matrix created using request value in (1,1)",
                    MessageIcon::Information);
    });
}

void TMain::SetupButtonClick()
{
    RunAlone([&] {
        TSetupBox &setupBox = *ctx.SetupBox;
        setupBox.ShowParameters();
        // Writing the edits counted as a change of the request limits.
        setupBox.RequestChanged = false;

        // The dialog closes with OK only when all 24 texts convert.
        if (setupBox.exec() == QDialog::Accepted) {
            setupBox.ReadParameters();
            if (setupBox.RequestChanged) {
                ShowMessage(ctx, this, kRequestLimitsChangedText, MessageIcon::Information);
                Sim.ResetRequestPlane();
                ctx.ValueBox->ResetPosition();
            }
        }
        RedrawPlane();
    });
}
