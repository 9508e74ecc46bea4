// The main window's editing commands: one request value through the value
// dialog, the test triangle, and the setup dialog.

#include "Kvor.h"

#include "Data.h"
#include "Messages.h"
#include "Setup.h"
#include "Value.h"

#include <QSlider>

void TMain::StateGridDblClick()
{
    RunGuarded(ctx, this, [&] {
        if (ShownPlane != 3) {
            ShowMessage(ctx, this, "Can only edit values in the request plane.", MessageIcon::Warning);
            return;
        }
        if (Iteration != 0) {
            ShowMessage(ctx, this, "Cannot edit values during simulation run-time.", MessageIcon::Warning);
            return;
        }
        // The selection's top-left cell; grid row and column 0 are headers.
        const QRect selection = GridSelection();
        const int row = selection.top() - 1;
        const int col = selection.left() - 1;

        NetworkRecord &record = Record();
        TValueBox &valueBox = *ctx.ValueBox;
        valueBox.Prime(record);
        if (valueBox.exec() == QDialog::Accepted && row >= 0 && col >= 0 && row < record.ReqPlane.rows()
            && col < record.ReqPlane.cols()) {
            // Stored as chosen: neither rounded to a stage nor clamped to the
            // request range.
            record.ReqPlane[row][col] = valueBox.ChosenValue;
        }
        RedrawPlane();
    });
}

void TMain::LowerTriangClick()
{
    RunGuarded(ctx, this, [&] {
        SetStatusText(2, QStringLiteral("Creating lower triangular matrix..."));
        RepaintStatusBar();

        Plane &request = Record().ReqPlane;
        for (int j = 0; j < request.cols(); ++j)
            for (int i = 0; i < request.rows(); ++i)
                if (j <= i)
                    request[i][j] = request[0][0];

        RedrawPlane();
        ShowMessage(ctx, this, "Lower triangular matrix created using request value in (1,1)",
                    MessageIcon::Information);
    });
}

void TMain::SetupButtonClick()
{
    RunGuarded(ctx, this, [&] {
        TSetupBox &setupBox = *ctx.SetupBox;
        setupBox.ShowParameters();
        // Writing the edits counted as a change of the request limits.
        setupBox.RequestChanged = false;

        // The dialog closes with OK only when all 24 texts convert.
        if (setupBox.exec() == QDialog::Accepted) {
            setupBox.ReadParameters();
            if (setupBox.RequestChanged) {
                ShowMessage(ctx, this, "Request limits have changed.\nResetting all values in request plane.",
                            MessageIcon::Information);
                ResetRequestPlane(Record());
                ctx.ValueBox->TrackBar->setValue(0);
            }
        }
        RedrawPlane();
    });
}
