// The probe: one report line on standard output for every request line on
// standard input, until input ends.
#include "app/rapor.h"
#include "audio/mikrofon.h"
#include "windows/pencereler.h"

#include <unistd.h>

#include <cstdio>

int main() {
    standartAkislariDoldur();
    while (satirAtla(stdin)) {
        auto [basliklar, sahipler] = pencereBasliklari();
        const auto etkin = mikrofonuKullananlar();
        std::string satir = raporMetni(etkin, basliklar, sahipler);
        satir += '\n';
        // Straight to the descriptor, whole: each report reaches the host
        // as soon as it is written, whatever the pipe's mode. A host that
        // stopped reading ends the probe as before (SIGPIPE), or, with that
        // signal ignored, the answer goes nowhere until input ends.
        satirYaz(STDOUT_FILENO, satir);
    }
    return 0;
}
