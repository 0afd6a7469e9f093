// Connecting: the socket (local, abstract or by path, or TCP to a literal
// address), the authority cookie, and the handshake with descriptor 2
// silenced, all by one deadline.
#include <X11/Xauth.h>
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "file_descriptor.h"
#include "unix_socket.h"
#include "x11_connect_gate.h"
#include "x11_connection.h"
#include "x11_setup_reply.h"

namespace x11 {

namespace {

// The display's socket: the abstract name first, then the file (a server
// in another mount namespace, a private /tmp, has only one of them).
SocketConnection localSocket(const std::string& path, SteadyClock::time_point deadline) {
    SocketConnection made = connectUnixSocket(path, true, deadline);
    if (made.state == Outcome::answered) return made;
    SocketConnection file = connectUnixSocket(path, false, deadline);
    if (file.state == Outcome::answered || made.state == Outcome::absent) return file;
    return made;  // something listened on the abstract name: not absent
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

X11Connection::Opened X11Connection::open(const std::string& display, SteadyClock::time_point deadline) {
    if (display.empty()) return {};
    char* hostPart = nullptr;
    int number = 0, screen = 0;
    if (!xcb_parse_display(display.c_str(), &hostPart, &number, &screen)) return {};
    const std::string host = hostPart ? hostPart : "";
    std::free(hostPart);
    if (number < 0 || number > 59535) return {};

    std::unique_ptr<X11Connection> made(new X11Connection);
    made->display_ = display;
    made->hostname_ = hostName();
    try {
        made->watchdog_ = std::make_unique<SocketWatchdog>();
    } catch (...) {
        return {};  // without a watchdog a wait could hang
    }

    FileDescriptor fd;
    unsigned short family = FamilyLocal;
    std::string authAddress = made->hostname_;
    bool nobodyListens = false;
    if (host.empty() || host == "unix" || host[0] == '/') {
        // A path given whole is only a file; a display number, both names.
        const std::string path = displaySocketPath(display).value_or("");
        SocketConnection socket =
            !host.empty() && host[0] == '/' ? connectUnixSocket(path, false, deadline) : localSocket(path, deadline);
        nobodyListens = socket.state == Outcome::absent;
        fd = std::move(socket.fd);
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
    if (!fd.valid()) return {nullptr, nobodyListens ? Outcome::absent : Outcome::broken};

    const std::optional<AuthCookie> cookie = findCookie(family, authAddress, number);
    xcb_auth_info_t auth{};
    if (cookie) {
        auth.namelen = static_cast<int>(cookie->name.size());
        auth.name = const_cast<char*>(cookie->name.data());
        auth.datalen = static_cast<int>(cookie->data.size());
        auth.data = const_cast<char*>(cookie->data.data());
    }
    made->connection_ = handshakeBefore(fd.release(), cookie ? &auth : nullptr, *made->watchdog_, deadline);
    if (!made->connection_ || made->broken()) return {};

    // The reply is the server's word; libxcb's iterators would follow its
    // counts past its end.
    const xcb_setup_t* setup = xcb_get_setup(made->connection_);
    if (!setup) return {};
    const std::size_t size = 8 + std::size_t{setup->length} * 4;  // as libxcb read it
    const std::optional<xcb_window_t> root = rootOfSoundSetup(setup, size, screen);
    if (!root) return {};
    made->root_ = *root;
    return {std::move(made), Outcome::answered};
}

}  // namespace x11
