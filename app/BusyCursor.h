#pragma once

// While it lives, the wait cursor shows over the program: the window's thread waits for the
// device (Connect, Disconnect, Send), and a wait of seconds must not look like a hang.
class BusyCursor {
public:
    BusyCursor();
    ~BusyCursor();
    BusyCursor(const BusyCursor&) = delete;
    BusyCursor& operator=(const BusyCursor&) = delete;
};

// While it lives, a box waits for the user: the ordinary cursor shows, even inside a
// BusyCursor's time.
class AskingCursor {
public:
    AskingCursor();
    ~AskingCursor();
    AskingCursor(const AskingCursor&) = delete;
    AskingCursor& operator=(const AskingCursor&) = delete;

private:
    bool overridden_ = false;
};
