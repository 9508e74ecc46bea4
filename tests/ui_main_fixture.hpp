#pragma once

// The four windows as the program creates them, in a temporary working
// directory (log files land there), with messages recorded instead of shown.

#include "AppContext.h"
#include "Data.h"
#include "Kvor.h"
#include "Setup.h"
#include "Value.h"
#include "Windows.h"

#include <QApplication>
#include <QDir>
#include <QLineEdit>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTimer>

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

// Runs action on the modal window the next call opens, inside its nested
// event loop. No ASSERT_* in the action: record, then assert after the call.
inline void WhenModalOpens(std::function<void(QWidget *)> action)
{
    QTimer::singleShot(0, [action] { action(QApplication::activeModalWidget()); });
}

// The next widget that Tab moves to (disabled widgets included).
inline QWidget *NextTabStop(QWidget *widget)
{
    QWidget *next = widget->nextInFocusChain();
    while (next != widget && !(next->focusPolicy() & Qt::TabFocus))
        next = next->nextInFocusChain();
    return next;
}

class MainWindowTest : public testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(workDir.isValid());
        previousDir = QDir::currentPath();
        ASSERT_TRUE(QDir::setCurrent(workDir.path()));

        main = CreateWindows(ctx, simulation);
        ctx.messageHook = [this](const ShownMessage &m) { messages.push_back(m); };
    }

    void TearDown() override
    {
        main.reset();
        QDir::setCurrent(previousDir);
    }

    // Runs the start-up, answering the size dialog with these texts and OK.
    // Returns whether the dialog was up (and was the size dialog).
    bool StartUp(const QString &rows, const QString &cols)
    {
        bool sawDialog = false;
        WhenModalOpens([&](QWidget *modal) {
            if (modal != ctx.nnData) {
                if (modal)
                    modal->close();
                return;
            }
            sawDialog = true;
            ctx.nnData->EditRows->setText(rows);
            ctx.nnData->EditCols->setText(cols);
            ctx.nnData->OKBtn->click();
        });
        main->FormActivate();
        return sawDialog;
    }
    bool StartUp(int rows, int cols) { return StartUp(QString::number(rows), QString::number(cols)); }

    NetworkRecord &Record() { return ctx.nnData->Record; }

    std::vector<std::string> MessageTexts() const
    {
        std::vector<std::string> texts;
        for (const ShownMessage &m : messages)
            texts.push_back(m.text);
        return texts;
    }

    QTemporaryDir workDir;
    QString previousDir;
    Simulation simulation;   // outlives the windows
    AppContext ctx;
    std::unique_ptr<TMain> main;
    std::vector<ShownMessage> messages;
};
