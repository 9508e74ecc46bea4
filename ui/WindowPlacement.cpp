/*
 * Places top-level windows, reactivates them after a dialog closes and undoes resizes of
 * fixed-size ones. That last job is an event filter that notices a wrong size and queues the
 * correction, so it takes effect only once the event loop runs.
 */
#include "WindowPlacement.h"

#include <QEvent>
#include <QGuiApplication>
#include <QMetaObject>
#include <QObject>
#include <QScreen>
#include <QWidget>

namespace {

// Child of the window it watches, so Qt deletes the two together.
class FixedSizeKeeper : public QObject {
public:
    explicit FixedSizeKeeper(QWidget &window) : QObject(&window), window_(window) {}

protected:
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        // Put back from the event loop, not inside the resize that Qt is
        // still handling; one request at a time however many resizes came.
        if (watched == &window_ && event->type() == QEvent::Resize && !pending_ && Resized()) {
            pending_ = true;
            QMetaObject::invokeMethod(this, [this] { Restore(); }, Qt::QueuedConnection);
        }
        return false;
    }

private:
    bool Resized() const
    {
        // Equal limits mark a fixed size; a window with a size range is left alone.
        return window_.minimumSize() == window_.maximumSize() && window_.size() != window_.minimumSize();
    }

    void Restore()
    {
        // Cleared before resizing, so a resize event arriving during the call below can queue
        // another restore.
        pending_ = false;
        if (Resized())
            window_.resize(window_.minimumSize());
    }

    QWidget &window_;
    bool pending_ = false;
};

} // namespace

void CentreOnScreen(QWidget &window)
{
    QScreen *screen = window.screen();
    if (!screen)
        screen = QGuiApplication::primaryScreen();
    if (!screen)
        return;
    QRect client(QPoint(0, 0), window.size());
    client.moveCenter(screen->availableGeometry().center());
    window.setGeometry(client);
}

void HoldFixedSize(QWidget &window)
{
    window.installEventFilter(new FixedSizeKeeper(window));
}

void HandFocusBack(QWidget *window)
{
    if (!window || !window->isVisible())
        return;
    window->activateWindow();
}
