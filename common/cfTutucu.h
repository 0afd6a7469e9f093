// Ownership of objects that the platform hands over under the Create/Copy
// rule: the holder releases its object when it goes out of scope, on every
// path, and never releases null (which CoreFoundation does not allow).
#pragma once

#include <CoreFoundation/CoreFoundation.h>

#include <string>

template <class T>
class cfTutucu {
public:
    explicit cfTutucu(T nesne = nullptr) noexcept : nesne_(nesne) {}
    ~cfTutucu() {
        if (nesne_) CFRelease(nesne_);
    }
    cfTutucu(const cfTutucu&) = delete;
    cfTutucu& operator=(const cfTutucu&) = delete;

    T get() const noexcept { return nesne_; }
    explicit operator bool() const noexcept { return nesne_ != nullptr; }

private:
    T nesne_;
};

// The string's text as UTF-8; embedded zero characters are kept.
std::string metin(CFStringRef yazi);
