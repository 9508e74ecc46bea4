#pragma once

class QWidget;

// Places a top-level window's client area in the middle of the available
// area of its screen. The client area, not the frame: a window manager adds
// the frame only while the window is mapped, so a frame position is turned
// into a client position with whatever frame Qt last saw, and a dialog
// placed that way opens a title bar's height higher or lower on every other
// showing.
void CentreOnScreen(QWidget &window);

// Gives the keyboard back to a window after a modal dialog or message box
// over it has closed. A window manager does that itself; without one the
// focus stays on no window and access keys do nothing until a click.
void HandFocusBack(QWidget *window);

// Keeps a fixed-size top-level window (minimum size = maximum size) at that
// size. A window manager holds it there from the size hints; without one,
// anyone can resize the X window (xdotool windowsize), and the contents
// would be laid out again at the new size, the status bar pushed off the
// window. The size is put back as soon as such a resize is seen.
void HoldFixedSize(QWidget &window);
