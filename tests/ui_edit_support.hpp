#pragma once

#include "AppContext.h"

#include <QApplication>
#include <QTest>
#include <QTimer>
#include <QWidget>

#include <functional>
#include <vector>

// Runs action on the modal window that the next call opens, from inside its
// nested event loop. The action must close the window (or the call never
// returns) and must not use ASSERT_*: record, then assert after the call.
// The timer lives as long as this object, so an action whose window never
// opened cannot fire later, in another test.
class ModalAction {
public:
    explicit ModalAction(std::function<void(QWidget *)> action)
    {
        timer_.setSingleShot(true);
        QObject::connect(&timer_, &QTimer::timeout, [this, action] {
            if (QWidget *modal = QApplication::activeModalWidget()) {
                opened_ = true;
                action(modal);
            }
        });
        timer_.start(0);
    }
    bool Opened() const { return opened_; }

private:
    QTimer timer_;
    bool opened_ = false;
};

// Waits until the keyboard focus is inside window, as it is on the screen
// before a user can press anything there; false when it never gets there.
// A dialog that belongs to another window is activated late on the
// offscreen platform, so waiting for the activation alone is not enough.
inline bool WaitForFocusIn(QWidget *window, int timeout = 5000)
{
    return QTest::qWaitFor(
        [window] {
            QWidget *focus = QApplication::focusWidget();
            return focus && focus->window() == window;
        },
        timeout);
}

// Collects the messages the program shows instead of showing boxes.
struct MessageLog {
    std::vector<ShownMessage> shown;
    void Attach(AppContext &ctx)
    {
        ctx.messageHook = [this](const ShownMessage &m) { shown.push_back(m); };
    }
};
