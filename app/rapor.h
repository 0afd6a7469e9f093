// The request channel: reading request lines and encoding report lines.
#pragma once

#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

// Opens /dev/null on any of the standard descriptors (0, 1, 2) that is
// closed, before anything else opens a descriptor: otherwise the next file
// or socket opened would take that number, and reports or library messages
// meant for a standard stream would go into it.
void standartAkislariDoldur();

// Reads one request line from girdi and throws it away, holding at most one
// chunk of it at a time, so a line of any length costs constant memory.
// False at end of input (or when girdi can no longer be read) with no byte
// read; a final line without a line feed still counts as a line. A
// non-blocking girdi with nothing to read yet is waited on, not ended.
bool satirAtla(std::FILE* girdi);

// Writes satir whole to the descriptor cikis, waiting while a non-blocking
// pipe is full. False when cikis can no longer be written.
bool satirYaz(int cikis, std::string_view satir);

// The report as compact JSON: {"etkin":[...],"titles":[...],"sahipler":[...]}.
// Exactly "{}" when any text is not valid UTF-8.
std::string raporMetni(const std::vector<std::string>& etkin, const std::vector<std::string>& basliklar,
                       const std::vector<std::string>& sahipler);
