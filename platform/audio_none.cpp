// Audio hardware layer for systems without a supported audio server: every
// property read fails as when the audio system is not running.
#include <CoreAudio/AudioHardware.h>

extern "C" OSStatus AudioObjectGetPropertyDataSize(AudioObjectID, const AudioObjectPropertyAddress*, UInt32,
                                                   const void*, UInt32*) {
    return kAudioHardwareNotRunningError;
}

extern "C" OSStatus AudioObjectGetPropertyData(AudioObjectID, const AudioObjectPropertyAddress*, UInt32, const void*,
                                               UInt32*, void*) {
    return kAudioHardwareNotRunningError;
}
