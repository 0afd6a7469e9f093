#include "socket_identity.h"

#include <sys/stat.h>

std::optional<SocketIdentity> socketIdentity(const std::string& path) {
    struct stat status {};
    if (path.empty() || ::stat(path.c_str(), &status) != 0) return std::nullopt;
    return SocketIdentity{status.st_dev, status.st_ino, status.st_ctim};
}
