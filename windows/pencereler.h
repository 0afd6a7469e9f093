// Titles of the normal-layer windows and their owning applications.
#pragma once

#include <string>
#include <utility>
#include <vector>

// (basliklar, sahipler): the titles in the window server's order, and the
// owner of each at the same position, the empty text where it is unknown.
std::pair<std::vector<std::string>, std::vector<std::string>> pencereBasliklari();
