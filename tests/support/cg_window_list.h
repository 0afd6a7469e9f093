// The macOS window list (CGWindowListCopyWindowInfo's array) read back as
// plain values, for every test of a window service: what the program code
// would find in each entry, with each value's type checked.
#pragma once

#include <CoreFoundation/CoreFoundation.h>

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

struct ListedWindow {
    std::uint32_t number = 0;
    std::int64_t layer = 0;
    std::optional<std::string> title, owner;
    std::optional<std::int64_t> pid;
    bool operator==(const ListedWindow&) const = default;
};

std::ostream& operator<<(std::ostream& out, const ListedWindow& window);

// The entries of the array in order; a failed expectation for an entry
// that is not a dictionary, a value of the wrong type, or a missing number
// or layer (always present on macOS). The array stays the caller's.
std::vector<ListedWindow> listedWindows(CFArrayRef list);

// The titles only, in order, without the untitled.
std::vector<std::string> listedTitles(const std::vector<ListedWindow>& windows);
