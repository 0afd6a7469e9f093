#include "x11_connection.h"

#include <X11/Xauth.h>
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#include <xcb/xcbext.h>  // xcb_wait_for_reply by sequence number, which the watchdog bounds

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "file_descriptor.h"
#include "quiet_thread.h"
#include "unix_socket.h"

// ---- The setup reply ---------------------------------------------------------

std::optional<xcb_window_t> rootOfSoundSetup(const xcb_setup_t* setup, std::size_t size, int screen) {
    if (!setup || size < sizeof(xcb_setup_t) || screen < 0 || screen >= setup->roots_len) return std::nullopt;
    const auto* bytes = reinterpret_cast<const unsigned char*>(setup);
    std::size_t at = sizeof(xcb_setup_t) + ((static_cast<std::size_t>(setup->vendor_len) + 3) & ~std::size_t{3}) +
                     std::size_t{setup->pixmap_formats_len} * sizeof(xcb_format_t);
    if (at > size) return std::nullopt;
    std::optional<xcb_window_t> root;
    for (int i = 0; i < setup->roots_len; ++i) {
        if (size - at < sizeof(xcb_screen_t)) return std::nullopt;
        const auto* each = reinterpret_cast<const xcb_screen_t*>(bytes + at);
        if (i == screen) root = each->root;
        at += sizeof(xcb_screen_t);
        for (int d = 0; d < each->allowed_depths_len; ++d) {
            if (size - at < sizeof(xcb_depth_t)) return std::nullopt;
            const auto* depth = reinterpret_cast<const xcb_depth_t*>(bytes + at);
            at += sizeof(xcb_depth_t);
            const std::size_t visuals = std::size_t{depth->visuals_len} * sizeof(xcb_visualtype_t);
            if (size - at < visuals) return std::nullopt;
            at += visuals;
        }
    }
    // Every part is a multiple of four bytes, so a true reply ends exactly here.
    if (at != size) return std::nullopt;
    return root;
}

// ---- SIGPIPE -----------------------------------------------------------------

SigpipeHeldBack::SigpipeHeldBack() {
    sigemptyset(&pipe_);
    sigaddset(&pipe_, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_, &previous_);
    sigset_t pending;
    sigpending(&pending);
    wasPending_ = sigismember(&pending, SIGPIPE) == 1;
}

SigpipeHeldBack::~SigpipeHeldBack() {
    sigset_t pending;
    sigpending(&pending);
    if (!wasPending_ && sigismember(&pending, SIGPIPE) == 1) {
        const timespec now{};
        while (sigtimedwait(&pipe_, nullptr, &now) < 0 && errno == EINTR) {
        }
    }
    pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
}

// ---- The watchdog --------------------------------------------------------------

SocketWatchdog::SocketWatchdog() : thread_(startQuietThread([this] { run(); })) {}

SocketWatchdog::~SocketWatchdog() {
    {
        std::lock_guard lock(mutex_);
        stop_ = true;
    }
    changed_.notify_one();
    thread_.join();
}

void SocketWatchdog::arm(int fd, SteadyClock::time_point deadline) {
    bool wake = false;
    {
        std::lock_guard lock(mutex_);
        fd_ = fd;
        deadline_ = deadline;
        armed_ = true;
        ++generation_;
        // A thread that will wake before this deadline anyway looks again
        // then; waking it on every call would cost two thread switches.
        wake = deadline < sleepingUntil_;
    }
    if (wake) changed_.notify_one();
}

void SocketWatchdog::disarm() {
    // Under the lock: once this returns, the socket is never touched again,
    // so its descriptor may be closed and reused.
    std::lock_guard lock(mutex_);
    armed_ = false;
    ++generation_;
}

bool SocketWatchdog::fired() {
    std::lock_guard lock(mutex_);
    return fired_;
}

void SocketWatchdog::run() {
    std::unique_lock lock(mutex_);
    while (!stop_) {
        if (!armed_) {
            sleepingUntil_ = SteadyClock::time_point::max();
            changed_.wait(lock);
            continue;
        }
        const std::uint64_t generation = generation_;
        const SteadyClock::time_point deadline = deadline_;
        sleepingUntil_ = deadline;
        if (changed_.wait_until(lock, deadline, [&] { return stop_ || generation_ != generation; })) continue;
        ::shutdown(fd_, SHUT_RDWR);
        fired_ = true;
        armed_ = false;
    }
}

// ---- Connecting -------------------------------------------------------------------

namespace {

FileDescriptor unixSocket(const std::string& path, bool abstract, SteadyClock::time_point deadline,
                          bool& nobodyListens) {
    SocketConnection made = connectUnixSocket(path, abstract, deadline);
    nobodyListens = nobodyListens && made.state == Outcome::absent;
    return std::move(made.fd);
}

FileDescriptor tcpSocket(const std::string& host, int display, SteadyClock::time_point deadline) {
    // Only literal addresses: a name lookup cannot be bounded in time.
    const std::string literal = host == "localhost" ? "127.0.0.1" : host;
    const auto port = static_cast<std::uint16_t>(6000 + display);
    sockaddr_in v4{};
    sockaddr_in6 v6{};
    const sockaddr* address = nullptr;
    socklen_t length = 0;
    int family = AF_INET;
    if (::inet_pton(AF_INET, literal.c_str(), &v4.sin_addr) == 1) {
        v4.sin_family = AF_INET;
        v4.sin_port = htons(port);
        address = reinterpret_cast<const sockaddr*>(&v4);
        length = sizeof v4;
    } else if (::inet_pton(AF_INET6, literal.c_str(), &v6.sin6_addr) == 1) {
        v6.sin6_family = AF_INET6;
        v6.sin6_port = htons(port);
        address = reinterpret_cast<const sockaddr*>(&v6);
        length = sizeof v6;
        family = AF_INET6;
    } else {
        return {};
    }
    FileDescriptor fd(::socket(family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!fd.valid() || connectBefore(fd.get(), address, length, deadline) != Outcome::answered) return {};
    const int on = 1;
    ::setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    return fd;
}

// Address families of authority-file entries (FamilyLocal is in Xauth.h).
constexpr unsigned short kFamilyInternet = 0;
constexpr unsigned short kFamilyInternet6 = 6;

struct AuthCookie {
    std::string name, data;
};

// The MIT-MAGIC-COOKIE-1 entry of the authority file for this display,
// if there is one. Only a regular file is read: a pipe there would block.
std::optional<AuthCookie> findCookie(unsigned short family, const std::string& address, int display) {
    const char* file = XauFileName();
    struct stat info {};
    if (!file || ::stat(file, &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
    const std::string number = std::to_string(display);
    static const char kCookie[] = "MIT-MAGIC-COOKIE-1";
    char* types[] = {const_cast<char*>(kCookie)};
    int typeLengths[] = {static_cast<int>(sizeof kCookie - 1)};
    Xauth* entry =
        XauGetBestAuthByAddr(family, static_cast<unsigned short>(address.size()), address.data(),
                             static_cast<unsigned short>(number.size()), number.data(), 1, types, typeLengths);
    if (!entry) return std::nullopt;
    AuthCookie cookie{std::string(entry->name, entry->name_length), std::string(entry->data, entry->data_length)};
    XauDisposeAuth(entry);
    return cookie;
}

std::string hostName() {
    char name[256] = {};
    if (::gethostname(name, sizeof name - 1) != 0) return {};
    return name;
}

// xcb's handshake waits on the socket without a time limit; the watchdog
// ends that wait when the server does not finish by the deadline.
xcb_connection_t* handshakeBefore(int fd, xcb_auth_info_t* auth, SocketWatchdog& watchdog,
                                  SteadyClock::time_point deadline) {
    FileDescriptor socket(fd);
    // libxcb writes a server's refusal (say, a missing cookie) straight to
    // descriptor 2, which must stay the host's and silent: it points at
    // /dev/null while the handshake runs. That takes two descriptors, the
    // copy that puts it back and /dev/null; at the descriptor limit there is
    // no handshake rather than one that writes to the host's stderr or
    // leaves descriptor 2 closed for the next file a library opens.
    FileDescriptor savedError(::fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 3));
    const bool errorWasClosed = !savedError.valid() && errno == EBADF;
    FileDescriptor null(::open("/dev/null", O_WRONLY | O_CLOEXEC));
    if ((!savedError.valid() && !errorWasClosed) || !null.valid()) return nullptr;
    // A descriptor 2 closed before is the number /dev/null took: it stays
    // there, so nothing later takes that number.
    if (null.get() == STDERR_FILENO)
        null.release();
    else
        ::dup2(null.get(), STDERR_FILENO);
    watchdog.arm(socket.get(), deadline);
    xcb_connection_t* connection = xcb_connect_to_fd(socket.release(), auth);  // takes the socket, also on failure
    watchdog.disarm();
    if (savedError.valid()) ::dup2(savedError.get(), STDERR_FILENO);
    return connection;
}

}  // namespace

std::unique_ptr<X11Connection> X11Connection::open(const std::string& display, SteadyClock::time_point deadline,
                                                   bool* nobodyListens) {
    bool nobody = false;
    if (!nobodyListens) nobodyListens = &nobody;
    *nobodyListens = false;
    if (display.empty()) return nullptr;
    char* hostPart = nullptr;
    int number = 0, screen = 0;
    if (!xcb_parse_display(display.c_str(), &hostPart, &number, &screen)) return nullptr;
    const std::string host = hostPart ? hostPart : "";
    std::free(hostPart);
    if (number < 0 || number > 59535) return nullptr;

    std::unique_ptr<X11Connection> made(new X11Connection);
    made->display_ = display;
    made->hostname_ = hostName();
    try {
        made->watchdog_ = std::make_unique<SocketWatchdog>();
    } catch (...) {
        return nullptr;  // without a watchdog a wait could hang
    }

    FileDescriptor fd;
    unsigned short family = FamilyLocal;
    std::string authAddress = made->hostname_;
    if (host.empty() || host == "unix") {
        const std::string path = "/tmp/.X11-unix/X" + std::to_string(number);
        *nobodyListens = true;
        fd = unixSocket(path, true, deadline, *nobodyListens);
        if (!fd.valid()) fd = unixSocket(path, false, deadline, *nobodyListens);
    } else if (host[0] == '/') {
        *nobodyListens = true;
        fd = unixSocket(host, false, deadline, *nobodyListens);  // a socket path given whole
    } else {
        fd = tcpSocket(host, number, deadline);
        in_addr v4{};
        in6_addr v6{};
        if (host != "localhost" && ::inet_pton(AF_INET, host.c_str(), &v4) == 1 &&
            v4.s_addr != htonl(INADDR_LOOPBACK)) {
            family = kFamilyInternet;
            authAddress.assign(reinterpret_cast<const char*>(&v4), sizeof v4);
        } else if (::inet_pton(AF_INET6, host.c_str(), &v6) == 1 && !IN6_IS_ADDR_LOOPBACK(&v6)) {
            family = kFamilyInternet6;
            authAddress.assign(reinterpret_cast<const char*>(&v6), sizeof v6);
        }
    }
    if (!fd.valid()) return nullptr;
    *nobodyListens = false;

    const std::optional<AuthCookie> cookie = findCookie(family, authAddress, number);
    xcb_auth_info_t auth{};
    if (cookie) {
        auth.namelen = static_cast<int>(cookie->name.size());
        auth.name = const_cast<char*>(cookie->name.data());
        auth.datalen = static_cast<int>(cookie->data.size());
        auth.data = const_cast<char*>(cookie->data.data());
    }
    made->connection_ = handshakeBefore(fd.release(), cookie ? &auth : nullptr, *made->watchdog_, deadline);
    if (!made->connection_ || made->broken()) return nullptr;

    // The reply is the server's word; libxcb's iterators would follow its
    // counts past its end.
    const xcb_setup_t* setup = xcb_get_setup(made->connection_);
    if (!setup) return nullptr;
    const std::size_t size = 8 + std::size_t{setup->length} * 4;  // as libxcb read it
    const std::optional<xcb_window_t> root = rootOfSoundSetup(setup, size, screen);
    if (!root) return nullptr;
    made->root_ = *root;
    return made;
}

X11Connection::~X11Connection() {
    if (watchdog_) watchdog_->disarm();
    if (connection_) xcb_disconnect(connection_);
}

bool X11Connection::broken() { return !connection_ || xcb_connection_has_error(connection_) || watchdog_->fired(); }

X11Connection::Call::Call(X11Connection& connection, SteadyClock::time_point deadline) : connection_(connection) {
    connection_.awaited_ = 0;
    connection_.roundTrips_ = 0;
    connection_.sentSinceWait_ = false;
    connection_.watchdog_->arm(xcb_get_file_descriptor(connection_.connection_), deadline);
}

X11Connection::Call::~Call() { connection_.watchdog_->disarm(); }

bool X11Connection::flush() {
    sentSinceWait_ = true;
    return xcb_flush(connection_) > 0 && !broken();
}

bool X11Connection::sendWithin(const std::function<void(xcb_connection_t*)>& send, SteadyClock::time_point deadline) {
    const SigpipeHeldBack quiet;
    watchdog_->arm(xcb_get_file_descriptor(connection_), deadline);
    send(connection_);
    const bool sent = xcb_flush(connection_) > 0;
    watchdog_->disarm();
    return sent && !broken();
}

std::optional<void*> X11Connection::awaitReply(unsigned int sequence) {
    ++awaited_;
    if (sentSinceWait_) ++roundTrips_;
    sentSinceWait_ = false;
    xcb_generic_error_t* error = nullptr;
    void* reply = xcb_wait_for_reply(connection_, sequence, &error);
    std::free(error);
    if (!reply && broken()) return std::nullopt;
    return reply;
}

// ---- Whether to connect ----------------------------------------------------------

std::optional<ConnectGate::SocketFile> ConnectGate::socketFileOf(const std::string& display) {
    char* hostPart = nullptr;
    int number = 0;
    if (!xcb_parse_display(display.c_str(), &hostPart, &number, nullptr)) return SocketFile{};
    const std::string host = hostPart ? hostPart : "";
    std::free(hostPart);
    std::string path;
    if (host.empty() || host == "unix")
        path = "/tmp/.X11-unix/X" + std::to_string(number);
    else if (host[0] == '/')
        path = host;
    else
        return std::nullopt;  // TCP
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) return SocketFile{};
    return SocketFile{true, static_cast<std::uint64_t>(info.st_dev), static_cast<std::uint64_t>(info.st_ino),
                      static_cast<std::int64_t>(info.st_ctim.tv_sec) * 1000000000 + info.st_ctim.tv_nsec};
}

bool ConnectGate::worthTrying(const std::string& display, SteadyClock::time_point now) {
    if (!failure_ || failure_->display != display || !failure_->socket) return true;
    if (now - failure_->when >= kAbstractRetry) return true;
    return socketFileOf(display) != failure_->socket;
}

void ConnectGate::failed(const std::string& display, bool nobodyListens, SteadyClock::time_point now) {
    if (!nobodyListens) {
        failure_.reset();
        return;
    }
    failure_ = Failure{display, socketFileOf(display), now};
}
