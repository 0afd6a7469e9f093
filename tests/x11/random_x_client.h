// Clients of the test's own for the random run: one that changes windows
// at random, one that sees whether anything reached the root.
#pragma once

#include <xcb/xcb.h>

#include <cstdint>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "x11/x_session.h"

// A client of the test's own that changes windows at random: titles in
// every encoding set, changed and deleted, windows created, mapped,
// unmapped, iconified, raised, destroyed and reparented.
class RandomClient {
public:
    RandomClient(const XServer& server, std::uint32_t seed);
    ~RandomClient() { xcb_disconnect(c_); }
    bool ready() const { return screen_ != nullptr; }

    // One random change, finished on the server when this returns; what it was.
    std::string step();

private:
    xcb_atom_t atom(const std::string& name);
    void set(xcb_window_t w, xcb_atom_t property, xcb_atom_t type, std::uint8_t format, const std::string& bytes);
    std::string create();
    std::string setTitle(xcb_window_t w);
    std::string iconify(xcb_window_t w);
    std::string setOther(xcb_window_t w);

    std::mt19937 random_;
    xcb_connection_t* c_ = nullptr;
    xcb_screen_t* screen_ = nullptr;
    std::map<std::string, xcb_atom_t> atoms_;
    std::vector<xcb_window_t> windows_;
    unsigned titles_ = 0;
};

// Whether anything reached the root (a top-level window made, mapped,
// moved in the stacking or reparented, a manager's list rewritten) since
// the last look, seen on a connection of its own.
class RootActivity {
public:
    explicit RootActivity(const XServer& server);
    ~RootActivity() { xcb_disconnect(c_); }
    // True when no event came since the last call; a round trip first, so
    // that every change the server made before this call is counted.
    bool quiet();

private:
    xcb_connection_t* c_ = nullptr;
};
