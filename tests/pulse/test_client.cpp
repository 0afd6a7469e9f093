// A pulse client for the tests, for the kinds of stream that parecord and
// pacat cannot open: a corked recording, a level meter's peak-detect
// recording, several recordings in one process, playback only.
//
//   pulse_test_client record DEVICE [--corked] [--peak] [--streams N]
//   pulse_test_client play DEVICE
//
// Writes "ready" on standard output once every stream is connected and
// exits when standard input ends or the connection fails; "c" and "u" on
// standard input cork and uncork its streams; "f" opens 500 more corked
// recordings at once (250 on "mic", 250 on "speaker.monitor"), a burst of new-object events for every subscriber.
#include <pulse/context.h>
#include <pulse/mainloop.h>
#include <pulse/proplist.h>
#include <pulse/stream.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

struct Options {
    bool record = true;
    std::string device;
    bool corked = false;
    bool peak = false;
    int streams = 1;
};

struct State {
    Options options;
    pa_mainloop* loop = nullptr;
    std::vector<pa_stream*> streams;
    bool announced = false;
};

void fail(State& state) { pa_mainloop_quit(state.loop, 1); }

void onRead(pa_stream* stream, size_t, void*) {
    const void* data = nullptr;
    size_t size = 0;
    while (pa_stream_readable_size(stream) > 0) {
        if (pa_stream_peek(stream, &data, &size) < 0) return;
        if (size == 0) return;
        pa_stream_drop(stream);
    }
}

void onWrite(pa_stream* stream, size_t length, void*) {
    std::vector<char> silence(length, 0);
    pa_stream_write(stream, silence.data(), silence.size(), nullptr, 0, PA_SEEK_RELATIVE);
}

void onStreamState(pa_stream* stream, void* userdata) {
    auto& state = *static_cast<State*>(userdata);
    const pa_stream_state_t now = pa_stream_get_state(stream);
    if (now == PA_STREAM_FAILED || now == PA_STREAM_TERMINATED) return fail(state);
    if (state.announced) return;
    for (pa_stream* each : state.streams)
        if (pa_stream_get_state(each) != PA_STREAM_READY) return;
    state.announced = true;
    std::fputs("ready\n", stdout);
    std::fflush(stdout);
}

void openStreams(pa_context* context, State& state) {
    // A meter asks for 25 peak values a second.
    const pa_sample_spec spec =
        state.options.peak ? pa_sample_spec{PA_SAMPLE_FLOAT32LE, 25, 1} : pa_sample_spec{PA_SAMPLE_S16LE, 44100, 1};
    for (int i = 0; i < state.options.streams; ++i) {
        pa_stream* stream = pa_stream_new(context, "test stream", &spec, nullptr);
        if (!stream) return fail(state);
        state.streams.push_back(stream);
        pa_stream_set_state_callback(stream, onStreamState, &state);
    }
    for (pa_stream* stream : state.streams) {
        if (pa_stream_get_state(stream) != PA_STREAM_UNCONNECTED) continue;
        int result;
        if (state.options.record) {
            pa_stream_set_read_callback(stream, onRead, &state);
            unsigned flags = PA_STREAM_ADJUST_LATENCY;
            if (state.options.corked) flags |= PA_STREAM_START_CORKED;
            // What a volume meter opens: peak values instead of samples.
            if (state.options.peak) flags |= PA_STREAM_PEAK_DETECT | PA_STREAM_DONT_MOVE;
            pa_buffer_attr attributes{};
            attributes.maxlength = static_cast<uint32_t>(-1);
            attributes.fragsize = state.options.peak ? sizeof(float) : 4096;
            result = pa_stream_connect_record(stream, state.options.device.c_str(), &attributes,
                                              static_cast<pa_stream_flags_t>(flags));
        } else {
            pa_stream_set_write_callback(stream, onWrite, &state);
            result = pa_stream_connect_playback(stream, state.options.device.c_str(), nullptr, PA_STREAM_NOFLAGS,
                                                nullptr, nullptr);
        }
        if (result < 0) return fail(state);
    }
}

void onContextState(pa_context* context, void* userdata) {
    auto& state = *static_cast<State*>(userdata);
    switch (pa_context_get_state(context)) {
        case PA_CONTEXT_READY: openStreams(context, state); break;
        case PA_CONTEXT_FAILED:
        case PA_CONTEXT_TERMINATED: fail(state); break;
        default: break;
    }
}

// "c" on standard input corks every stream, "u" uncorks them.
void onInput(pa_mainloop_api*, pa_io_event*, int fd, pa_io_event_flags_t, void* userdata) {
    auto& state = *static_cast<State*>(userdata);
    char chunk[256];
    const ssize_t n = read(fd, chunk, sizeof chunk);
    if (n <= 0) return pa_mainloop_quit(state.loop, 0);
    for (ssize_t i = 0; i < n; ++i) {
        if (chunk[i] == 'f' && !state.streams.empty()) {
            // PulseAudio takes at most 256 recordings per source.
            state.options.corked = true;
            state.options.streams = 250;
            for (const char* device : {"mic", "speaker.monitor"}) {
                state.options.device = device;
                openStreams(pa_stream_get_context(state.streams.front()), state);
            }
        }
        if (chunk[i] != 'c' && chunk[i] != 'u') continue;
        for (pa_stream* stream : state.streams)
            if (pa_stream_get_state(stream) == PA_STREAM_READY)
                if (pa_operation* operation = pa_stream_cork(stream, chunk[i] == 'c', nullptr, nullptr))
                    pa_operation_unref(operation);
    }
}

bool parse(int argc, char** argv, Options& options) {
    if (argc < 3) return false;
    const std::string mode = argv[1];
    if (mode != "record" && mode != "play") return false;
    options.record = mode == "record";
    options.device = argv[2];
    for (int i = 3; i < argc; ++i) {
        const std::string option = argv[i];
        if (option == "--corked") {
            options.corked = true;
        } else if (option == "--peak") {
            options.peak = true;

        } else if (option == "--streams" && i + 1 < argc) {
            options.streams = std::atoi(argv[++i]);
            if (options.streams < 1 || options.streams > 250) return false;
        } else {
            return false;
        }
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    State state;
    if (!parse(argc, argv, state.options)) {
        std::fputs("usage: pulse_test_client record|play DEVICE [--corked] [--peak] [--streams N]\n", stderr);
        return 2;
    }
    state.loop = pa_mainloop_new();
    pa_mainloop_api* api = pa_mainloop_get_api(state.loop);
    pa_context* context = pa_context_new(api, "pulse_test_client");
    pa_context_set_state_callback(context, onContextState, &state);
    api->io_new(api, STDIN_FILENO, PA_IO_EVENT_INPUT, onInput, &state);
    if (pa_context_connect(context, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) return 1;
    int result = 0;
    pa_mainloop_run(state.loop, &result);
    for (pa_stream* stream : state.streams) {
        pa_stream_disconnect(stream);
        pa_stream_unref(stream);
    }
    pa_context_disconnect(context);
    pa_context_unref(context);
    pa_mainloop_free(state.loop);
    return result;
}
