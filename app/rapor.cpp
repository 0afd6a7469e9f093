#include "app/rapor.h"

#include "common/utf8.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

void standartAkislariDoldur() {
    for (int akis = 0; akis <= 2; ++akis) {
        if (::fcntl(akis, F_GETFD) != -1 || errno != EBADF) continue;
        // The lowest free number is the closed one.
        const int bos = ::open("/dev/null", akis == 0 ? O_RDONLY : O_WRONLY);
        if (bos >= 0 && bos != akis) ::close(bos);
    }
}

namespace {

// Waits until the descriptor is ready for olay; false when it never can be
// (not a descriptor, or an error on it).
bool hazirBekle(int tanimlayici, short olay) {
    if (tanimlayici < 0) return false;
    pollfd bekleyen{tanimlayici, olay, 0};
    int hazir;
    do hazir = ::poll(&bekleyen, 1, -1);
    while (hazir < 0 && errno == EINTR);
    return hazir > 0 && (bekleyen.revents & POLLNVAL) == 0;
}

}  // namespace

bool satirAtla(std::FILE* girdi) {
    char parca[16384];
    bool okundu = false;
    for (;;) {
        // fgets does not say how much it read, and the line may hold zero
        // bytes; a buffer cleared beforehand can only hold a line feed that
        // was read.
        std::memset(parca, 0, sizeof parca);
        if (!std::fgets(parca, sizeof parca, girdi)) {
            // A host may hand over a non-blocking pipe: "nothing yet" is
            // not the end of input. The end shows as a read of nothing
            // once poll says the pipe is ready.
            const bool henuzYok = std::ferror(girdi) && (errno == EAGAIN || errno == EWOULDBLOCK);
            if (!henuzYok || !hazirBekle(::fileno(girdi), POLLIN)) return okundu;
            std::clearerr(girdi);
            continue;
        }
        okundu = true;
        if (std::memchr(parca, '\n', sizeof parca)) return true;
    }
}

bool satirYaz(int cikis, std::string_view satir) {
    while (!satir.empty()) {
        const ssize_t yazilan = ::write(cikis, satir.data(), satir.size());
        if (yazilan > 0) {
            satir.remove_prefix(static_cast<std::size_t>(yazilan));
            continue;
        }
        if (yazilan < 0 && errno == EINTR) continue;
        // A non-blocking pipe that is full: the rest of the line waits for
        // the host to read, never a torn or lost answer.
        if (yazilan < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && hazirBekle(cikis, POLLOUT)) continue;
        return false;
    }
    return true;
}

namespace {

void metinYaz(std::string& cikti, const std::string& yazi) {
    static const char onaltilik[] = "0123456789abcdef";
    cikti += '"';
    for (std::size_t i = 0; i < yazi.size(); ++i) {
        const auto c = static_cast<unsigned char>(yazi[i]);
        switch (c) {
            case '"': cikti += "\\\""; continue;
            case '\\': cikti += "\\\\"; continue;
            case '\b': cikti += "\\b"; continue;
            case '\f': cikti += "\\f"; continue;
            case '\n': cikti += "\\n"; continue;
            case '\r': cikti += "\\r"; continue;
            case '\t': cikti += "\\t"; continue;
            default: break;
        }
        unsigned kod = 0;
        std::size_t boy = 0;
        if (c < 0x20 || c == 0x7F) {
            kod = c;
            boy = 1;
        } else if (c == 0xC2 && i + 1 < yazi.size() && static_cast<unsigned char>(yazi[i + 1]) < 0xA0) {
            kod = static_cast<unsigned char>(yazi[i + 1]);  // C1 controls U+0080..U+009F
            boy = 2;
        } else if (c == 0xE2 && yazi.compare(i, 2, "\xE2\x80") == 0 && i + 2 < yazi.size() &&
                   (yazi[i + 2] == '\xA8' || yazi[i + 2] == '\xA9')) {
            kod = 0x2000u |
                  (static_cast<unsigned char>(yazi[i + 2]) - 0x80u);  // U+2028, U+2029 split lines for some readers
            boy = 3;
        }
        if (boy == 0) {
            cikti += static_cast<char>(c);
            continue;
        }
        cikti += "\\u";
        for (int kaydir = 12; kaydir >= 0; kaydir -= 4) cikti += onaltilik[(kod >> kaydir) & 0xF];
        i += boy - 1;
    }
    cikti += '"';
}

bool uyeYaz(std::string& cikti, const char* ad, const std::vector<std::string>& metinler) {
    cikti += '"';
    cikti += ad;
    cikti += "\":[";
    for (std::size_t i = 0; i < metinler.size(); ++i) {
        if (!gecerliUtf8(metinler[i])) return false;
        if (i) cikti += ',';
        metinYaz(cikti, metinler[i]);
    }
    cikti += ']';
    return true;
}

}  // namespace

std::string raporMetni(const std::vector<std::string>& etkin, const std::vector<std::string>& basliklar,
                       const std::vector<std::string>& sahipler) {
    std::string cikti = "{";
    if (!uyeYaz(cikti, "etkin", etkin)) return "{}";
    cikti += ',';
    if (!uyeYaz(cikti, "titles", basliklar)) return "{}";
    cikti += ',';
    if (!uyeYaz(cikti, "sahipler", sahipler)) return "{}";
    cikti += '}';
    return cikti;
}
