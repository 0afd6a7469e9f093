// Reading files whose size and kind we do not control.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

// The contents of a regular file of at most `limit` bytes; nothing for a
// missing or unreadable file, anything but a regular file, or a larger one.
// The file is opened without blocking, so a FIFO costs nothing.
std::optional<std::string> readRegularFile(const std::string& path, std::size_t limit);

// A kernel-made file (/proc, /sys), whose size is unknown until read: at most
// `limit` bytes of it; nothing when it cannot be opened or read.
std::optional<std::string> readKernelFile(const std::string& path, std::size_t limit);
