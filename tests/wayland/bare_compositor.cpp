// Test helper: a Wayland display that offers no global at all, as a
// compositor without a toplevel list looks to the probe (mutter's, say):
//   bare_compositor NAME     listens on NAME in XDG_RUNTIME_DIR
// It prints "ready" once it listens and serves until killed, so that a test
// can stop it (SIGSTOP) to freeze a compositor that offers nothing.
#include <wayland-server.h>

#include <cstdarg>
#include <cstdio>

namespace {

void quietLog(const char*, va_list) {}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) return 2;
    wl_log_set_handler_server(quietLog);
    wl_display* display = wl_display_create();
    if (!display || wl_display_add_socket(display, argv[1]) != 0) return 1;
    std::printf("ready\n");
    std::fflush(stdout);
    wl_display_run(display);
    wl_display_destroy(display);
    return 0;
}
