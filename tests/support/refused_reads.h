// Reads the audio layer must refuse, with the status for each: one table
// run against the real layer over a pulse server and against the scripted
// one, so that the survey's tests meet the answers it meets in use.
#pragma once

#include <CoreAudio/AudioHardware.h>
#include <gtest/gtest.h>

#include <vector>

struct RefusedRead {
    const char* name;
    AudioObjectID object;
    AudioObjectPropertySelector selector;
    UInt32 size;
    OSStatus status;
};

// processObject: a process object the layer lists now; absentObject: an
// id it does not list.
inline std::vector<RefusedRead> refusedReads(AudioObjectID processObject, AudioObjectID absentObject) {
    return {
        {"an id not in the list", absentObject, kAudioProcessPropertyPID, 4, kAudioHardwareBadObjectError},
        {"id 0", kAudioObjectUnknown, kAudioProcessPropertyPID, 4, kAudioHardwareBadObjectError},
        {"a process property of the system object", kAudioObjectSystemObject, kAudioProcessPropertyIsRunningInput, 4,
         kAudioHardwareUnknownPropertyError},
        {"the list of a process object", processObject, kAudioHardwarePropertyProcessObjectList, 64,
         kAudioHardwareUnknownPropertyError},
        {"a pid into 2 bytes", processObject, kAudioProcessPropertyPID, 2, kAudioHardwareBadPropertySizeError},
        {"a running state into 2 bytes", processObject, kAudioProcessPropertyIsRunningInput, 2,
         kAudioHardwareBadPropertySizeError},
        {"a string reference into 4 bytes", processObject, kAudioProcessPropertyBundleID, 4,
         kAudioHardwareBadPropertySizeError},
        {"an unknown selector", processObject, 0x6E6F7065 /* 'nope' */, 4, kAudioHardwareUnknownPropertyError},
    };
}

// Makes each read and checks its status.
inline void expectEachRefused(AudioObjectID processObject, AudioObjectID absentObject) {
    for (const RefusedRead& r : refusedReads(processObject, absentObject)) {
        SCOPED_TRACE(r.name);
        const AudioObjectPropertyAddress address{r.selector, kAudioObjectPropertyScopeGlobal,
                                                 kAudioObjectPropertyElementMain};
        UInt32 space = r.size;
        unsigned char buffer[64] = {};
        EXPECT_EQ(AudioObjectGetPropertyData(r.object, &address, 0, nullptr, &space, buffer), r.status);
    }
}
