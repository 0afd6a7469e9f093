// Which processes are capturing audio input right now.
#pragma once

#include <CoreAudio/AudioHardware.h>
#include <sys/types.h>

#include <string>
#include <type_traits>
#include <vector>

// One description per capturing process, in the audio layer's order:
// bundle identifier, executable name and parent's executable name, the
// empty ones left out, joined by single spaces.
std::vector<std::string> mikrofonuKullananlar();

// Reads a fixed-size global property of an audio object straight into
// deger. True exactly when the layer answered noErr; callers pre-set deger.
template <class T>
bool ozellik(AudioObjectID nesne, AudioObjectPropertySelector secici, T& deger) {
    static_assert(std::is_trivially_copyable_v<T>);
    const AudioObjectPropertyAddress adres{secici, kAudioObjectPropertyScopeGlobal, kAudioObjectPropertyElementMain};
    UInt32 boy = sizeof(T);
    return AudioObjectGetPropertyData(nesne, &adres, 0, nullptr, &boy, &deger) == noErr;
}

// The file name of the process's executable, or the empty text.
std::string surecAdi(pid_t pid);

// The parent's pid, or 0 when it cannot be learned.
pid_t ustSurec(pid_t pid);

// The last component of a path, as macOS's lastPathComponent gives it.
std::string dosyaAdi(const std::string& yol);
